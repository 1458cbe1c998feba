// Hosts that accept a connection and never answer, ahead of a healthy fleet, at the default
// settings (block 127.84.x.x): they cost their own wait, not the whole cycle, and every answering
// miner is in the one-off document.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/tool_core.h"
#include "protocol/frame.h"
#include "support/loopback_listener.h"
#include "support/minersim_harness.h"
#include "support/tool_core_internals.h"
#include "workers/exchange_engine.h"

namespace tarnix {
namespace {

using testing::MinerSim;
using testing::ToolHome;

TEST(ScanSilentHosts, AcceptAndSilentHostsDoNotKeepAnsweringMinersOut) {
    // 100 silent hosts first in the range (the scan meets them first), then 1,000 that answer.
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.84.0.1", "count": 100, "version": 10, "fault": "silent"},
        {"address": "127.84.0.101", "count": 1000, "version": 10}
    ]})"))
        << sim.output();
    // Default MinerConnections, MinerTimeout and reply waits.
    ToolHome home({{"127.84.0.1", "127.84.4.76"}}, "LangTypeSel=1");
    testing::TempDir working;
    testing::ChildProcess tool;
    ASSERT_TRUE(tool.start({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null", TARNIX_TOOL_BINARY, "--headless",
                            "--once", "--home", home.path()},
                           working.path()));
    // Generous: a machine shared with other work may be slow, but ten waits per silent host on
    // the default workers (over 200 s) would not fit.
    ASSERT_EQ(tool.finish(std::chrono::seconds(150)), 0) << "the cycle did not end in time";
    const std::string& document = tool.output();
    ASSERT_EQ(document.rfind("{\"Vendor\"", 0), 0u) << document.substr(0, 300);
    const auto parsed = minersim::json::parse(document);
    EXPECT_EQ(parsed["DataCount"].asString(), "1000");
    std::set<std::string> found;
    for (const auto& row : parsed["DataTable"].array) found.insert(row["IP"].asString());
    EXPECT_EQ(found.size(), 1000u);
    for (const char* silent : {"127.84.0.1", "127.84.0.50", "127.84.0.100"}) EXPECT_EQ(found.count(silent), 0u);
    for (const char* answering : {"127.84.0.101", "127.84.2.1", "127.84.4.76"})
        EXPECT_EQ(found.count(answering), 1u) << answering;
}

// What the exchange engine does with each kind of host in one cycle: typed miners end on events,
// a silent host costs the engine one reply wait and goes on to the detection's legacy probe once
// (no second typed probe, no retries), a legacy miner is detected from where the engine stopped,
// a refusing address is settled at once.
TEST(ScanSilentHosts, TheEngineAsksEachHostOnceAndHandsOnWhatItCannotFinish) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.84.10.1", "count": 3, "version": 10, "fault": "silent"},
        {"address": "127.84.10.4", "count": 3, "version": 12},
        {"address": "127.84.10.7", "version": 2},
        {"address": "127.84.10.8", "version": 9, "fault": "refuse"}
    ]})"))
        << sim.output();
    ToolHome home({{"127.84.10.1", "127.84.10.8"}}, "LangTypeSel=1\nMinerTimeout=1000\nMinerConnections=4");
    ToolCore::Options options;
    options.home = home.path();
    options.replyPollMilliseconds = 100;
    ToolCore core(options);
    ASSERT_TRUE(core.runOnce());
    const auto* engine = dynamic_cast<const ExchangeEngine*>(ToolCoreInternals::scanner(core).workers().feed());
    ASSERT_NE(engine, nullptr);
    const ExchangeEngine::Counters counters = engine->counters();
    EXPECT_EQ(counters.onEvents, 3u);
    EXPECT_EQ(counters.silentProbes, 3u);
    EXPECT_EQ(counters.unreachable, 1u);
    EXPECT_EQ(counters.toWorkers, 4u);  // three silent hosts and the legacy miner
    EXPECT_EQ(ToolCoreInternals::scanner(core).recordCount(), 4u);
    core.shutdown();

    auto count = [&](const std::string& miner, const std::string& kind, long long type, const std::string& code) {
        size_t n = 0;
        for (const auto& e : sim.journal(miner))
            if (e["kind"].asString() == kind && (type < 0 || e["type"].asInt() == type) &&
                (code.empty() || e["code"].asString() == code))
                ++n;
        return n;
    };
    struct Expect {
        const char* miner;
        size_t typedProbes, mt00, status;
    } expected[] = {
        {"127.84.10.1", 1, 1, 0}, {"127.84.10.3", 1, 1, 0}, {"127.84.10.4", 1, 0, 1},
        {"127.84.10.6", 1, 0, 1}, {"127.84.10.7", 1, 1, 0}, {"127.84.10.8", 0, 0, 0},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.miner);
        EXPECT_EQ(count(e.miner, "typed", 0, ""), e.typedProbes);
        EXPECT_EQ(count(e.miner, "legacy", -1, "MT00"), e.mt00);
        EXPECT_EQ(count(e.miner, "typed", 22, ""), e.status);
    }
}

// A sweep of mostly empty addresses (block 127.85.x.x): 400 addresses whose connection attempt is
// dropped, as an absent host's is on a LAN, and 4 miners among them, with 4 exchanges at most.
// The dropped attempts must wait out their time-out together, not a handful at a time: judged
// only when they time out, they would count as likely answers for a whole second each and hold
// the engine to the few attempts the exchanges have room for (a hundred seconds here, at a
// handful per second).
TEST(ScanSilentHosts, ASweepTriesItsEmptyAddressesTogether) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.85.0.1", "version": 10}, {"address": "127.85.0.101", "version": 12},
        {"address": "127.85.0.201", "version": 10}, {"address": "127.85.1.45", "version": 12}
    ]})"))
        << sim.output();
    const std::set<std::string> miners = {"127.85.0.1", "127.85.0.101", "127.85.0.201", "127.85.1.45"};
    // Listeners whose queue is full: the kernel drops every further connection attempt.
    std::vector<std::unique_ptr<testing::LoopbackListener>> dropping;
    for (int i = 1; i <= 404; ++i) {
        const std::string address = "127.85." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        if (miners.count(address) != 0) continue;
        dropping.push_back(
            std::make_unique<testing::LoopbackListener>(address, kManagementPort, testing::LoopbackListener::Silent));
        ASSERT_TRUE(dropping.back()->ok()) << address;
    }
    ToolHome home({{"127.85.0.1", "127.85.1.148"}}, "LangTypeSel=1\nMinerTimeout=1000\nMinerConnections=4");
    ToolCore::Options options;
    options.home = home.path();
    ToolCore core(options);
    ASSERT_TRUE(core.runOnce());
    const auto* engine = dynamic_cast<const ExchangeEngine*>(ToolCoreInternals::scanner(core).workers().feed());
    ASSERT_NE(engine, nullptr);
    const ExchangeEngine::Counters counters = engine->counters();
    EXPECT_EQ(ToolCoreInternals::scanner(core).recordCount(), miners.size());
    EXPECT_EQ(counters.onEvents, miners.size());
    EXPECT_EQ(counters.unreachable, dropping.size());
    // Nearly all of them under way at once (the first miners found tell the engine how long a
    // connection takes; the rest of the range is then started together).
    EXPECT_GE(counters.peakConnecting, dropping.size() * 3 / 4);
    core.shutdown();
}

}  // namespace
}  // namespace tarnix
