// The automation's actions through the operation dispatch (fake exchanges, no network): each
// decision becomes the matching remote-control request on its miner, its outcome goes into the
// row and the audit log; while another operation runs the cycle is left out, so no guard counts
// an action that was never sent.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "app/automation_service.h"
#include "fleet/table_rows.h"
#include "protocol/miner_interface.h"
#include "protocol/static_context.h"
#include "support/gate.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Drives the automation service against a real operation dispatcher whose remote-control exchange
// is a fake: it records each command under the miner's address and always answers Success. It also
// checks the action-to-request table and the metrics rendering of the counters. The main test
// first holds the dispatcher with a person's operation parked on a gate. It runs the cycle twice
// and expects no decision, no sent command and no counted action. It then opens the gate, advances
// the fake clock and expects exactly one reboot of the faulty miner, with its line in the audit
// log.
MinerRecord miner(const std::string& address, const char* status) {
    MinerRecord r;
    r.set(column::Ip, address);
    r.set(column::Status, status);
    return r;
}

// Each automation action must map to one remote command and parameter. The three power actions
// share PerformanceMode with 1 for low, 0 for normal and 2 for high; Suspend and Resume share
// MiningControl with 0 and 1.
TEST(AutomationService, RequestsOfTheActions) {
    const struct {
        AutomationAction action;
        RemoteCommand command;
        int parameter;
    } cases[] = {
        {AutomationAction::Reboot, RemoteCommand::Reboot, 0},
        {AutomationAction::PowerLow, RemoteCommand::PerformanceMode, 1},
        {AutomationAction::PowerNormal, RemoteCommand::PerformanceMode, 0},
        {AutomationAction::PowerHigh, RemoteCommand::PerformanceMode, 2},
        {AutomationAction::Suspend, RemoteCommand::MiningControl, 0},
        {AutomationAction::Resume, RemoteCommand::MiningControl, 1},
    };
    for (const auto& c : cases) {
        const RemoteRequest r = remoteRequestOf(c.action);
        // The action's name goes into the failure message, so a mismatch says which entry of the
        // table broke.
        EXPECT_EQ(r.command, c.command) << actionName(c.action);
        EXPECT_EQ(r.parameter, c.parameter) << actionName(c.action);
    }
}

TEST(AutomationService, ActsThroughTheDispatchAndWaitsWhileAnotherOperationRuns) {
    TempDir dir;
    // One fault cycle is enough to act (Cycles=1, Fault=1). With no cooldown and a daily cap of
    // 100, nothing else stops the reboot once the dispatcher is free.
    writeFile(dir.file("automation.ini"),
              "[AUTOMATION]\nEnabled=1\n[WATCHDOG]\nEnabled=1\nCycles=1\nFault=1\nCooldownMinutes=0\n"
              "FleetTripPercent=0\nDailyCap=100\n");
    MinerTable table;
    table.setColumns(buildColumnMapping(ColumnMode::Complete, std::nullopt));
    BusyList busy;
    OperationDispatcher::Options o;
    o.minerConnections = [] { return 4; };
    o.language = [] { return Language::English; };
    // Each operation gets a real thread, so the person's job can block on the gate while this
    // thread keeps calling the service.
    o.launcher = [](std::function<void()> body) { return std::thread(std::move(body)); };
    OperationDispatcher dispatcher(withTableRows(std::move(o), table), busy);
    StaticProtocolContext context;
    CMinerInterface client(context);
    std::mutex mutex;
    std::map<std::string, std::vector<RemoteCommand>> sent;
    OperationExchanges exchanges;
    // Dispatcher threads call this, hence the lock. It appends the command under the miner's
    // address and reports Success with status 0 for every request.
    exchanges.runRemoteCommand = [&](CMinerInterface&, const std::string& address, const RemoteRequest& request) {
        std::lock_guard lock(mutex);
        sent[address].push_back(request.command);
        OperationResult r;
        r.word = StatusWord::Success;
        r.status = 0;
        return r;
    };
    // The fake clock starts at 1000000 and moves only on advance(), so the timing of the later
    // cycle is fully controlled.
    FakeClock clock(1000000);
    AutomationService service(
        {dir.file("automation.ini"), dir.file("automation.log"), dir.file("ip.ini"), dir.file("IP"), &clock},
        dispatcher, client, busy, exchanges);
    const std::vector<MinerRecord> records{miner("10.4.0.1", "Running"), miner("10.4.0.2", "Fault")};

    // A person's operation holds the dispatch: the cycle is left out.
    Gate gate;
    Operation person;
    person.kind = OperationKind::Pools;
    // The job parks on the gate and keeps the dispatcher busy until gate.open().
    person.job = [&](const std::string&) {
        gate.pass();
        return OperationResult{};
    };
    ASSERT_EQ(dispatcher.start(person, {"10.4.0.9"}), OperationDispatcher::StartResult::Started);
    // Waits until the job is really inside the gate; otherwise the cycle could run before the
    // dispatcher is held.
    ASSERT_TRUE(gate.waitForWaiting(1));
    // Two cycles run while the dispatcher is held. Neither reports a held miner or an action, so
    // the busy dispatcher makes the service leave the whole cycle out rather than record holds.
    EXPECT_TRUE(service.runAfterCycle(records).held.empty());
    EXPECT_TRUE(service.runAfterCycle(records).actions.empty());
    gate.open();
    ASSERT_TRUE(dispatcher.waitUntilIdle(10s));
    EXPECT_TRUE(sent.empty());
    const std::string started = readFile(dir.file("automation.log"));
    // A single newline, at the very end, means the log holds only the start line and no decision
    // was written.
    EXPECT_EQ(started.find('\n'), started.size() - 1) << "the start, and no decision: " << started;
    EXPECT_NE(started.find(" * automation start (on; no kept state)"), std::string::npos) << started;
    // Every per-rule action counter is still zero: a skipped cycle counts nothing.
    EXPECT_EQ(service.automation().counters().actions, (std::array<uint64_t, kAutomationRuleCount>{}));

    // Free again: the faulty miner is rebooted through the dispatch, the outcome logged.
    clock.advance(60);
    EXPECT_EQ(service.runAfterCycle(records).actions.size(), 1u);
    ASSERT_TRUE(dispatcher.waitUntilIdle(10s));
    // Exactly one command went out, a Reboot to the faulty miner; the Running miner got nothing.
    EXPECT_EQ(sent, (std::map<std::string, std::vector<RemoteCommand>>{{"10.4.0.2", {RemoteCommand::Reboot}}}));
    const std::string log = readFile(dir.file("automation.log"));
    EXPECT_NE(log.find(" 10.4.0.2 fault reboot Success (Fault for 1 cycle)\n"), std::string::npos) << log;
}

TEST(AutomationService, CountersFollowTheToolsFiguresOnMetrics) {
    AutomationCounters c;
    c.actions[size_t(AutomationRule::HashRate)] = 2;
    c.failed[size_t(AutomationRule::Schedule)] = 1;
    c.held[size_t(HeldReason::FleetGuard)] = 40;
    c.fleetGuardEpisodes = 1;
    c.fleetGuardActive = true;
    c.enabled = true;
    c.curtailedMiners = 12;
    c.estimatedPowerWatts = 24500.5;
    c.heldMiners = {{"10.4.0.5", "schedule"}, {"10.4.0.6", "given_up"}, {"10.4.0.6", "person"}};
    ToolHealth health;
    health.version = "1";
    health.families = automationMetricFamilies(c);
    const std::string text = renderMetrics({}, health);
    for (const char* line :
         {"# TYPE tarnix_automation_actions_total counter\n", "tarnix_automation_actions_total{rule=\"hashrate\"} 2\n",
          "tarnix_automation_actions_total{rule=\"power-target\"} 0\n",
          "tarnix_automation_action_results_total{rule=\"schedule\",result=\"failed\"} 1\n",
          "tarnix_automation_held_total{reason=\"fleet_guard\"} 40\n",
          "tarnix_automation_fleet_guard_episodes_total 1\n", "# TYPE tarnix_automation_fleet_guard_active gauge\n",
          "tarnix_automation_fleet_guard_active 1\n", "tarnix_automation_enabled 1\n", "tarnix_automation_dry_run 0\n",
          "tarnix_automation_curtailed_miners 12\n", "tarnix_automation_estimated_power_watts 24500.5\n",
          "tarnix_miner_held{ip=\"10.4.0.5\",reason=\"schedule\"} 1\n",
          "tarnix_miner_held{ip=\"10.4.0.6\",reason=\"given_up\"} 1\n",
          "tarnix_miner_held{ip=\"10.4.0.6\",reason=\"person\"} 1\n",
          "tarnix_automation_given_up{ip=\"10.4.0.6\"} 1\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    // The fleet guard appears only as a held reason, an episode count and a gauge, never as a rule
    // label on an action counter.
    EXPECT_EQ(text.find("fleet-guard\""), std::string::npos) << "the guard holds back, it never acts";
}

}  // namespace
}  // namespace tarnix
