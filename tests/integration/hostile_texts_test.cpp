// Miners whose identity and pool texts are GBK, bytes of no encoding or markup, and one that
// reports an absurd hash rate (blocks 127.86.1.x and 127.86.2.x): after a scan, every output of the tool is what
// its strictest reader accepts: promtool for "/metrics", a strict JSON check for "/datatable",
// "/api/v1/miners", the --once document and scan --json; CSV and the text table are UTF-8.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/strings.h"
#include "support/http_client.h"
#include "support/minersim_harness.h"
#include "support/strict_json.h"

namespace tarnix {
namespace {

using testing::MinerSim;
using testing::StrictJson;
using testing::ToolHome;

constexpr const char* kPromtool = "/usr/bin/promtool";
constexpr const char* kSettings = "MinerTimeout=1000\nMinerConnections=20\nAutoScanInterval=600";
constexpr int kMiners = 5;

// The simulator's JSON reader turns \u00XX into the byte XX: the miners send these bytes raw.
// GBK "矿机T3" (BF F3 BB FA), bytes of no encoding, a multibyte character cut short, markup.
const std::string kFleetTemplate = R"({"miners": [
  {"address": "127.86.1.1", "version": 14, "model": "\u00bf\u00f3\u00bb\u00faT3",
   "pools": [{"url": "stratum+tcp://<script>alert(1)</script>:3333", "user": "\u00ff\u00fe\u0080"}]},
  {"address": "127.86.1.2", "version": 6, "model": "\u00ff\u00fe\u0080", "hashBoard": "HB\u00bf\u00f3",
   "chipData": "CH\u00e7\u009f-BINV12-TX2315-F8K042"},
  {"address": "127.86.1.3", "version": 2, "model": "T3\u00e7\u009f",
   "pools": [{"url": "stratum+tcp://pool.example:3333", "user": "\u00bf\u00f3\u00bb\u00fa&<b>"}]},
  {"address": "127.86.1.4", "version": 9, "hashRate": "-1e302"},
  {"address": "127.86.1.5", "version": 12, "hashRate": "100"}
]})";

// The fleet on block 127.86.N: each test has its own, so ctest -j may run them together.
std::string fleetOn(int block) {
    std::string fleet = kFleetTemplate;
    const std::string from = "127.86.1.";
    const std::string to = "127.86." + std::to_string(block) + ".";
    for (size_t at = fleet.find(from); at != std::string::npos; at = fleet.find(from, at + to.size()))
        fleet.replace(at, from.size(), to);
    return fleet;
}

struct HttpResponse {
    std::string head;
    std::string body;
};

HttpResponse httpGet(const std::string& address, int port, const std::string& target) {
    const std::string out = testing::httpExchange(
        address, port, "GET " + target + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n",
        std::chrono::seconds(15));
    const size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) return {out, {}};
    return {out.substr(0, end + 2), out.substr(end + 4)};
}

// The document inside the "/datatable" page.
std::string documentOfPage(const std::string& body) {
    const std::string head = "<html><head><title></title></head><body>";
    const std::string tail = "</body></html>";
    if (body.rfind(head, 0) != 0 || body.size() < head.size() + tail.size() ||
        body.substr(body.size() - tail.size()) != tail)
        return {};
    return body.substr(head.size(), body.size() - head.size() - tail.size());
}

// Checks one data-table document: strict JSON, no markup, every miner in it, GBK read as GBK.
void expectGoodDataTable(const std::string& document, const std::string& label) {
    EXPECT_EQ(StrictJson::check(document), "") << label << ": " << document.substr(0, 600);
    for (const char* markup : {"<", ">", "&"}) EXPECT_EQ(document.find(markup), std::string::npos) << label << markup;
    EXPECT_NE(document.find("\"DataCount\" : \"" + std::to_string(kMiners) + "\""), std::string::npos) << label;
    EXPECT_NE(document.find("\"Miner Type\" : \"矿机T3_V20\""), std::string::npos) << label;
    EXPECT_NE(document.find("\\u003cscript\\u003ealert(1)\\u003c/script\\u003e"), std::string::npos) << label;
}

TEST(HostileTexts, EveryServedDocumentIsValid) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(fleetOn(1))) << sim.output();
    ToolHome home({{"127.86.1.1", "127.86.1.5"}}, kSettings);
    testing::TempDir working;
    testing::ChildProcess tool;
    ASSERT_TRUE(tool.start(
        {TARNIX_TOOL_BINARY, "--headless", "--home", home.path(), "--http-bind", "127.86.1.200", "--http-port", "0"},
        working.path()));
    const std::string announce = "HTTP data table: http://127.86.1.200:";
    ASSERT_TRUE(tool.waitForOutput("/datatable\n", std::chrono::seconds(20))) << tool.output();
    const size_t at = tool.output().find(announce);
    ASSERT_NE(at, std::string::npos) << tool.output();
    const int port = std::stoi(tool.output().substr(at + announce.size()));
    const std::string counts = "总数:5 扫描:5 在线:5 ";
    ASSERT_TRUE(tool.waitForOutput(counts, std::chrono::seconds(90))) << tool.output();
    // The status line's total leaves the absurd rate out: it is the sum of the real ones, positive.
    const std::string output = tool.output();
    const size_t total = output.find("总算力:", output.find(counts));
    ASSERT_NE(total, std::string::npos) << output;
    EXPECT_GT(parseLeadingReal(std::string_view(output).substr(total + std::string("总算力:").size())), 0.0) << output;

    // "/datatable": the page's bytes around a document any JSON reader takes.
    const HttpResponse page = httpGet("127.86.1.200", port, "/datatable");
    EXPECT_EQ(page.head, "HTTP/1.1 200 OK\r\n");
    expectGoodDataTable(documentOfPage(page.body), "/datatable");

    // "/api/v1/miners": JSON with its media type.
    const HttpResponse api = httpGet("127.86.1.200", port, "/api/v1/miners");
    EXPECT_NE(api.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << api.head;
    EXPECT_EQ(StrictJson::check(api.body), "") << api.body.substr(0, 600);
    EXPECT_EQ(api.body.find('<'), std::string::npos);
    const HttpResponse one = httpGet("127.86.1.200", port, "/api/v1/miners/127.86.1.2");
    EXPECT_EQ(StrictJson::check(one.body), "") << one.body;

    // "/metrics": promtool accepts the exposition; the fleet total is the sum of the real rates.
    const HttpResponse metrics = httpGet("127.86.1.200", port, "/metrics");
    EXPECT_NE(metrics.head.find("\r\nContent-Type: text/plain; version=0.0.4"), std::string::npos) << metrics.head;
    EXPECT_TRUE(isValidUtf8(metrics.body));
    EXPECT_NE(metrics.body.find("model=\"矿机T3_V20\""), std::string::npos);
    const size_t fleetTotal = metrics.body.find("\ntarnix_fleet_hashrate_ths ");
    ASSERT_NE(fleetTotal, std::string::npos);
    const double fleetRate = parseLeadingReal(
        std::string_view(metrics.body).substr(fleetTotal + std::string("\ntarnix_fleet_hashrate_ths ").size()));
    EXPECT_GT(fleetRate, 100.0);
    EXPECT_LT(fleetRate, 1000.0);
    if (std::filesystem::exists(kPromtool)) {
        testing::TempDir folder;
        testing::writeFile(folder.file("metrics.txt"), metrics.body);
        const auto check = testing::runCommand(
            {"/bin/sh", "-c", std::string(kPromtool) + " check metrics < " + folder.file("metrics.txt")}, {},
            std::chrono::seconds(60));
        EXPECT_EQ(check.exitCode, 0) << check.output;
        EXPECT_EQ(check.output, "") << check.output;
    } else {
        ADD_FAILURE() << "promtool (Debian's prometheus package, scripts/install-deps.sh) is not installed";
    }

    tool.signal(SIGTERM);
    tool.finish(std::chrono::seconds(10));
}

TEST(HostileTexts, OneOffDocumentsAndFilesAreValid) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(fleetOn(2))) << sim.output();
    ToolHome home({{"127.86.2.1", "127.86.2.5"}}, kSettings);
    testing::TempDir working;

    // --headless --once: the document on standard output, one line.
    testing::ChildProcess once;
    ASSERT_TRUE(once.start({TARNIX_TOOL_BINARY, "--headless", "--once", "--home", home.path()}, working.path()));
    EXPECT_EQ(once.finish(std::chrono::seconds(120)), 0) << once.output();
    std::string document = once.output();
    ASSERT_FALSE(document.empty());
    ASSERT_EQ(document.back(), '\n');
    document.pop_back();
    expectGoodDataTable(document, "--once");

    const std::vector<std::string> scan{TARNIX_TOOL_BINARY, "--home", home.path(), "scan"};
    auto scanInto = [&](const std::string& option, const std::string& file) {
        std::vector<std::string> args = scan;
        args.insert(args.end(), {option, working.file(file), "127.86.2.1-127.86.2.5"});
        const auto result = testing::runCommand(args, working.path(), std::chrono::seconds(120));
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return testing::readFile(working.file(file));
    };
    std::string json = scanInto("--json", "fleet.json");
    ASSERT_FALSE(json.empty());
    ASSERT_EQ(json.back(), '\n');
    json.pop_back();
    expectGoodDataTable(json, "scan --json");

    const std::string csv = scanInto("--csv", "fleet.csv");
    EXPECT_TRUE(isValidUtf8(csv));
    EXPECT_NE(csv.find("矿机T3_V20"), std::string::npos) << csv;
    std::vector<std::string> args = scan;
    args.insert(args.end(), {"--format", "table", "127.86.2.1-127.86.2.5"});
    const auto table = testing::runCommand(args, working.path(), std::chrono::seconds(120));
    EXPECT_EQ(table.exitCode, 0);
    EXPECT_TRUE(isValidUtf8(table.output)) << table.output;
}

}  // namespace
}  // namespace tarnix
