// "/metrics" and "/api/v1/miners" of the headless program over a simulated fleet (block
// 127.69.1.x), and a real Prometheus server scraping it (block 127.69.2.x): after two scrapes its
// query API gives the fleet's total hash rate and miners by status that "/datatable" shows; the
// shipped alert rules load; promtool accepts the exposition text. The shipped rules evaluated by
// a real Prometheus (block 127.69.3.x): a binding change raises no alert, stopping the tool raises
// the tool-down alert and no miner alert; promtool's tests of the rules under simulated time. The shipped Alertmanager
// configuration (block 127.69.4.x): amtool accepts it, and a real Alertmanager holds the miner alerts of a tool that is
// down back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "support/http_client.h"
#include "support/minersim_harness.h"
#include "tarnix_source_dir.h"

namespace tarnix {
namespace {

using testing::MinerSim;
using testing::ToolHome;

// One cycle is enough; the snapshot then stays the same for the whole test.
constexpr const char* kSettings = "MinerTimeout=1000\nMinerConnections=20\nAutoScanInterval=600";
constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kPromtool = "/usr/bin/promtool";
constexpr const char* kAlertmanager = "/usr/bin/prometheus-alertmanager";
constexpr const char* kAmtool = "/usr/bin/amtool";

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
    HttpResponse response{out.substr(0, end + 2), out.substr(end + 4)};
    if (response.head.find("\r\nTransfer-Encoding: chunked\r\n") == std::string::npos) return response;
    // Larger answers of Prometheus and Alertmanager come in chunks: join them.
    std::string body;
    size_t at = 0;
    for (;;) {
        const size_t line = response.body.find("\r\n", at);
        if (line == std::string::npos) break;
        const size_t size = std::stoul(response.body.substr(at, line - at), nullptr, 16);
        if (size == 0 || line + 2 + size > response.body.size()) break;
        body += response.body.substr(line + 2, size);
        at = line + 2 + size + 2;
    }
    response.body = std::move(body);
    return response;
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
               const std::string& bind, const std::string& settings = kSettings) {
        ASSERT_TRUE(sim_.start(R"({"generate": {"count": )" + std::to_string(count) + R"(, "first": ")" + first +
                               R"(", "mix": {"type22": 2, "type19": 1, "legacy": 1}, "states": )" + states + "}}"))
            << sim_.output();
        home_ = std::make_unique<ToolHome>(std::vector<std::pair<std::string, std::string>>{{first, last}}, settings);
        ASSERT_TRUE(tool_.start(
            {TARNIX_TOOL_BINARY, "--headless", "--home", home_->path(), "--http-bind", bind, "--http-port", "0"},
            working_.path()));
        const std::string announce = "HTTP data table: http://" + bind + ":";
        ASSERT_TRUE(tool_.waitForOutput("/datatable\n", std::chrono::seconds(20))) << tool_.output();
        const size_t at = tool_.output().find(announce);
        ASSERT_NE(at, std::string::npos) << tool_.output();
        port_ = std::stoi(tool_.output().substr(at + announce.size()));
        const std::string line =
            "总数:" + std::to_string(count) + " 扫描:" + std::to_string(count) + " 在线:" + std::to_string(count) + " ";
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
    const ToolHome& home() const { return *home_; }
    // Ends the tool (the simulated fleet keeps running).
    bool stopTool() {
        tool_.signal(SIGTERM);
        return tool_.finish(std::chrono::seconds(10)) == 0;
    }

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
    EXPECT_NE(metrics.body.find("tarnix_miner_info{ip=\"127.69.1.3\",mac=\""), std::string::npos);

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
        testing::writeFile(config,
                           "global:\n"
                           "  scrape_interval: 1s\n"
                           "  scrape_timeout: 1s\n"
                           "  evaluation_interval: 1s\n"
                           "rule_files:\n"
                           "  - " +
                               rulesFile +
                               "\n"
                               "scrape_configs:\n"
                               "  - job_name: tarnixtool\n"
                               "    static_configs:\n"
                               "      - targets: ['" +
                               target +
                               "']\n"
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
    // The error Prometheus gives for a query; empty when it evaluates it.
    std::string queryError(const std::string& promql) const {
        const HttpResponse r = httpGet(address_, port_, "/api/v1/query?query=" + urlEncode(promql));
        if (r.body.empty() || r.body.front() != '{') return "not a JSON answer: " + r.head + r.body.substr(0, 200);
        const auto v = minersim::json::parse(r.body);
        return v["status"].asString() == "success" ? std::string() : v["error"].asString();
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
        EXPECT_EQ(prometheus.scalar("count(tarnix_miner_info{status=\"" + status + "\"})"), miners) << status;
        counted += miners;
    }
    EXPECT_EQ(counted, 16);
    EXPECT_EQ(table.byStatus.at("Running"), 11);
    // The site label of the scrape configuration reaches every series.
    EXPECT_EQ(prometheus.scalar("count(tarnix_miner_info{site=\"test\"})"), 16);
    // The shipped rules were loaded by the server (a rule group it evaluates).
    const HttpResponse rules = httpGet("127.69.2.201", prometheus.port(), "/api/v1/rules");
    EXPECT_NE(rules.body.find("TarnixMinerDown"), std::string::npos) << rules.body.substr(0, 400);
    EXPECT_EQ(rules.body.find("\"health\":\"err\""), std::string::npos) << rules.body;

    // promtool: the rules file, and the exposition text of this fleet.
    const auto checkRules =
        testing::runCommand({kPromtool, "check", "rules", kRulesFile}, {}, std::chrono::seconds(60));
    EXPECT_EQ(checkRules.exitCode, 0) << checkRules.output;
    testing::TempDir folder;
    testing::writeFile(folder.file("metrics.txt"), fleet.get("/metrics").body);
    const auto checkMetrics = testing::runCommand(
        {"/bin/sh", "-c", std::string(kPromtool) + " check metrics < " + folder.file("metrics.txt")}, {},
        std::chrono::seconds(60));
    EXPECT_EQ(checkMetrics.exitCode, 0) << checkMetrics.output;
    EXPECT_EQ(checkMetrics.output, "") << checkMetrics.output;
}

// ---- The shipped rules at work ------------------------------------------------------------------

const std::string kDashboardFile = std::string(TARNIX_SOURCE_DIR) + "/contrib/grafana/tarnixtool-fleet.json";

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A copy of the shipped rules whose `for:` durations are one second, so a test sees in seconds
// what a site sees in minutes. Everything else is the shipped text.
std::string quickRules(const testing::TempDir& folder) {
    const std::string rules = std::regex_replace(readText(kRulesFile), std::regex("for: [0-9]+[smh]"), "for: 1s");
    const std::string path = folder.file("tarnixtool-rules.yml");
    testing::writeFile(path, rules);
    return path;
}

// Waits (bounded) until `condition` holds; false when the time is up.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return condition();
}

// The names and ips of the alerts (pending or firing) a query of ALERTS gives.
std::string alertList(const std::vector<minersim::json::Value>& result) {
    std::string out;
    for (const auto& r : result)
        out += r["metric"]["alertname"].asString() + "(" + r["metric"]["ip"].asString() + "," +
               r["metric"]["alertstate"].asString() + ") ";
    return out;
}

TEST(PrometheusAlerts, ABindingChangeAndAStoppedToolRaiseNoMinerAlert) {
    if (!std::filesystem::exists(kPrometheus) || !std::filesystem::exists(kPromtool))
        GTEST_SKIP() << "Debian's prometheus package is not installed (scripts/install-deps.sh installs it): "
                        "no real Prometheus to evaluate the rules";
    // A healthy fleet (every miner running near its rated rate, cool) scanned every second.
    HeadlessFleet fleet;
    fleet.start("127.69.3.1", "127.69.3.6", 6, R"({"running": 6})", "127.69.3.200",
                "MinerTimeout=1000\nMinerConnections=20\nAutoScanInterval=1");
    if (HasFatalFailure()) return;
    testing::TempDir folder;
    const std::string rules = quickRules(folder);
    const auto checkRules = testing::runCommand({kPromtool, "check", "rules", rules}, {}, std::chrono::seconds(60));
    ASSERT_EQ(checkRules.exitCode, 0) << checkRules.output;

    PrometheusServer prometheus;
    ASSERT_TRUE(prometheus.start("127.69.3.201", "127.69.3.200:" + std::to_string(fleet.port()), rules))
        << prometheus.output();
    ASSERT_TRUE(waitFor([&] { return prometheus.scalar("count(tarnix_miner_info)") == 6; }, std::chrono::seconds(60)))
        << prometheus.output();
    const std::string minerAlerts = "ALERTS{alertname=~\"TarnixMiner.*\"}";

    // The figures the rules stand on: the rated rate of every miner, the hottest board.
    EXPECT_EQ(prometheus.scalar("count(tarnix_miner_rated_hashrate_ths > 0)"), 6);
    EXPECT_GT(prometheus.scalar("count(count by (ip) (tarnix_miner_board_temperature_celsius))"), 0);
    EXPECT_TRUE(prometheus
                    .query("max by (instance, ip) (tarnix_miner_board_temperature_celsius) != on (instance, ip) "
                           "tarnix_miner_temperature_celsius{sensor=\"board\"}")
                    .empty());
    EXPECT_EQ(prometheus.scalar("count(tarnix_miner_board_hashrate_ths)"),
              prometheus.scalar("count(tarnix_miner_board_chips)"));

    // The dashboard: every query evaluates; the drill-down of a miner that lists its boards
    // shows its boards. Every series the dashboard and the rules name is one the tool serves.
    const auto boarded = prometheus.query("count by (ip) (tarnix_miner_board_temperature_celsius)");
    ASSERT_FALSE(boarded.empty());
    const std::string ip = boarded[0]["metric"]["ip"].asString();
    const auto dashboard = minersim::json::parse(readText(kDashboardFile));
    const std::string metricsText = fleet.get("/metrics").body;
    size_t drillDown = 0;
    for (const auto& panel : dashboard["panels"].array) {
        for (const auto& target : panel["targets"].array) {
            std::string expr = target["expr"].asString();
            const bool ofOneMiner = expr.find("ip=\"$ip\"") != std::string::npos;
            expr = std::regex_replace(expr, std::regex("\\$site"), ".*");
            expr = std::regex_replace(expr, std::regex("\\$ip"), ip);
            EXPECT_EQ(prometheus.queryError(expr), "") << panel["title"].asString() << ": " << expr;
            if (ofOneMiner) {
                ++drillDown;
                EXPECT_FALSE(prometheus.query(expr).empty()) << panel["title"].asString() << ": " << expr;
            }
        }
    }
    EXPECT_GE(drillDown, 10u);
    const std::regex seriesName("tarnix_[a-z0-9_]+");
    for (const std::string& file : {kDashboardFile, kRulesFile}) {
        const std::string text = readText(file);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), seriesName); it != std::sregex_iterator(); ++it)
            EXPECT_NE(metricsText.find("\n# TYPE " + it->str() + " "), std::string::npos) << file << ": " << it->str();
    }

    // A binding: three miners get a position. Their info series change; nothing else does.
    const auto miners = minersim::json::parse(fleet.get("/api/v1/miners").body)["miners"].array;
    ASSERT_EQ(miners.size(), 6u);
    std::string binding = "[IP]\nCount=3\n";
    for (int i = 0; i < 3; ++i)
        binding += "IP" + std::to_string(i) + "=1," + miners[size_t(i)]["IP"].asString() + "," +
                   miners[size_t(i)]["MAC Addr"].asString() + ",R1-S1-L1-P" + std::to_string(i + 1) +
                   ",2026-12-13 10:00:00,,,\n";
    const std::string bindingFile = fleet.home().file("setting/ip-binding.ini");
    testing::writeFile(bindingFile + ".new", binding);
    std::filesystem::rename(bindingFile + ".new", bindingFile);
    // Three scrapes of the new positions: the rules have been evaluated twice since.
    ASSERT_TRUE(waitFor(
        [&] {
            return prometheus.scalar("count(count_over_time(tarnix_miner_info{position=~\"R1-S1-L1-P.\"}[1m]) >= 3)") ==
                   3;
        },
        std::chrono::seconds(60)))
        << fleet.get("/metrics").body.substr(0, 2000);
    // A rule keyed by position would now see three miners gone...
    EXPECT_EQ(prometheus
                  .query("count by (ip, position) (last_over_time(tarnix_miner_info[1d])) unless count by (ip, "
                         "position) (tarnix_miner_info)")
                  .size(),
              3u);
    // ...the shipped rules see none.
    EXPECT_EQ(alertList(prometheus.query(minerAlerts)), "");

    // The tool stops: the tool-down alert fires, and no miner alert appears.
    fleet.stopTool();
    EXPECT_TRUE(
        waitFor([&] { return !prometheus.query("ALERTS{alertname=\"TarnixToolDown\",alertstate=\"firing\"}").empty(); },
                std::chrono::seconds(60)))
        << alertList(prometheus.query("ALERTS"));
    // Every miner has gone from the scrape, which the down rule alone would report...
    EXPECT_EQ(prometheus
                  .query("count by (ip) (last_over_time(tarnix_miner_info[1d])) unless count by (ip) "
                         "(tarnix_miner_info)")
                  .size(),
              6u);
    // ...yet at no evaluation of the whole test was a miner alert pending or firing.
    EXPECT_EQ(alertList(prometheus.query("last_over_time(" + minerAlerts + "[10m])")), "");
    EXPECT_EQ(alertList(prometheus.query("ALERTS{alertname=~\"TarnixFleet.*\"}")), "");
}

// The rules under simulated time with their own `for:` durations (promtool's rule tests in
// tests/data/prometheus): a stopped tool, a binding change, a miner gone, a restart, a fleet drop,
// hash rate against the rating and in low power mode, the hottest board, a miner in fault, and
// the texts of each alert.
TEST(PrometheusRules, BehaveAsTheirTestsSay) {
    if (!std::filesystem::exists(kPromtool))
        GTEST_SKIP() << "Debian's prometheus package is not installed (scripts/install-deps.sh installs it): "
                        "no promtool to run the rules' tests";
    const std::string folder = std::string(TARNIX_SOURCE_DIR) + "/tests/data/prometheus";
    const auto result = testing::runCommand({kPromtool, "test", "rules", "tarnixtool-rules-test.yml"}, folder,
                                            std::chrono::seconds(120));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("SUCCESS"), std::string::npos) << result.output;
}

// ---- Alertmanager ----------------------------------------------------------------------------------

const std::string kAlertmanagerFile = std::string(TARNIX_SOURCE_DIR) + "/contrib/alertmanager/alertmanager.yml";

TEST(Alertmanager, ShippedConfigurationChecksAndRoutes) {
    if (!std::filesystem::exists(kAmtool))
        GTEST_SKIP() << "Debian's prometheus-alertmanager package is not installed (scripts/install-deps.sh "
                        "--tests installs it): amtool cannot check the configuration";
    const auto check = testing::runCommand({kAmtool, "check-config", kAlertmanagerFile}, {}, std::chrono::seconds(60));
    EXPECT_EQ(check.exitCode, 0) << check.output;
    EXPECT_NE(check.output.find("SUCCESS"), std::string::npos) << check.output;
    // Which receivers an alert reaches: critical ones the webhook and e-mail, the others e-mail.
    const struct {
        std::vector<std::string> labels;
        const char* receivers;
    } routes[] = {
        {{"alertname=TarnixToolDown", "severity=critical", "instance=a:9443"}, "farm-webhook,farm-email"},
        {{"alertname=TarnixMinerTemperatureHigh", "severity=critical", "ip=10.0.0.1"}, "farm-webhook,farm-email"},
        {{"alertname=TarnixMinerDown", "severity=warning", "ip=10.0.0.1"}, "farm-email"},
        {{"alertname=SomethingElse"}, "farm-email"},
    };
    for (const auto& r : routes) {
        std::vector<std::string> args{kAmtool, "config", "routes", "test", "--config.file=" + kAlertmanagerFile};
        args.insert(args.end(), r.labels.begin(), r.labels.end());
        const auto routed = testing::runCommand(args, {}, std::chrono::seconds(60));
        EXPECT_EQ(routed.exitCode, 0) << routed.output;
        EXPECT_NE(routed.output.find(std::string(r.receivers) + "\n"), std::string::npos)
            << r.labels[0] << ": " << routed.output;
    }
}

TEST(Alertmanager, AToolDownOrASiteGoneDarkHoldsItsMinerAlertsBack) {
    if (!std::filesystem::exists(kAlertmanager))
        GTEST_SKIP() << "Debian's prometheus-alertmanager package is not installed (scripts/install-deps.sh "
                        "--tests installs it): no real Alertmanager to apply the inhibit rules";
    // The shipped configuration with the outside addresses pointed at loopback (nothing listens:
    // no notification leaves the machine).
    testing::TempDir folder;
    std::string config = readText(kAlertmanagerFile);
    config = std::regex_replace(config, std::regex("smtp_smarthost: '[^']*'"), "smtp_smarthost: '127.69.4.9:2525'");
    config = std::regex_replace(config, std::regex("url: '[^']*'"), "url: 'http://127.69.4.9:5001/'");
    config = std::regex_replace(config, std::regex("smtp_auth_password_file: '[^']*'"),
                                "smtp_auth_password_file: '" + folder.file("smtp.password") + "'");
    testing::writeFile(folder.file("smtp.password"), "not-used\n");
    testing::writeFile(folder.file("alertmanager.yml"), config);
    std::filesystem::create_directories(folder.file("data"));
    const std::string address = "127.69.4.1";
    const int port = freePort(address);
    testing::ChildProcess alertmanager;
    ASSERT_TRUE(alertmanager.start(
        {kAlertmanager, "--config.file=" + folder.file("alertmanager.yml"), "--storage.path=" + folder.file("data"),
         "--web.listen-address=" + address + ":" + std::to_string(port), "--cluster.listen-address="}));
    ASSERT_TRUE(waitFor([&] { return httpGet(address, port, "/-/ready").head.rfind("HTTP/1.1 200", 0) == 0; },
                        std::chrono::seconds(30)))
        << alertmanager.output();

    // Site a: the tool is down and miner alerts are still on their way. Site b: only a miner
    // alert. Site c: a large part of the fleet went dark; a hot miner there is still told.
    const std::string alerts = R"([
        {"labels": {"alertname": "TarnixToolDown", "severity": "critical", "job": "tarnixtool", "instance": "a:9443", "site": "a"}},
        {"labels": {"alertname": "TarnixMinerDown", "severity": "warning", "job": "tarnixtool", "instance": "a:9443", "site": "a", "ip": "10.0.0.1"}},
        {"labels": {"alertname": "TarnixMinerTemperatureHigh", "severity": "critical", "job": "tarnixtool", "instance": "a:9443", "site": "a", "ip": "10.0.0.2"}},
        {"labels": {"alertname": "TarnixMinerDown", "severity": "warning", "job": "tarnixtool", "instance": "b:9443", "site": "b", "ip": "10.0.0.1"}},
        {"labels": {"alertname": "TarnixFleetAnsweringRatioLow", "severity": "critical", "job": "tarnixtool", "instance": "c:9443", "site": "c"}},
        {"labels": {"alertname": "TarnixMinerDown", "severity": "warning", "job": "tarnixtool", "instance": "c:9443", "site": "c", "ip": "10.0.0.1"}},
        {"labels": {"alertname": "TarnixMinerTemperatureHigh", "severity": "critical", "job": "tarnixtool", "instance": "c:9443", "site": "c", "ip": "10.0.0.2"}}
    ])";
    const std::string post = testing::httpExchange(
        address, port,
        "POST /api/v2/alerts HTTP/1.1\r\nHost: " + address + "\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(alerts.size()) + "\r\nConnection: close\r\n\r\n" + alerts,
        std::chrono::seconds(15));
    ASSERT_EQ(post.rfind("HTTP/1.1 200", 0), 0u) << post;

    // The state of each alert as Alertmanager reports it ("instance/alertname" -> state).
    const auto states = [&] {
        std::map<std::string, std::string> out;
        const HttpResponse r = httpGet(address, port, "/api/v2/alerts");
        if (r.body.empty() || r.body.front() != '[') return out;
        for (const auto& a : minersim::json::parse(r.body).array)
            out[a["labels"]["instance"].asString() + "/" + a["labels"]["alertname"].asString()] =
                a["status"]["state"].asString();
        return out;
    };
    const std::map<std::string, std::string> wanted{
        {"a:9443/TarnixToolDown", "active"},
        {"a:9443/TarnixMinerDown", "suppressed"},
        {"a:9443/TarnixMinerTemperatureHigh", "suppressed"},
        {"b:9443/TarnixMinerDown", "active"},
        {"c:9443/TarnixFleetAnsweringRatioLow", "active"},
        {"c:9443/TarnixMinerDown", "suppressed"},
        {"c:9443/TarnixMinerTemperatureHigh", "active"},
    };

    EXPECT_TRUE(waitFor([&] { return states() == wanted; }, std::chrono::seconds(30))) << [&] {
        std::string out;
        for (const auto& [k, v] : states()) out += k + "=" + v + " ";
        return out;
    }();
    alertmanager.signal(SIGTERM);
    alertmanager.finish(std::chrono::seconds(10));
}

}  // namespace
}  // namespace tarnix
