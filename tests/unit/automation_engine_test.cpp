// The automation engine over a fleet of facts and a clock the test moves: each watchdog trigger
// acts once and then respects its guards; the fleet guard holds a whole-fleet drop; a dry run acts
// on nothing; the schedule suspends and restores exactly its miners and re-applies to one that
// rebooted; the power target suspends the least efficient first.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "automation/automation_engine.h"
#include "automation/miner_facts.h"
#include "record/columns.h"
#include "record/miner_record.h"

namespace tarnix {
namespace {

// A fleet of healthy miners that carry out what the engine decides, as miners would.
class Fleet {
public:
    explicit Fleet(size_t size, double watts = 3300) {
        // Addresses are filled in a loop of their own first because healthy(i) reads
        // addresses_[i]; the address of miner i ends in i + 1, so Fleet(3) holds three addresses
        // ending in 1, 2 and 3.
        for (size_t i = 0; i < size; ++i) addresses_.push_back("10.7.0." + std::to_string(i + 1));
        for (size_t i = 0; i < size; ++i) {
            // Each miner starts healthy, and its reported draw starts equal to its nominal draw.
            facts_.push_back(healthy(i));
            nominalWatts_.push_back(watts);
            facts_.back().powerWatts = watts;
        }
    }
    const std::string& address(size_t i) const { return addresses_[i]; }
    // A non-const reference, so a test can inject a fault straight into the facts the engine reads
    // on its next cycle.
    MinerFacts& operator[](size_t i) { return facts_[i]; }
    const std::vector<MinerFacts>& facts() const { return facts_; }
    size_t size() const { return facts_.size(); }
    // Sets the nominal draw and, unless the miner is stopped, the reported draw too; a stopped
    // miner keeps its zero draw and picks up the new nominal value only when resume() runs.
    void setWatts(size_t i, double watts) {
        nominalWatts_[i] = watts;
        // Compared against true rather than tested as a bool, so any result other than true counts
        // as mining and takes the new draw.
        if (facts_[i].miningStopped() != true) facts_[i].powerWatts = watts;
    }

    // Every miner healthy again, at its nominal power.
    void reset() {
        // Used between the cases of a test that shares one fleet, so faults and modes from one
        // case do not carry into the next.
        for (size_t i = 0; i < facts_.size(); ++i) {
            facts_[i] = healthy(i);
            facts_[i].powerWatts = nominalWatts_[i];
        }
    }
    // Mining again, as after a reboot.
    void resume(size_t i) {
        // Only the rates and the draw come back. State, chips, temperature and power mode are left
        // as they were, so a Fault state or a lost chip survives a reboot; the give-up and
        // cool-down tests rely on this.
        facts_[i].hashRate = facts_[i].realTimeRate = 108.0;
        facts_[i].powerWatts = nominalWatts_[i];
    }
    // Carries out only cycle.actions; the decisions in cycle.held are never applied, which is why
    // dry runs and guarded decisions leave the fleet unchanged.
    void obey(const AutomationCycle& cycle) {
        for (const AutomationDecision& d : cycle.actions) {
            const size_t i = indexOf(d.address);
            MinerFacts& f = facts_[i];
            switch (d.action) {
                case AutomationAction::Suspend:
                    // A suspended miner reports no rate and no draw, which is how the engine sees
                    // it as stopped on the next cycle and how the power target sees the watts it
                    // saved.
                    f.hashRate = f.realTimeRate = 0.0;
                    f.powerWatts = 0;
                    break;
                case AutomationAction::Resume:
                // Reboot and Resume are treated alike: mining resumes at nominal draw, but any
                // fault injected into state, chips or temperature remains.
                case AutomationAction::Reboot:
                    resume(i);
                    break;
                case AutomationAction::PowerLow:
                    // Power actions change only the mode word; temperature, rate and draw stay as
                    // they were, so a test that wants a miner to cool has to set that itself.
                    f.powerMode = PowerModeWord::Low;
                    break;
                case AutomationAction::PowerNormal:
                    f.powerMode = PowerModeWord::Normal;
                    break;
                case AutomationAction::PowerHigh:
                    f.powerMode = PowerModeWord::High;
                    break;
                case AutomationAction::None:
                    break;
            }
        }
    }
    size_t indexOf(const std::string& address) const {
        // A linear search over the address list; the result is the miner's position in the
        // parallel vectors.
        return size_t(std::find(addresses_.begin(), addresses_.end(), address) - addresses_.begin());
    }

private:
    // The values clear every threshold in watchdogRules: 108 of a rated 110 TH/s is about 98 %,
    // above the 80 % floor; 70 degrees is below the 85 limit; and 126 chips is above the minimum
    // of 120.
    MinerFacts healthy(size_t i) const {
        MinerFacts f;
        f.address = addresses_[i];
        f.state = MinerFacts::State::Running;
        f.hashRate = f.realTimeRate = 108.0;
        f.ratedRate = 110;
        f.hottestBoard = 70;
        f.fewestChips = 126;
        f.efficiency = 30;
        f.powerMode = PowerModeWord::Normal;
        return f;
    }
    // Three parallel vectors indexed by miner position; indexOf maps an address back to that
    // position.
    std::vector<std::string> addresses_;
    std::vector<MinerFacts> facts_;
    std::vector<double> nominalWatts_;
};

// The baseline rules for the watchdog tests. A condition must hold for 3 consecutive cycles before
// it counts. After an action a miner gets a 30-minute cool-down and a cap of 2 actions a day. The
// fleet may act on at most 20 % of its miners per 10 minutes, which is 2 miners for a fleet of 10.
AutomationRules watchdogRules() {
    AutomationRules r;
    r.enabled = true;
    r.watchdog.enabled = true;
    r.watchdog.cycles = 3;
    r.watchdog.hashRatePercent = 80;
    r.watchdog.fault = true;
    r.watchdog.minWorkingChips = 120;
    r.watchdog.maxBoardTemperature = 85;
    r.watchdog.cooldownMinutes = 30;
    r.watchdog.dailyCap = 2;
    r.watchdog.fleetTripPercent = 20;
    r.watchdog.fleetIntervalMinutes = 10;
    return r;
}

// The minute is counted from the start of the run that produced the event (runMinutes) or from
// midnight (AutomationRestart::runUntil).
struct Event {
    long long minute;
    AutomationDecision decision;
};

// Runs a cycle a minute for `minutes` minutes; the events of every decision about any miner.
std::vector<Event> runMinutes(AutomationEngine& engine, FakeClock& clock, Fleet& fleet, long long minutes,
                              const MinerSelection& targets = MinerSelection::everyone(),
                              std::vector<std::string>* alerts = nullptr, long long stepMinutes = 1,
                              const std::function<void(long long)>& before = nullptr) {
    // Each step sets the clock, runs the hook, evaluates and then obeys. The hook runs after the
    // clock is set and before evaluate, so a fault injected at minute m is seen in that same
    // cycle. With a step of 5 over 1440 minutes there are 288 cycles, at m = 0, 5, … 1435.
    std::vector<Event> events;
    const std::time_t start = clock.now();
    for (long long m = 0; m < minutes; m += stepMinutes) {
        clock.set(start + m * 60);
        if (before) before(m);
        // The fleet's facts are read before obey(), so the engine always judges the state left by
        // the previous cycle's actions plus the hook.
        AutomationCycle cycle = engine.evaluate(fleet.facts(), targets);
        fleet.obey(cycle);
        for (auto& d : cycle.actions) events.push_back({m, d});
        for (auto& d : cycle.held) events.push_back({m, d});
        // Only non-empty alerts are collected; a test can then count how many cycles raised one.
        if (alerts && !cycle.alert.empty()) alerts->push_back(cycle.alert);
    }
    // The clock is left at the end of the span, so the next runMinutes call starts right where
    // this one stopped and its minute 0 is this call's end.
    clock.set(start + minutes * 60);
    return events;
}

// Keeps only decisions that were carried out, dropping every decision held for a reason such as a
// cool-down, a cap, a guard or a dry run.
std::vector<Event> acted(const std::vector<Event>& events) {
    std::vector<Event> out;
    for (const auto& e : events)
        if (e.decision.held == HeldReason::None) out.push_back(e);
    return out;
}

// 2026-12-14 is a Monday.
constexpr int kYear = 2026, kMonth = 12, kMonday = 14;

// Each case injects one persistent fault into miner 0 and checks the timing of the actions taken
// against the 3-cycle, 30-minute and 2-a-day rules.
TEST(AutomationWatchdog, EachTriggerActsOnceThenRespectsCoolDownAndDailyCap) {
    const struct {
        const char* name;
        std::function<void(MinerFacts&)> fault;
        bool heatLow;
        AutomationRule rule;
        AutomationAction action;
    } cases[] = {
        {"hash rate sags", [](MinerFacts& f) { f.hashRate = f.realTimeRate = 60.0; }, false, AutomationRule::HashRate,
         AutomationAction::Reboot},
        {"fault", [](MinerFacts& f) { f.state = MinerFacts::State::Fault, f.hashRate.reset(); }, false,
         AutomationRule::Fault, AutomationAction::Reboot},
        {"chips lost", [](MinerFacts& f) { f.fewestChips = 100; }, false, AutomationRule::Chips,
         AutomationAction::Reboot},
        {"overheats", [](MinerFacts& f) { f.hottestBoard = 92.5; }, false, AutomationRule::Heat,
         AutomationAction::Reboot},
        {"overheats, low power", [](MinerFacts& f) { f.hottestBoard = 92.5; }, true, AutomationRule::Heat,
         AutomationAction::PowerLow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // FakeClock(0).at(...) is used only to compute the time of Monday 08:00, which then
        // becomes the starting time of the real clock.
        FakeClock clock(FakeClock(0).at(kYear, kMonth, kMonday, 8, 0));
        AutomationEngine engine(clock);
        AutomationRules rules = watchdogRules();
        // With heatLow set, the heat rule answers with PowerLow instead of Reboot; the other rules
        // are unaffected.
        rules.watchdog.heatPowerLow = c.heatLow;
        engine.setRules(rules);
        Fleet fleet(10);
        c.fault(fleet[0]);
        // The fault stays: the miner does not get better by the action (a low-power miner stays hot
        // only while its mode is not Low, so keep it from obeying).
        std::vector<Event> events;
        const std::time_t start = clock.now();
        // One cycle a minute for 180 minutes, which is three hours and enough for the daily cap to
        // be reached and then held.
        for (long long m = 0; m < 180; ++m) {
            clock.set(start + m * 60);
            AutomationCycle cycle = engine.evaluate(fleet.facts(), MinerSelection::everyone());
            for (auto& d : cycle.actions) events.push_back({m, d});
            for (auto& d : cycle.held) events.push_back({m, d});
        }
        // Every decision, whether acted on or held, concerns miner 0 alone and carries the case's
        // rule and action; a healthy miner never yields a decision.
        for (const auto& e : events) {
            EXPECT_EQ(e.decision.address, fleet.address(0));
            EXPECT_EQ(e.decision.rule, c.rule);
            EXPECT_EQ(e.decision.action, c.action);
        }
        const auto actions = acted(events);
        ASSERT_EQ(actions.size(), 2u) << "the daily cap of 2";
        // Cycles 0, 1 and 2 are the three consecutive cycles, so the first action falls at minute
        // 2.
        EXPECT_EQ(actions[0].minute, 2) << "after 3 consecutive cycles";
        EXPECT_GE(actions[1].minute - actions[0].minute, 30) << "not within the cool-down";
        // The second action comes no sooner than the 30-minute cool-down and at most three minutes
        // after it, which allows for the condition being counted over cycles again once the
        // cool-down ends.
        EXPECT_LE(actions[1].minute - actions[0].minute, 33);
        // Held reasons are split around the second action: before it only the cool-down holds;
        // after it both the cool-down and the exhausted cap of 2 appear.
        std::set<HeldReason> before, after;
        for (const auto& e : events) {
            if (e.decision.held == HeldReason::None) continue;
            (e.minute < actions[1].minute ? before : after).insert(e.decision.held);
        }
        EXPECT_EQ(before, std::set<HeldReason>{HeldReason::CoolDown});
        EXPECT_EQ(after, (std::set<HeldReason>{HeldReason::CoolDown, HeldReason::DailyCap}));

        // A day after the first action the cap has room again: one more action.
        clock.set(start + 24 * 60 * 60 + 5 * 60);
        // Now more than 24 hours after the first action but less than 24 hours after the second,
        // one action still counts against the cap of 2, which leaves room for exactly one more.
        const auto nextDay = acted(runMinutes(engine, clock, fleet, 10));
        EXPECT_EQ(nextDay.size(), 1u);
    }
}

TEST(AutomationWatchdog, ConditionMustHoldForConsecutiveCycles) {
    FakeClock clock(1000000);
    AutomationEngine engine(clock);
    engine.setRules(watchdogRules());
    Fleet fleet(10);
    // Low on two cycles, good on one, repeatedly: never three in a row.
    const auto events = runMinutes(engine, clock, fleet, 60, MinerSelection::everyone(), nullptr, 1, [&](long long m) {
        // Two low cycles are followed by one good cycle (m % 3 == 2), so the condition never
        // reaches the 3 consecutive cycles it needs.
        if (m % 3 == 2) fleet.resume(0);
        else fleet[0].hashRate = fleet[0].realTimeRate = 10.0;
    });
    // Empty means not even held decisions: the engine reports nothing for a miner that has not yet
    // met its condition.
    EXPECT_TRUE(events.empty());
}

TEST(AutomationWatchdog, FleetGuardHoldsAWholeFleetDropWithOneAlert) {
    FakeClock clock(1000000);
    AutomationEngine engine(clock);
    engine.setRules(watchdogRules());
    Fleet fleet(10);
    // 0.5 of a rated 110 TH/s is far below 80 %, and all 10 of 10 miners trip at once, which is
    // well over the 20 % fleet share.
    for (size_t i = 0; i < fleet.size(); ++i) fleet[i].hashRate = fleet[i].realTimeRate = 0.5;  // a pool outage
    std::vector<std::string> alerts;
    const auto events = runMinutes(engine, clock, fleet, 30, MinerSelection::everyone(), &alerts);
    EXPECT_TRUE(acted(events).empty());
    // Over 30 cycles the whole drop produces a single held decision addressed to "*", not one for
    // each miner or each cycle.
    ASSERT_EQ(events.size(), 1u) << "one line for the whole fleet";
    EXPECT_EQ(events[0].decision.address, "*");
    EXPECT_EQ(events[0].decision.held, HeldReason::FleetGuard);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("10 of 10"), std::string::npos) << alerts[0];
    EXPECT_TRUE(engine.counters().fleetGuardActive);
    EXPECT_EQ(engine.counters().fleetGuardEpisodes, 1u);

    // The pool comes back: the guard lets go, and a single miner is looked after again.
    for (size_t i = 0; i < fleet.size(); ++i) fleet.resume(i);
    // Two healthy cycles are enough for the guard to release.
    runMinutes(engine, clock, fleet, 2);
    EXPECT_FALSE(engine.counters().fleetGuardActive);
    // Only 3 working chips is below the minimum of 120; with the guard released, this one miner is
    // judged on its own again.
    fleet[4].fewestChips = 3;
    // Five cycles cover the 3 consecutive cycles; the cool-down then keeps it to a single action.
    const auto later = acted(runMinutes(engine, clock, fleet, 5));
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].decision.address, fleet.address(4));
}

TEST(AutomationWatchdog, FleetCapLimitsActionsPerInterval) {
    FakeClock clock(1000000);
    AutomationEngine engine(clock);
    engine.setRules(watchdogRules());  // 20 % of 10 miners: 2 per 10 minutes
    Fleet fleet(10);
    const auto events = runMinutes(engine, clock, fleet, 16, MinerSelection::everyone(), nullptr, 1, [&](long long m) {
        // Miners 0 and 1 qualify at minute 2 and use the interval's allowance of 2. Miners 2 and
        // 3, faulted at minute 2, qualify at minute 4 inside the same 10-minute interval and are
        // held by FleetCap. With 16 minutes, the run lasts until after the interval reopens.
        if (m == 0) fleet[0].fewestChips = fleet[1].fewestChips = 10;
        if (m == 2) fleet[2].fewestChips = fleet[3].fewestChips = 10;
    });
    std::map<std::string, std::vector<HeldReason>> byMiner;
    // Events are in time order, so front() is each miner's first decision.
    for (const auto& e : events) byMiner[e.decision.address].push_back(e.decision.held);
    EXPECT_EQ(byMiner[fleet.address(0)].front(), HeldReason::None);
    EXPECT_EQ(byMiner[fleet.address(1)].front(), HeldReason::None);
    EXPECT_EQ(byMiner[fleet.address(2)].front(), HeldReason::FleetCap);
    EXPECT_EQ(byMiner[fleet.address(3)].front(), HeldReason::FleetCap);
    // Ten minutes after the first two, the interval has room again.
    EXPECT_NE(std::find(byMiner[fleet.address(2)].begin(), byMiner[fleet.address(2)].end(), HeldReason::None),
              byMiner[fleet.address(2)].end());
}

TEST(AutomationWatchdog, LeavesBusyCurtailedAndLowPowerMinersAlone) {
    FakeClock clock(1000000);
    AutomationEngine engine(clock);
    engine.setRules(watchdogRules());
    Fleet fleet(10);
    // A busy miner is skipped even though it reports a Fault state.
    fleet[0].busy = true;  // being upgraded
    fleet[0].state = MinerFacts::State::Fault;
    fleet[1].powerMode = PowerModeWord::Low;  // low power: a lower rate is expected
    // 70 of a rated 110 TH/s is about 64 %, below the 80 % floor, but in Low mode that rate is not
    // judged.
    fleet[1].hashRate = 70.0;
    fleet[2].state = MinerFacts::State::Shutdown;
    fleet[2].hashRate.reset();
    // With a rated rate of 0 there is no baseline for a percentage, so even 1 TH/s is not judged.
    fleet[3].ratedRate = 0;  // no rated rate: no judgement of the rate
    fleet[3].hashRate = 1.0;
    // No actions and no held decisions for any of the four over 20 cycles.
    EXPECT_TRUE(runMinutes(engine, clock, fleet, 20).empty());
}

TEST(AutomationDryRun, ActsOnNothingButReportsWhatItWouldDo) {
    // The run starts at 16:00 and lasts 180 minutes, so the 17:00–18:00 window falls wholly inside
    // it, with the end of the window seen as well.
    FakeClock clock(FakeClock(0).at(kYear, kMonth, kMonday, 16, 0));
    AutomationEngine engine(clock);
    AutomationRules rules = watchdogRules();
    rules.dryRun = true;
    rules.curtailment.enabled = true;
    rules.curtailment.action = CurtailAction::Suspend;
    // Index 1 of weekly is Monday (index 0 is Sunday, as the midnight test below uses it); each
    // entry is a list of start and end times in minutes of the day.
    rules.curtailment.weekly[1] = {{17 * 60, 18 * 60}};
    engine.setRules(rules);
    Fleet fleet(10);
    // 20 of 110 TH/s is below 80 %, so miner 0 qualifies for a reboot from minute 2.
    fleet[0].hashRate = 20.0;
    const auto events = runMinutes(engine, clock, fleet, 180);
    EXPECT_TRUE(acted(events).empty());
    size_t wouldReboot = 0, wouldSuspend = 0, wouldResume = 0;
    for (const auto& e : events) {
        // Only these three reasons appear; the fleet guard and fleet cap never come into play for
        // a single faulty miner.
        EXPECT_TRUE(e.decision.held == HeldReason::DryRun || e.decision.held == HeldReason::CoolDown ||
                    e.decision.held == HeldReason::DailyCap);
        if (e.decision.held != HeldReason::DryRun) continue;
        // Counting bools as 0 or 1 tallies the pretended actions by kind; decisions held for a
        // cool-down or a cap are excluded by the continue above.
        wouldReboot += e.decision.action == AutomationAction::Reboot;
        wouldSuspend += e.decision.action == AutomationAction::Suspend;
        wouldResume += e.decision.action == AutomationAction::Resume;
    }
    // Pretended reboots still use up the cool-down and the daily cap of 2, so the rest of the
    // three hours shows CoolDown or DailyCap instead.
    EXPECT_EQ(wouldReboot, 2u) << "the guards apply to what it would do";
    // Ten suspends, one per miner including the faulty one, issued when the window opens and not
    // repeated on later cycles in it.
    EXPECT_EQ(wouldSuspend, 10u) << "once per miner, not again every cycle";
    EXPECT_EQ(wouldResume, 10u);
    // The per-rule action counters stay all zero: a dry run counts nothing as done.
    EXPECT_EQ(engine.counters().actions, (std::array<uint64_t, kAutomationRuleCount>{}));

    // Switching the dry run off forgets the pretended actions: the first real one is not held.
    rules.dryRun = false;
    engine.setRules(rules);
    // The clock now stands at 19:00, after the window. Miner 0 still runs at 20 TH/s because
    // nothing was obeyed, and three cycles are just enough for the 3-cycle rule to act once; that
    // reboot then brings its rate back.
    const auto real = acted(runMinutes(engine, clock, fleet, 3));
    ASSERT_EQ(real.size(), 1u);
    EXPECT_EQ(real[0].decision.action, AutomationAction::Reboot);
}

// The schedule over a whole Monday, a cycle every five minutes.
class AutomationSchedule : public ::testing::Test {
protected:
    // The fixture starts at Monday 00:00 with 8 miners; the curtailment's action and windows are
    // set by each test before runDay.
    AutomationSchedule() : clock_(FakeClock(0).at(kYear, kMonth, kMonday, 0, 0)), engine_(clock_), fleet_(8) {
        rules_.enabled = true;
        rules_.curtailment.enabled = true;
    }
    // The rules are applied when the run starts, so a test may edit rules_ first; 24 hours at
    // 5-minute steps makes 288 cycles.
    std::vector<Event> runDay(const MinerSelection& targets, const std::function<void(long long)>& before = nullptr) {
        engine_.setRules(rules_);
        return runMinutes(engine_, clock_, fleet_, 24 * 60, targets, nullptr, 5, before);
    }
    // Only decisions that were carried out are counted, so held decisions at the same minute never
    // show up in these sets.
    static std::set<std::string> addressesOf(const std::vector<Event>& events, long long minute,
                                             AutomationAction action) {
        std::set<std::string> out;
        for (const auto& e : events)
            if (e.minute == minute && e.decision.action == action && e.decision.held == HeldReason::None)
                out.insert(e.decision.address);
        return out;
    }

    FakeClock clock_;
    AutomationEngine engine_;
    Fleet fleet_;
    AutomationRules rules_;
};

TEST_F(AutomationSchedule, SuspendsAndRestoresExactlyTheChosenMinersAndReappliesAfterAReboot) {
    rules_.curtailment.action = CurtailAction::Suspend;
    rules_.curtailment.weekly[1] = {{17 * 60, 21 * 60}};  // Monday
    // Only miners 1, 3 and 5 are targeted; the other five must see no action all day.
    const auto chosen = MinerSelection::of({fleet_.address(1), fleet_.address(3), fleet_.address(5)});
    const auto events = runDay(chosen, [&](long long m) {
        // The hook runs before that cycle's evaluate, so the engine sees miner 3 mining inside its
        // window at 18:00 and suspends it again in the same cycle.
        if (m == 18 * 60) fleet_.resume(3);  // it rebooted and mines again
    });
    const std::set<std::string> expected{fleet_.address(1), fleet_.address(3), fleet_.address(5)};
    EXPECT_EQ(addressesOf(events, 17 * 60, AutomationAction::Suspend), expected);
    EXPECT_EQ(addressesOf(events, 18 * 60, AutomationAction::Suspend), std::set<std::string>{fleet_.address(3)});
    EXPECT_EQ(addressesOf(events, 21 * 60, AutomationAction::Resume), expected);
    // 3 suspends at 17:00, 1 re-suspend at 18:00 and 3 resumes at 21:00 make 7.
    EXPECT_EQ(acted(events).size(), 7u) << "nothing else all day";
    for (size_t i = 0; i < fleet_.size(); ++i) EXPECT_EQ(fleet_[i].miningStopped(), false) << i;
    // The day ends with nothing held by the schedule.
    EXPECT_EQ(engine_.counters().curtailedMiners, 0u);
}

TEST_F(AutomationSchedule, LowPowerRestoresEachMinerToItsOwnMode) {
    rules_.curtailment.action = CurtailAction::PowerLow;
    rules_.curtailment.weekly[1] = {{9 * 60 + 30, 11 * 60}};
    // Miner 2 starts in High so its restore must be PowerHigh, which shows each miner returns to
    // the mode it had before.
    fleet_[2].powerMode = PowerModeWord::High;
    fleet_[4].powerMode = PowerModeWord::Low;  // already low: neither changed nor restored
    const auto events = runDay(MinerSelection::everyone(), [&](long long m) {
        if (m == 10 * 60) fleet_[6].powerMode = PowerModeWord::Normal;  // came back in normal mode
    });
    // All 8 minus miner 4, which is already Low, makes 7.
    EXPECT_EQ(addressesOf(events, 9 * 60 + 30, AutomationAction::PowerLow).size(), 7u);
    // Miner 6 came back in Normal mode inside the window and is lowered again.
    EXPECT_EQ(addressesOf(events, 10 * 60, AutomationAction::PowerLow), std::set<std::string>{fleet_.address(6)});
    EXPECT_EQ(addressesOf(events, 11 * 60, AutomationAction::PowerHigh), std::set<std::string>{fleet_.address(2)});
    // Miners 0, 1, 3, 5, 6 and 7 return to Normal; miner 6 returns to Normal because that was its
    // mode before the first lowering.
    EXPECT_EQ(addressesOf(events, 11 * 60, AutomationAction::PowerNormal).size(), 6u);
    EXPECT_EQ(fleet_[4].powerMode, PowerModeWord::Low);
    // 7 at 09:30, 1 at 10:00, then 1 High and 6 Normal at 11:00 make 15.
    EXPECT_EQ(acted(events).size(), 15u);
}

TEST_F(AutomationSchedule, WindowsPastMidnightAndOneOffWindows) {
    rules_.curtailment.action = CurtailAction::Suspend;
    // A window whose end is earlier than its start runs past midnight; since the day starts at
    // Monday 00:00, the run is already inside Sunday's window at its first cycle.
    rules_.curtailment.weekly[0] = {{22 * 60, 2 * 60}};  // Sunday night into Monday
    rules_.curtailment.once = {{202612141300LL, 202612141330LL}};
    // The single targeted miner keeps the expected sequence to one entry per event.
    const auto events = runDay(MinerSelection::of({fleet_.address(0)}));
    std::vector<std::pair<long long, AutomationAction>> seen;
    for (const auto& e : acted(events)) seen.push_back({e.minute, e.decision.action});
    const std::vector<std::pair<long long, AutomationAction>> expected{
        {0, AutomationAction::Suspend},
        {2 * 60, AutomationAction::Resume},
        {13 * 60, AutomationAction::Suspend},
        {13 * 60 + 30, AutomationAction::Resume},
    };
    EXPECT_EQ(seen, expected) << "Monday has no window of its own at 22:00";
}

TEST_F(AutomationSchedule, AManualOperationWinsUntilTheNextWindow) {
    rules_.curtailment.action = CurtailAction::Suspend;
    rules_.curtailment.weekly[1] = {{8 * 60, 9 * 60}, {12 * 60, 13 * 60}};
    // Both windows are the same length; the manual operation falls halfway through the first one.
    const auto events = runDay(MinerSelection::of({fleet_.address(0), fleet_.address(1)}), [&](long long m) {
        if (m == 8 * 60 + 30) {
            // After a manual operation the engine leaves miner 0 alone for the rest of this
            // window: it is neither suspended again nor listed as resumed at 09:00. The next
            // window takes both miners again.
            engine_.noteManualOperation(fleet_.address(0));  // a person resumed it
            fleet_.resume(0);
        }
    });
    std::map<long long, std::set<std::string>> suspended, resumed;
    for (const auto& e : acted(events)) {
        if (e.decision.action == AutomationAction::Suspend) suspended[e.minute].insert(e.decision.address);
        if (e.decision.action == AutomationAction::Resume) resumed[e.minute].insert(e.decision.address);
    }
    const std::set<std::string> both{fleet_.address(0), fleet_.address(1)};
    EXPECT_EQ(suspended, (std::map<long long, std::set<std::string>>{{8 * 60, both}, {12 * 60, both}}));
    EXPECT_EQ(resumed, (std::map<long long, std::set<std::string>>{{9 * 60, {fleet_.address(1)}}, {13 * 60, both}}));
}

TEST_F(AutomationSchedule, PowerTargetSuspendsTheLeastEfficientFirstAndRestoresAsRoomAppears) {
    // Eight miners of 3 kW (24 kW) with 20, 22, … 34 W/TH; the target 20 kW.
    for (size_t i = 0; i < fleet_.size(); ++i) {
        // Efficiency runs 20, 22, … 34 W/TH, so miner 7 is the least efficient and miner 0 the
        // most.
        fleet_[i].efficiency = 20 + 2.0 * double(i);
        fleet_.setWatts(i, 3000);
    }
    rules_.curtailment.targetKw = 20;
    // Restoring needs room below the target minus the margin: 20 kW × 0.95 = 19 kW.
    rules_.curtailment.restoreMarginPercent = 5;
    engine_.setRules(rules_);
    // One cycle that obeys its actions, then moves the clock on five minutes, returning who got
    // which action.
    auto cycle = [&] {
        AutomationCycle c = engine_.evaluate(fleet_.facts(), MinerSelection::everyone());
        fleet_.obey(c);
        clock_.advance(300);
        std::map<AutomationAction, std::set<std::string>> out;
        for (const auto& d : c.actions) out[d.action].insert(d.address);
        return out;
    };
    auto first = cycle();
    // 24 kW is above 20. Suspending miner 7 leaves 21 kW, still too much; suspending miner 6 too
    // leaves 18 kW. The two worst by W/TH go first.
    EXPECT_EQ(first[AutomationAction::Suspend], (std::set<std::string>{fleet_.address(7), fleet_.address(6)}));
    EXPECT_TRUE(cycle().empty()) << "18 kW: nothing to do";
    // The others draw less: 6 × 2.5 kW = 15 kW; the better of the two (6) fits under 19 kW.
    for (size_t i = 0; i < 6; ++i) fleet_.setWatts(i, 2500);
    auto third = cycle();
    EXPECT_EQ(third[AutomationAction::Resume], std::set<std::string>{fleet_.address(6)});
    EXPECT_EQ(third.size(), 1u);
    EXPECT_TRUE(cycle().empty());
    // curtailedMiners() lists the miners the power target still holds.
    EXPECT_EQ(engine_.curtailedMiners(), std::vector<std::string>{fleet_.address(7)});
    // A rebooted miner mines again: suspended again.
    fleet_.resume(7);
    auto fifth = cycle();
    EXPECT_EQ(fifth[AutomationAction::Suspend], std::set<std::string>{fleet_.address(7)});
}

TEST_F(AutomationSchedule, TurningTheAutomationOffRestoresWhatItHolds) {
    rules_.curtailment.action = CurtailAction::Suspend;
    // A window with equal start and end covers the whole day, as the trailing comment says.
    rules_.curtailment.weekly[1] = {{0, 0}};  // all day (00:00-24:00)
    engine_.setRules(rules_);
    // One cycle, obeyed, curtails all 8 miners.
    fleet_.obey(engine_.evaluate(fleet_.facts(), MinerSelection::everyone()));
    EXPECT_EQ(engine_.counters().curtailedMiners, fleet_.size());
    rules_.enabled = false;
    engine_.setRules(rules_);
    clock_.advance(60);
    // With the automation disabled, the next evaluate still issues a Resume for every miner it
    // holds, not nothing.
    const AutomationCycle c = engine_.evaluate(fleet_.facts(), MinerSelection::everyone());
    EXPECT_EQ(c.actions.size(), fleet_.size());
    for (const auto& d : c.actions) EXPECT_EQ(d.action, AutomationAction::Resume);
}

TEST_F(AutomationSchedule, AMinerThatDoesNotResumeIsRebootedThenGivenUp) {
    rules_.curtailment.action = CurtailAction::Suspend;
    rules_.curtailment.weekly[1] = {{1 * 60, 2 * 60}};
    const auto chosen = MinerSelection::of({fleet_.address(0)});
    engine_.setRules(rules_);
    std::vector<AutomationDecision> decisions;
    const std::time_t start = clock_.now();
    // Cycles run from 00:55 to 02:25, one before the 01:00–02:00 window and several after its end.
    for (long long m = 55; m < 2 * 60 + 30; m += 5) {
        clock_.set(start + m * 60);
        AutomationCycle c = engine_.evaluate(fleet_.facts(), chosen);
        for (const auto& d : c.actions)  // suspends, but neither resumes nor reboots
            if (d.action == AutomationAction::Suspend) fleet_.obey({{d}, {}, {}});
        decisions.insert(decisions.end(), c.actions.begin(), c.actions.end());
        decisions.insert(decisions.end(), c.held.begin(), c.held.end());
    }
    std::vector<std::pair<AutomationAction, HeldReason>> seen;
    for (const auto& d : decisions) seen.push_back({d.action, d.held});
    // Suspended at 01:00 and resumed at 02:00; because the miner stays stopped, two reboots
    // follow, and then a third is held as GaveUp.
    const std::vector<std::pair<AutomationAction, HeldReason>> expected{{AutomationAction::Suspend, HeldReason::None},
                                                                        {AutomationAction::Resume, HeldReason::None},
                                                                        {AutomationAction::Reboot, HeldReason::None},
                                                                        {AutomationAction::Reboot, HeldReason::None},
                                                                        {AutomationAction::Reboot, HeldReason::GaveUp}};
    EXPECT_EQ(seen, expected);
}

TEST(AutomationFacts, ReadFromARecord) {
    MinerRecord r;
    r.set(column::Ip, "10.7.0.9");
    r.set(column::Status, "Running");
    r.set(column::ThsAvg, "101.250");
    r.set(column::ThsRt, "99.000");
    r.set(column::TaggedHashRate, "110T");
    // The temperature column holds one value per board, joined by underscores; the fact is the
    // largest, 67, not the first, 66.
    r.set(column::Temp1, "66_63_67");
    r.set(column::ChipsSm0, "126");
    r.set(column::ChipsSm1, "125");
    // Chips come from one column per board and the fact is the smallest of the three, 96.
    r.set(column::ChipsSm2, "96");
    r.set(column::Power, "3300");
    r.set(column::Efficiency, "32.60");
    r.set(column::Performance, "Low");
    const MinerFacts f = factsOf(r);
    EXPECT_EQ(f.address, "10.7.0.9");
    EXPECT_EQ(f.state, MinerFacts::State::Running);
    EXPECT_DOUBLE_EQ(*f.hashRate, 101.25);
    EXPECT_DOUBLE_EQ(*f.realTimeRate, 99);
    EXPECT_DOUBLE_EQ(f.ratedRate, 110);
    EXPECT_DOUBLE_EQ(*f.hottestBoard, 67) << "the hottest board, not the first";
    EXPECT_EQ(*f.fewestChips, 96);
    EXPECT_DOUBLE_EQ(f.powerWatts, 3300);
    EXPECT_DOUBLE_EQ(f.efficiency, 32.6);
    EXPECT_EQ(f.powerMode, PowerModeWord::Low);

    const struct {
        const char* status;
        MinerFacts::State state;
    } words[] = {{"正常运行", MinerFacts::State::Running}, {"故障", MinerFacts::State::Fault},
                 {"Fault", MinerFacts::State::Fault},      {"关机", MinerFacts::State::Shutdown},
                 {"失败", MinerFacts::State::Other},       {"", MinerFacts::State::Other}};
    for (const auto& w : words) {
        MinerRecord s;
        s.set(column::Status, w.status);
        EXPECT_EQ(factsOf(s).state, w.state) << w.status;
    }
    const struct {
        const char* text;
        double th;
    } rated[] = {{"110T", 110}, {"110", 110}, {"95000G", 95}, {"1.5P", 1500}, {"", 0}, {"abc", 0}, {"-3T", 0}};
    for (const auto& x : rated) EXPECT_DOUBLE_EQ(ratedRateTh(x.text), x.th) << x.text;
    MinerRecord empty;
    // An empty record leaves the optional facts unset, and such a miner is not taken as stopped.
    const MinerFacts none = factsOf(empty);
    EXPECT_FALSE(none.hashRate);
    EXPECT_FALSE(none.hottestBoard);
    EXPECT_FALSE(none.fewestChips);
    EXPECT_FALSE(none.miningStopped());
}

// The engine restarted from its kept state (as after a crash, kill -9, an upgrade or a person's
// restart) on a Monday with a cycle every five minutes, the watchdog judging hash rates alongside.
class AutomationRestart : public ::testing::Test {
protected:
    // dailyCap 3 instead of 2. The curtailment has its action but no windows, which each test adds
    // before calling start() again.
    AutomationRestart() : clock_(FakeClock(0).at(kYear, kMonth, kMonday, 0, 0)), fleet_(8) {
        rules_ = watchdogRules();
        rules_.watchdog.dailyCap = 3;
        rules_.curtailment.enabled = true;
        rules_.curtailment.action = CurtailAction::Suspend;
        start();
    }
    // A new engine: the rules, then what the last one kept (nothing the first time).
    void start() {
        engine_ = std::make_unique<AutomationEngine>(clock_);
        engine_->setRules(rules_);
        if (kept_.empty()) return;
        AutomationEngine::KeptStateSummary summary;
        std::string problem;
        // A failed restore stops the test with the problem text; a good restore must skip no
        // lines.
        ASSERT_TRUE(engine_->restoreKeptState(kept_, summary, problem)) << problem;
        EXPECT_EQ(summary.skippedLines, 0u);
    }
    // Only takes a snapshot; the current engine lives on until start() replaces it.
    void stop() { kept_ = engine_->keptState(); }
    void restart() {
        stop();
        start();
    }
    // Always sets a time on the Monday.
    void at(int hour, int minute) { clock_.set(clock_.at(kYear, kMonth, kMonday, hour, minute)); }
    // Cycles every five minutes from now until (not including) hour:minute; each event at its
    // minute of the day.
    std::vector<Event> runUntil(int hour, int minute, const MinerSelection& targets = MinerSelection::everyone()) {
        std::vector<Event> events;
        const std::time_t day = clock_.at(kYear, kMonth, kMonday, 0, 0);
        for (; clock_.now() < clock_.at(kYear, kMonth, kMonday, hour, minute); clock_.advance(300)) {
            AutomationCycle cycle = engine_->evaluate(fleet_.facts(), targets);
            fleet_.obey(cycle);
            for (auto& d : cycle.actions) events.push_back({(clock_.now() - day) / 60, d});
            for (auto& d : cycle.held) events.push_back({(clock_.now() - day) / 60, d});
        }
        return events;
    }
    static std::vector<std::pair<long long, AutomationAction>> actionsOf(const std::vector<Event>& events,
                                                                         const std::string& address) {
        std::vector<std::pair<long long, AutomationAction>> out;
        for (const auto& e : acted(events))
            if (e.decision.address == address) out.push_back({e.minute, e.decision.action});
        return out;
    }
    // Counts reboots that were carried out, on any miner.
    static size_t reboots(const std::vector<Event>& events) {
        size_t n = 0;
        for (const auto& e : acted(events)) n += e.decision.action == AutomationAction::Reboot;
        return n;
    }
    // Joins the events of several runs so a test can judge a span that crosses restarts.
    static std::vector<Event> joined(std::initializer_list<std::vector<Event>> parts) {
        std::vector<Event> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }

    FakeClock clock_;
    Fleet fleet_;
    AutomationRules rules_;
    std::unique_ptr<AutomationEngine> engine_;
    std::string kept_;
};

TEST_F(AutomationRestart, MidWindowTheMinersAreRestoredAtTheWindowsEndAndNeverRebooted) {
    const struct {
        const char* name;
        CurtailAction action;
        int stopHour, stopMinute, startHour, startMinute, endHour;
        AutomationAction restore;
    } cases[] = {
        {"suspended, restarted 5 minutes later", CurtailAction::Suspend, 18, 0, 18, 5, 21, AutomationAction::Resume},
        {"low power, down for an hour", CurtailAction::PowerLow, 18, 0, 19, 0, 21, AutomationAction::PowerHigh},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared across cases, so the fleet is made healthy again and miner 1 is
        // set to High afresh.
        fleet_.reset();
        fleet_[1].powerMode = PowerModeWord::High;
        // Clearing kept_ makes the first start() of each case a fresh engine that carries nothing
        // from the previous case.
        kept_.clear();
        rules_.curtailment.action = c.action;
        rules_.curtailment.weekly[1] = {{17 * 60, c.endHour * 60}};
        at(16, 0);
        start();
        const auto chosen = MinerSelection::of({fleet_.address(1), fleet_.address(3)});
        // Stopping at 18:00 means the last cycle before the stop runs at 17:55.
        auto before = runUntil(c.stopHour, c.stopMinute, chosen);
        stop();
        at(c.startHour, c.startMinute);
        start();
        // Runs until 22:00, an hour past the window's end, so the restore and anything after it
        // are seen.
        auto after = runUntil(c.endHour + 1, 0, chosen);
        EXPECT_EQ(engine_->counters().curtailedMiners, 0u);
        // The hash-rate rule is active from watchdogRules, yet the stopped, curtailed miners are
        // never rebooted before or after the restart.
        EXPECT_EQ(reboots(joined({before, after})), 0u) << "a curtailed miner is not judged by the hash-rate rule";
        const auto restoreOf1 = actionsOf(after, fleet_.address(1));
        ASSERT_EQ(restoreOf1.size(), 1u);
        // The restore happens at the window's end: Resume after a suspend, or PowerHigh after
        // lowering, since miner 1 started in High.
        EXPECT_EQ(restoreOf1[0], std::make_pair(c.endHour * 60LL, c.restore)) << "its own earlier mode";
        // Miner 3 also gets exactly one restoring action after the restart.
        EXPECT_EQ(actionsOf(after, fleet_.address(3)).size(), 1u);
        // Miner 0 is not targeted.
        EXPECT_TRUE(actionsOf(after, fleet_.address(0)).empty());
    }
}

TEST_F(AutomationRestart, AWindowThatEndedWhileDownIsRestoredAtTheFirstCycle) {
    // Across midnight: Sunday 23:00 to Monday 02:00; stopped at 23:59, started at 02:10.
    rules_.curtailment.weekly[0] = {{23 * 60, 2 * 60}};
    // kMonday - 1 is Sunday, 22:55; runUntil(0, 0) then runs the cycles up to Monday midnight, and
    // the window opening at 23:00 suspends all 8.
    clock_.set(clock_.at(kYear, kMonth, kMonday - 1, 22, 55));
    start();
    runUntil(0, 0);
    EXPECT_EQ(engine_->counters().curtailedMiners, fleet_.size());
    stop();
    at(2, 10);
    start();
    // The kept state alone restores the count, before any cycle has run.
    EXPECT_EQ(engine_->counters().curtailedMiners, fleet_.size()) << "remembered before the first cycle";
    // Two cycles, at 02:10 and 02:15; each miner is resumed exactly once, with the detail naming
    // why.
    const auto events = runUntil(2, 20);
    ASSERT_EQ(acted(events).size(), fleet_.size());
    for (const auto& e : acted(events)) {
        EXPECT_EQ(e.decision.action, AutomationAction::Resume);
        EXPECT_EQ(e.decision.detail, "window ended");
    }
    EXPECT_EQ(engine_->counters().curtailedMiners, 0u);
}

TEST_F(AutomationRestart, CoolDownsAndDailyCapsCountAcrossRestarts) {
    // One faulty miner; the tool restarts every 5 minutes (a crash loop) for a day.
    rules_.curtailment.enabled = false;
    // With cycles = 1 a fault acts on the very first cycle it is seen.
    rules_.watchdog.cycles = 1;
    fleet_[0].state = MinerFacts::State::Fault;
    at(0, 0);
    start();
    std::vector<Event> events;
    for (int hour = 0; hour < 24; ++hour)
        for (int minute = 0; minute < 60; minute += 5) {
            // Each runUntil covers a single five-minute cycle; at minute 55 the end rolls into the
            // next hour. A restart then follows every cycle.
            const std::vector<Event> e = runUntil(minute == 55 ? hour + 1 : hour, (minute + 5) % 60);
            events.insert(events.end(), e.begin(), e.end());
            restart();
        }
    std::vector<long long> minutes;
    for (const auto& e : acted(events)) minutes.push_back(e.minute);
    // Across all those engines the cool-down spaces the actions 30 minutes apart, and the cap of 3
    // stops them after minute 60.
    EXPECT_EQ(minutes, (std::vector<long long>{0, 30, 60})) << "cool-down of 30 minutes, then the cap of 3 a day";
}

TEST_F(AutomationRestart, DryRunSwitchedMidWindowNeverStrandsAMiner) {
    rules_.curtailment.weekly[1] = {{17 * 60, 21 * 60}};
    at(16, 0);
    start();
    const auto chosen = MinerSelection::of({fleet_.address(2), fleet_.address(5)});
    // The first run suspends miners 2 and 5 for real at 17:00.
    auto a = runUntil(18, 0, chosen);
    rules_.dryRun = true;  // switched on mid-window
    engine_->setRules(rules_);
    // The window ends at 21:00, but in the dry run the resume is only pretended, so both miners
    // stay stopped past 21:30.
    auto b = runUntil(21, 30, chosen);
    EXPECT_EQ(engine_->counters().curtailedMiners, 2u) << "the dry run forgets nothing it really did";
    EXPECT_TRUE(fleet_[2].miningStopped() == true);
    // rules_ still has dryRun set, so the new engine starts in the dry run as well.
    restart();  // still in the dry run
    auto c = runUntil(22, 0, chosen);
    rules_.dryRun = false;  // and off again
    engine_->setRules(rules_);
    // With the dry run off at 22:00, the real resume happens in the first cycle.
    auto d = runUntil(22, 30, chosen);
    const auto all = joined({a, b, c, d});
    EXPECT_EQ(reboots(all), 0u);
    EXPECT_EQ(actionsOf(all, fleet_.address(2)),
              (std::vector<std::pair<long long, AutomationAction>>{{17 * 60, AutomationAction::Suspend},
                                                                   {22 * 60, AutomationAction::Resume}}));
    size_t pretendedResumes = 0;
    for (const auto& e : all)
        pretendedResumes += e.decision.held == HeldReason::DryRun && e.decision.action == AutomationAction::Resume;
    // The two pretended resumes come at 21:00, one per miner, and are not repeated after the
    // restart.
    EXPECT_EQ(pretendedResumes, 2u) << "reported once per miner, not every cycle (nor again after the restart)";
    EXPECT_EQ(engine_->counters().curtailedMiners, 0u);
}

TEST_F(AutomationRestart, APowerTargetRaisedAfterARestartResumesTheMinersItHolds) {
    rules_.curtailment.action = CurtailAction::PowerLow;
    for (size_t i = 0; i < fleet_.size(); ++i) {
        fleet_[i].efficiency = 20 + 2.0 * double(i);
        fleet_.setWatts(i, 3000);
    }
    rules_.curtailment.targetKw = 20;
    at(12, 0);
    start();
    // Two cycles, at 12:00 and 12:05: 8 × 3 kW = 24 kW is above 20, so miners 7 and 6, the least
    // efficient, are taken.
    runUntil(12, 10);
    EXPECT_EQ(engine_->counters().curtailedMiners, 2u);
    rules_.curtailment.targetKw = 30;
    // The raised target takes effect through the restart, since start() sets rules_ before
    // restoring the kept state.
    restart();
    const auto events = runUntil(12, 20);
    std::set<std::string> resumed;
    for (const auto& e : acted(events))
        if (e.decision.action == AutomationAction::Resume) resumed.insert(e.decision.address);
    // Room under 30 kW brings both back. The restore is a Resume even though the curtailment
    // action is PowerLow.
    EXPECT_EQ(resumed, (std::set<std::string>{fleet_.address(6), fleet_.address(7)}));
    EXPECT_EQ(reboots(events), 0u);
}

TEST_F(AutomationRestart, AMinerInAWindowThatTargetsItIsNotJudgedEvenWithNothingKept) {
    // The kept state was lost (a new program folder): the miners are already suspended.
    rules_.curtailment.weekly[1] = {{17 * 60, 21 * 60}};
    // Every miner is stopped by hand-built suspend decisions. start() below runs with kept_ still
    // empty, so the new engine has nothing restored.
    for (size_t i = 0; i < fleet_.size(); ++i)
        fleet_.obey({{{fleet_.address(i), {}, AutomationAction::Suspend}}, {}, {}});
    at(18, 0);
    start();
    // Twelve cycles from 18:00 with all rates at 0, and no reboot: being in a window that targets
    // the miner is enough.
    EXPECT_EQ(reboots(runUntil(19, 0)), 0u);
}

TEST(AutomationKeptState, ReadsBackWhatItWroteAndRefusesWhatItDidNot) {
    FakeClock clock(FakeClock(0).at(kYear, kMonth, kMonday, 12, 0));
    AutomationEngine engine(clock);
    AutomationRules rules = watchdogRules();
    engine.setRules(rules);
    // A manual operation is written to the kept state as the miner's last action.
    engine.noteManualOperation("10.7.0.9");
    const std::string kept = engine.keptState();
    EXPECT_NE(kept.find("miner 10.7.0.9 last-action="), std::string::npos) << kept;

    const struct {
        const char* name;
        std::string text;
        bool accepted;
        size_t miners, skipped;
    } cases[] = {
        {"its own text", kept, true, 1, 0},
        {"empty", "", false, 0, 0},
        {"another file", "[AUTOMATION]\nEnabled=1\n", false, 0, 0},
        {"a broken line among good ones",
         "tarnix-automation-state 1\nminer 10.7.0.1 last-action=x\nminer 10.7.0.2 last-action=5 curtail=suspend\n"
         "miner bad;name last-action=5\nsomething else\n",
         true, 1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AutomationEngine again(clock);
        again.setRules(rules);
        AutomationEngine::KeptStateSummary summary;
        std::string problem;
        EXPECT_EQ(again.restoreKeptState(c.text, summary, problem), c.accepted) << problem;
        EXPECT_EQ(summary.miners, c.miners);
        EXPECT_EQ(summary.skippedLines, c.skipped);
    }

    // Written by a clock that was a day ahead: the cool-down lasts its 30 minutes from now, not a day.
    FakeClock ahead(clock.now() + 24 * 60 * 60);
    AutomationEngine early(ahead);
    early.setRules(rules);
    // A one-miner fleet's address, the same miner that the fleet below faults.
    early.noteManualOperation(Fleet(1).address(0));
    AutomationEngine later(clock);
    later.setRules(rules);
    AutomationEngine::KeptStateSummary summary;
    std::string problem;
    ASSERT_TRUE(later.restoreKeptState(early.keptState(), summary, problem));
    Fleet fleet(1);
    fleet[0].state = MinerFacts::State::Fault;
    // cycles = 1 so a single evaluate can act.
    rules.watchdog.cycles = 1;
    later.setRules(rules);
    clock.advance(31 * 60);
    // 31 minutes after the restore, the reboot goes ahead: the future time was not allowed to
    // stretch the 30-minute cool-down.
    const AutomationCycle cycle = later.evaluate(fleet.facts(), MinerSelection::everyone());
    ASSERT_EQ(cycle.actions.size(), 1u);
    EXPECT_EQ(cycle.actions[0].action, AutomationAction::Reboot);
}

// The fleet guard over outages with a shared cause, with the engine restarted in the middle of
// each: nothing is rebooted while the cause lasts, and after it a miner must meet its condition
// again for the full number of cycles.
TEST(AutomationFleetGuard, StagedPoolRecoveryAndARackOutageAreHeldAcrossARestart) {
    const struct {
        const char* name;
        std::vector<size_t> down;       // these lose their hash rate at minute 0
        std::vector<size_t> stillDown;  // these stay down after minute 10 (the others recover)
        const char* alert;
        size_t rebootsAfter;  // once the cause is over, those still down are rebooted (after 3 cycles)
    } cases[] = {
        {"pools recovering in stages: 3 of 40 still out",
         {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
          20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39},
         {5, 17, 33},
         "40 of 40 miners tripped at once",
         3},
        {"one rack of 6 (15 % of the fleet) drops", {6, 7, 8, 9, 10, 11}, {}, "6 of 6 miners of section 'r2'", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock(FakeClock(0).at(kYear, kMonth, kMonday, 8, 0));
        AutomationRules rules = watchdogRules();
        // 20 % of 40 is 8 miners. The rack case downs only 6 miners (15 %), under that share, yet
        // the guard trips on the rack: 6 of its 6.
        rules.watchdog.fleetTripPercent = 20;  // the fleet's share: 8 of 40
        rules.watchdog.dailyCap = 3;
        auto engine = std::make_unique<AutomationEngine>(clock);
        engine->setRules(rules);
        Fleet fleet(40);
        static const char* const racks[] = {"r1", "r2", "r3", "r4", "r5", "r6", "r7"};
        for (size_t i = 0; i < fleet.size(); ++i) {
            // i / 6 places miners 0–5 in r1, 6–11 in r2 and so on, with 36–39 in r7.
            fleet[i].section = racks[i / 6 < 7 ? i / 6 : 6];  // racks of 6 (the last of 4)
            fleet[i].pool = "stratum+tcp://pool.example:3333";
            fleet[i].model = "S-110";
        }
        std::vector<std::string> alerts;
        std::vector<Event> events;
        std::vector<std::string> notes;
        // Minutes are counted from the start of each run call; the clock advances one minute after
        // every cycle.
        auto run = [&](long long minutes, const std::function<void(long long)>& before = nullptr) {
            for (long long m = 0; m < minutes; ++m, clock.advance(60)) {
                if (before) before(m);
                AutomationCycle cycle = engine->evaluate(fleet.facts(), MinerSelection::everyone());
                fleet.obey(cycle);
                for (auto& d : cycle.actions) events.push_back({m, d});
                for (auto& d : cycle.held) events.push_back({m, d});
                if (!cycle.alert.empty()) alerts.push_back(cycle.alert);
                for (const auto& note : cycle.notes) notes.push_back(note.text);
            }
        };
        for (size_t i : c.down) fleet[i].hashRate = fleet[i].realTimeRate = 0.5;
        // Six cycles with the guard active; then the state is kept and a fresh engine restores it
        // mid-episode.
        run(6);
        EXPECT_TRUE(engine->counters().fleetGuardActive);
        const std::string kept = engine->keptState();
        engine = std::make_unique<AutomationEngine>(clock);  // restarted
        engine->setRules(rules);
        AutomationEngine::KeptStateSummary summary;
        std::string problem;
        ASSERT_TRUE(engine->restoreKeptState(kept, summary, problem)) << problem;
        run(6);
        EXPECT_TRUE(acted(events).empty()) << "held while the cause lasts, and after the restart";
        ASSERT_GE(alerts.size(), 1u);
        EXPECT_NE(alerts[0].find(c.alert), std::string::npos) << alerts[0];
        // The restored engine knows the episode is ongoing, so it raises no second alert.
        EXPECT_EQ(alerts.size(), 1u) << "one line per episode, also across the restart";
        // The cause ends (for most): the guard lets go, says so, and waits for fresh confirmation.
        for (size_t i : c.down)
            if (std::find(c.stillDown.begin(), c.stillDown.end(), i) == c.stillDown.end()) fleet.resume(i);
        events.clear();
        // events were cleared, so the minutes and reboots checked below belong to these 10 cycles
        // only.
        run(10);
        EXPECT_FALSE(engine->counters().fleetGuardActive);
        ASSERT_FALSE(notes.empty());
        EXPECT_NE(notes.back().find("fleet guard let go"), std::string::npos) << notes.back();
        const auto reboots = acted(events);
        // In the pool case, the 3 miners still down are rebooted; in the rack case all recover, so
        // there are none.
        ASSERT_EQ(reboots.size(), c.rebootsAfter);
        for (const auto& e : reboots) {
            // The guard releases in the first of these cycles, and the still-down miners are
            // rebooted three cycles later, at minute 3.
            EXPECT_EQ(e.minute, 3) << "after three more cycles, not in the cycle the guard let go";
            EXPECT_NE(std::find(c.stillDown.begin(), c.stillDown.end(), fleet.indexOf(e.decision.address)),
                      c.stillDown.end());
        }
    }
}

TEST(AutomationFleetGuard, TripsWithNoSharedCauseAreActedOn) {
    FakeClock clock(FakeClock(0).at(kYear, kMonth, kMonday, 8, 0));
    AutomationEngine engine(clock);
    AutomationRules rules = watchdogRules();
    rules.watchdog.fleetTripPercent = 20;
    engine.setRules(rules);
    Fleet fleet(40);
    static const char* const racks[] = {"r1", "r2", "r3", "r4"};
    for (size_t i = 0; i < fleet.size(); ++i) {
        fleet[i].section = racks[i / 10];
        fleet[i].pool = "stratum+tcp://pool.example:3333";
    }
    // Miner 3 sits in r1 and miner 23 in r3, with racks of 10. Two of 40 is 5 %, and no rack or
    // pool share trips.
    fleet[3].state = MinerFacts::State::Fault;  // two racks, one miner each
    fleet[23].state = MinerFacts::State::Fault;
    // Three cycles meet the 3-cycle rule, so both faults are acted on.
    const auto events = acted(runMinutes(engine, clock, fleet, 3));
    EXPECT_EQ(events.size(), 2u);
    EXPECT_FALSE(engine.counters().fleetGuardActive);
}

TEST(AutomationWatchdog, AMinerARebootCannotFixIsGivenUpUntilAPersonOrAGoodDay) {
    const struct {
        const char* name;
        bool restartWhileGivenUp;
        bool personClears;  // else a day without tripping clears it
    } cases[] = {
        {"a person operates on it", false, true},
        {"restarted, then a day without tripping", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock(FakeClock(0).at(kYear, kMonth, kMonday, 0, 0));
        AutomationRules rules = watchdogRules();
        rules.watchdog.cycles = 1;
        rules.watchdog.dailyCap = 10;
        // After two reboots that did not help, the watchdog stops trying on that miner.
        rules.watchdog.giveUpAfter = 2;
        auto engine = std::make_unique<AutomationEngine>(clock);
        engine->setRules(rules);
        Fleet fleet(10);
        fleet[0].state = MinerFacts::State::Fault;  // a reboot does not help
        // The fault survives every reboot because resume() leaves the state alone.
        std::vector<Event> events = runMinutes(*engine, clock, fleet, 4 * 60);
        std::vector<std::pair<long long, HeldReason>> seen;
        for (const auto& e : events)
            if (e.decision.held != HeldReason::CoolDown) seen.push_back({e.minute, e.decision.held});
        // Cool-down holds are filtered out: there are reboots at 0 and 30, one GaveUp at 60, and
        // nothing else in four hours.
        EXPECT_EQ(seen, (std::vector<std::pair<long long, HeldReason>>{
                            {0, HeldReason::None}, {30, HeldReason::None}, {60, HeldReason::GaveUp}}))
            << "two reboots, then given up once, then silence";
        // heldMiners() names the given-up miner with its reason.
        EXPECT_EQ(engine->heldMiners(),
                  (std::vector<std::pair<std::string, std::string>>{{fleet.address(0), "given_up"}}));
        if (c.restartWhileGivenUp) {
            const std::string kept = engine->keptState();
            engine = std::make_unique<AutomationEngine>(clock);
            engine->setRules(rules);
            AutomationEngine::KeptStateSummary summary;
            std::string problem;
            ASSERT_TRUE(engine->restoreKeptState(kept, summary, problem));
            // The kept state carries the given-up mark across the restart.
            EXPECT_EQ(summary.givenUp, 1u);
            EXPECT_TRUE(acted(runMinutes(*engine, clock, fleet, 60)).empty()) << "still given up";
        }
        if (c.personClears) {
            engine->noteManualOperation(fleet.address(0));
            // The manual operation clears the mark and starts a cool-down, which the 31 minutes
            // outlast.
            clock.advance(31 * 60);
        } else {
            fleet[0].state = MinerFacts::State::Running;  // fixed by hand, unseen by the tool
            // A day and ten minutes at 10-minute steps is 145 healthy cycles, clearing the mark
            // without any person acting.
            runMinutes(*engine, clock, fleet, 24 * 60 + 10, MinerSelection::everyone(), nullptr, 10);
            fleet[0].state = MinerFacts::State::Fault;
        }
        // With the mark cleared, the returned fault is rebooted within five cycles.
        const auto again = acted(runMinutes(*engine, clock, fleet, 5));
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(again[0].decision.action, AutomationAction::Reboot);
    }
}

TEST_F(AutomationRestart, LegacyMinersOfUnknownPowerCountAgainstThePowerTarget) {
    // Six miners report 3 kW at 108 TH/s; two legacy miners report no power (nor efficiency) and
    // hash as much: 24 kW in all, 18 kW reported.
    rules_.curtailment.targetKw = 22;
    // Miners 6 and 7 report no draw, so the reported sum is 6 × 3 kW = 18 kW, under the 22 kW
    // target.
    for (size_t i = 0; i < fleet_.size(); ++i) fleet_.setWatts(i, i < 6 ? 3000 : 0);
    fleet_[6].efficiency = fleet_[7].efficiency = 0;
    at(12, 0);
    start();
    const auto events = runUntil(12, 5);
    const auto suspended = acted(events);
    // Counting the two unknown miners at 3 kW each gives 24 kW. Suspending one miner leaves 21 kW,
    // within the 22 kW target, so one suffices.
    ASSERT_EQ(suspended.size(), 1u) << "24 kW, not 18, is above 22";
    EXPECT_NE(suspended[0].decision.detail.find("2 miners of unknown power counted as 6.0 kW"), std::string::npos)
        << suspended[0].decision.detail;
    EXPECT_EQ(engine_->counters().estimatedUnknownPowerMiners, 2u);
    EXPECT_NEAR(engine_->counters().estimatedUnknownPowerWatts, 6000, 1);
    // A target of 40 kW leaves room, and after the restart the same miner is resumed.
    rules_.curtailment.targetKw = 40;
    restart();
    const auto after = acted(runUntil(12, 10));
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].decision.action, AutomationAction::Resume);
    EXPECT_EQ(after[0].decision.address, suspended[0].decision.address);
}

TEST(AutomationWatchdog, HeatInLowPowerReturnsToItsEarlierModeOnceCool) {
    FakeClock clock(FakeClock(0).at(kYear, kMonth, kMonday, 8, 0));
    AutomationEngine engine(clock);
    AutomationRules rules = watchdogRules();
    // Heat answers with PowerLow, and the earlier mode comes back after 20 minutes of cool
    // readings.
    rules.watchdog.heatPowerLow = true;
    rules.watchdog.heatRestoreMinutes = 20;
    engine.setRules(rules);
    Fleet fleet(10);
    fleet[3].powerMode = PowerModeWord::High;
    fleet[3].hottestBoard = 92.0;
    const auto events =
        acted(runMinutes(engine, clock, fleet, 60, MinerSelection::everyone(), nullptr, 1, [&](long long m) {
            // Obeying PowerLow does not cool the board, so the hook lowers its temperature at
            // minute 10.
            if (m == 10) fleet[3].hottestBoard = 70.0;  // cool from minute 10
        }));
    std::vector<std::pair<long long, AutomationAction>> seen;
    for (const auto& e : events) seen.push_back({e.minute, e.decision.action});
    // Three hot cycles give PowerLow at minute 2; cool from minute 10 plus 20 minutes gives a
    // return to the earlier High at minute 30.
    EXPECT_EQ(seen, (std::vector<std::pair<long long, AutomationAction>>{{2, AutomationAction::PowerLow},
                                                                         {30, AutomationAction::PowerHigh}}))
        << "low after 3 hot cycles; high again 20 minutes after it was first seen cool (minute 10)";
    EXPECT_EQ(fleet[3].powerMode, PowerModeWord::High);
}

}  // namespace
}  // namespace tarnix
