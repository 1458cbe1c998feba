/*
 * Decides, once per cycle, what to do with each miner. A watchdog reboots or lowers miners that
 * keep failing a health condition. A curtailment suspends or lowers targeted miners inside
 * scheduled windows or while the fleet is above a power target, then restores them. evaluate ties
 * a per-address Memory to each cycle's facts and runs the watchdog first and the curtailment
 * second. It returns actions plus held decisions and notes, limited by per-miner guards, a fleet
 * action rate and a fleet guard. A dry run turns every decision into a held one, keeping pretended
 * history apart from the real one.
 */
#include "automation/automation_engine.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "common/strings.h"

namespace tarnix {

namespace {

// One day in seconds: the span for daily caps, a person's hash-rate exemption and the healthy-day
// reset.
constexpr std::time_t kDay = 24 * 60 * 60;
// The first restore command counts as attempt 1, so two more follow before the restore is given up
// on the next check.
constexpr int kRestoreAttempts = 3;
constexpr size_t kWatchdogRules = 4;  // the first four rules keep a streak each

// Packs a local date as year*10000 + month*100 + day, so later days give larger numbers; used to
// name a weekly window.
long long dateOf(const std::tm& local) {
    return ((local.tm_year + 1900LL) * 100 + local.tm_mon + 1) * 100 + local.tm_mday;
}

// Watts per TH/s: the reported figure, else power over hash rate (3000 W at 100 TH/s gives 30),
// else 0 for unknown.
double efficiencyOf(const MinerFacts& f) {
    if (f.efficiency > 0) return f.efficiency;
    if (f.hashRate && *f.hashRate > 0 && f.powerWatts > 0) return f.powerWatts / *f.hashRate;
    return 0;
}

// The miner is as the curtailment wants it: none when its record does not tell.
std::optional<bool> curtailed(const MinerFacts& f, CurtailAction action) {
    // Suspend looks at whether mining stopped; the power-mode action counts only Low as curtailed.
    if (action == CurtailAction::Suspend) return f.miningStopped();
    if (f.powerMode == PowerModeWord::Unknown) return std::nullopt;
    return f.powerMode == PowerModeWord::Low;
}

AutomationAction curtailActionOf(CurtailAction action) {
    return action == CurtailAction::Suspend ? AutomationAction::Suspend : AutomationAction::PowerLow;
}

// Low power is undone to High only when High was the mode before; any other earlier mode goes back
// to Normal.
AutomationAction restoreActionOf(CurtailAction action, PowerModeWord previous) {
    if (action == CurtailAction::Suspend) return AutomationAction::Resume;
    return previous == PowerModeWord::High ? AutomationAction::PowerHigh : AutomationAction::PowerNormal;
}

// The power each miner draws: reported ("Power(W)"), else its rate at its reported efficiency,
// else at the mean W/TH of the miners that report both (a legacy miner that reports no power
// still draws it; counting it as 0 W would put the fleet over a breaker's or a contract's limit).
struct PowerEstimate {
    // Per-miner watts, indexed like the facts.
    std::vector<double> watts;
    size_t estimatedMiners = 0;
    double estimatedWatts = 0;
    // Mean W/TH over miners reporting both power and a positive rate; 0 when none do.
    double fleetWattsPerTh = 0;
    double total = 0;
};

// Example: miners at 3000 W/100 TH and 3600 W/120 TH give 6600/220 = 30 W/TH, so a 90 TH miner
// reporting neither power nor efficiency counts as 2700 W.
PowerEstimate estimatePower(const std::vector<MinerFacts>& facts) {
    PowerEstimate e;
    auto rateOf = [](const MinerFacts& f) {
        // The real-time rate is preferred over hashRate when present.
        const std::optional<double> rate = f.realTimeRate ? f.realTimeRate : f.hashRate;
        return rate && *rate > 0 ? *rate : 0.0;
    };
    double knownWatts = 0, knownTh = 0;
    for (const MinerFacts& f : facts)
        if (f.powerWatts > 0 && rateOf(f) > 0) {
            knownWatts += f.powerWatts;
            knownTh += rateOf(f);
        }
    e.fleetWattsPerTh = knownTh > 0 ? knownWatts / knownTh : 0;
    e.watts.resize(facts.size());
    for (size_t i = 0; i < facts.size(); ++i) {
        const MinerFacts& f = facts[i];
        double w = f.powerWatts;
        // Only a miner with no reported power, a positive rate and not known to be stopped is
        // estimated; a stopped one counts as 0 W.
        if (!(w > 0) && rateOf(f) > 0 && f.miningStopped() != true) {
            w = rateOf(f) * (f.efficiency > 0 ? f.efficiency : e.fleetWattsPerTh);
            if (w > 0) {
                ++e.estimatedMiners;
                e.estimatedWatts += w;
            }
        }
        e.watts[i] = w > 0 ? w : 0;
        e.total += e.watts[i];
    }
    return e;
}

// Two decimals below 10, one decimal from 10 up.
std::string rateText(double value) { return fixedText(value, value < 10 ? 2 : 1); }

std::string cyclesText(int cycles) { return format(cycles == 1 ? "%d cycle" : "%d cycles", cycles); }

}  // namespace

std::string_view ruleName(AutomationRule rule) {
    switch (rule) {
        case AutomationRule::HashRate:
            return "hashrate";
        case AutomationRule::Fault:
            return "fault";
        case AutomationRule::Chips:
            return "chips";
        case AutomationRule::Heat:
            return "heat";
        case AutomationRule::Schedule:
            return "schedule";
        case AutomationRule::PowerTarget:
            return "power-target";
        case AutomationRule::Restore:
            return "restore";
        case AutomationRule::FleetGuard:
            return "fleet-guard";
    }
    // Reached only by a value outside the listed enumerators.
    return "?";
}

std::string_view actionName(AutomationAction action) {
    switch (action) {
        case AutomationAction::None:
            return "none";
        case AutomationAction::Reboot:
            return "reboot";
        case AutomationAction::PowerLow:
            return "power-mode-low";
        case AutomationAction::PowerNormal:
            return "power-mode-normal";
        case AutomationAction::PowerHigh:
            return "power-mode-high";
        case AutomationAction::Suspend:
            return "suspend-mining";
        case AutomationAction::Resume:
            return "resume-mining";
    }
    return "?";
}

std::string_view heldReasonText(HeldReason reason) {
    switch (reason) {
        case HeldReason::None:
            return "";
        case HeldReason::CoolDown:
            return "cool-down";
        case HeldReason::DailyCap:
            return "daily cap";
        case HeldReason::FleetCap:
            return "fleet cap";
        case HeldReason::FleetGuard:
            return "fleet guard";
        case HeldReason::DryRun:
            return "dry-run";
        case HeldReason::GaveUp:
            return "gave up";
    }
    return "?";
}

// Only the step into dry run copies real history into the pretended one; leaving dry run
// overwrites nothing, so real history stays as it was.
void AutomationEngine::setRules(const AutomationRules& rules) {
    std::lock_guard lock(mutex_);
    if (rules.dryRun && !rules_.dryRun) {
        // A dry run pretends from what really happened: real actions hold back pretended ones,
        // pretended ones never hold back real ones, and the real ones are kept for after it.
        for (auto& [address, memory] : memory_) memory.pretended = memory.real;
        fleetPretended_ = fleetActions_;
    }
    rules_ = rules;
}

AutomationRules AutomationEngine::rules() const {
    std::lock_guard lock(mutex_);
    return rules_;
}

// Returns an identifier of the window in force, or -1 if none. A one-off window gives its start
// stamp; a weekly one gives the day's date*10000 plus the start as HHMM. The identifier lets a
// person's override last exactly one window.
long long AutomationEngine::activeWindow(std::time_t now) const {
    const CurtailmentRules& c = rules_.curtailment;
    const std::tm local = clock_.localTime(now);
    const long long stamp = localStamp(local);
    for (const OneOffWindow& w : c.once)
        if (w.start <= stamp && stamp < w.end) return w.start;
    const int minute = local.tm_hour * 60 + local.tm_min;
    for (const DailyWindow& w : c.weekly[size_t(local.tm_wday)]) {
        // A window whose end is not after its start runs past midnight: on its own day it covers
        // from the start to midnight.
        const bool inside =
            w.endMinute > w.startMinute ? (minute >= w.startMinute && minute < w.endMinute) : minute >= w.startMinute;
        if (inside) return dateOf(local) * 10000 + (w.startMinute / 60) * 100 + w.startMinute % 60;
    }
    // A window of yesterday that runs past midnight.
    const std::tm yesterday = clock_.localTime(now - kDay);
    for (const DailyWindow& w : c.weekly[size_t(yesterday.tm_wday)]) {
        // E.g. a Monday window 22:00-06:00 at Tuesday 03:00: minute 180 is below 360, so the id
        // uses Monday's date and 2200.
        if (w.endMinute <= w.startMinute && minute < w.endMinute)
            return dateOf(yesterday) * 10000 + (w.startMinute / 60) * 100 + w.startMinute % 60;
    }
    return -1;
}

void AutomationEngine::push(AutomationCycle& cycle, AutomationDecision decision) {
    // Every unheld decision in a dry run is held as DryRun, so it is counted and reported but
    // never returned as an action.
    if (decision.held == HeldReason::None && rules_.dryRun) decision.held = HeldReason::DryRun;
    if (decision.held == HeldReason::None) {
        ++counters_.actions[size_t(decision.rule)];
        cycle.actions.push_back(std::move(decision));
    } else {
        ++counters_.held[size_t(decision.held)];
        cycle.held.push_back(std::move(decision));
    }
}

AutomationCycle AutomationEngine::evaluate(const std::vector<MinerFacts>& facts, const MinerSelection& targets) {
    std::lock_guard lock(mutex_);
    const std::time_t now = clock_.now();
    ++cycle_;
    ++counters_.cycles;
    counters_.enabled = rules_.enabled;
    counters_.dryRun = rules_.dryRun;
    AutomationCycle cycle;

    // Parallel to facts; stays null for busy miners and those without an address, which both rules
    // then skip.
    std::vector<Memory*> memories(facts.size(), nullptr);
    for (size_t i = 0; i < facts.size(); ++i) {
        const MinerFacts& f = facts[i];
        if (f.busy || f.address.empty()) continue;
        auto it = memory_.find(f.address);
        if (it == memory_.end()) it = memory_.emplace(std::string(f.address), Memory{}).first;
        // seenCycle and factsIndex let the curtailment, which walks curtailed_ by address, find
        // this cycle's facts and skip miners absent from it.
        it->second.seenCycle = cycle_;
        it->second.factsIndex = i;
        memories[i] = &it->second;
    }

    // The watchdog runs first so the curtailment can skip a miner just acted on; with the watchdog
    // off, any fleet-guard holds are dropped.
    if (rules_.enabled && rules_.watchdog.enabled) runWatchdog(facts, memories, targets, now, cycle);
    else guardsHolding_.clear();
    counters_.fleetGuardActive = !guardsHolding_.empty();
    runCurtailment(facts, memories, targets, now, cycle);
    counters_.curtailedMiners = curtailed_.size();
    return cycle;
}

void AutomationEngine::runWatchdog(const std::vector<MinerFacts>& facts, std::vector<Memory*>& memories,
                                   const MinerSelection& targets, std::time_t now, AutomationCycle& cycle) {
    const WatchdogRules& w = rules_.watchdog;
    const CurtailmentRules& c = rules_.curtailment;
    // A schedule window (no power target) is in force now, so its targets run low on purpose.
    const bool scheduleHolds = c.enabled && c.targetKw <= 0 && c.hasWindows() && activeWindow(now) >= 0;
    struct Trip {
        size_t index;
        AutomationRule rule;
    };
    std::vector<Trip> trips;
    std::vector<size_t> failing;  // a condition holds this cycle (tripped or not yet)
    for (size_t i = 0; i < facts.size(); ++i) {
        Memory* m = memories[i];
        if (m == nullptr) continue;
        const MinerFacts& f = facts[i];
        // A miner held by the curtailment (or inside a window that targets it) or operated on by a
        // person in the last 24 h runs below its rate on purpose: the hash-rate rule leaves it.
        const bool touchedByPerson = m->personAt != 0 && now - m->personAt < kDay;
        const bool heldBySchedule = m->curtail.active || (scheduleHolds && targets.contains(f.address));
        std::array<bool, kWatchdogRules> holds{};
        // E.g. rated 100 TH/s at 80 % trips below 80 TH/s. Miners in low power, curtailed, among a
        // window's targets or touched by a person within a day are exempt.
        holds[size_t(AutomationRule::HashRate)] =
            w.hashRatePercent > 0 && f.state == MinerFacts::State::Running && f.ratedRate > 0 && f.hashRate &&
            *f.hashRate < f.ratedRate * w.hashRatePercent / 100 && !heldBySchedule && !touchedByPerson &&
            f.powerMode != PowerModeWord::Low;
        holds[size_t(AutomationRule::Fault)] = w.fault && f.state == MinerFacts::State::Fault;
        holds[size_t(AutomationRule::Chips)] =
            w.minWorkingChips > 0 && f.fewestChips && *f.fewestChips < w.minWorkingChips;
        holds[size_t(AutomationRule::Heat)] = w.maxBoardTemperature > 0 && f.hottestBoard &&
                                              *f.hottestBoard > w.maxBoardTemperature &&
                                              !(w.heatPowerLow && f.powerMode == PowerModeWord::Low);
        int tripped = -1;
        for (size_t r = 0; r < kWatchdogRules; ++r) {
            // A streak counts consecutive cycles a condition holds; any cycle without it resets
            // that streak to 0.
            m->streak[r] = holds[r] ? m->streak[r] + 1 : 0;
        }
        // The most telling condition first.
        for (AutomationRule r :
             {AutomationRule::Fault, AutomationRule::Chips, AutomationRule::Heat, AutomationRule::HashRate})
            if (tripped < 0 && m->streak[size_t(r)] >= w.cycles) tripped = int(r);
        // Set when the watchdog lowered the miner for heat; this tracks when it may go back up.
        if (m->heatLoweredFrom != PowerModeWord::Unknown) {
            // Lowered for heat: back to its earlier mode once it has been cool for the set time.
            const bool cool = f.hottestBoard && *f.hottestBoard <= w.maxBoardTemperature;
            if (f.powerMode != PowerModeWord::Low && f.powerMode != PowerModeWord::Unknown) {
                m->heatLoweredFrom = PowerModeWord::Unknown;  // someone changed it since: theirs
            } else if (!cool) {
                m->coolSince = 0;
            } else if (m->coolSince == 0 || m->coolSince > now) {
                m->coolSince = now;
            } else if (w.heatRestoreMinutes > 0 && now - m->coolSince >= std::time_t(w.heatRestoreMinutes) * 60 &&
                       !rules_.dryRun) {
                push(cycle,
                     {std::string(f.address), AutomationRule::Heat,
                      m->heatLoweredFrom == PowerModeWord::High ? AutomationAction::PowerHigh
                                                                : AutomationAction::PowerNormal,
                      HeldReason::None, format("cool for %d minutes: back to its earlier mode", w.heatRestoreMinutes)});
                m->heatLoweredFrom = PowerModeWord::Unknown;
            }
        }
        const bool anyHolds = std::find(holds.begin(), holds.end(), true) != holds.end();
        Guard& g = guardOf(*m);
        if (anyHolds) {
            m->healthySince = 0;
        } else if (m->healthySince == 0 || m->healthySince > now) {
            m->healthySince = now;
        } else if (now - m->healthySince >= kDay && (g.remedies > 0 || g.givenUp)) {
            // A day without a condition: what was done counts as having helped.
            if (g.givenUp)
                cycle.notes.push_back({"given-up", std::string(f.address) + " ran a day without tripping: the "
                                                                            "watchdog looks after it again"});
            g.remedies = 0;
            g.givenUp = false;
        }
        // A given-up miner still tracks conditions but is neither tripped nor counted as failing
        // for the fleet guard.
        if (tripped >= 0 && g.givenUp) {
            m->streak.fill(0);  // given up: reported once, when it was given up
            tripped = -1;
        }
        if (tripped >= 0) trips.push_back({i, AutomationRule(tripped)});
        if (anyHolds && !g.givenUp) failing.push_back(i);
    }

    const bool guarded = w.fleetTripPercent > 0;
    auto shareOf = [&](size_t miners) {
        // Share of miners that may trip at once, at least 1: 50 miners at 10 % give 5, so 6 trips
        // start a hold; 8 miners at 10 % give 1, so 2 do.
        return std::max<size_t>(1, size_t(std::floor(double(miners) * w.fleetTripPercent / 100.0)));
    };
    const size_t limit = shareOf(facts.size());
    const std::string percent = fixedText(w.fleetTripPercent, 1);

    // The guard: trips with a cause the miners share (a pool outage, a rack's switch or breaker, a
    // model's firmware fault) are held, since a reboot would not help. The whole fleet, or one IP
    // section, one pool or one model, each with its own share. It starts when more than the share
    // trip in one cycle, holds while more than the share still meet a condition, and lets go after.
    std::map<std::string, std::string> holding;  // what holds ("*" the fleet) and why
    auto groupsOf = [](const MinerFacts& f, const auto& each) {
        if (!f.section.empty()) each("section '" + std::string(f.section) + "'");
        if (!f.pool.empty()) each("pool " + std::string(f.pool));
        if (!f.model.empty()) each("model " + std::string(f.model));
    };
    // The fleet-wide hold starts on trips above the share and, once holding, continues while
    // failing miners stay above it.
    if (guarded && (trips.size() > limit || (guardsHolding_.contains("*") && failing.size() > limit))) {
        holding["*"] = format("%zu of %zu miners tripped at once (more than %s %%); acting on none",
                              std::max(trips.size(), failing.size()), facts.size(), percent.c_str());
    } else if (guarded && failing.size() >= 2) {
        struct Count {
            size_t trips = 0, failing = 0, miners = 0;
        };
        std::map<std::string, Count> groups;
        for (size_t i : failing) groupsOf(facts[i], [&](const std::string& g) { ++groups[g].failing; });
        for (const Trip& trip : trips) groupsOf(facts[trip.index], [&](const std::string& g) { ++groups[g].trips; });
        // A group with fewer than two failing miners cannot point at a shared cause.
        std::erase_if(groups, [](const auto& g) { return g.second.failing < 2; });
        if (!groups.empty()) {
            for (size_t i = 0; i < facts.size(); ++i)
                if (memories[i] != nullptr)
                    groupsOf(facts[i], [&](const std::string& g) {
                        if (auto it = groups.find(g); it != groups.end()) ++it->second.miners;
                    });
            for (const auto& [group, count] : groups) {
                const size_t share = shareOf(count.miners);
                if (count.trips > share || (guardsHolding_.contains(group) && count.failing > share))
                    holding[group] = format(
                        "%zu of %zu miners of %s tripped at once (more than %s %%); acting on "
                        "none of them",
                        std::max(count.trips, count.failing), count.miners, group.c_str(), percent.c_str());
            }
        }
    }
    for (const auto& [group, detail] : holding) {
        // The alert and FleetGuard decision come only for a hold new this cycle; later cycles of
        // the same hold are silent.
        if (guardsHolding_.contains(group)) continue;  // said when it started
        ++counters_.fleetGuardEpisodes;
        ++counters_.held[size_t(HeldReason::FleetGuard)];
        AutomationDecision d;
        d.address = "*";
        d.rule = AutomationRule::FleetGuard;
        d.held = HeldReason::FleetGuard;
        d.detail = detail;
        if (!cycle.alert.empty()) cycle.alert += "; ";
        cycle.alert += "fleet guard: " + detail;
        cycle.held.push_back(std::move(d));
    }
    // Each hold that ended gets a note; its failing miners' streaks are cleared below.
    std::set<std::string> released;
    for (const std::string& group : guardsHolding_)
        if (!holding.contains(group)) {
            released.insert(group);
            cycle.notes.push_back(
                {"fleet-guard", "fleet guard let go of " + (group == "*" ? std::string("the fleet") : group) +
                                    ": its miners must meet their conditions again for " + cyclesText(w.cycles)});
        }
    guardsHolding_.clear();
    for (const auto& entry : holding) guardsHolding_.insert(entry.first);
    if (!holding.empty() || !released.empty()) {
        // A miner the guard holds is not acted on; one it let go of starts its count again, so it
        // must meet its condition for the full number of cycles after the episode.
        const bool fleetHeld = holding.contains("*"), fleetReleased = released.contains("*");
        std::vector<bool> covered(facts.size(), false);
        // Failing miners in a held group are covered and not acted on; those in a released group
        // restart their streaks, so an episode's trips do not fire at once.
        for (size_t i : failing) {
            bool held = fleetHeld, restart = fleetReleased;
            groupsOf(facts[i], [&](const std::string& g) {
                held = held || holding.contains(g);
                restart = restart || released.contains(g);
            });
            covered[i] = held || restart;
            if (restart && !held) memories[i]->streak.fill(0);
        }
        // Under a fleet-wide hold no trip is acted on this cycle, not even for miners outside
        // every group.
        if (fleetHeld) return;
        std::erase_if(trips, [&](const Trip& t) { return covered[t.index]; });
    }

    // fleet holds the times of recent actions; those older than the interval drop off, and holding
    // as many as the share blocks further ones as FleetCap.
    const std::time_t interval = std::time_t(w.fleetIntervalMinutes) * 60;
    std::deque<std::time_t>& fleet = fleetActions();
    while (!fleet.empty() && now - fleet.front() >= interval) fleet.pop_front();
    for (const Trip& trip : trips) {
        Memory& m = *memories[trip.index];
        const MinerFacts& f = facts[trip.index];
        // Streaks restart after any trip, acted on or held, so the next one needs the full number
        // of cycles again.
        m.streak.fill(0);
        AutomationDecision d;
        d.address = std::string(f.address);
        d.rule = trip.rule;
        // Heat lowers the power mode when heatPowerLow is set; every other trip reboots.
        d.action =
            trip.rule == AutomationRule::Heat && w.heatPowerLow ? AutomationAction::PowerLow : AutomationAction::Reboot;
        switch (trip.rule) {
            case AutomationRule::HashRate:
                d.detail = format("%s of %s TH/s (below %s %%) for %s", rateText(*f.hashRate).c_str(),
                                  rateText(f.ratedRate).c_str(), fixedText(w.hashRatePercent, 0).c_str(),
                                  cyclesText(w.cycles).c_str());
                break;
            case AutomationRule::Fault:
                d.detail = "Fault for " + cyclesText(w.cycles);
                break;
            case AutomationRule::Chips:
                d.detail = format("a board with %d working chips (fewer than %d) for %s", *f.fewestChips,
                                  w.minWorkingChips, cyclesText(w.cycles).c_str());
                break;
            default:
                d.detail = format("hottest board %s °C (above %s) for %s", fixedText(*f.hottestBoard, 1).c_str(),
                                  fixedText(w.maxBoardTemperature, 1).c_str(), cyclesText(w.cycles).c_str());
                break;
        }
        Guard& g = guardOf(m);
        // Only actions within the last day count toward the daily cap.
        std::erase_if(g.actions, [now](std::time_t t) { return now - t >= kDay; });
        // The order of checks decides the reason reported: cool-down, then daily cap, then
        // give-up, then the fleet's action rate.
        if (g.acted && now - g.lastAction < std::time_t(w.cooldownMinutes) * 60) {
            d.held = HeldReason::CoolDown;
        } else if (int(g.actions.size()) >= w.dailyCap) {
            d.held = HeldReason::DailyCap;
        } else if (w.giveUpAfter > 0 && g.remedies >= w.giveUpAfter) {
            // Actions that did not help: more of the same would not either.
            g.givenUp = true;
            d.held = HeldReason::GaveUp;
            d.detail += format(
                "; given up after %d actions: nothing more until a person operates on it or it runs "
                "a day without tripping",
                g.remedies);
        } else if (guarded && fleet.size() >= limit) {
            d.held = HeldReason::FleetCap;
        } else {
            g.acted = true;
            g.lastAction = now;
            g.actions.push_back(now);
            ++g.remedies;
            fleet.push_back(now);
            // The mode before lowering is remembered, High as High and anything else as Normal, so
            // it can be raised back once cool.
            if (d.action == AutomationAction::PowerLow && !rules_.dryRun && f.powerMode != PowerModeWord::Low) {
                m.heatLoweredFrom = f.powerMode == PowerModeWord::High ? PowerModeWord::High : PowerModeWord::Normal;
                m.coolSince = 0;
            }
        }
        // A trip held for the same reason as the last one is counted, not written again: the log
        // says when a miner's state changes, not every few cycles while it lasts.
        const bool repeated = d.held != HeldReason::None && d.held != HeldReason::DryRun && d.held == m.lastHeld &&
                              d.rule == m.lastHeldRule;
        // The last held reason and rule are updated on every trip, so an action in between ends a
        // run of repeats.
        m.lastHeld = d.held;
        m.lastHeldRule = d.rule;
        if (repeated) {
            ++counters_.held[size_t(d.held)];
            continue;
        }
        push(cycle, std::move(d));
    }
}

void AutomationEngine::startRestore(const std::string& address, Memory& m, std::string_view reason,
                                    AutomationCycle& cycle) {
    AutomationDecision d;
    d.address = address;
    d.rule = AutomationRule::Restore;
    d.action = restoreActionOf(m.curtail.action, m.curtail.previousMode);
    d.detail = std::string(reason);
    if (rules_.dryRun) {
        if (!m.curtail.sent) {
            // Only pretended: nothing to restore or to wait for.
            m.curtail = Curtail{};
            curtailed_.erase(address);
            push(cycle, std::move(d));
            return;
        }
        // Really curtailed: it stays held (and out of the watchdog's judgement) until commands go
        // out again; the dry run reports the restore once.
        if (m.curtail.restorePretended) return;
        m.curtail.restorePretended = true;
        push(cycle, std::move(d));
        return;
    }
    m.curtail.restorePretended = false;
    // restoring marks the miner until continueRestore sees it running again or gives up.
    m.curtail.restoring = true;
    m.curtail.restoreAttempts = 1;
    m.curtail.restoreCycle = cycle_;
    push(cycle, std::move(d));
}

void AutomationEngine::continueRestore(const std::string& address, Memory& m, const MinerFacts& f,
                                       AutomationCycle& cycle) {
    const std::optional<bool> still = curtailed(f, m.curtail.action);
    // Not curtailed any more, or its state is unknown: the restore is taken as done.
    if (still != true) {
        m.curtail = Curtail{};
        curtailed_.erase(address);
        return;
    }
    // Nothing is resent in the cycle the restore went out, so the miner gets a cycle to react.
    if (cycle_ == m.curtail.restoreCycle || rules_.dryRun) return;  // a dry run sends no further attempt
    AutomationDecision d;
    d.address = address;
    d.rule = AutomationRule::Restore;
    // A miner that does not take "resume" (older firmware) mines again after a reboot.
    d.action = m.curtail.action == CurtailAction::Suspend ? AutomationAction::Reboot
                                                          : restoreActionOf(m.curtail.action, m.curtail.previousMode);
    // Attempts run 1 at startRestore, then 2 and 3 on later cycles; the fourth check exceeds 3,
    // gives up and forgets the curtailment.
    if (++m.curtail.restoreAttempts > kRestoreAttempts) {
        d.held = HeldReason::GaveUp;
        d.detail = format("still %s after %d attempts",
                          m.curtail.action == CurtailAction::Suspend ? "suspended" : "in low power", kRestoreAttempts);
        m.curtail = Curtail{};
        curtailed_.erase(address);
    } else {
        d.detail = format("attempt %d", m.curtail.restoreAttempts);
        m.curtail.restoreCycle = cycle_;
    }
    push(cycle, std::move(d));
}

void AutomationEngine::runCurtailment(const std::vector<MinerFacts>& facts, std::vector<Memory*>& memories,
                                      const MinerSelection& targets, std::time_t now, AutomationCycle& cycle) {
    const CurtailmentRules& c = rules_.curtailment;
    // Without windows a power target holds all the time; with windows, curtailment applies only
    // inside one, power target included.
    const bool on = rules_.enabled && c.enabled;
    long long window = on ? activeWindow(now) : -1;
    const bool active = on && (c.hasWindows() ? window >= 0 : c.targetKw > 0);
    if (active && window < 0) window = 0;  // a power target without windows holds all the time
    currentWindow_ = active ? window : -1;
    counters_.windowActive = active;
    const bool powerTarget = active && c.targetKw > 0;
    // The power target always suspends, whatever action the file names.
    const CurtailAction wanted = powerTarget ? CurtailAction::Suspend : c.action;

    // The miners the curtailment holds: restore those it should no longer hold.
    for (auto it = curtailed_.begin(); it != curtailed_.end();) {
        // The address is copied and the iterator advanced before use, since continueRestore or
        // startRestore may erase this entry.
        const std::string address = *it++;  // the entry may go
        Memory& m = memory_.find(address)->second;
        if (m.seenCycle != cycle_) continue;  // offline or busy: later
        const MinerFacts& f = facts[m.factsIndex];
        // A miner stays held only while it is a target and both the kind of curtailment and its
        // action still match what runs now.
        const bool keep =
            active && targets.contains(address) && m.curtail.byPowerTarget == powerTarget && m.curtail.action == wanted;
        if (m.curtail.restoring) {
            // A schedule window starting again cancels a restore in progress; under the power
            // target the restore continues.
            if (keep && !powerTarget) m.curtail.restoring = false;  // a new window: held again
            else continueRestore(address, m, f, cycle);
            continue;
        }
        if (keep) {
            m.curtail.restorePretended = false;
            continue;
        }
        // The first matching cause names the restore; e.g. a target curtailed by a schedule, while
        // the power target now runs, gets "the power target holds instead".
        const char* reason = !rules_.enabled ? "automation off"
                             : !c.enabled    ? "curtailment off"
                             : !active       ? (m.curtail.byPowerTarget ? "power target off" : "window ended")
                             : !targets.contains(address) ? "no longer a target"
                             : m.curtail.byPowerTarget    ? "window ended"
                                                          : "the power target holds instead";
        startRestore(address, m, reason, cycle);
    }
    const PowerEstimate power = estimatePower(facts);
    counters_.estimatedUnknownPowerMiners = power.estimatedMiners;
    counters_.estimatedUnknownPowerWatts = power.estimatedWatts;
    if (!active) {
        counters_.estimatedPowerWatts = power.total;
        return;
    }

    // A person's operation exempts the miner for the window it happened in; the next window id
    // clears it.
    auto overridden = [&](Memory& m) {
        if (!m.overridden) return false;
        if (m.overrideWindow == window) return true;
        m.overridden = false;  // a new window started: the schedule applies again
        return false;
    };
    // Skips a miner whose real guard recorded an action at this very second, such as the
    // watchdog's this cycle, so it gets one command per cycle.
    auto actedNow = [&](const Memory& m) { return m.real.acted && m.real.lastAction == now && !rules_.dryRun; };

    if (!powerTarget) {
        for (size_t i = 0; i < facts.size(); ++i) {
            Memory* m = memories[i];
            if (m == nullptr || overridden(*m) || !targets.contains(facts[i].address) || actedNow(*m)) continue;
            const MinerFacts& f = facts[i];
            const std::optional<bool> done = curtailed(f, c.action);
            AutomationDecision d;
            d.address = std::string(f.address);
            d.rule = AutomationRule::Schedule;
            d.action = curtailActionOf(c.action);
            if (!m->curtail.active) {
                // A miner already curtailed is left untracked, so nothing is restored for it when
                // the window ends.
                if (done == true) continue;  // already so: nothing to change or to restore
                m->curtail = Curtail{};
                m->curtail.active = true;
                m->curtail.action = c.action;
                m->curtail.previousMode = f.powerMode;
                m->curtail.appliedCycle = cycle_;
                // In a dry run sent stays false, so after dry run ends the next cycle sends the
                // real command as "window in force".
                m->curtail.sent = !rules_.dryRun;
                curtailed_.insert(d.address);
                d.detail = "window started";
                push(cycle, std::move(d));
            } else if (done == false && !m->curtail.restoring && cycle_ > m->curtail.appliedCycle && !rules_.dryRun) {
                m->curtail.appliedCycle = cycle_;
                d.detail = m->curtail.sent ? "drifted back" : "window in force";
                m->curtail.sent = true;
                push(cycle, std::move(d));
            }
        }
        return;
    }

    // The power target: suspend the least efficient miners first while the fleet is above it.
    const double budget = c.targetKw * 1000;
    // Hysteresis: e.g. 100 kW at a 10 % margin gives a 100000 W budget and restores only below
    // 90000 W.
    const double restoreBelow = budget * (1 - c.restoreMarginPercent / 100);
    const std::vector<double>& watts = power.watts;
    double total = power.total;
    const std::string estimateNote =
        power.estimatedMiners == 0 ? std::string()
                                   : format("; %zu miners of unknown power counted as %s kW", power.estimatedMiners,
                                            fixedText(power.estimatedWatts / 1000, 1).c_str());
    std::vector<size_t> held, candidates;
    for (size_t i = 0; i < facts.size(); ++i) {
        Memory* m = memories[i];
        if (m == nullptr || overridden(*m) || !targets.contains(facts[i].address) || actedNow(*m)) continue;
        const MinerFacts& f = facts[i];
        const std::optional<bool> stopped = f.miningStopped();
        if (m->curtail.active) {
            if (m->curtail.restoring) {
                if (stopped != false) total += m->curtail.powerWatts;  // it will draw again soon
                continue;
            }
            if (stopped == false) {
                total -= watts[i];  // it stops again (or, in a dry run, would be stopped)
                if (!rules_.dryRun && cycle_ > m->curtail.appliedCycle) {
                    m->curtail.appliedCycle = cycle_;
                    push(cycle, {std::string(f.address), AutomationRule::PowerTarget, AutomationAction::Suspend,
                                 HeldReason::None, m->curtail.sent ? "drifted back" : "fleet above the target"});
                    m->curtail.sent = true;
                }
                continue;
            }
            // Curtailed, not restoring and not known to be running: eligible to be restored when
            // there is room.
            held.push_back(i);
            continue;
        }
        // Only running miners with known or estimated power and not known to be stopped may be
        // suspended.
        if (f.state == MinerFacts::State::Running && watts[i] > 0 && stopped != true) candidates.push_back(i);
    }
    if (total > budget) {
        // Highest W/TH first, with the address breaking ties; a miner with no efficiency uses the
        // fleet mean.
        std::sort(candidates.begin(), candidates.end(), [&](size_t a, size_t b) {
            const double ea = efficiencyOf(facts[a]) > 0 ? efficiencyOf(facts[a]) : power.fleetWattsPerTh;
            const double eb = efficiencyOf(facts[b]) > 0 ? efficiencyOf(facts[b]) : power.fleetWattsPerTh;
            if (ea != eb) return ea > eb;
            return facts[a].address < facts[b].address;
        });
        // E.g. 105 kW over a 100 kW budget, with 35 W/TH at 3.5 kW and 30 W/TH at 3 kW: the first
        // leaves 101.5 kW, the second 98.5 kW, then it stops.
        for (size_t i : candidates) {
            if (total <= budget) break;
            const MinerFacts& f = facts[i];
            Memory& m = *memories[i];
            m.curtail = Curtail{};
            m.curtail.active = true;
            m.curtail.action = CurtailAction::Suspend;
            m.curtail.byPowerTarget = true;
            m.curtail.previousMode = f.powerMode;
            m.curtail.powerWatts = watts[i];
            m.curtail.efficiency = efficiencyOf(f) > 0 ? efficiencyOf(f) : power.fleetWattsPerTh;
            m.curtail.appliedCycle = cycle_;
            m.curtail.sent = !rules_.dryRun;
            curtailed_.insert(std::string(f.address));
            total -= watts[i];
            push(cycle,
                 {std::string(f.address), AutomationRule::PowerTarget, AutomationAction::Suspend, HeldReason::None,
                  format("%s W/TH%s; fleet above %s kW%s", fixedText(m.curtail.efficiency, 1).c_str(),
                         f.powerWatts > 0 ? "" : " (power estimated)", fixedText(c.targetKw, 1).c_str(),
                         estimateNote.c_str())});
        }
    } else if (total < restoreBelow) {
        // Most efficient first; each is restored only if the total stays at or below the restore
        // line, and one that does not fit is skipped so a smaller later one can.
        std::sort(held.begin(), held.end(), [&](size_t a, size_t b) {
            const double ea = memories[a]->curtail.efficiency, eb = memories[b]->curtail.efficiency;
            if (ea != eb) return ea < eb;
            return facts[a].address < facts[b].address;
        });
        for (size_t i : held) {
            Memory& m = *memories[i];
            if (total + m.curtail.powerWatts > restoreBelow) continue;
            total += m.curtail.powerWatts;
            startRestore(std::string(facts[i].address), m, "room under the power target", cycle);
        }
    }
    // The fleet's draw after this cycle's planned suspends and restores.
    counters_.estimatedPowerWatts = total;
}

// A person operated on the miner. The schedule leaves it for the current window and the hash-rate
// rule for a day. Both real and pretended guards restart their cool-down from now, and its
// curtailment is forgotten without a restore.
void AutomationEngine::noteManualOperation(std::string_view address) {
    std::lock_guard lock(mutex_);
    auto it = memory_.find(address);
    if (it == memory_.end()) it = memory_.emplace(std::string(address), Memory{}).first;
    Memory& m = it->second;
    const std::time_t now = clock_.now();
    m.overridden = true;
    m.overrideWindow = currentWindow_;
    m.personAt = now;
    for (Guard* g : {&m.real, &m.pretended}) {
        g->acted = true;
        g->lastAction = now;
        g->remedies = 0;  // a person looked at it: the watchdog starts afresh
        g->givenUp = false;
    }
    if (m.curtail.active) {
        m.curtail = Curtail{};
        curtailed_.erase(it->first);
    }
}

void AutomationEngine::noteResult(const AutomationDecision& decision, bool succeeded) {
    std::lock_guard lock(mutex_);
    auto& bucket = succeeded ? counters_.succeeded : counters_.failed;
    ++bucket[size_t(decision.rule)];
}

AutomationCounters AutomationEngine::counters() const {
    AutomationCounters out;
    {
        std::lock_guard lock(mutex_);
        out = counters_;
    }
    out.heldMiners = heldMiners();
    return out;
}

// A miner can appear once per reason; the pairs are sorted by address, then reason.
std::vector<std::pair<std::string, std::string>> AutomationEngine::heldMiners() const {
    std::lock_guard lock(mutex_);
    const std::time_t now = clock_.now();
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [address, m] : memory_) {
        // In a dry run a pretended curtailment counts as held too.
        if (m.curtail.active && (m.curtail.sent || rules_.dryRun))
            out.emplace_back(address, m.curtail.byPowerTarget ? "power_target" : "schedule");
        if ((m.personAt != 0 && now - m.personAt < kDay) ||
            (m.overridden && m.overrideWindow == currentWindow_ && currentWindow_ >= 0))
            out.emplace_back(address, "person");
        if (m.real.givenUp) out.emplace_back(address, "given_up");
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<AutomationEngine::MinerStatus> AutomationEngine::minerStatus() const {
    // Taken before locking, as heldMiners locks the same mutex.
    const auto held = heldMiners();
    std::lock_guard lock(mutex_);
    const std::time_t now = clock_.now();
    std::vector<MinerStatus> out;
    for (const auto& [address, m] : memory_) {
        MinerStatus s;
        s.address = address;
        for (const auto& [a, reason] : held)
            if (a == address) s.held.push_back(reason);
        if (m.curtail.active)
            s.restoreTo = std::string(actionName(restoreActionOf(m.curtail.action, m.curtail.previousMode)));
        // Cool-down and today's actions come from the real guard only.
        const std::time_t until = m.real.lastAction + std::time_t(rules_.watchdog.cooldownMinutes) * 60;
        if (m.real.acted && until > now) s.coolDownUntil = until;
        s.actionsToday = size_t(std::count_if(m.real.actions.begin(), m.real.actions.end(),
                                              [now](std::time_t t) { return now - t < kDay; }));
        // Only miners with something to show are listed, sorted by address.
        if (!s.held.empty() || !s.restoreTo.empty() || s.coolDownUntil != 0 || s.actionsToday > 0)
            out.push_back(std::move(s));
    }
    std::sort(out.begin(), out.end(), [](const MinerStatus& a, const MinerStatus& b) { return a.address < b.address; });
    return out;
}

std::vector<std::string> AutomationEngine::curtailedMiners() const {
    std::lock_guard lock(mutex_);
    return {curtailed_.begin(), curtailed_.end()};
}

}  // namespace tarnix
