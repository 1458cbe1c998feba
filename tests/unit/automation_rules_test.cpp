// setting/automation.ini: the values as written, bad values falling back to their defaults with a
// line each, the windows and targets, and the file read again when it changes.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/automation_service.h"
#include "automation/audit_log.h"
#include "automation/automation.h"
#include "automation/automation_rules.h"
#include "fleet/ip_sections.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Parses the INI text straight from memory, so each rules test runs without a file on disk.
AutomationRules rulesOf(const std::string& text) { return loadAutomationRules(IniDocument::fromBytes(text)); }

TEST(AutomationRulesFile, ReadsEveryValue) {
    const AutomationRules r = rulesOf(
        "[automation]\nEnabled=1\nDryRun=1\n"
        "[WATCHDOG]\nEnabled=1\nCycles=4\nHashRatePercent=75.5\nFault=1\nMinWorkingChips=110\n"
        "MaxBoardTemperature=88\nHeatAction=low\nCooldownMinutes=45\nDailyCap=5\nFleetTripPercent=15\n"
        "FleetIntervalMinutes=20\n"
        "[CURTAILMENT]\nEnabled=1\nAction=suspend\nTargets=10.0.0.1, 10.0.0.5-10.0.0.7\n"
        "Monday=17:00-21:00, 06:00-07:30\nSunday=22:00-02:00\nSaturday=00:00-24:00\n"
        "OnceStart1=2026-12-24 08:00\nOnceEnd1=2026-12-24 20:00\nTargetKw=250.5\nRestoreMarginPercent=10\n");
    // The message is streamed only when the check fails, which is when problems is not empty, so
    // front() is never reached on an empty list.
    EXPECT_TRUE(r.problems.empty()) << r.problems.front();
    EXPECT_TRUE(r.enabled);
    EXPECT_TRUE(r.dryRun);
    EXPECT_TRUE(r.watchdog.enabled);
    EXPECT_EQ(r.watchdog.cycles, 4);
    EXPECT_DOUBLE_EQ(r.watchdog.hashRatePercent, 75.5);
    EXPECT_TRUE(r.watchdog.fault);
    EXPECT_EQ(r.watchdog.minWorkingChips, 110);
    EXPECT_DOUBLE_EQ(r.watchdog.maxBoardTemperature, 88);
    EXPECT_TRUE(r.watchdog.heatPowerLow);
    EXPECT_EQ(r.watchdog.cooldownMinutes, 45);
    EXPECT_EQ(r.watchdog.dailyCap, 5);
    EXPECT_DOUBLE_EQ(r.watchdog.fleetTripPercent, 15);
    EXPECT_EQ(r.watchdog.fleetIntervalMinutes, 20);
    const CurtailmentRules& c = r.curtailment;
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.action, CurtailAction::Suspend);
    EXPECT_EQ(c.targets.kind, CurtailTargets::Kind::Addresses);
    EXPECT_EQ(c.targets.addresses, (std::vector<std::string>{"10.0.0.1", "10.0.0.5", "10.0.0.6", "10.0.0.7"}));
    // weekly is indexed by day with Sunday at 0, Monday at 1 and Saturday at 6, and a day keeps
    // its windows in the order they were written.
    ASSERT_EQ(c.weekly[1].size(), 2u);
    EXPECT_EQ(c.weekly[1][0].startMinute, 17 * 60);
    EXPECT_EQ(c.weekly[1][1].endMinute, 7 * 60 + 30);
    ASSERT_EQ(c.weekly[0].size(), 1u);
    // A window that crosses midnight is kept on the day it starts: Sunday 22:00-02:00 has start
    // 1320 and end 120.
    EXPECT_EQ(c.weekly[0][0].endMinute, 2 * 60);
    ASSERT_EQ(c.weekly[6].size(), 1u);
    EXPECT_EQ(c.weekly[6][0].startMinute, 0);
    // 24:00 is stored as end minute 0, the same as a window ending at midnight.
    EXPECT_EQ(c.weekly[6][0].endMinute, 0) << "to midnight";
    ASSERT_EQ(c.once.size(), 1u);
    // A one-off time is packed as a decimal YYYYMMDDhhmm number, so 2026-12-24 08:00 becomes
    // 202612240800.
    EXPECT_EQ(c.once[0].start, 202612240800LL);
    EXPECT_EQ(c.once[0].end, 202612242000LL);
    EXPECT_DOUBLE_EQ(c.targetKw, 250.5);
    EXPECT_DOUBLE_EQ(c.restoreMarginPercent, 10);
}

// An empty document reads like an absent file: everything off, no problems, and the built-in
// defaults such as three cycles and all miners as targets.
TEST(AutomationRulesFile, AMissingFileIsOff) {
    const AutomationRules r = rulesOf("");
    EXPECT_FALSE(r.enabled);
    EXPECT_FALSE(r.watchdog.enabled);
    EXPECT_FALSE(r.curtailment.enabled);
    EXPECT_TRUE(r.problems.empty());
    EXPECT_EQ(r.watchdog.cycles, 3);
    EXPECT_EQ(r.curtailment.targets.kind, CurtailTargets::Kind::All);
}

// Each bad line must give exactly one problem that quotes at least its key, and leave every other
// value at its default.
TEST(AutomationRulesFile, BadValuesFallBackToTheirDefaultsWithALine) {
    const AutomationRules defaults;
    const struct {
        const char* section;
        const char* line;
        const char* problem;  // part of the line
    } cases[] = {
        {"AUTOMATION", "Enabled=yes", "Enabled=yes"},
        {"WATCHDOG", "Cycles=0", "Cycles=0"},
        {"WATCHDOG", "Cycles=3x", "Cycles=3x"},
        {"WATCHDOG", "HashRatePercent=150", "HashRatePercent=150"},
        {"WATCHDOG", "HashRatePercent=80%", "HashRatePercent=80%"},
        {"WATCHDOG", "MaxBoardTemperature=-5", "MaxBoardTemperature=-5"},
        {"WATCHDOG", "HeatAction=shutdown", "HeatAction=shutdown"},
        {"WATCHDOG", "CooldownMinutes=99999999999", "CooldownMinutes"},
        {"WATCHDOG", "FleetIntervalMinutes=0", "FleetIntervalMinutes=0"},
        {"CURTAILMENT", "Action=off", "Action=off"},
        {"CURTAILMENT", "Targets=10.0.0.300", "Targets"},
        {"CURTAILMENT", "Targets=10.0.0.9-10.0.0.1", "Targets"},
        {"CURTAILMENT", "Targets=10.0.0.0-10.1.0.0", "Targets"},  // more than 65,536
        {"CURTAILMENT", "Monday=17:00", "Monday"},
        {"CURTAILMENT", "Monday=17:00-17:00", "Monday"},
        {"CURTAILMENT", "Friday=25:00-26:00", "Friday"},
        {"CURTAILMENT", "Friday=9:5-10:00", "Friday"},
        {"CURTAILMENT", "OnceStart1=2026-12-24 20:00\nOnceEnd1=2026-12-24 08:00", "OnceStart1"},
        {"CURTAILMENT", "OnceStart1=tomorrow\nOnceEnd1=2026-12-24 08:00", "OnceStart1"},
        {"CURTAILMENT", "TargetKw=lots", "TargetKw"},
    };
    // Each case is its own document of one section, so a problem cannot come from another case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The two once-window cases put two lines under one header but must still yield a single
        // problem, named after OnceStart1.
        const AutomationRules r = rulesOf(std::string("[") + c.section + "]\n" + c.line + "\n");
        ASSERT_EQ(r.problems.size(), 1u);
        EXPECT_NE(r.problems[0].find(c.problem), std::string::npos) << r.problems[0];
        EXPECT_EQ(r.enabled, defaults.enabled);
        EXPECT_EQ(r.watchdog.cycles, defaults.watchdog.cycles);
        EXPECT_EQ(r.watchdog.hashRatePercent, defaults.watchdog.hashRatePercent);
        EXPECT_EQ(r.watchdog.heatPowerLow, defaults.watchdog.heatPowerLow);
        EXPECT_EQ(r.watchdog.cooldownMinutes, defaults.watchdog.cooldownMinutes);
        EXPECT_EQ(r.curtailment.action, defaults.curtailment.action);
        // A target list that does not read selects no miner, never every miner.
        const bool targets = std::string_view(c.problem) == "Targets";
        EXPECT_EQ(r.curtailment.targets.kind, targets ? CurtailTargets::Kind::Nothing : CurtailTargets::Kind::All);
        if (targets) {
            // The Targets problem also has to say that nothing is selected, so the fallback is
            // visible in the text.
            EXPECT_NE(r.problems[0].find("selects no miner"), std::string::npos) << r.problems[0];
        }
        // A window line that fails to read adds no window at all, not even part of one, and
        // TargetKw stays 0.
        EXPECT_FALSE(r.curtailment.hasWindows());
        EXPECT_EQ(r.curtailment.targetKw, 0);
    }
}

TEST(AutomationRulesFile, TargetsOfASection) {
    // The space after "section:" is dropped, while the name keeps its case and inner space.
    const AutomationRules r = rulesOf("[CURTAILMENT]\nTargets=section: Rack 7\n");
    EXPECT_EQ(r.curtailment.targets.kind, CurtailTargets::Kind::Section);
    EXPECT_EQ(r.curtailment.targets.section, "Rack 7");
    // The keyword all is accepted in upper case without a problem.
    EXPECT_TRUE(rulesOf("[CURTAILMENT]\nTargets=ALL\n").problems.empty());
}

TEST(AutomationRulesFile, ASectionTargetIsTheSectionOfThatRemarkOrNumber) {
    TempDir dir;
    // Two sections are saved. The first has its flag set to false, and the second uses the
    // overload without that argument.
    ASSERT_TRUE(saveIpSections(dir.file("ip.ini"), {IpSection::range("10.5.0.1", "10.5.0.3", "rack-A", false),
                                                    IpSection::range("10.6.0.1", "10.6.0.2", "Rack-B")}));
    const struct {
        const char* targets;
        std::vector<std::string> in, out;
    } cases[] = {
        {"section:rack-b", {"10.6.0.1", "10.6.0.2"}, {"10.5.0.1", "10.6.0.3"}},
        {"section:1", {"10.5.0.1", "10.5.0.3"}, {"10.6.0.1"}},  // unchecked for scans, still a target
        {"section:3", {}, {"10.5.0.1", "10.6.0.1"}},
        {"section:rack-C", {}, {"10.5.0.1", "10.6.0.1"}},
        {"10.5.0.2-10.5.0.3", {"10.5.0.2", "10.5.0.3"}, {"10.5.0.1"}},
        {"all", {"10.5.0.1", "192.0.2.9"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.targets);
        // parseCurtailTargets returns an empty value when the text does not read, so it is checked
        // before it is dereferenced.
        const auto targets = parseCurtailTargets(c.targets);
        ASSERT_TRUE(targets);
        const MinerSelection selection = resolveCurtailTargets(*targets, dir.file("ip.ini"), dir.file("IP"));
        for (const auto& a : c.in) EXPECT_TRUE(selection.contains(a)) << a;
        for (const auto& a : c.out) EXPECT_FALSE(selection.contains(a)) << a;
    }
}

TEST(AutomationRulesFile, IsReadAgainWhenItChanges) {
    TempDir dir;
    const std::string path = dir.file("automation.ini");
    // The path has not been written yet, so the first refresh reads a missing file and gives the
    // all-off rules.
    AutomationRulesFile file(path);
    EXPECT_TRUE(file.refresh()) << "the first reading";
    EXPECT_FALSE(file.rules().enabled);
    // refresh returns true only when it has read the file again, so the caller knows when to apply
    // new rules.
    EXPECT_FALSE(file.refresh()) << "nothing changed";
    writeFile(path, "[AUTOMATION]\nEnabled=1\n");
    EXPECT_TRUE(file.refresh());
    EXPECT_TRUE(file.rules().enabled);
    EXPECT_FALSE(file.refresh());
    writeFile(path, "[AUTOMATION]\nEnabled=0\nDryRun=1\n");  // other size
    EXPECT_TRUE(file.refresh());
    EXPECT_FALSE(file.rules().enabled);
    EXPECT_TRUE(file.rules().dryRun);
}

TEST(AutomationAuditLog, OneLinePerDecision) {
    TempDir dir;
    FakeClock clock(FakeClock(0).at(2026, 12, 14, 17, 0));
    // The Automation is built before automation.ini exists, so its start line records it as off,
    // and runCycle must read the file again to switch it on.
    Automation automation({dir.file("automation.ini"), dir.file("automation.log"), &clock});
    writeFile(dir.file("automation.ini"),
              "[AUTOMATION]\nEnabled=1\n[WATCHDOG]\nEnabled=1\nCycles=1\nFault=1\nDailyCap=0\n");
    std::vector<MinerRecord> records(3);
    const char* addresses[] = {"10.9.0.1", "10.9.0.2", "10.9.0.3"};
    for (size_t i = 0; i < 3; ++i) {
        records[i].set(column::Ip, addresses[i]);
        records[i].set(column::Status, "Running");
    }
    records[1].set(column::Status, "Fault\nforged");  // no status word: trips nothing
    records[2].set(column::Status, "Fault");
    AutomationCycle cycle = automation.runCycle(records, nullptr, nullptr);
    EXPECT_TRUE(cycle.actions.empty());
    ASSERT_EQ(cycle.held.size(), 1u) << "the daily cap of 0 only reports";
    // The decision is built by hand to match the held one, and reportResult then logs the failed
    // outcome and counts it under its rule.
    AutomationDecision reboot{"10.9.0.3", AutomationRule::Fault, AutomationAction::Reboot, HeldReason::None,
                              "Fault for 1 cycle"};
    automation.reportResult(reboot, false, "Failed: unreachable");
    const std::string log = readFile(dir.file("automation.log"));
    size_t lines = 0;
    // Lines are counted by their newlines, so a value with an embedded newline would show up here
    // as an extra line.
    for (char ch : log) lines += ch == '\n';
    EXPECT_EQ(lines, 5u) << "the start, the rules read again and switching it on, the two decisions: " << log;
    EXPECT_NE(log.find(" * automation switch (automation on)\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" * automation start (off; no kept state)\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" 10.9.0.3 fault reboot held: daily cap (Fault for 1 cycle)\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" 10.9.0.3 fault reboot Failed: unreachable (Fault for 1 cycle)\n"), std::string::npos) << log;
    EXPECT_EQ(automation.recentLines().size(), 5u);
    EXPECT_EQ(automation.counters().failed[size_t(AutomationRule::Fault)], 1u);
}

TEST(AutomationAuditLog, SwitchesOverTheFile) {
    TempDir dir;
    FakeClock clock(1000);
    writeFile(dir.file("automation.ini"), "[AUTOMATION]\nEnabled=1\nDryRun=0\n");
    // The log path is empty here; the test only checks how the overrides combine with the file.
    Automation automation({dir.file("automation.ini"), "", &clock});
    EXPECT_TRUE(automation.rules().enabled);
    // An override wins over the file's value until it is reset to nullopt, and then the file's
    // value shows again.
    automation.setEnabledOverride(false);
    EXPECT_FALSE(automation.rules().enabled);
    automation.setDryRunOverride(true);
    EXPECT_TRUE(automation.rules().dryRun);
    automation.setEnabledOverride(std::nullopt);
    EXPECT_TRUE(automation.rules().enabled);
}

TEST(AutomationAuditLog, IsRotatedPastItsSize) {
    TempDir dir;
    AuditLog log(dir.file("automation.log"));
    // The rotation limit is 4096 bytes, and two rotated files are kept beside the current one.
    log.setRotation(4096, 2);
    const std::string line(999, 'x');
    // Each line is a digit followed by 999 x's. If a newline follows each, four lines take 4,004
    // bytes and a fifth would pass 4,096, so the last four appends, 16 to 19, stay in the current
    // file.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(log.append({std::to_string(i % 10) + line}));
    const std::string current = readFile(dir.file("automation.log"));
    EXPECT_FALSE(current.empty());
    EXPECT_LE(current.size(), 4096u);
    EXPECT_EQ(current.substr(0, 1), "6") << "lines 16 to 19 in the current file";
    EXPECT_LE(readFile(dir.file("automation.log.1")).size(), 4096u);
    EXPECT_FALSE(readFile(dir.file("automation.log.2")).empty());
    // readFile gives an empty string for a file that is absent, so the empty .3 shows that only .1
    // and .2 are kept.
    EXPECT_TRUE(readFile(dir.file("automation.log.3")).empty()) << "two rotated files kept";
}

}  // namespace
}  // namespace tarnix
