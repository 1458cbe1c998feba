// One scan step of the real core against simulated miners (block 127.61.3-9.x): what the version
// probe carries on later cycles, and what a tool short of descriptors does.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/tool_core.h"
#include "minersim_harness.h"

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
    ]})")) << sim.output();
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
    EXPECT_EQ(core.scanner().recordCount(), 2u);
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
    EXPECT_EQ(core.scanner().recordCount(), 2u);
    core.shutdown();
}

}  // namespace
}  // namespace tarnix
