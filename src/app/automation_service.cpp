/*
 * Connects the rule engine to the operation dispatcher and exports its counters as metrics.
 * runAfterCycle skips a cycle while the dispatcher is busy; otherwise the Automation decides using
 * three callbacks (is a miner busy, which miners a curtailment targets, which IP section holds an
 * address), one decision is kept per address, and a single remote-control operation starts whose
 * per-miner job sends the mapped request and reports the outcome back. The Automation is held by
 * shared_ptr and captured by those jobs, so it lives as long as any job that uses it.
 * notingManualOperation wraps a person's remote-control jobs so the Automation hears of each miner
 * before its exchange.
 */
#include "app/automation_service.h"

#include <sys/stat.h>

#include <unordered_map>

#include "common/log.h"
#include "common/strings.h"
#include "fleet/ip_sections.h"
#include "record/status_words.h"

namespace tarnix {

namespace {

// Metric label for a held reason; None, and any value outside the switch, gives "none".
const char* reasonLabel(HeldReason reason) {
    switch (reason) {
        case HeldReason::CoolDown:
            return "cool_down";
        case HeldReason::DailyCap:
            return "daily_cap";
        case HeldReason::FleetCap:
            return "fleet_cap";
        case HeldReason::FleetGuard:
            return "fleet_guard";
        case HeldReason::DryRun:
            return "dry_run";
        case HeldReason::GaveUp:
            return "gave_up";
        case HeldReason::None:
            break;
    }
    return "none";
}

// A gauge family with a single unlabelled sample.
MetricFamily gauge(const char* name, const char* help, double value) {
    return {name, help, MetricFamily::Type::Gauge, {{{}, value}}};
}

}  // namespace

// Families come out in a fixed order: per-rule action and result counters, held counters by
// reason, fleet-guard episodes, the state gauges, then the per-miner held and given-up gauges.
std::vector<MetricFamily> automationMetricFamilies(const AutomationCounters& c) {
    std::vector<MetricFamily> out;
    MetricFamily actions{
        "tarnix_automation_actions_total", "Actions the automation ran, by rule.", MetricFamily::Type::Counter, {}};
    MetricFamily results{"tarnix_automation_action_results_total",
                         "Outcomes of the automation's actions, by rule and result.",
                         MetricFamily::Type::Counter,
                         {}};
    for (size_t r = 0; r < kAutomationRuleCount; ++r) {
        if (AutomationRule(r) == AutomationRule::FleetGuard) continue;  // holds back, never acts
        const std::string rule(ruleName(AutomationRule(r)));
        actions.samples.push_back({{{"rule", rule}}, double(c.actions[r])});
        results.samples.push_back({{{"rule", rule}, {"result", "success"}}, double(c.succeeded[r])});
        results.samples.push_back({{{"rule", rule}, {"result", "failed"}}, double(c.failed[r])});
    }
    MetricFamily held{"tarnix_automation_held_total",
                      "Actions the automation held back, by reason.",
                      MetricFamily::Type::Counter,
                      {}};
    // Starts at index 1, so the reason with index 0 gets no sample; every other reason gets one,
    // even when its count is zero.
    for (size_t h = 1; h < kHeldReasonCount; ++h)
        held.samples.push_back({{{"reason", reasonLabel(HeldReason(h))}}, double(c.held[h])});
    out.push_back(std::move(actions));
    out.push_back(std::move(results));
    out.push_back(std::move(held));
    out.push_back({"tarnix_automation_fleet_guard_episodes_total",
                   "Times the fleet guard held back a fleet-wide trip.",
                   MetricFamily::Type::Counter,
                   {{{}, double(c.fleetGuardEpisodes)}}});
    out.push_back(gauge("tarnix_automation_fleet_guard_active", "1 while the fleet guard holds the watchdog back.",
                        c.fleetGuardActive ? 1 : 0));
    out.push_back(gauge("tarnix_automation_enabled", "1 when the automation is on.", c.enabled ? 1 : 0));
    out.push_back(gauge("tarnix_automation_dry_run", "1 when the automation only reports.", c.dryRun ? 1 : 0));
    out.push_back(gauge("tarnix_automation_curtailment_window_active", "1 while a curtailment window is in force.",
                        c.windowActive ? 1 : 0));
    out.push_back(gauge("tarnix_automation_curtailed_miners", "Miners the curtailment holds suspended or in low power.",
                        double(c.curtailedMiners)));
    out.push_back(gauge("tarnix_automation_estimated_power_watts",
                        "The fleet's estimated power after the automation's last decisions, watts.",
                        c.estimatedPowerWatts));
    out.push_back(gauge("tarnix_automation_estimated_unknown_power_watts",
                        "Of the fleet's estimated power, what miners that report no power draw, estimated from their "
                        "hash rate, watts.",
                        c.estimatedUnknownPowerWatts));
    MetricFamily heldMiners{"tarnix_miner_held",
                            "1 for a miner the automation holds on purpose (its alerts wait), by reason: schedule, "
                            "power_target, person, given_up.",
                            MetricFamily::Type::Gauge,
                            {}};
    MetricFamily givenUp{"tarnix_automation_given_up",
                         "1 for a miner the watchdog gave up on: no more automatic actions until a person operates "
                         "on it or it runs a day without tripping.",
                         MetricFamily::Type::Gauge,
                         {}};
    // Each held miner gives one sample with its address and reason; a given_up miner at address A
    // also appears as tarnix_automation_given_up{ip=A} 1 next to
    // tarnix_miner_held{ip=A,reason=given_up} 1.
    for (const auto& [address, reason] : c.heldMiners) {
        heldMiners.samples.push_back({{{"ip", address}, {"reason", reason}}, 1});
        if (reason == "given_up") givenUp.samples.push_back({{{"ip", address}}, 1});
    }
    out.push_back(std::move(heldMiners));
    out.push_back(std::move(givenUp));
    return out;
}

// Reboot sets only the command; the power actions use PerformanceMode with 1, 0 or 2, and suspend
// and resume use MiningControl with 0 or 1. None returns the default-built request.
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
        case CurtailTargets::Kind::Nothing:
            return MinerSelection::of({});
        case CurtailTargets::Kind::Section:
            break;
    }
    // A Section target first matches an IP section whose trimmed remark equals the name, ignoring
    // case; only when none does is an all-digit name taken as a position from 1.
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
        // Example: with five sections, "3" picks sections[2], while "0", "6" or "3a" pick nothing;
        // a section whose remark is "3" wins over the third position.
        if (number >= 1 && size_t(number) <= sections.size()) chosen = &sections[size_t(number - 1)];
    }
    // An unknown section gives an empty selection rather than an error; runAfterCycle logs that
    // case.
    if (chosen == nullptr) return MinerSelection::of({});
    IpSection section = *chosen;
    // Only the copy is marked checked before expansion; the loaded list is left as read.
    section.checked = true;
    return MinerSelection::of(expandSections({section}, ipFolder).addresses);
}

// The Automation gets the rules, audit log, clock and state path; the IP file and folder stay here
// for target resolution and the section index.
AutomationService::AutomationService(Options options, OperationDispatcher& dispatcher, CMinerInterface& client,
                                     BusyList& busy, OperationExchanges exchanges)
    : options_(std::move(options)),
      dispatcher_(dispatcher),
      client_(client),
      busy_(busy),
      exchanges_(std::move(exchanges)),
      automation_(std::make_shared<Automation>(
          Automation::Options{options_.rulesPath, options_.auditLogPath, options_.clock, options_.statePath})) {}

std::string automationStatePath(const std::string& home) { return home + "/automation/kept-state.txt"; }

const std::unordered_map<std::string, std::string>& AutomationService::sectionIndex() {
    struct stat st {};
    // The stamp adds the file size to the modification time in nanoseconds, so a rewrite that
    // changes the length is noticed; a missing file stamps 0, and the starting value of -1 forces
    // a read on first use.
    const long long stamp = ::stat(options_.ipIniPath.c_str(), &st) == 0
                                ? (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec + st.st_size
                                : 0;
    if (stamp == sectionStamp_) return sectionOf_;
    sectionStamp_ = stamp;
    sectionOf_.clear();
    const std::vector<IpSection> sections = loadIpSections(options_.ipIniPath);
    for (size_t i = 0; i < sections.size(); ++i) {
        IpSection section = sections[i];
        section.checked = true;
        const std::string name =
            trim(section.remark).empty() ? integerText((long long)i + 1) : std::string(trim(section.remark));
        for (const std::string& address : expandSections({section}, options_.ipFolder).addresses)
            sectionOf_.emplace(address, name);  // an address in two sections: the first
    }
    return sectionOf_;
}

AutomationCycle AutomationService::runAfterCycle(const std::vector<MinerRecord>& records) {
    // While another operation runs (a person's batch, or the automation's own from an earlier
    // cycle) nothing could be sent: the cycle is not judged, so no guard counts an action that
    // never went out. The rules look again after the next cycle.
    if (dispatcher_.busy()) {
        // waiting_ keeps the message to one line per busy stretch: it logs on the first busy cycle
        // and is cleared by the next idle one.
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
            // Logs a missing section only when the name differs from last cycle's, and forgets it
            // once the section resolves, so a section that returns and vanishes again is reported
            // again.
            if (missing && targets.section != missingSection_)
                logInfo("automation: no IP section '" + targets.section + "'; the curtailment has no miner");
            missingSection_ = missing ? targets.section : std::string();
            return selection;
        },
        [&index = sectionIndex()](std::string_view address) -> std::string_view {
            const auto it = index.find(std::string(address));
            return it == index.end() ? std::string_view() : std::string_view(it->second);
        });
    if (cycle.actions.empty()) return cycle;

    // Only the first decision per address is kept, and targets keep first-seen order; the map is
    // shared because every copy of the job looks up its own miner's decision.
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
        const bool ok = result.succeeded();
        std::string outcome(displayWord(result.word, Language::English));
        if (!ok && !result.reason.empty()) outcome += ": " + result.reason;
        // Every miner the job reaches reports back, success or not, so the Automation learns each
        // outcome together with the text built above.
        automation->reportResult(d, ok, outcome);
        return result;
    };
    // A refused start still gives each kept decision exactly one reported result, here a failure.
    if (dispatcher_.start(std::move(operation), targets) != OperationDispatcher::StartResult::Started) {
        // A person's operation (or a table rebuild) runs: nothing was sent. The schedule tries
        // again next cycle; a watchdog trip counts its cool-down from now.
        for (const std::string& address : targets)
            automation_->reportResult(decisions->at(address), false, "Skipped: another operation runs");
    }
    // The cycle is returned whether or not the operation started.
    return cycle;
}

Operation AutomationService::notingManualOperation(Operation operation) {
    // Other kinds, and operations without a job, pass through unchanged.
    if (operation.kind != OperationKind::RemoteControl || !operation.job) return operation;
    // The note comes before the inner exchange, so the Automation knows of a person's action even
    // when that exchange fails.
    operation.job = [inner = std::move(operation.job), automation = automation_](const std::string& address) {
        automation->noteManualOperation(address);
        return inner(address);
    };
    return operation;
}

}  // namespace tarnix
