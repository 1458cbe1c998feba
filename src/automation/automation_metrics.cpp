/*
 * Renders AutomationCounters as Prometheus text-format series and appends them to the caller's
 * string. Each series starts with HELP and TYPE lines from header(). Per-rule counters come first
 * and skip FleetGuard. Held counters follow, one per reason from index 1. Fleet-guard episodes
 * come next, then single-sample gauges. Appending rather than returning lets other producers build
 * the same /metrics body around this block.
 */
#include "automation/automation_metrics.h"

#include <cmath>

#include "common/strings.h"

namespace tarnix {

namespace {

// Gives the label value for a held reason. None and any value outside the listed cases both fall
// through to "none".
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

void header(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// Whole values print with no decimals and others with one decimal place, so the flag gauges show
// "0" or "1" and a power of 1500 W shows "1500".
void gauge(std::string& out, const char* name, const char* help, double value) {
    header(out, name, "gauge", help);
    out += name;
    out += ' ';
    out += fixedText(value, value == std::floor(value) ? 0 : 1);
    out += '\n';
}

}  // namespace

void appendAutomationMetrics(std::string& out, const AutomationCounters& c) {
    header(out, "tarnix_automation_actions_total", "counter", "Actions the automation ran, by rule.");
    for (size_t r = 0; r < kAutomationRuleCount; ++r) {
        // FleetGuard gets no actions series. Its activity is reported only by the
        // fleet_guard_episodes and fleet_guard_active series below.
        if (AutomationRule(r) == AutomationRule::FleetGuard) continue;
        // The counter arrays are indexed by the rule's numeric value, so actions, succeeded and
        // failed need kAutomationRuleCount entries in enum order.
        out += "tarnix_automation_actions_total{rule=\"" + std::string(ruleName(AutomationRule(r))) + "\"} " +
               integerText((long long)c.actions[r]) + "\n";
    }
    header(out, "tarnix_automation_action_results_total", "counter",
           "Outcomes of the automation's actions, by rule and result.");
    for (size_t r = 0; r < kAutomationRuleCount; ++r) {
        if (AutomationRule(r) == AutomationRule::FleetGuard) continue;
        const std::string rule(ruleName(AutomationRule(r)));
        out += "tarnix_automation_action_results_total{rule=\"" + rule + "\",result=\"success\"} " +
               integerText((long long)c.succeeded[r]) + "\n";
        out += "tarnix_automation_action_results_total{rule=\"" + rule + "\",result=\"failed\"} " +
               integerText((long long)c.failed[r]) + "\n";
    }
    header(out, "tarnix_automation_held_total", "counter", "Actions the automation held back, by reason.");
    // The loop starts at 1, so reason index 0 gets no held sample. Each later index reads
    // c.held[h] under the label from reasonLabel.
    for (size_t h = 1; h < kHeldReasonCount; ++h)
        out += std::string("tarnix_automation_held_total{reason=\"") + reasonLabel(HeldReason(h)) + "\"} " +
               integerText((long long)c.held[h]) + "\n";
    header(out, "tarnix_automation_fleet_guard_episodes_total", "counter",
           "Times the fleet guard held back a fleet-wide trip.");
    out += "tarnix_automation_fleet_guard_episodes_total " + integerText((long long)c.fleetGuardEpisodes) + "\n";
    gauge(out, "tarnix_automation_fleet_guard_active", "1 while the fleet guard holds the watchdog back.",
          c.fleetGuardActive ? 1 : 0);
    gauge(out, "tarnix_automation_enabled", "1 when the automation is on.", c.enabled ? 1 : 0);
    gauge(out, "tarnix_automation_dry_run", "1 when the automation only reports.", c.dryRun ? 1 : 0);
    gauge(out, "tarnix_automation_curtailment_window_active", "1 while a curtailment window is in force.",
          c.windowActive ? 1 : 0);
    gauge(out, "tarnix_automation_curtailed_miners", "Miners the curtailment holds suspended or in low power.",
          double(c.curtailedMiners));
    gauge(out, "tarnix_automation_estimated_power_watts",
          "The fleet's estimated power after the automation's last decisions, watts.", c.estimatedPowerWatts);
}

}  // namespace tarnix
