// Large MinerConnections and short connect time-outs against a simulated fleet that answers
// (block 127.83.x.x): every miner that accepts its connection is found, however many connection
// attempts are in flight at once and however late the stage gets round to a finished connect.

#include <gtest/gtest.h>

#include <string>

#include "app/tool_core.h"
#include "support/minersim_harness.h"
#include "support/tool_core_internals.h"
#include "workers/exchange_engine.h"

namespace tarnix {
namespace {

using testing::MinerSim;
using testing::ToolHome;

TEST(FleetConnectBurst, EveryAnsweringMinerIsFoundAtAnySetting) {
    constexpr int kMiners = 2000;
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": []})",
                          {"--fleet", std::to_string(kMiners), "--first", "127.83.0.1", "--mix", "typed=1"}))
        << sim.output();
    struct Case {
        int connections;
        int timeoutMs;
    } cases[] = {{5000, 100}, {5000, 200}, {5000, 1000}, {1000, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE("MinerConnections " + std::to_string(c.connections) + ", MinerTimeout " +
                     std::to_string(c.timeoutMs));
        ToolHome home({{"127.83.0.1", "127.83.7.208"}}, "LangTypeSel=1\nMinerTimeout=" + std::to_string(c.timeoutMs) +
                                                            "\nMinerConnections=" + std::to_string(c.connections) +
                                                            "\nAutoScanInterval=5");
        ToolCore::Options options;
        options.home = home.path();
        ToolCore core(options);
        ASSERT_TRUE(core.runOnce());
        const auto* engine = dynamic_cast<const ExchangeEngine*>(ToolCoreInternals::scanner(core).workers().feed());
        ASSERT_NE(engine, nullptr);
        const ExchangeEngine::Counters counters = engine->counters();
        const std::string seen =
            "probed " + std::to_string(counters.probed) + ", on events " + std::to_string(counters.onEvents) +
            ", to workers " + std::to_string(counters.toWorkers) + ", silent probes " +
            std::to_string(counters.silentProbes) + ", unreachable " + std::to_string(counters.unreachable);
        EXPECT_EQ(ToolCoreInternals::scanner(core).recordCount(), size_t(kMiners)) << seen;
        EXPECT_EQ(ToolCoreInternals::table(core).rowCount(), kMiners);
        // Nobody refuses or stays silent in this fleet: no connection was settled as unreachable,
        // and every typed miner was scanned on events.
        EXPECT_EQ(counters.unreachable, 0u) << seen;
        EXPECT_EQ(counters.onEvents, uint64_t(kMiners)) << seen;
        core.shutdown();
    }
}

}  // namespace
}  // namespace tarnix
