// The history of a monitoring tool (block 127.126.1.x): the headless mode over a simulated fleet
// writes each cycle's miners, "/api/v1/history/..." serves them while it runs, and the `history`
// verb reads the same points from the program folder afterwards. The second section's miners are
// summed by `history --section 2`.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/http_client.h"
#include "support/minersim_harness.h"

namespace tarnix {
namespace {

using testing::MinerSim;
using testing::ToolHome;

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

std::string bodyOf(const std::string& response) {
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

TEST(HistoryFeed, TheHeadlessModeKeepsEachCycleAndTheApiAndVerbAgree) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"generate": {"count": 6, "first": "127.126.1.1", "mix": {"typed": 1},
                                           "states": {"running": 4, "off": 1, "fault": 1}}})"))
        << sim.output();
    ToolHome home({{"127.126.1.1", "127.126.1.4"}, {"127.126.1.5", "127.126.1.6"}},
                  "MinerTimeout=1000\nMinerConnections=10\nAutoScanInterval=1\nLangTypeSel=1");
    testing::TempDir working;
    testing::ChildProcess tool;
    ASSERT_TRUE(tool.start(
        {TARNIX_TOOL_BINARY, "--headless", "--home", home.path(), "--http-bind", "127.126.1.200", "--http-port", "0"},
        working.path()));
    const std::string announce = "HTTP data table: http://127.126.1.200:";
    ASSERT_TRUE(tool.waitForOutput("/datatable\n", std::chrono::seconds(20))) << tool.output();
    const int port = std::stoi(tool.output().substr(tool.output().find(announce) + announce.size()));

    // Three cycles, then the history as the API serves it (everything since 1970, as stored).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (occurrences(tool.output(), "Total:6 ") < 3 && std::chrono::steady_clock::now() < until)
        tool.readSome(std::chrono::milliseconds(200));
    ASSERT_GE(occurrences(tool.output(), "Total:6 "), 3u) << tool.output();
    const std::string query = "?from=0&to=4102444800&step=0";
    std::string fleetApi;
    // The writer may still be at the last cycle: wait (bounded) until it shows two.
    for (int i = 0; i < 50; ++i) {
        fleetApi = testing::httpExchange("127.126.1.200", port,
                                         "GET /api/v1/history/fleet" + query + " HTTP/1.1\r\nHost: x\r\n\r\n");
        if (occurrences(fleetApi, "\"time\"") >= 2) break;
        tool.readSome(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(fleetApi.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << fleetApi.substr(0, 300);
    const auto fleet = minersim::json::parse(bodyOf(fleetApi));
    const auto& points = fleet["points"].array;
    ASSERT_GE(points.size(), 2u) << fleetApi;
    for (const auto& p : points) {
        EXPECT_EQ(p["miners"].number, 6);
        EXPECT_EQ(p["running"].number, 4);
        EXPECT_EQ(p["fault"].number, 1);
        EXPECT_EQ(p["shutdown"].number, 1);
        EXPECT_GT(p["hashrate_ths"].number, 0);
        EXPECT_EQ(p["time"].asString().size(), 20u);
    }
    const std::string minerApi = testing::httpExchange(
        "127.126.1.200", port, "GET /api/v1/history/miners/127.126.1.2" + query + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(minerApi.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << minerApi.substr(0, 300);
    const auto miner = minersim::json::parse(bodyOf(minerApi));
    EXPECT_EQ(miner["address"].asString(), "127.126.1.2");
    EXPECT_FALSE(miner["mac"].asString().empty());
    ASSERT_GE(miner["points"].array.size(), 2u);
    EXPECT_EQ(miner["points"].array[0]["status"].asString(), "running");
    EXPECT_GT(miner["points"].array[0]["hashrate_avg_ths"].number, 0);
    const std::string bad =
        testing::httpExchange("127.126.1.200", port, "GET /api/v1/history/fleet?from=soon HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(bad.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << bad.substr(0, 300);

    tool.signal(SIGTERM);
    ASSERT_EQ(tool.finish(std::chrono::seconds(10)), 0) << tool.output();

    // The verb, afterwards: the points the API gave come first, with the same numbers.
    const auto verb = testing::runCommand({TARNIX_TOOL_BINARY, "--home", home.path(), "history", "--format", "json",
                                           "--from", "0", "--to", "4102444800", "--step", "0", "fleet"},
                                          working.path(), std::chrono::seconds(30));
    ASSERT_EQ(verb.exitCode, 0) << verb.output;
    const auto later = minersim::json::parse(verb.output);
    ASSERT_GE(later["points"].array.size(), points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(later["points"].array[i]["time"].asString(), points[i]["time"].asString());
        EXPECT_EQ(later["points"].array[i]["hashrate_ths"].number, points[i]["hashrate_ths"].number);
        EXPECT_EQ(later["points"].array[i]["power_watts"].number, points[i]["power_watts"].number);
    }
    // The second IP section: its two miners, one shut down and one faulty. Its number written with a
    // leading zero is still a JSON number in the answer.
    const auto section = testing::runCommand({TARNIX_TOOL_BINARY, "--home", home.path(), "history", "--format", "json",
                                              "--from", "0", "--to", "4102444800", "--section", "02"},
                                             working.path(), std::chrono::seconds(30));
    ASSERT_EQ(section.exitCode, 0) << section.output;
    EXPECT_EQ(section.output.rfind("{\"section\":2,", 0), 0u) << section.output;
    const auto sectionPoints = minersim::json::parse(section.output)["points"].array;
    ASSERT_FALSE(sectionPoints.empty()) << section.output;
    EXPECT_EQ(sectionPoints[0]["miners"].number, 2);
    EXPECT_EQ(
        sectionPoints[0]["running"].number + sectionPoints[0]["fault"].number + sectionPoints[0]["shutdown"].number, 2);
    // The default: the last day as a table.
    const auto table = testing::runCommand({TARNIX_TOOL_BINARY, "--home", home.path(), "history", "127.126.1.2"},
                                           working.path(), std::chrono::seconds(30));
    EXPECT_EQ(table.exitCode, 0) << table.output;
    EXPECT_EQ(table.output.rfind("TIME (UTC)", 0), 0u) << table.output;
}

}  // namespace
}  // namespace tarnix
