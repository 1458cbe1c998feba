// One scan step of the real core against simulated miners (block 127.61.3-9.x): what the version
// probe carries on later cycles, and what a tool short of descriptors does.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "app/tool_core.h"
#include "support/minersim_harness.h"
#include "support/tool_core_internals.h"

namespace tarnix {
namespace {

using testing::MinerSim;
using testing::ToolHome;

constexpr const char* kSettings = "LangTypeSel=1\nMinerTimeout=1000\nMinerConnections=8\nAutoScanInterval=5";

ToolCore::Options coreOptions(const ToolHome& home) {
    ToolCore::Options o;
    o.home = home.path();
    o.replyPollMilliseconds = 50;
    return o;
}

// The first cycle finds a version 14 miner with four login fields (nothing known yet) and keeps
// its version and number in the record list; the next cycle's probe carries them as the fifth
// field, still with key A. A version 12 miner's probes keep four fields.
TEST(ScanProbe, LaterCyclesProbeWithTheRecordListEntry) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.61.3.1", "version": 14, "aux": "5ca1ab1e"},
        {"address": "127.61.3.2", "version": 12}
    ]})"))
        << sim.output();
    ToolHome home({{"127.61.3.1", "127.61.3.2"}}, kSettings);
    ToolCore core(coreOptions(home));

    struct Case {
        const char* address;
        long long firstCycleFields;
        long long laterCycleFields;
        const char* laterApiData;
    } cases[] = {
        {"127.61.3.1", 4, 5, "5ca1ab1e"},
        {"127.61.3.2", 4, 4, ""},
    };
    auto probes = [&](const char* address) {
        std::vector<minersim::json::Value> out;
        for (auto& e : sim.journal(address))
            if (e["kind"].asString() == "typed" && e["type"].asInt() == 0) out.push_back(std::move(e));
        return out;
    };
    ASSERT_TRUE(core.runOnce());
    std::map<std::string, size_t> firstCycle;
    for (const auto& c : cases) {
        const auto p = probes(c.address);
        ASSERT_FALSE(p.empty()) << c.address;
        firstCycle[c.address] = p.size();
        for (const auto& e : p) EXPECT_EQ(e["loginFields"].asInt(), c.firstCycleFields) << c.address;
    }
    EXPECT_EQ(ToolCoreInternals::scanner(core).recordCount(), 2u);
    ASSERT_TRUE(core.runOnce());
    for (const auto& c : cases) {
        const auto p = probes(c.address);
        ASSERT_GT(p.size(), firstCycle[c.address]) << c.address;
        for (size_t i = firstCycle[c.address]; i < p.size(); ++i) {
            EXPECT_EQ(p[i]["key"].asString(), "A") << c.address;
            EXPECT_EQ(p[i]["loginFields"].asInt(), c.laterCycleFields) << c.address;
            EXPECT_EQ(p[i]["apiData"].asString(), c.laterApiData) << c.address;
            EXPECT_TRUE(p[i]["loginOk"].asBool()) << c.address;
        }
    }
    EXPECT_EQ(ToolCoreInternals::scanner(core).recordCount(), 2u);
    core.shutdown();
}

// 200 miners and 200 scan workers under an open-file limit of 64 that the tool cannot raise:
// the connections that fail for want of descriptors are not taken for miners going offline.
// Every miner appears, and the tool says it is short of descriptors: on stderr, and at the end
// of the status line in monitoring mode. The miners answer after 150 ms, so that many exchanges
// are in flight at once. They are legacy miners, whose exchanges run on the workers (the typed
// exchange engine keeps its own connections within the open-file limit).
TEST(ScanProbe, ShortOfDescriptorsEveryMinerStillAppears) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime opens a pipe to check that memory is readable before it reports on a
    // virtual call; with every descriptor taken it reports a readable object as invalid and stops
    // the tool. The Release build runs this test.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.61.6.1", "count": 200, "version": 2, "fault": "slow", "delayMs": 150}
    ]})"))
        << sim.output();
    ToolHome home({{"127.61.6.1", "127.61.6.200"}},
                  "LangTypeSel=1\nMinerTimeout=2000\nMinerConnections=200\nAutoScanInterval=3600");
    testing::TempDir working;
    const std::string stderrPath = working.file("stderr.txt");
    // The limit is lowered for the tool alone (soft and hard), then the tool replaces the shell.
    const std::string script = "ulimit -n 64 || exit 99; exec \"$0\" \"$@\" 2>\"" + stderrPath + "\"";
    const std::string warning = "Short of file descriptors: ";

    struct Case {
        const char* mode;
        std::vector<std::string> arguments;
    } cases[] = {
        {"once", {"--headless", "--once", "--home", home.path()}},
        {"monitor", {"--headless", "--home", home.path(), "--http-bind", "127.61.6.250", "--http-port", "0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        std::vector<std::string> args{"/bin/sh", "-c", script, TARNIX_TOOL_BINARY};
        args.insert(args.end(), c.arguments.begin(), c.arguments.end());
        testing::ChildProcess tool;
        ASSERT_TRUE(tool.start(args, working.path()));
        std::string document;
        if (std::string(c.mode) == "once") {
            ASSERT_EQ(tool.finish(std::chrono::seconds(120)), 0) << tool.output();
            document = tool.output();
        } else {
            // The status line of the first cycle ends with the warning.
            ASSERT_TRUE(tool.waitForOutput("Time of last scan", std::chrono::seconds(120))) << tool.output();
            ASSERT_TRUE(tool.waitForOutput("\n", std::chrono::seconds(5)));
            const std::string& out = tool.output();
            const size_t line = out.find("Total:");
            ASSERT_NE(line, std::string::npos) << out;
            const std::string statusLine = out.substr(line, out.find('\n', line) - line);
            EXPECT_NE(statusLine.find("Total:200  Scanned:200  Online:200"), std::string::npos) << statusLine;
            EXPECT_NE(statusLine.find(warning), std::string::npos) << statusLine;
            EXPECT_NE(statusLine.find(", 0 left undecided"), std::string::npos) << statusLine;
            tool.signal(SIGTERM);
            EXPECT_EQ(tool.finish(std::chrono::seconds(30)), 0) << out;
        }
        const std::string errors = testing::readFile(stderrPath);
        EXPECT_NE(errors.find(warning), std::string::npos) << errors;
        if (!document.empty()) {
            ASSERT_EQ(document.rfind("{\"Vendor\"", 0), 0u) << document.substr(0, 300);
            const auto parsed = minersim::json::parse(document);
            EXPECT_EQ(parsed["DataCount"].asString(), "200");
            EXPECT_EQ(parsed["DataTable"].array.size(), 200u);
        }
    }
}

}  // namespace
}  // namespace tarnix
