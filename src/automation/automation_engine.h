#pragma once
// The automation's decisions for one monitoring cycle: the watchdog (reboot, or low power for
// heat, a miner whose condition held for the configured number of cycles, within its guards) and
// the curtailment (the schedule's action on the chosen miners inside a window, re-applied to a
// miner that drifted back, restored when the window ends; or the fleet power target, suspending
// the least efficient miners first). Pure: facts and the clock in, decisions out; running the
// actions and writing the audit log are the caller's. Safe to call from several threads (one
// lock); evaluate() is meant for the monitoring loop.

#include <array>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "automation/automation_rules.h"
#include "automation/clock.h"
#include "automation/miner_facts.h"

namespace tarnix {

enum class AutomationRule { HashRate, Fault, Chips, Heat, Schedule, PowerTarget, Restore, FleetGuard };
constexpr size_t kAutomationRuleCount = 8;

enum class AutomationAction { None, Reboot, PowerLow, PowerNormal, PowerHigh, Suspend, Resume };

enum class HeldReason { None, CoolDown, DailyCap, FleetCap, FleetGuard, DryRun, GaveUp };
constexpr size_t kHeldReasonCount = 7;

std::string_view ruleName(AutomationRule rule);
std::string_view actionName(AutomationAction action);
std::string_view heldReasonText(HeldReason reason);

struct AutomationDecision {
    std::string address;  // "*" for the whole fleet (the fleet guard)
    AutomationRule rule = AutomationRule::HashRate;
    AutomationAction action = AutomationAction::None;
    HeldReason held = HeldReason::None;  // None: the action is to run
    std::string detail;                  // what tripped it
};

struct AutomationCycle {
    std::vector<AutomationDecision> actions;  // to run now
    std::vector<AutomationDecision> held;     // held back (dry-run included): reported only
    std::string alert;                        // the fleet guard started holding (one line), else empty
    struct Note {
        std::string event;  // "fleet-guard" (it let go), "given-up" (a miner looked after again)
        std::string text;
    };
    std::vector<Note> notes;
};

struct AutomationCounters {
    uint64_t cycles = 0;
    std::array<uint64_t, kAutomationRuleCount> actions{};    // decided to run, by rule
    std::array<uint64_t, kAutomationRuleCount> succeeded{};  // results reported back, by rule
    std::array<uint64_t, kAutomationRuleCount> failed{};
    std::array<uint64_t, kHeldReasonCount> held{};  // held back, by reason (miners)
    uint64_t fleetGuardEpisodes = 0;
    bool enabled = false;
    bool dryRun = false;
    bool fleetGuardActive = false;
    bool windowActive = false;
    uint64_t curtailedMiners = 0;
    double estimatedPowerWatts = 0;  // the fleet's, last cycle
    // Of that, miners that report no power (legacy firmware), estimated from their hash rate.
    uint64_t estimatedUnknownPowerMiners = 0;
    double estimatedUnknownPowerWatts = 0;
    // The miners held, with why (see AutomationEngine::heldMiners), by address.
    std::vector<std::pair<std::string, std::string>> heldMiners;
};

class AutomationEngine {
public:
    explicit AutomationEngine(const Clock& clock) : clock_(clock) {}

    // New rules (an edited file): what the engine remembers of each miner stays, except that a
    // change of the dry-run switch forgets the actions of the other mode.
    void setRules(const AutomationRules& rules);
    AutomationRules rules() const;

    // One cycle: the facts of every miner of the snapshot and the miners the curtailment targets.
    AutomationCycle evaluate(const std::vector<MinerFacts>& facts, const MinerSelection& curtailTargets);

    // A person's operation touched the miner: the schedule leaves it alone until the next window
    // starts (and does not restore it), and the watchdog's cool-down starts.
    void noteManualOperation(std::string_view address);
    // The outcome of an action the caller ran.
    void noteResult(const AutomationDecision& decision, bool succeeded);

    AutomationCounters counters() const;
    // The miners the curtailment holds now (suspended or in low power by it).
    std::vector<std::string> curtailedMiners() const;
    // The miners the automation holds, with why: "schedule", "power_target" (curtailed), "person"
    // (operated on by a person in the last 24 h, or overriding this window), "given_up".
    std::vector<std::pair<std::string, std::string>> heldMiners() const;
    // What the engine remembers of each miner, for a person: why it is held, the curtailment's
    // earlier mode, the cool-down's end and the actions of the last 24 h.
    struct MinerStatus {
        std::string address;
        std::vector<std::string> held;  // as heldMiners()
        std::string restoreTo;          // "resume-mining", "power-mode-normal"… (curtailed only)
        std::time_t coolDownUntil = 0;  // 0: none
        size_t actionsToday = 0;
    };
    std::vector<MinerStatus> minerStatus() const;

    // What the engine remembers that must outlive the process (the miners the curtailment holds
    // with their earlier modes, the guards' cool-downs and daily counts, a person's overrides,
    // the fleet guard), as the text of the kept-state file. Cycle streaks are not kept: after a
    // start a condition must hold for the full number of cycles again.
    std::string keptState() const;
    // Takes back what keptState() wrote (before the first cycle, which reconciles it with the
    // fleet: what is no longer wanted is restored). Moments later than now (a clock that went
    // back) count as now. False, with the reason, when the text is not a kept state; lines that
    // do not read are skipped.
    struct KeptStateSummary {
        size_t miners = 0;     // miners with something remembered
        size_t curtailed = 0;  // held by the curtailment
        size_t coolingDown = 0;
        size_t overridden = 0;
        size_t givenUp = 0;
        bool fleetGuard = false;
        size_t skippedLines = 0;
    };
    bool restoreKeptState(std::string_view text, KeptStateSummary& summary, std::string& problem);

private:
    struct Curtail {
        bool active = false;
        CurtailAction action = CurtailAction::PowerLow;
        bool byPowerTarget = false;
        PowerModeWord previousMode = PowerModeWord::Unknown;
        double powerWatts = 0;  // before it was suspended (power target)
        double efficiency = 0;
        uint64_t appliedCycle = 0;
        bool restoring = false;
        int restoreAttempts = 0;
        uint64_t restoreCycle = 0;
        bool sent = false;              // the action really went out (not only in a dry run)
        bool restorePretended = false;  // a dry run reported the restore; the miner is still held
    };
    // The watchdog's guards of one miner.
    struct Guard {
        std::time_t lastAction = 0;
        bool acted = false;
        // The last 24 h (a few at most; a vector costs nothing until the first action, a deque
        // would allocate for every miner).
        std::vector<std::time_t> actions;
        int remedies = 0;      // actions since the miner last ran a day without tripping
        bool givenUp = false;  // `GiveUpAfter` actions did not help: no more until a person or a good day
    };
    struct Memory {
        std::array<int, 4> streak{};  // HashRate, Fault, Chips, Heat
        // The actions that went out, and in a dry run those pretended (starting from the real
        // ones): pretended actions never hold back real ones, and switching the dry run never
        // forgets real ones.
        Guard real;
        Guard pretended;
        bool overridden = false;                 // a person's operation: no curtailment
        long long overrideWindow = -1;           // the window it happened in (-1 none)
        std::time_t personAt = 0;                // a person's last operation: no hash-rate judgement for 24 h
        std::time_t healthySince = 0;            // no condition has held since (0: one holds)
        HeldReason lastHeld = HeldReason::None;  // the last trip's (written once per change)
        // Switched to low power for heat: the mode to return to once cool (Unknown: none).
        PowerModeWord heatLoweredFrom = PowerModeWord::Unknown;
        std::time_t coolSince = 0;
        AutomationRule lastHeldRule = AutomationRule::HashRate;
        Curtail curtail;
        uint64_t seenCycle = 0;
        size_t factsIndex = 0;
    };
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    // The window in force at `now`: its key (local start as yyyymmddHHMM), or -1 for none.
    long long activeWindow(std::time_t now) const;
    void runWatchdog(const std::vector<MinerFacts>& facts, std::vector<Memory*>& memories,
                     const MinerSelection& targets, std::time_t now, AutomationCycle& cycle);
    void runCurtailment(const std::vector<MinerFacts>& facts, std::vector<Memory*>& memories,
                        const MinerSelection& targets, std::time_t now, AutomationCycle& cycle);
    void startRestore(const std::string& address, Memory& memory, std::string_view reason, AutomationCycle& cycle);
    void continueRestore(const std::string& address, Memory& memory, const MinerFacts& facts, AutomationCycle& cycle);
    void push(AutomationCycle& cycle, AutomationDecision decision);

    const Clock& clock_;
    mutable std::mutex mutex_;
    AutomationRules rules_;
    std::unordered_map<std::string, Memory, Hash, std::equal_to<>> memory_;
    std::set<std::string> curtailed_;  // addresses whose Curtail is active
    Guard& guardOf(Memory& m) { return rules_.dryRun ? m.pretended : m.real; }
    std::deque<std::time_t>& fleetActions() { return rules_.dryRun ? fleetPretended_ : fleetActions_; }

    std::deque<std::time_t> fleetActions_;
    std::deque<std::time_t> fleetPretended_;
    std::set<std::string> guardsHolding_;  // "*" (the fleet) or "section 'NAME'", "pool URL", "model NAME"
    long long currentWindow_ = -1;
    uint64_t cycle_ = 0;
    AutomationCounters counters_;
};

}  // namespace tarnix
