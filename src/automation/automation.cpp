#include "automation/automation.h"

#include "common/log.h"

namespace tarnix {

Automation::Automation(Options options)
    : clock_(options.clock != nullptr ? options.clock : &systemClock_),
      file_(std::move(options.rulesPath)),
      engine_(*clock_),
      audit_(std::move(options.auditLogPath)) {}

void Automation::applyRulesLocked() {
    AutomationRules rules = file_.rules();
    if (enabledOverride_) rules.enabled = *enabledOverride_;
    if (dryRunOverride_) rules.dryRun = *dryRunOverride_;
    engine_.setRules(rules);
}

void Automation::setEnabledOverride(std::optional<bool> enabled) {
    std::lock_guard lock(mutex_);
    enabledOverride_ = enabled;
    file_.refresh();
    applyRulesLocked();
}

void Automation::setDryRunOverride(std::optional<bool> dryRun) {
    std::lock_guard lock(mutex_);
    dryRunOverride_ = dryRun;
    file_.refresh();
    applyRulesLocked();
}

AutomationRules Automation::rules() {
    std::lock_guard lock(mutex_);
    if (file_.refresh()) applyRulesLocked();
    return engine_.rules();
}

AutomationCycle Automation::runCycle(const std::vector<MinerRecord>& records,
                                     const std::function<bool(std::string_view)>& busy,
                                     const std::function<MinerSelection(const CurtailTargets&)>& targets) {
    CurtailTargets targetSpec;
    {
        std::lock_guard lock(mutex_);
        if (file_.refresh()) applyRulesLocked();
        targetSpec = file_.rules().curtailment.targets;
    }
    std::vector<MinerFacts> facts = factsOf(records);
    if (busy)
        for (MinerFacts& f : facts) f.busy = busy(f.address);
    const MinerSelection selection = targets ? targets(targetSpec)
                                     : targetSpec.kind == CurtailTargets::Kind::Addresses
                                         ? MinerSelection::of(targetSpec.addresses)
                                         : MinerSelection::everyone();
    AutomationCycle cycle = engine_.evaluate(facts, selection);
    std::vector<std::string> lines;
    const std::time_t now = clock_->now();
    for (const AutomationDecision& d : cycle.held) lines.push_back(AuditLog::line(now, d, ""));
    audit_.append(lines);
    if (!cycle.alert.empty()) logInfo("automation: " + cycle.alert);
    return cycle;
}

void Automation::reportResult(const AutomationDecision& decision, bool succeeded, std::string_view outcome) {
    engine_.noteResult(decision, succeeded);
    audit_.append({AuditLog::line(clock_->now(), decision, outcome)});
}

}  // namespace tarnix
