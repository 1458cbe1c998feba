#include "app/automation_service.h"

#include <unordered_map>

#include "common/log.h"
#include "common/strings.h"
#include "fleet/ip_sections.h"
#include "record/status_words.h"

namespace tarnix {

RemoteRequest remoteRequestOf(AutomationAction action) {
    RemoteRequest request;
    switch (action) {
        case AutomationAction::Reboot:
            request.command = RemoteCommand::Reboot;
            break;
        case AutomationAction::PowerLow:
            request = {RemoteCommand::PerformanceMode, 1, {}};
            break;
        case AutomationAction::PowerNormal:
            request = {RemoteCommand::PerformanceMode, 0, {}};
            break;
        case AutomationAction::PowerHigh:
            request = {RemoteCommand::PerformanceMode, 2, {}};
            break;
        case AutomationAction::Suspend:
            request = {RemoteCommand::MiningControl, 0, {}};
            break;
        case AutomationAction::Resume:
            request = {RemoteCommand::MiningControl, 1, {}};
            break;
        case AutomationAction::None:
            break;
    }
    return request;
}

MinerSelection resolveCurtailTargets(const CurtailTargets& targets, const std::string& ipIniPath,
                                     const std::string& ipFolder) {
    switch (targets.kind) {
        case CurtailTargets::Kind::All:
            return MinerSelection::everyone();
        case CurtailTargets::Kind::Addresses:
            return MinerSelection::of(targets.addresses);
        case CurtailTargets::Kind::Section:
            break;
    }
    const std::vector<IpSection> sections = loadIpSections(ipIniPath);
    const IpSection* chosen = nullptr;
    for (const IpSection& s : sections)
        if (equalsIgnoreCase(trim(s.remark), targets.section)) {
            chosen = &s;
            break;
        }
    if (chosen == nullptr) {
        const std::string_view text = targets.section;
        const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
        const long long number = digits ? parseLeadingInteger(text) : 0;
        if (number >= 1 && size_t(number) <= sections.size()) chosen = &sections[size_t(number - 1)];
    }
    if (chosen == nullptr) return MinerSelection::of({});
    IpSection section = *chosen;
    section.checked = true;
    return MinerSelection::of(expandSections({section}, ipFolder).addresses);
}

AutomationService::AutomationService(Options options, OperationDispatcher& dispatcher, CMinerInterface& client,
                                     BusyList& busy, OperationExchanges exchanges)
    : options_(std::move(options)),
      dispatcher_(dispatcher),
      client_(client),
      busy_(busy),
      exchanges_(std::move(exchanges)),
      automation_(std::make_shared<Automation>(
          Automation::Options{options_.rulesPath, options_.auditLogPath, options_.clock})) {}

AutomationCycle AutomationService::runAfterCycle(const std::vector<MinerRecord>& records) {
    // While another operation runs (a person's batch, or the automation's own from an earlier
    // cycle) nothing could be sent: the cycle is not judged, so no guard counts an action that
    // never went out. The rules look again after the next cycle.
    if (dispatcher_.busy()) {
        if (!waiting_) logInfo("automation: another operation runs; the rules wait for it to end");
        waiting_ = true;
        return {};
    }
    waiting_ = false;
    AutomationCycle cycle = automation_->runCycle(
        records, [this](std::string_view address) { return busy_.contains(std::string(address)); },
        [this](const CurtailTargets& targets) {
            MinerSelection selection = resolveCurtailTargets(targets, options_.ipIniPath, options_.ipFolder);
            const bool missing = targets.kind == CurtailTargets::Kind::Section && selection.size() == 0;
            if (missing && targets.section != missingSection_)
                logInfo("automation: no IP section '" + targets.section + "'; the curtailment has no miner");
            missingSection_ = missing ? targets.section : std::string();
            return selection;
        });
    if (cycle.actions.empty()) return cycle;

    auto decisions = std::make_shared<std::unordered_map<std::string, AutomationDecision>>();
    std::vector<std::string> targets;
    for (const AutomationDecision& d : cycle.actions)
        if (decisions->emplace(d.address, d).second) targets.push_back(d.address);

    Operation operation;
    operation.kind = OperationKind::RemoteControl;
    operation.skipBusy = true;
    operation.job = [decisions, automation = automation_, exchanges = exchanges_,
                     client = &client_](const std::string& address) {
        const AutomationDecision& d = decisions->at(address);
        OperationResult result = exchanges.runRemoteCommand(*client, address, remoteRequestOf(d.action));
        const bool ok = result.resultText == kResultSuccess;
        std::string outcome(statusDisplayText(result.resultText, Language::English));
        if (!ok && !result.reason.empty()) outcome += ": " + result.reason;
        automation->reportResult(d, ok, outcome);
        return result;
    };
    if (dispatcher_.start(std::move(operation), targets) != OperationDispatcher::StartResult::Started) {
        // A person's operation (or a table rebuild) runs: nothing was sent. The schedule tries
        // again next cycle; a watchdog trip counts its cool-down from now.
        for (const std::string& address : targets)
            automation_->reportResult(decisions->at(address), false, "Skipped: another operation runs");
    }
    return cycle;
}

Operation AutomationService::notingManualOperation(Operation operation) {
    if (operation.kind != OperationKind::RemoteControl || !operation.job) return operation;
    operation.job = [inner = std::move(operation.job), automation = automation_](const std::string& address) {
        automation->noteManualOperation(address);
        return inner(address);
    };
    return operation;
}

}  // namespace tarnix
