// "/metrics" and "/api/v1/miners" of the headless program over a simulated fleet (block
// 127.69.1.x), and a real Prometheus server scraping it (block 127.69.2.x): after two scrapes its
// query API gives the fleet's total hash rate and miners by status that "/datatable" shows; the
// shipped alert rules load; promtool accepts the exposition text.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "support/minersim_harness.h"
#include "support/http_client.h"
#include "tarnix_source_dir.h"

namespace tarnix {
namespace {

using testing::MinerSim;
using testing::ToolHome;

// One cycle is enough; the snapshot then stays the same for the whole test.
constexpr const char* kSettings = "MinerTimeout=1000\nMinerConnections=20\nAutoScanInterval=600";
constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kPromtool = "/usr/bin/promtool";

struct HttpResponse {
    std::string head;  // status line and headers
    std::string body;
};

// One HTTP exchange on loopback, read until the server closes (bounded).
HttpResponse httpGet(const std::string& address, int port, const std::string& target) {
    const std::string out = testing::httpExchange(
        address, port, "GET " + target + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n",
        std::chrono::seconds(15));
    const size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) return {out, {}};
    return {out.substr(0, end + 2), out.substr(end + 4)};
}

// A port free on `address` at this moment.
int freePort(const std::string& address) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    socklen_t length = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

std::string urlEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The headless tool over a fleet on its block, serving HTTP on `bind`, after its first cycle.
class HeadlessFleet {
public:
    // `states`: the fleet's mix of states as the simulator's generator takes it.
    void start(const std::string& first, const std::string& last, int count, const std::string& states,
               const std::string& bind) {
        ASSERT_TRUE(sim_.start(R"({"generate": {"count": )" + std::to_string(count) + R"(, "first": ")" + first +
                               R"(", "mix": {"type22": 2, "type19": 1, "legacy": 1}, "states": )" + states + "}}"))
            << sim_.output();
        home_ = std::make_unique<ToolHome>(std::vector<std::pair<std::string, std::string>>{{first, last}}, kSettings);
        ASSERT_TRUE(tool_.start({TARNIX_TOOL_BINARY, "--headless", "--home", home_->path(), "--http-bind", bind,
                                 "--http-port", "0"},
                                working_.path()));
        const std::string announce = "HTTP data table: http://" + bind + ":";
        ASSERT_TRUE(tool_.waitForOutput("/datatable\n", std::chrono::seconds(20))) << tool_.output();
        const size_t at = tool_.output().find(announce);
        ASSERT_NE(at, std::string::npos) << tool_.output();
        port_ = std::stoi(tool_.output().substr(at + announce.size()));
        const std::string line = "总数:" + std::to_string(count) + " 扫描:" + std::to_string(count) +
                                 " 在线:" + std::to_string(count) + " ";
        ASSERT_TRUE(tool_.waitForOutput(line, std::chrono::seconds(90))) << tool_.output();
        bind_ = bind;
    }
    ~HeadlessFleet() {
        tool_.signal(SIGTERM);
        tool_.finish(std::chrono::seconds(5));
        sim_.stop();
    }
    HttpResponse get(const std::string& target) const { return httpGet(bind_, port_, target); }
    int port() const { return port_; }

    // The "/datatable" document of the snapshot.
    minersim::json::Value dataTable() const {
        const HttpResponse page = get("/datatable");
        const std::string prefix = "<html><head><title></title></head><body>";
        const std::string body = page.body.substr(prefix.size(), page.body.size() - prefix.size() - 14);
        return minersim::json::parse(body);
    }

private:
    MinerSim sim_;
    std::unique_ptr<ToolHome> home_;
    testing::TempDir working_;
    testing::ChildProcess tool_;
    std::string bind_;
    int port_ = 0;
};

// What "/datatable" shows: the total of "THS Avg" and the miners by status word (English).
struct TableFigures {
    double totalRate = 0;
    std::map<std::string, int> byStatus;
};
TableFigures tableFigures(const minersim::json::Value& document) {
    static const std::map<std::string, std::string> kEnglish{
        {"正常运行", "Running"}, {"故障", "Fault"}, {"关机", "Shutdown"}};
    TableFigures f;
    for (const auto& miner : document["DataTable"].array) {
        const std::string rate = miner["THS Avg"].asString();
        if (!rate.empty()) f.totalRate += parseLeadingReal(rate);
        const std::string status = miner["Status"].asString();
        const auto english = kEnglish.find(status);
        ++f.byStatus[english == kEnglish.end() ? status : english->second];
    }
    return f;
}

// The value of a metric line without labels ("name value").
double plainMetric(const std::string& text, const std::string& name) {
    const size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? std::nan("") : parseLeadingReal(text.substr(at + name.size() + 2));
}

TEST(MetricsEndpoints, ServeTheSnapshotBesideTheDataTable) {
    HeadlessFleet fleet;
    fleet.start("127.69.1.1", "127.69.1.12", 12, R"({"running": 8, "off": 2, "fault": 2})", "127.69.1.200");
    if (HasFatalFailure()) return;
    const auto document = fleet.dataTable();
    ASSERT_EQ(document["DataTable"].array.size(), 12u);
    const TableFigures table = tableFigures(document);

    // /metrics: its headers, and the fleet's figures of the same snapshot.
    const HttpResponse metrics = fleet.get("/metrics");
    ASSERT_EQ(metrics.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << metrics.head;
    EXPECT_NE(metrics.head.find("\r\nContent-Type: text/plain; version=0.0.4\r\n"), std::string::npos);
    EXPECT_NE(metrics.head.find("\r\nContent-Length: " + std::to_string(metrics.body.size()) + "\r\n"),
              std::string::npos);
    EXPECT_NEAR(plainMetric(metrics.body, "tarnix_fleet_hashrate_ths"), table.totalRate, 1e-6);
    EXPECT_EQ(plainMetric(metrics.body, "tarnix_fleet_miners"), 12);
    EXPECT_EQ(plainMetric(metrics.body, "tarnix_scan_addresses"), 12);
    EXPECT_EQ(plainMetric(metrics.body, "tarnix_scan_cycles_total"), 1);
    EXPECT_GT(plainMetric(metrics.body, "tarnix_scan_last_cycle_end_timestamp_seconds"), 1.7e9);
    for (const auto& [status, miners] : table.byStatus)
        EXPECT_NE(metrics.body.find("tarnix_fleet_miners_by_status{status=\"" + status + "\"} " +
                                    std::to_string(miners) + "\n"),
                  std::string::npos)
            << status;
    EXPECT_NE(metrics.body.find("tarnix_miner_status{ip=\"127.69.1.3\",position=\""), std::string::npos);

    // /api/v1/miners: the same miners, every cell, numbers as numbers.
    const HttpResponse api = fleet.get("/api/v1/miners");
    ASSERT_EQ(api.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << api.head;
    EXPECT_NE(api.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(api.head.find("\r\nContent-Length: " + std::to_string(api.body.size()) + "\r\n"), std::string::npos);
    const auto miners = minersim::json::parse(api.body);
    EXPECT_EQ(miners["time"].asString(), document["Time"].asString());
    EXPECT_EQ(miners["count"].asInt(), 12);
    ASSERT_EQ(miners["miners"].array.size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
        const auto& fromApi = miners["miners"].array[i];
        const auto& fromTable = document["DataTable"].array[i];
        ASSERT_EQ(fromApi.object.size(), fromTable.object.size());
        for (const auto& [key, cell] : fromTable.object) {
            const auto& value = fromApi[key];
            if (value.kind == minersim::json::Value::Kind::Number) {
                EXPECT_DOUBLE_EQ(value.number, parseLeadingReal(cell.string)) << key;
            } else if (value.isNull()) {
                EXPECT_EQ(cell.string, "") << key;
            } else {
                EXPECT_EQ(value.string, cell.string) << key;
            }
        }
        EXPECT_EQ(fromApi["THS Avg"].kind, fromTable["THS Avg"].string.empty() ? minersim::json::Value::Kind::Null
                                                                              : minersim::json::Value::Kind::Number);
    }

    // One miner, and one the table does not have.
    const HttpResponse one = fleet.get("/api/v1/miners/127.69.1.5");
    ASSERT_EQ(one.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << one.head;
    EXPECT_EQ(minersim::json::parse(one.body)["IP"].asString(), "127.69.1.5");
    const HttpResponse none = fleet.get("/api/v1/miners/127.69.1.99");
    EXPECT_EQ(none.head.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << none.head;
    EXPECT_NE(none.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);

    // Every other path keeps the unsupported page, "/datatable" its exact head.
    for (const char* path : {"/metrics/", "/api/v1", "/api/v1/miners?x=1", "/datatable?x"}) {
        const HttpResponse page = fleet.get(path);
        EXPECT_EQ(page.head, "HTTP/1.1 200 OK\r\n") << path;
        EXPECT_NE(page.body.find("Unsupported request."), std::string::npos) << path;
    }
    EXPECT_EQ(fleet.get("/datatable").head, "HTTP/1.1 200 OK\r\n");
}

// ---- A real Prometheus ---------------------------------------------------------------------------

class PrometheusServer {
public:
    bool start(const std::string& address, const std::string& target, const std::string& rulesFile) {
        port_ = freePort(address);
        address_ = address;
        const std::string config = folder_.file("prometheus.yml");
        testing::writeFile(config, "global:\n"
                                   "  scrape_interval: 1s\n"
                                   "  scrape_timeout: 1s\n"
                                   "  evaluation_interval: 1s\n"
                                   "rule_files:\n"
                                   "  - " + rulesFile + "\n"
                                   "scrape_configs:\n"
                                   "  - job_name: tarnixtool\n"
                                   "    static_configs:\n"
                                   "      - targets: ['" + target + "']\n"
                                   "        labels:\n"
                                   "          site: test\n");
        std::filesystem::create_directories(folder_.file("data"));
        if (!process_.start({kPrometheus, "--config.file=" + config, "--storage.tsdb.path=" + folder_.file("data"),
                             "--web.listen-address=" + address + ":" + std::to_string(port_)}))
            return false;
        return process_.waitForOutput("Server is ready to receive web requests", std::chrono::seconds(60));
    }
    ~PrometheusServer() {
        process_.signal(SIGTERM);
        process_.finish(std::chrono::seconds(10));
    }
    // The result vector of an instant query (empty on any failure).
    std::vector<minersim::json::Value> query(const std::string& promql) const {
        const HttpResponse r = httpGet(address_, port_, "/api/v1/query?query=" + urlEncode(promql));
        if (r.body.empty()) return {};
        const auto v = minersim::json::parse(r.body);
        if (v["status"].asString() != "success") return {};
        return v["data"]["result"].array;
    }
    // The value of a query with a single sample; NaN when it has none.
    double scalar(const std::string& promql) const {
        const auto result = query(promql);
        if (result.size() != 1) return std::nan("");
        return parseLeadingReal(result[0]["value"].array.at(1).string);
    }
    std::string output() const { return process_.output(); }
    int port() const { return port_; }

private:
    testing::TempDir folder_;
    testing::ChildProcess process_;
    std::string address_;
    int port_ = 0;
};

const std::string kRulesFile = std::string(TARNIX_SOURCE_DIR) + "/contrib/prometheus/tarnixtool-rules.yml";

TEST(Prometheus, ScrapesTheFleetAsTheDataTableShowsIt) {
    if (!std::filesystem::exists(kPrometheus) || !std::filesystem::exists(kPromtool))
        GTEST_SKIP() << "Debian's prometheus package is not installed (scripts/install-deps.sh installs it): "
                        "no real Prometheus to scrape the tool";
    HeadlessFleet fleet;
    fleet.start("127.69.2.1", "127.69.2.16", 16, R"({"running": 11, "off": 3, "fault": 2})", "127.69.2.200");
    if (HasFatalFailure()) return;
    const TableFigures table = tableFigures(fleet.dataTable());

    PrometheusServer prometheus;
    ASSERT_TRUE(prometheus.start("127.69.2.201", "127.69.2.200:" + std::to_string(fleet.port()), kRulesFile))
        << prometheus.output();

    // Two scrapes that found the tool up (bounded: a scrape a second).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    double scrapes = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        scrapes = prometheus.scalar("count_over_time(tarnix_fleet_miners{job=\"tarnixtool\"}[5m])");
        if (scrapes >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_GE(scrapes, 2) << prometheus.output();
    EXPECT_EQ(prometheus.scalar("up{job=\"tarnixtool\"}"), 1);

    EXPECT_NEAR(prometheus.scalar("tarnix_fleet_hashrate_ths"), table.totalRate, 1e-6);
    EXPECT_NEAR(prometheus.scalar("sum(tarnix_miner_hashrate_avg_ths)"), table.totalRate, 1e-6);
    EXPECT_EQ(prometheus.scalar("tarnix_fleet_miners"), 16);
    int counted = 0;
    for (const auto& [status, miners] : table.byStatus) {
        EXPECT_EQ(prometheus.scalar("tarnix_fleet_miners_by_status{status=\"" + status + "\"}"), miners) << status;
        EXPECT_EQ(prometheus.scalar("count(tarnix_miner_status{status=\"" + status + "\"})"), miners) << status;
        counted += miners;
    }
    EXPECT_EQ(counted, 16);
    EXPECT_EQ(table.byStatus.at("Running"), 11);
    // The site label of the scrape configuration reaches every series.
    EXPECT_EQ(prometheus.scalar("count(tarnix_miner_status{site=\"test\"})"), 16);
    // The shipped rules were loaded by the server (a rule group it evaluates).
    const HttpResponse rules = httpGet("127.69.2.201", prometheus.port(), "/api/v1/rules");
    EXPECT_NE(rules.body.find("TarnixMinerDown"), std::string::npos) << rules.body.substr(0, 400);
    EXPECT_EQ(rules.body.find("\"health\":\"err\""), std::string::npos) << rules.body;

    // promtool: the rules file, and the exposition text of this fleet.
    const auto checkRules = testing::runCommand({kPromtool, "check", "rules", kRulesFile}, {}, std::chrono::seconds(60));
    EXPECT_EQ(checkRules.exitCode, 0) << checkRules.output;
    testing::TempDir folder;
    testing::writeFile(folder.file("metrics.txt"), fleet.get("/metrics").body);
    const auto checkMetrics = testing::runCommand(
        {"/bin/sh", "-c", std::string(kPromtool) + " check metrics < " + folder.file("metrics.txt")}, {},
        std::chrono::seconds(60));
    EXPECT_EQ(checkMetrics.exitCode, 0) << checkMetrics.output;
    EXPECT_EQ(checkMetrics.output, "") << checkMetrics.output;
}

}  // namespace
}  // namespace tarnix
