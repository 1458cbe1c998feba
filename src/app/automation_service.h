#pragma once
// The automation in a running tool: after each monitoring cycle the rules decide on the cycle's
// records, and their actions go through the operation dispatch like a person's batch (miners
// being upgraded are skipped, results in the Status cell), each outcome into the audit log. A
// person's remote-control operation is noted, so the schedule leaves those miners alone.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "automation/automation.h"
#include "export/metrics.h"
#include "operations/busy_list.h"
#include "operations/operation_dispatch.h"
#include "operations/operation_jobs.h"

namespace tarnix {

class CMinerInterface;

// The automation's counters as the families /metrics renders after the tool's own figures:
// tarnix_automation_actions_total{rule}, _action_results_total{rule,result}, _held_total{reason},
// _fleet_guard_episodes_total, and the gauges _fleet_guard_active, _enabled, _dry_run,
// _curtailment_window_active, _curtailed_miners, _estimated_power_watts.
std::vector<MetricFamily> automationMetricFamilies(const AutomationCounters& counters);

// The remote-control request that carries out an automation action.
RemoteRequest remoteRequestOf(AutomationAction action);

// The miners of the curtailment's targets: every miner, the addresses given, or the addresses of
// the IP section named by its remark (or numbered from 1) in ip.ini.
MinerSelection resolveCurtailTargets(const CurtailTargets& targets, const std::string& ipIniPath,
                                     const std::string& ipFolder);

// The automation's kept state in a program folder: automation/kept-state.txt.
std::string automationStatePath(const std::string& home);

class AutomationService {
public:
    struct Options {
        std::string rulesPath;     // setting/automation.ini
        std::string auditLogPath;  // log/automation.log
        std::string ipIniPath;
        std::string ipFolder;
        const Clock* clock = nullptr;
        std::string statePath;  // automationStatePath(home): what the automation remembers (empty: nothing)
    };

    AutomationService(Options options, OperationDispatcher& dispatcher, CMinerInterface& client, BusyList& busy,
                      OperationExchanges exchanges);

    // After a cycle's snapshot (monitoring loop): decide, then start the actions. What it decided
    // (nothing while another operation runs: the cycle is then left out).
    AutomationCycle runAfterCycle(const std::vector<MinerRecord>& records);

    // A person's operation: each miner it reaches is noted before its exchange.
    Operation notingManualOperation(Operation operation);

    Automation& automation() { return *automation_; }
    // Reads the rules again now (a reload of the service: SIGHUP or its API).
    void reload() { automation_->reload(); }

private:
    Options options_;
    OperationDispatcher& dispatcher_;
    CMinerInterface& client_;
    BusyList& busy_;
    OperationExchanges exchanges_;
    std::shared_ptr<Automation> automation_;
    // The IP section of each address of ip.ini (its remark, else its number from 1), read again
    // when the file changes: the fleet guard holds a section's outage.
    const std::unordered_map<std::string, std::string>& sectionIndex();
    long long sectionStamp_ = -1;
    std::unordered_map<std::string, std::string> sectionOf_;
    bool waiting_ = false;        // the last cycle found another operation running (said once)
    std::string missingSection_;  // the section named last cycle that ip.ini lacks (said once)
};

}  // namespace tarnix
