// The automation's work per monitoring cycle over 10,000 miners when nothing trips: the facts read
// from the snapshot's records and the engine's decisions (watchdog with every rule on, and the
// curtailment outside its windows, inside a window whose miners are already curtailed, or holding
// a power target the fleet is under). Target: well under 10 ms of CPU per cycle.

#include <benchmark/benchmark.h>

#include "automation/automation_engine.h"
#include "automation/miner_facts.h"
#include "record_fixtures.h"

namespace tarnix::bench {
namespace {

constexpr int kMiners = 10000;

AutomationRules everyRule() {
    AutomationRules r;
    r.enabled = true;
    r.watchdog.enabled = true;
    r.watchdog.cycles = 3;
    r.watchdog.hashRatePercent = 50;
    r.watchdog.fault = true;
    r.watchdog.minWorkingChips = 10;
    r.watchdog.maxBoardTemperature = 110;
    r.curtailment.enabled = true;
    r.curtailment.action = CurtailAction::PowerLow;
    return r;
}

void run(benchmark::State& state, AutomationRules rules, const std::vector<MinerRecord>& records) {
    FakeClock clock(FakeClock(0).at(2026, 12, 14, 12, 0));
    AutomationEngine engine(clock);
    engine.setRules(rules);
    const MinerSelection everyone = MinerSelection::everyone();
    // The first cycles meet every miner (and, in a window, curtail them): not what a cycle costs later.
    for (int i = 0; i < 3; ++i) {
        clock.advance(30);
        engine.evaluate(factsOf(records), everyone);
    }
    size_t decisions = 0;
    for (auto _ : state) {
        clock.advance(30);
        const std::vector<MinerFacts> facts = factsOf(records);
        const AutomationCycle cycle = engine.evaluate(facts, everyone);
        decisions += cycle.actions.size() + cycle.held.size();
        benchmark::DoNotOptimize(cycle);
    }
    state.counters["decisions"] = double(decisions);
    state.counters["miners"] = double(records.size());
}

void WatchdogOutsideWindows(benchmark::State& state) {
    static const auto records = realisticRecords(kMiners);
    AutomationRules rules = everyRule();
    rules.curtailment.weekly[1] = {{17 * 60, 21 * 60}};  // Monday evening; the clock says noon
    run(state, rules, records);
}

void WatchdogInsideAWindow(benchmark::State& state) {
    static auto records = [] {
        auto r = realisticRecords(kMiners);
        for (auto& record : r) record.set(column::Performance, "Low");  // already curtailed
        return r;
    }();
    AutomationRules rules = everyRule();
    rules.curtailment.weekly[1] = {{11 * 60, 13 * 60}};
    run(state, rules, records);
}

void PowerTargetUnderTheTarget(benchmark::State& state) {
    static const auto records = realisticRecords(kMiners);
    AutomationRules rules = everyRule();
    rules.curtailment.targetKw = 1e6;
    run(state, rules, records);
}

void FactsOnly(benchmark::State& state) {
    static const auto records = realisticRecords(kMiners);
    for (auto _ : state) benchmark::DoNotOptimize(factsOf(records));
}

BENCHMARK(WatchdogOutsideWindows)->Unit(benchmark::kMillisecond);
BENCHMARK(WatchdogInsideAWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(PowerTargetUnderTheTarget)->Unit(benchmark::kMillisecond);
BENCHMARK(FactsOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnix::bench
