// The automation against a simulated fleet (block 127.91.x.x), in the tool's own core with a clock
// the test moves: each watchdog trigger acts once and then respects its cool-down and daily cap;
// the fleet guard holds back a whole-fleet drop; a dry run sends nothing; a day of curtailment
// suspends and restores exactly the chosen miners and re-applies to one that rebooted; the power
// target suspends the least efficient first and lets them go when the target is raised. The
// simulator's journal says what reached each miner.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "app/automation_service.h"
#include "app/tool_core.h"
#include "automation/clock.h"
#include "support/minersim_harness.h"
#include "support/process.h"

namespace tarnix {
namespace {

using testing::MinerSim;
using testing::readFile;
using testing::TempDir;
using testing::ToolHome;
using testing::writeFile;

// Every test below writes these same settings into its tool home, so only the automation.ini text
// and the simulated fleet differ between them.
constexpr const char* kSettings = "MinerTimeout=1000\nMinerConnections=20\nLangTypeSel=1";

// What the simulator carried out for one miner, in order ("reboot", "mining suspended", ...).
std::vector<std::string> effects(const MinerSim& sim, const std::string& miner) {
    // Walks the simulator's journal for the miner in journal order and keeps an entry only if it
    // names an effect and carries no refusal; e.g. entries {effect "reboot"}, {effect "reboot",
    // refused set} and {no effect} give just {"reboot"}.
    std::vector<std::string> out;
    for (const auto& entry : sim.journal(miner)) {
        const std::string effect = entry["effect"].asString();
        if (!effect.empty() && entry["refused"].asString().empty()) out.push_back(effect);
    }
    return out;
}

// Counts matches that do not overlap, since each search starts just past the previous match; e.g.
// "aaaa" searched for "aa" gives 2, not 3.
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The tool's core with the automation on, its audit log in a folder of the test, its clock the test's.
class AutomatedTool {
public:
    // The core gets the test's FakeClock by pointer and its audit log in log_, a folder apart from
    // the home; a new AutomatedTool on the same home therefore shares settings and kept state with
    // the last one but starts an empty audit log.
    AutomatedTool(const ToolHome& home, FakeClock& clock) {
        ToolCore::Options o;
        o.home = home.path();
        o.automation = true;
        o.automationClock = &clock;
        o.automationLogPath = log_.file("log/automation.log");
        // The core is built last, once the options are complete; since it holds the clock's
        // address, each test declares its FakeClock before the tool that uses it.
        core_ = std::make_unique<ToolCore>(o);
    }
    // One monitoring cycle, then the automation's actions carried out.
    void cycle() {
        // ASSERT_TRUE in a void member function returns only from cycle(), not from the test, so a
        // failed run or wait is reported but the caller's loop goes on with the next cycle.
        ASSERT_TRUE(core_->runOnce());
        // Waits up to 60 s for the operation the cycle started, so the journal and audit log are
        // read only after the automation's commands went out.
        ASSERT_TRUE(core_->waitForOperation(std::chrono::seconds(60)));
    }
    // Reads the whole file again on each call, so it reflects every cycle run so far.
    std::string auditLog() const { return readFile(log_.file("log/automation.log")); }
    ToolCore& core() { return *core_; }

private:
    // Declared before core_, so the log folder exists when the constructor body builds the core
    // and is destroyed only after the core.
    TempDir log_;
    std::unique_ptr<ToolCore> core_;
};

// 2026-12-14 is a Monday.
std::time_t monday(int hour, int minute) { return FakeClock(0).at(2026, 12, 14, hour, minute); }

TEST(AutomationOnSimulatedFleet, EachWatchdogTriggerActsOnceThenRespectsItsGuards) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.91.1.1", "count": 4},
        {"address": "127.91.1.5", "hashRatePercent": 55},
        {"address": "127.91.1.6", "lostChips": 40},
        {"address": "127.91.1.7", "overheat": 30},
        {"address": "127.91.1.8", "state": "fault"}]})"))
        << sim.output();
    // The home's section spans eight addresses, .1 to .8, matching the simulator's list above.
    ToolHome home({{"127.91.1.1", "127.91.1.8"}}, kSettings);
    // Cycles=2 makes a trip count only after two cycles, CooldownMinutes and DailyCap are the
    // guards the assertions below check; FleetTripPercent=50 is not reached with four of eight
    // tripped.
    writeFile(home.file("setting/automation.ini"),
              "[AUTOMATION]\nEnabled=1\n[WATCHDOG]\nEnabled=1\nCycles=2\nHashRatePercent=80\nFault=1\n"
              "MinWorkingChips=100\nMaxBoardTemperature=85\nCooldownMinutes=30\nDailyCap=2\nFleetTripPercent=50\n");
    FakeClock clock(monday(8, 0));
    AutomatedTool tool(home, clock);
    // The clock moves in the loop's increment, after each cycle, so the first cycle runs at 8:00
    // and the twentieth at 9:35.
    for (int i = 0; i < 20; ++i, clock.advance(5 * 60)) tool.cycle();  // 100 minutes

    // Each miner given a fault in the simulator, with the rule name the audit log writes for it.
    const struct {
        const char* miner;
        const char* rule;
    } tripped[] = {
        {"127.91.1.5", "hashrate"}, {"127.91.1.6", "chips"}, {"127.91.1.7", "heat"}, {"127.91.1.8", "fault"}};
    const std::string audit = tool.auditLog();
    for (const auto& t : tripped) {
        SCOPED_TRACE(t.miner);
        EXPECT_EQ(effects(sim, t.miner), (std::vector<std::string>{"reboot", "reboot"}))
            << "at minutes 5 and 35: after two cycles, then after the cool-down; then the daily cap";
        const std::string line = std::string(" ") + t.miner + " " + t.rule + " reboot ";
        EXPECT_EQ(occurrences(audit, line + "Success"), 2u) << audit;
        // A held trip is written when the miner's state changes, not again while it lasts.
        EXPECT_EQ(occurrences(audit, line + "held: cool-down"), 2u) << audit;
        EXPECT_EQ(occurrences(audit, line + "held: daily cap"), 1u) << audit;
    }
    // These four trip no rule, so the journal must show nothing reaching them.
    for (const char* healthy : {"127.91.1.1", "127.91.1.2", "127.91.1.3", "127.91.1.4"})
        EXPECT_TRUE(effects(sim, healthy).empty()) << healthy;
    // The results went into the rows' Status cells as a person's batch writes them.
    const AutomationCounters counters = tool.core().automation()->automation().counters();
    // Only .5 trips the hashrate rule, and it was rebooted twice, hence 2.
    EXPECT_EQ(counters.succeeded[size_t(AutomationRule::HashRate)], 2u);
    EXPECT_EQ(counters.held[size_t(HeldReason::DailyCap)], 16u);
}

// Both cases run the same fleet for 12 cycles and expect every journal empty; they differ in the
// outage switch and the extra rules text.
TEST(AutomationOnSimulatedFleet, SendsNothingForAWholeFleetDropOrInADryRun) {
    const struct {
        const char* name;
        const char* rules;
        bool outage;
        const char* auditHas;
        size_t auditLines;
    } cases[] = {
        {"a pool outage drops every miner", "FleetTripPercent=25\n", true,
         "* fleet-guard none held: fleet guard (8 of 8", 2},
        {"dry run", "FleetTripPercent=25\n[AUTOMATION]\nDryRun=1\n", false, "127.91.2.5 hashrate reboot held: dry-run",
         5},
    };
    // Each case builds its own TempDir, simulator and home, and stops the simulator at the end, so
    // nothing carries from one case to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir outage;
        MinerSim sim;
        // The simulator is given the outage file's path; only the outage case creates that file,
        // and it does so before the first cycle.
        ASSERT_TRUE(sim.start(R"({"miners": [{"address": "127.91.2.1", "count": 4},
                                              {"address": "127.91.2.5", "hashRatePercent": 40},
                                              {"address": "127.91.2.6", "count": 3}]})",
                              {"--pool-outage", outage.file("outage")}))
            << sim.output();
        if (c.outage) writeFile(outage.file("outage"), "");
        ToolHome home({{"127.91.2.1", "127.91.2.8"}}, kSettings);
        // The case's text is appended after [WATCHDOG], so FleetTripPercent lands there, while the
        // dry-run case reopens [AUTOMATION] to add DryRun=1.
        writeFile(home.file("setting/automation.ini"),
                  std::string("[AUTOMATION]\nEnabled=1\n[WATCHDOG]\nEnabled=1\nCycles=2\nHashRatePercent=80\n"
                              "CooldownMinutes=30\nDailyCap=3\n") +
                      c.rules);
        FakeClock clock(monday(8, 0));
        AutomatedTool tool(home, clock);
        for (int i = 0; i < 12; ++i, clock.advance(5 * 60)) tool.cycle();
        // All eight addresses of the home's range are checked, including .7 and .8, which the
        // simulator does not list.
        for (int m = 1; m <= 8; ++m) {
            const std::string miner = "127.91.2." + std::to_string(m);
            EXPECT_TRUE(effects(sim, miner).empty()) << miner;
        }
        const std::string audit = tool.auditLog();
        // Counts newlines, one per audit line: in the outage case the start line and the single
        // fleet-guard line give 2.
        EXPECT_EQ(occurrences(audit, "\n"), c.auditLines) << "the start line and the decisions: " << audit;
        EXPECT_NE(audit.find(c.auditHas), std::string::npos) << audit;
        sim.stop();
    }
}

// Targets name .2 plus the range .4–.5, so exactly miners 2, 4 and 5 are curtailed; 1, 3 and 6
// must see nothing.
TEST(AutomationOnSimulatedFleet, ADayOfCurtailmentSuspendsAndRestoresExactlyTheChosenMiners) {
    MinerSim sim;
    // 2 and 4 take the suspend command (API 11: "resume" cannot be sent, a reboot resumes them);
    // 5 takes configuration item 8 both ways (API 14).
    ASSERT_TRUE(sim.start(R"({"miners": [{"address": "127.91.3.1"}, {"address": "127.91.3.2", "version": 11},
                                          {"address": "127.91.3.3"}, {"address": "127.91.3.4", "version": 11},
                                          {"address": "127.91.3.5"}, {"address": "127.91.3.6"}]})"))
        << sim.output();
    ToolHome home({{"127.91.3.1", "127.91.3.6"}}, kSettings);
    writeFile(home.file("setting/automation.ini"),
              "[AUTOMATION]\nEnabled=1\n[CURTAILMENT]\nEnabled=1\nAction=suspend\n"
              "Targets=127.91.3.2, 127.91.3.4-127.91.3.5\nMonday=17:00-21:00\n");
    FakeClock clock(monday(0, 0));
    AutomatedTool tool(home, clock);
    // Forty-eight half-hour steps from midnight cover the whole Monday; step 36 is 36 × 30 minutes
    // = 18:00.
    for (int half = 0; half < 48; ++half, clock.advance(30 * 60)) {
        if (half == 36) {  // 18:00: miner 2 reboots (as after a power cut) and mines again
            // The reboot is sent by the tool's own binary as a separate process on the same home,
            // outside the core under test, so the automation sees it only through the miner's
            // state at the next cycle.
            const auto reboot =
                testing::runCommand({TARNIX_TOOL_BINARY, "--home", home.path(), "--yes", "reboot", "127.91.3.2"},
                                    home.path(), std::chrono::seconds(60));
            ASSERT_EQ(reboot.exitCode, 0) << reboot.output;
        }
        tool.cycle();
    }
    EXPECT_EQ(effects(sim, "127.91.3.2"),
              (std::vector<std::string>{"mining suspended", "reboot", "mining suspended", "reboot"}))
        << "suspended at 17:00, rebooted at 18:00, suspended again at 18:00, rebooted to mine at 21:30";
    EXPECT_EQ(effects(sim, "127.91.3.4"), (std::vector<std::string>{"mining suspended", "reboot"}));
    EXPECT_EQ(effects(sim, "127.91.3.5"), (std::vector<std::string>{"mining suspended", "mining resumed"}));
    for (const char* other : {"127.91.3.1", "127.91.3.3", "127.91.3.6"})
        EXPECT_TRUE(effects(sim, other).empty()) << other;
    const std::string audit = tool.auditLog();
    // One "window started" success for each of the three targeted miners.
    EXPECT_EQ(occurrences(audit, " schedule suspend-mining Success (window started)"), 3u) << audit;
    EXPECT_EQ(occurrences(audit, "127.91.3.2 schedule suspend-mining Success (drifted back)"), 1u) << audit;
    EXPECT_EQ(occurrences(audit, "127.91.3.5 restore resume-mining Success"), 1u) << audit;
    // Zero curtailed after the window ended means every miner suspended at 17:00 was handed back.
    EXPECT_EQ(tool.core().automation()->automation().counters().curtailedMiners, 0u);
}

// With TargetKw=8 against 13 kW, the worst, .4 at 4 kW, goes first, leaving 9 kW, still over; then
// .2 at 3.5 kW, leaving 5.5 kW, within target, so .1 and .3 keep mining. At 20 kW all 13 fit and
// both resume.
TEST(AutomationOnSimulatedFleet, PowerTargetSuspendsTheLeastEfficientFirst) {
    MinerSim sim;
    // 100 TH/s each at 25, 35, 30 and 40 W/TH: about 2.5, 3.5, 3.0 and 4.0 kW, 13 kW in all.
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.91.4.1", "hashRate": 100, "wattsPerTh": 25},
        {"address": "127.91.4.2", "hashRate": 100, "wattsPerTh": 35},
        {"address": "127.91.4.3", "hashRate": 100, "wattsPerTh": 30},
        {"address": "127.91.4.4", "hashRate": 100, "wattsPerTh": 40}]})"))
        << sim.output();
    ToolHome home({{"127.91.4.1", "127.91.4.4"}}, kSettings);
    // The number is appended to this prefix, so changing the target rewrites the whole file.
    const std::string rules = "[AUTOMATION]\nEnabled=1\n[CURTAILMENT]\nEnabled=1\nTargetKw=";
    writeFile(home.file("setting/automation.ini"), rules + "8\n");
    FakeClock clock(monday(12, 0));
    AutomatedTool tool(home, clock);
    for (int i = 0; i < 3; ++i, clock.advance(60)) tool.cycle();
    EXPECT_EQ(effects(sim, "127.91.4.4"), std::vector<std::string>{"mining suspended"});
    EXPECT_EQ(effects(sim, "127.91.4.2"), std::vector<std::string>{"mining suspended"});
    EXPECT_TRUE(effects(sim, "127.91.4.1").empty());
    EXPECT_TRUE(effects(sim, "127.91.4.3").empty());

    // A higher target, read at the next cycle: room for both again.
    writeFile(home.file("setting/automation.ini"), rules + "20\n");
    for (int i = 0; i < 3; ++i, clock.advance(60)) tool.cycle();
    EXPECT_EQ(effects(sim, "127.91.4.4"), (std::vector<std::string>{"mining suspended", "mining resumed"}));
    EXPECT_EQ(effects(sim, "127.91.4.2"), (std::vector<std::string>{"mining suspended", "mining resumed"}));
    EXPECT_TRUE(effects(sim, "127.91.4.1").empty());
}

// No [AUTOMATION] Enabled line is written, so the status output must report the automation off;
// the curtailment window is open all day on every weekday, so the preview shows a window start
// whatever day the real clock gives the separate process.
TEST(AutomationOnSimulatedFleet, StatusVerbPrintsWhatTheRulesWouldDoAndSendsNothing) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [{"address": "127.91.5.1", "count": 3},
                                          {"address": "127.91.5.4", "lostChips": 60}]})"))
        << sim.output();
    ToolHome home({{"127.91.5.1", "127.91.5.4"}}, kSettings);
    writeFile(home.file("setting/automation.ini"),
              "[WATCHDOG]\nEnabled=1\nCycles=5\nMinWorkingChips=100\nCooldownMinutes=x\n"
              "[CURTAILMENT]\nEnabled=1\nTargets=127.91.5.2\nAction=low\nSunday=00:00-24:00\nMonday=00:00-24:00\n"
              "Tuesday=00:00-24:00\nWednesday=00:00-24:00\nThursday=00:00-24:00\nFriday=00:00-24:00\n"
              "Saturday=00:00-24:00\n");
    const auto result =
        testing::runCommand({TARNIX_TOOL_BINARY, "--home", home.path(), "automation", "status", "--preview"},
                            home.path(), std::chrono::seconds(120));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(
        result.output.find("127.91.5.4 chips reboot (a board with 66 working chips (fewer than 100) for 1 cycle)"),
        std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("127.91.5.2 schedule power-mode-low (window started)"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("automation: off (nothing of this runs"), std::string::npos) << result.output;
    // CooldownMinutes=x is not a number; the output must quote the line.
    EXPECT_NE(result.output.find("CooldownMinutes=x"), std::string::npos) << "the bad value is named";
    for (int m = 1; m <= 4; ++m) EXPECT_TRUE(effects(sim, "127.91.5." + std::to_string(m)).empty()) << "nothing sent";
    const auto usage = testing::runCommand({TARNIX_TOOL_BINARY, "--home", home.path(), "automation", "start"},
                                           home.path(), std::chrono::seconds(30));
    // The test expects exit code 2 from "automation start".
    EXPECT_EQ(usage.exitCode, 2) << usage.output;
}

// The tool stopped and started again on the same program folder (a crash, kill -9, an upgrade):
// what the automation held and counted is read back from the folder, so no miner stays curtailed,
// none is rebooted for being curtailed, and the guards keep counting.
TEST(AutomationOnSimulatedFleet, RestartsKeepWhatTheAutomationHeldAndCounted) {
    const struct {
        const char* name;
        int stopHour, startHour;  // stopped after the cycle before stopHour:00, started at startHour:00
        bool dryRunWhileDown;     // the dry run switched on while down, off again at 22:00
    } cases[] = {
        {"restarted mid-window: restored at its end", 18, 19, false},
        {"the window ended while down: restored at start", 18, 22, false},
        {"dry run switched on mid-window: nothing stranded", 18, 19, true},
    };
    // Each case gets its own block, 127.91.6. to 127.91.8., so no case reuses another's addresses
    // or those of the other tests.
    int block = 6;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string net = "127.91." + std::to_string(block++) + ".";
        MinerSim sim;
        // 2 takes the suspend command but not "resume" (API 11: a reboot resumes it).
        ASSERT_TRUE(sim.start(R"({"miners": [{"address": ")" + net + R"(1", "count": 2},
                                              {"address": ")" +
                              net + R"(3", "version": 11},
                                              {"address": ")" +
                              net + R"(4", "count": 3}]})"))
            << sim.output();
        ToolHome home({{net + "1", net + "6"}}, kSettings);
        // [AUTOMATION] is the last section, so a DryRun line appended to this text later falls
        // into it.
        const std::string rules =
            "[WATCHDOG]\nEnabled=1\nCycles=1\nHashRatePercent=80\n"
            "[CURTAILMENT]\nEnabled=1\nAction=suspend\nTargets=" +
            net + "2-" + net + "3\nMonday=17:00-21:00\n[AUTOMATION]\nEnabled=1\n";
        writeFile(home.file("setting/automation.ini"), rules);
        // Starting at 16:30 puts the first cycle before the 17:00 window opens.
        FakeClock clock(monday(16, 30));
        {
            AutomatedTool tool(home, clock);
            // For stopHour 18 this runs 16:30, 17:00 and 17:30; both targets are suspended once
            // the window opens, hence 2 curtailed.
            for (; clock.now() < monday(c.stopHour, 0); clock.advance(30 * 60)) tool.cycle();
            EXPECT_EQ(tool.core().automation()->automation().counters().curtailedMiners, 2u);
        }  // stopped
        // Only the file in the home survives the stop, so it must name the curtailed miner.
        EXPECT_NE(readFile(home.file("automation/kept-state.txt")).find("miner " + net + "2 "), std::string::npos);
        // The status verb tells what the stopped automation holds, without a scan.
        const auto status = testing::runCommand({TARNIX_TOOL_BINARY, "--home", home.path(), "automation", "status"},
                                                home.path(), std::chrono::seconds(60));
        EXPECT_EQ(status.exitCode, 0) << status.output;
        EXPECT_NE(status.output.find(net + "2 held schedule restores-to resume-mining"), std::string::npos)
            << status.output;
        EXPECT_NE(status.output.find("2 curtailed, 0 given up, fleet guard not holding"), std::string::npos)
            << status.output;
        if (c.dryRunWhileDown) writeFile(home.file("setting/automation.ini"), rules + "DryRun=1\n");
        // 19:00 restarts inside the window; 22:00 restarts after its 21:00 end, when the restore
        // must happen at the first cycle.
        clock.set(monday(c.startHour, 0));
        {
            AutomatedTool tool(home, clock);
            // The test uses <=, so the 23:00 cycle runs too.
            for (; clock.now() <= monday(23, 0); clock.advance(30 * 60)) {
                if (c.dryRunWhileDown && clock.now() == monday(22, 0))
                    writeFile(home.file("setting/automation.ini"), rules + "DryRun=0\n");
                tool.cycle();
            }
            EXPECT_EQ(tool.core().automation()->automation().counters().curtailedMiners, 0u);
            const std::string audit = tool.auditLog();
            // The start line says ", dry run" only in the case that switched it on while down.
            EXPECT_NE(audit.find(" * automation start (on" + std::string(c.dryRunWhileDown ? ", dry run" : "") +
                                 "; kept state read: 2 curtailed miners to reconcile"),
                      std::string::npos)
                << audit;
        }
        EXPECT_EQ(effects(sim, net + "2"), (std::vector<std::string>{"mining suspended", "mining resumed"}));
        // .3 cannot take "resume", so a reboot is its restore; a second reboot would show here as
        // an extra entry.
        EXPECT_EQ(effects(sim, net + "3"), (std::vector<std::string>{"mining suspended", "reboot"}))
            << "its reboot is the restore, never the watchdog's";
        for (const char* other : {"1", "4", "5", "6"}) EXPECT_TRUE(effects(sim, net + other).empty()) << other;
        sim.stop();
    }
}

// Each of the 16 iterations builds a new tool on the same home, so the cool-down and daily cap can
// hold only through what the home keeps between runs.
TEST(AutomationOnSimulatedFleet, ACrashLoopRebootsAFaultyMinerOnlyAsItsGuardsAllow) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [{"address": "127.91.9.1", "count": 3},
                                          {"address": "127.91.9.4", "state": "fault"}]})"))
        << sim.output();
    ToolHome home({{"127.91.9.1", "127.91.9.4"}}, kSettings);
    writeFile(home.file("setting/automation.ini"),
              "[AUTOMATION]\nEnabled=1\n[WATCHDOG]\nEnabled=1\nCycles=1\nFault=1\nCooldownMinutes=30\nDailyCap=3\n"
              "FleetTripPercent=50\n");
    FakeClock clock(monday(8, 0));
    // Four restarts 28 s apart, then one every 10 minutes for two hours: a new tool each time.
    for (int i = 0; i < 16; ++i) {
        AutomatedTool tool(home, clock);
        tool.cycle();
        // The clock moves after each cycle: 28 s for the first four steps, so four tools run
        // within about two minutes of 8:00, then ten minutes per step until about 9:52.
        clock.advance(i < 4 ? 28 : 10 * 60);
    }
    EXPECT_EQ(effects(sim, "127.91.9.4"), (std::vector<std::string>{"reboot", "reboot", "reboot"}))
        << "at 8:00, 8:30 and 9:00; then the daily cap";
    for (const char* other : {"127.91.9.1", "127.91.9.2", "127.91.9.3"}) EXPECT_TRUE(effects(sim, other).empty());
}

}  // namespace
}  // namespace tarnix
