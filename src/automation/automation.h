#pragma once
// The automation as a running tool uses it once per monitoring cycle: the rules file read again
// when it changed, the window's switches over it, the engine's decisions on the cycle's records,
// the audit log. The caller runs the actions (through the operation dispatch) and reports each
// outcome back.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/audit_log.h"
#include "automation/automation_engine.h"
#include "automation/automation_rules.h"
#include "automation/clock.h"
#include "record/miner_record.h"

namespace tarnix {

class Automation {
public:
    struct Options {
        std::string rulesPath;         // setting/automation.ini
        std::string auditLogPath;      // log/automation.log (empty: recent lines in memory only)
        const Clock* clock = nullptr;  // none: the system clock
        std::string statePath;         // automation/kept-state.txt in the program folder (empty: none kept)
    };

    // Reads the rules, then the kept state (what the engine remembered when the tool last ran); the
    // first cycle reconciles it with the fleet.
    explicit Automation(Options options);

    // Reads the rules file again now (a reload asked for by the service), and says so in the logs.
    void reload();

    // One cycle over the snapshot's records. `busy` says which miners an upgrade holds (left
    // alone); `targets` resolves the curtailment's targets (the caller knows the IP sections).
    // Held-back decisions and a fleet-guard alert are written to the audit log here; the kept state
    // is written (when it changed) before the actions to run come back, so an action that goes out
    // is on disk even if the process dies while it runs.
    // `sectionOf` names a miner's IP section (empty: none), so the fleet guard can hold a section's
    // outage; the view must live until the call returns.
    AutomationCycle runCycle(const std::vector<MinerRecord>& records, const std::function<bool(std::string_view)>& busy,
                             const std::function<MinerSelection(const CurtailTargets&)>& targets,
                             const std::function<std::string_view(std::string_view)>& sectionOf = nullptr);

    // An action's outcome (the Status cell's word, "Success", or "Failed: reason").
    void reportResult(const AutomationDecision& decision, bool succeeded, std::string_view outcome);
    void noteManualOperation(std::string_view address) { engine_.noteManualOperation(address); }

    // The window's switches over the file's Enabled and DryRun (none: as the file says).
    void setEnabledOverride(std::optional<bool> enabled);
    void setDryRunOverride(std::optional<bool> dryRun);
    // The rules in force (the file's, with the switches applied).
    AutomationRules rules();

    AutomationCounters counters() const { return engine_.counters(); }
    std::vector<std::string> recentLines() const { return audit_.recent(); }
    const Clock& clock() const { return *clock_; }

    // The kept state's file and whether its last write failed (it is tried again each cycle).
    const std::string& statePath() const { return statePath_; }
    bool stateWriteFailing() const;

private:
    void applyRulesLocked();
    void refreshLocked();
    void loadKeptState();
    void saveKeptState();

    SystemClock systemClock_;
    const Clock* clock_;
    mutable std::mutex mutex_;
    AutomationRulesFile file_;
    std::optional<bool> enabledOverride_;
    std::optional<bool> dryRunOverride_;
    AutomationEngine engine_;
    AuditLog audit_;
    std::string statePath_;
    std::string savedState_;  // the text last written (or read): unchanged state is not rewritten
    bool stateFailing_ = false;
    bool started_ = false;  // the start line is written: later changes are written too
};

}  // namespace tarnix
