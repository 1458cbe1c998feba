// The firmware upgrade end to end against simulated miners (addresses 127.67.x.x only): through
// the dispatcher and ToolCore (a scan, the checked rows, Start Upgrade, the follow-up thread) and
// through the `upgrade` verb. The simulated miners judge each image with their own reading of the
// layout and journal what arrived, and how many streams they were receiving at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <sstream>

#include "app/operation_verbs.h"
#include "app/tool_core.h"
#include "fleet/table_rows.h"
#include "operations/firmware_file.h"
#include "operations/operation_dispatch.h"
#include "operations/upgrade_follow_up.h"
#include "operations/upgrade_operation.h"
#include "protocol/miner_interface.h"
#include "support/firmware_builder.h"
#include "support/minersim_harness.h"
#include "support/tool_core_internals.h"
#include "support/verb_run.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using minersim::json::Value;
using testing::MinerSim;
using testing::TempDir;
using testing::ToolHome;
namespace fw = testing::firmware;

using testing::firmware::localNoon;

// One file for every generation: an outer package built in 2021 (legacy miners and generation 0)
// with an embedded image (generation 1); generation 2 gets the whole file.
std::string everyGenerationFile() {
    fw::OuterFields outer;
    outer.bodyLength = 4096;
    outer.buildTime = localNoon(2021, 3, 4);
    fw::ImageFields embedded;
    embedded.payloadLength = 200000;
    embedded.buildTime = localNoon(2022, 5, 6);
    return fw::kind2(outer, embedded);
}

std::vector<Value> firmwareLines(const MinerSim& sim, const std::string& address) {
    std::vector<Value> out;
    for (Value& v : sim.journal(address))
        if (v["kind"].asString() == "firmware") out.push_back(std::move(v));
    return out;
}

// The most firmware streams the simulator received at once, over the given miners' journals
// (from the n-th firmware line of each on).
long long peakConcurrentTransfers(const MinerSim& sim, const std::vector<std::string>& addresses,
                                  const std::map<std::string, size_t>& from = {}) {
    long long peak = 0;
    for (const std::string& a : addresses) {
        const auto lines = firmwareLines(sim, a);
        const auto it = from.find(a);
        for (size_t i = it == from.end() ? 0 : it->second; i < lines.size(); ++i)
            peak = std::max(peak, lines[i]["concurrent"].asInt());
    }
    return peak;
}

std::string address(int block, int host) { return "127.67." + std::to_string(block) + "." + std::to_string(host); }

// --- The dispatcher and ToolCore ---

// Waits for the observer's report of a Start Upgrade press; answers OK to every question.
class UpgradeObserver : public ToolCore::Observer {
public:
    bool confirm(const std::string&) override { return true; }
    void checkFailed(const std::string& message) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
    }
    void upgradeStartEnded(UpgradeStartOutcome outcome) override {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(outcome);
        changed_.notify_all();
    }
    std::optional<UpgradeStartOutcome> waitForOutcome(size_t count) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 60s, [&] { return outcomes_.size() >= count; })) return std::nullopt;
        return outcomes_[count - 1];
    }
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<UpgradeStartOutcome> outcomes_;
    std::vector<std::string> messages_;
};

struct LanguageCase {
    int langTypeSel;
    int block;  // 127.67.<block>.x
    const char* success;
    const char* failed;
    const char* upgrading;
    const char* running;
};

void PrintTo(const LanguageCase& c, std::ostream* out) { *out << "LangTypeSel " << c.langTypeSel; }

class ToolCoreUpgrade : public ::testing::TestWithParam<LanguageCase> {};

// A scan, the checked rows, Start Upgrade: every generation reaches its final word in the row;
// a refused image and a dropped connection show the failure at once and leave the busy list; a
// miner that never reports stays "Upgrading" and busy: the scan leaves its row alone and a second
// upgrade skips it.
TEST_P(ToolCoreUpgrade, FromTheCheckedRowsToTheFinalWords) {
    const LanguageCase& lc = GetParam();
    const auto a = [&](int host) { return address(lc.block, host); };
    MinerSim sim;
    const char* const miners[] = {
        R"("version": 12)",
        R"("version": 8)",
        R"("version": 3)",
        R"("version": 12, "upgradeResult": "none")",
        R"("version": 12, "platform": "P1")",
        R"("version": 12, "firmwareFault": "drop")",
    };
    std::string fleet = R"({"defaults": {"installMs": 200, "firmwareDate": 20190801}, "miners": [)";
    for (int host = 1; host <= 6; ++host)
        fleet += std::string(host > 1 ? ", " : "") + R"({"address": ")" + a(host) + R"(", )" + miners[host - 1] + "}";
    ASSERT_TRUE(sim.start(fleet + "]}")) << sim.output();
    ToolHome home({{a(1), a(6)}}, "LangTypeSel=" + std::to_string(lc.langTypeSel) +
                                      "\nMinerTimeout=1000\nMinerConnections=50\nUpgradeThreadsSel=2");
    testing::writeFile(home.file("firmware.bin"), everyGenerationFile());
    ToolCore::Options o;
    o.home = home.path();
    o.replyPollMilliseconds = 100;
    o.upgradePollPause = 100ms;
    o.upgradeIdlePause = 100ms;
    ToolCore core(o);
    UpgradeObserver observer;
    core.setObserver(&observer);
    core.start(false);
    const auto status = [&](const std::string& address) {
        return ToolCoreInternals::table(core).cellText(ToolCoreInternals::table(core).findRow(address), column::Status);
    };
    // Bounded: each follow-up pass is an event to wait for.
    const auto waitForStatus = [&](const std::string& address, const std::string& word) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (status(address) != word && std::chrono::steady_clock::now() < deadline)
            core.upgradeFollowUp().waitForPasses(core.upgradeFollowUp().passes() + 1, 1s);
        return status(address) == word;
    };

    ASSERT_TRUE(core.runOnce());
    ASSERT_EQ(ToolCoreInternals::table(core).rowCount(), 6);
    ToolCoreInternals::table(core).setAllChecked(true);
    ASSERT_TRUE(core.startUpgrade(home.file("firmware.bin")));
    ASSERT_EQ(observer.waitForOutcome(1), UpgradeStartOutcome::Started);
    ASSERT_TRUE(core.waitForOperation(120s));
    EXPECT_EQ(core.dispatcher().lastPlannedWorkers(), 3) << "UpgradeThreadsSel + 1";
    EXPECT_LE(peakConcurrentTransfers(sim, {a(1), a(2), a(3), a(4), a(5), a(6)}), 3);

    // Failed transfers are final at once and leave the busy list.
    EXPECT_EQ(status(a(5)), lc.failed);
    EXPECT_EQ(status(a(6)), lc.failed);
    for (int host : {1, 2, 3}) {
        SCOPED_TRACE(a(host));
        // The legacy miner cannot report how its upgrade ends: the transfer's end is its word.
        const std::string transferred = lc.langTypeSel == 0 ? "已传输" : "Transferred";
        EXPECT_TRUE(waitForStatus(a(host), host == 3 ? transferred : std::string(lc.success)));
        const auto lines = firmwareLines(sim, a(host));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0]["installed"].asBool());
    }
    EXPECT_EQ(firmwareLines(sim, a(5))[0]["refused"].asString(), "platform");
    EXPECT_TRUE(firmwareLines(sim, a(6))[0]["dropped"].asBool());
    EXPECT_EQ(status(a(4)), lc.upgrading);
    EXPECT_EQ(core.busyList().addresses(), std::vector<std::string>{a(4)});
    EXPECT_EQ(core.upgradeWaitList().size(), 1u);

    // A scan refreshes every row but the busy miner's.
    ASSERT_TRUE(core.runOnce());
    EXPECT_EQ(status(a(1)), lc.running);
    EXPECT_EQ(status(a(4)), lc.upgrading);

    // A second upgrade skips the busy miner, which keeps its word; the others are upgraded again.
    ToolCoreInternals::table(core).setAllChecked(false);
    ToolCoreInternals::table(core).setChecked(ToolCoreInternals::table(core).findRow(a(4)), true);
    ToolCoreInternals::table(core).setChecked(ToolCoreInternals::table(core).findRow(a(1)), true);
    ASSERT_TRUE(core.startUpgrade(home.file("firmware.bin")));
    ASSERT_EQ(observer.waitForOutcome(2), UpgradeStartOutcome::Started);
    ASSERT_TRUE(core.waitForOperation(120s));
    EXPECT_TRUE(waitForStatus(a(1), lc.success));
    EXPECT_EQ(firmwareLines(sim, a(1)).size(), 2u);
    EXPECT_EQ(firmwareLines(sim, a(4)).size(), 1u);
    EXPECT_EQ(status(a(4)), lc.upgrading);
    EXPECT_TRUE(observer.messages().empty());
    core.shutdown();
    core.setObserver(nullptr);
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, ToolCoreUpgrade,
                         ::testing::Values(LanguageCase{1, 1, "Success", "Failed", "Upgrading", "Running"},
                                           LanguageCase{0, 2, "升级成功", "升级失败", "正在升级", "正常运行"}),
                         [](const auto& info) { return info.param.langTypeSel == 0 ? "Chinese" : "English"; });

// The dispatcher runs at most min(MinerConnections, 5000, UpgradeThreadsSel + 1) transfers at
// once, whatever the number of miners; the simulator counts the streams it receives at once.
TEST(UpgradeDispatch, ConcurrentTransfersStayWithinTheBound) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [{"address": "127.67.3.1", "count": 8, "version": 12, "installMs": 0}]})"))
        << sim.output();
    std::vector<std::string> miners;
    for (int host = 1; host <= 8; ++host) miners.push_back(address(3, host));
    TempDir dir;
    fw::ImageFields large;
    large.payloadLength = 8u << 20;
    testing::writeFile(dir.file("image.bin"), fw::kind1(large));
    const SelectionCheck selection = checkFirmwareSelection(dir.file("image.bin"));
    const FirmwareFileCheck check = checkFirmwareFile(selection.selection);
    ASSERT_TRUE(check.valid());

    testing::CountingContext context;
    context.setReplyPoll(200);
    CMinerInterface client(context);
    struct Case {
        int upgradeThreadsSel;
        int minerConnections;
        int bound;
    } cases[] = {{0, 100, 1}, {1, 100, 2}, {9, 3, 3}, {2, 5000, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE("UpgradeThreadsSel " + std::to_string(c.upgradeThreadsSel) + ", MinerConnections " +
                     std::to_string(c.minerConnections));
        std::map<std::string, size_t> before;
        for (const std::string& m : miners) before[m] = firmwareLines(sim, m).size();
        MinerTable table;
        BusyList busy;
        UpgradeWaitList waitList;
        std::mutex mutex;
        std::map<std::string, StatusWord> reported;
        OperationDispatcher::Options options;
        options.minerConnections = [&] { return c.minerConnections; };
        options.minerFinished = [&](const std::string& a, const OperationResult& r) {
            std::lock_guard lock(mutex);
            reported[a] = r.word;
        };
        OperationDispatcher dispatcher(withTableRows(options, table), busy);
        UpgradeOperationOptions uo;
        uo.firmware = check.file;
        uo.upgradeThreadsSel = c.upgradeThreadsSel;
        ASSERT_EQ(dispatcher.start(upgradeOperation(client, waitList, uo), miners),
                  OperationDispatcher::StartResult::Started);
        ASSERT_TRUE(dispatcher.waitUntilIdle(120s));
        EXPECT_EQ(dispatcher.lastPlannedWorkers(), c.bound);
        const long long peak = peakConcurrentTransfers(sim, miners, before);
        EXPECT_GE(peak, 1);
        EXPECT_LE(peak, c.bound);
        ASSERT_EQ(reported.size(), miners.size());
        for (const auto& [a, word] : reported) EXPECT_EQ(word, StatusWord::Upgrading) << a;
        EXPECT_EQ(waitList.size(), miners.size());
        EXPECT_EQ(busy.size(), miners.size()) << "accepted images keep their miners busy";
    }
    EXPECT_EQ(check.file.use_count(), 1) << "the operations released the checked file";
}

// --- The verb ---

using testing::VerbRun;

// `tarnixtool --home HOME upgrade ARGS...` in process.
VerbRun runUpgradeVerb(const std::string& home, const std::vector<std::string>& args,
                       const std::vector<std::string>& globalOptions = {}) {
    std::vector<std::string> all{"--home", home, "--yes"};  // several miners, no terminal to ask
    all.insert(all.end(), globalOptions.begin(), globalOptions.end());
    all.push_back("upgrade");
    all.insert(all.end(), args.begin(), args.end());
    return testing::runVerbsInProcess(all, OperationExchanges{});
}

std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> out = testing::linesOf(text);
    std::sort(out.begin(), out.end());
    return out;
}

// Each test has its own simulated miners (127.67.4-7.x), so that the tests may run side by side.
class UpgradeVerb : public ::testing::Test {
protected:
    UpgradeVerb() : home_({}, "MinerTimeout=1000\nMinerConnections=50\nUpgradeThreadsSel=2") {
        testing::writeFile(home_.file("firmware.bin"), everyGenerationFile());
    }
    void startMiners(const std::string& miners) {
        ASSERT_TRUE(sim_.start(
            R"({"defaults": {"installMs": 200, "firmwareDate": 20190801, "version": 12}, "miners": [)" + miners + "]}"))
            << sim_.output();
    }
    std::string firmware() const { return home_.file("firmware.bin"); }

    MinerSim sim_;
    ToolHome home_;
};

TEST_F(UpgradeVerb, OneLinePerMinerAsItsResultBecomesFinal) {
    startMiners(R"(
        {"address": "127.67.4.1"},
        {"address": "127.67.4.2", "version": 8},
        {"address": "127.67.4.3", "version": 3},
        {"address": "127.67.4.4", "version": 1},
        {"address": "127.67.4.5"},
        {"address": "127.67.4.6", "platform": "P1"},
        {"address": "127.67.4.7", "version": 2, "platform": "P1"},
        {"address": "127.67.4.8", "firmwareFault": "drop"},
        {"address": "127.67.4.9", "upgradeResult": "none"},
        {"address": "127.67.4.10", "installMs": 600000},
        {"address": "127.67.4.11", "upgradeResult": "unsuccessful"},
        {"address": "127.67.4.12", "upgradeResult": "installing"})");
    struct Case {
        const char* name;
        std::vector<std::string> args;   // after --firmware FILE
        std::vector<std::string> lines;  // sorted
        int exitCode;
    } cases[] = {
        {"both generations reach their final word",
         {"127.67.4.1", "127.67.4.2", "127.67.4.3", "127.67.4.4"},
         // Below API version 7 there is no result to ask for: the transfer's end is all there is.
         {"127.67.4.1 Success", "127.67.4.2 Success", "127.67.4.3 Transferred", "127.67.4.4 Transferred"},
         0},
        // Words, not pieces of words: "unsuccessful" is a failure.
        {"a result word that holds 'success'", {"127.67.4.11"}, {"127.67.4.11 Failed: upgrade=unsuccessful"}, 1},
        // A progress word is no final word: asked again until the wait limit.
        {"a progress word keeps the follow-up asking",
         {"--wait-limit", "0.05", "127.67.4.12"},
         {"127.67.4.12 installing: no upgrade result within the wait limit"},
         3},
        {"--no-wait ends after the transfer", {"--no-wait", "127.67.4.5"}, {"127.67.4.5 Upgrading"}, 0},
        {"refused images, typed and legacy",
         {"127.67.4.6", "127.67.4.7"},
         {"127.67.4.6 Failed: Data Error", "127.67.4.7 Failed: refused by the miner"},
         1},
        {"a connection dropped mid-transfer",
         {"127.67.4.8", "--no-wait"},
         {"127.67.4.8 Failed: closed without a reply"},
         1},
        // Without a result the poll's last word is "Failed" (a reply without "upgrade="); a
        // miner that never comes back is still "Upgrading" (an unknown end), and the exit status
        // is that of the failure.
        {"miners that never report end with their last word",
         {"--wait-limit", "0.05", "127.67.4.9", "127.67.4.10"},
         {"127.67.4.10 Upgrading: no upgrade result within the wait limit", "127.67.4.9 Failed: no upgrade result"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--firmware", firmware()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto started = std::chrono::steady_clock::now();
        const VerbRun r = runUpgradeVerb(home_.path(), args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(sortedLines(r.out), c.lines) << r.err;
        if (c.lines.back().find("127.67.4.9") != std::string::npos) {
            EXPECT_NE(r.err.find("--wait-limit"), std::string::npos) << r.err;
            EXPECT_GE(std::chrono::steady_clock::now() - started, 3s) << "0.05 minutes";
        }
    }
    for (const char* legacy : {"127.67.4.3", "127.67.4.4"})
        EXPECT_EQ(firmwareLines(sim_, legacy).at(0)["generation"].asString(), "legacy");
}

// For a bundle the verb asks each miner for its identity first: the firmware key picks the package.
TEST_F(UpgradeVerb, BundlePackagesByTheMinersFirmwareKeyAndJson) {
    startMiners(R"(
        {"address": "127.67.5.1", "chipData": "CH3203A-BINV12-7326X"},
        {"address": "127.67.5.2", "chipData": "CH3203A-BINV12-7346X"})");
    fw::ImageFields a, b, c, d;
    a.seed = 1;
    b.seed = 2;
    c.seed = 3;
    d.seed = 4;
    fw::BundleFields layout;
    layout.packages = {{"7314", "CB3", fw::kind4(a, b)}, {"7326", "CB5", fw::kind4(c, d)}};
    testing::writeFile(home_.file("bundle.bin"), fw::bundle(layout));
    const VerbRun r =
        runUpgradeVerb(home_.path(), {"--firmware", home_.file("bundle.bin"), "127.67.5.1", "127.67.5.2"}, {"--json"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(
        sortedLines(r.out),
        (std::vector<std::string>{
            R"({"ip": "127.67.5.1", "result": "Success", "ok": true, "reason": ""})",
            R"({"ip": "127.67.5.2", "result": "Failed", "ok": false, "reason": "no firmware image fits API 12"})"}));
    const auto received = firmwareLines(sim_, "127.67.5.1");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["received"].asInt(), (long long)fw::image(d).size()) << "image 2 of 7326-CB5";
    EXPECT_TRUE(firmwareLines(sim_, "127.67.5.2").empty()) << "no package for 7346-CB5: nothing sent";
}

// --workers is capped by the upgrade rule.
TEST_F(UpgradeVerb, WorkersCappedByUpgradeThreads) {
    startMiners(R"(
        {"address": "127.67.6.1", "count": 6, "installMs": 0},
        {"address": "127.67.6.11", "count": 6, "installMs": 0})");
    fw::ImageFields large;
    large.payloadLength = 4u << 20;
    testing::writeFile(home_.file("large.bin"), fw::kind1(large));
    struct Case {
        int upgradeThreadsSel;
        int block;  // first host of six miners
        long long bound;
    } cases[] = {{0, 1, 1}, {1, 11, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.upgradeThreadsSel);
        ToolHome home(
            {}, "MinerTimeout=1000\nMinerConnections=50\nUpgradeThreadsSel=" + std::to_string(c.upgradeThreadsSel));
        std::vector<std::string> args{"--firmware", home_.file("large.bin"), "--no-wait"};
        std::vector<std::string> miners;
        for (int i = 0; i < 6; ++i) miners.push_back("127.67.6." + std::to_string(c.block + i));
        args.insert(args.end(), miners.begin(), miners.end());
        const VerbRun r = runUpgradeVerb(home.path(), args, {"--workers", "50"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(sortedLines(r.out).size(), 6u);
        const long long peak = peakConcurrentTransfers(sim_, miners);
        EXPECT_GE(peak, 1);
        EXPECT_LE(peak, c.bound);
    }
}

// A bad file or a bad option: one line on standard error, exit status 2, nothing sent.
TEST_F(UpgradeVerb, BadFilesAndOptionsSendNothing) {
    startMiners(R"({"address": "127.67.7.1"})");
    fw::BundleFields wrongCrc;
    wrongCrc.packages = {{"7314", "CB3", fw::kind4()}};
    wrongCrc.checksum = fw::Checksum::Inverted;
    fw::ImageFields wrongType;
    wrongType.imageType = 5;
    testing::writeFile(home_.file("short.bin"), std::string(31, 'x'));
    testing::writeFile(home_.file("crc.bin"), fw::bundle(wrongCrc));
    testing::writeFile(home_.file("type.bin"), fw::image(wrongType));
    testing::writeFile(home_.file("empty.bin"), "");
    fw::ImageFields liquid;
    liquid.liquid = true;
    testing::writeFile(home_.file("liquid.bin"), fw::kind1(liquid));
    const std::string target = "127.67.7.1";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{target}, "upgrade: Please select the firmware file. (--firmware FILE)"},
        {{"--firmware", home_.file("missing.bin"), target}, home_.file("missing.bin") + ": file does not exist."},
        {{"--firmware", firmware() + ";" + home_.file("missing.bin"), target}, "missing.bin: file does not exist."},
        {{"--firmware", home_.file("empty.bin"), target}, "upgrade: Invalid firmware (000)"},
        {{"--firmware", home_.file("short.bin"), target}, "upgrade: Invalid firmware (001)"},
        {{"--firmware", home_.file("type.bin"), target}, "upgrade: Invalid firmware (007)"},
        {{"--firmware", home_.file("crc.bin"), target}, "upgrade: Invalid firmware: crc error"},
        {{"--firmware", firmware(), "--wait-limit", "0", target}, "--wait-limit needs a number of minutes"},
        {{"--firmware", firmware(), "--wait-limit", "soon", target}, "--wait-limit needs a number of minutes"},
        {{"--firmware", firmware(), "--no-wait=yes", target}, "--no-wait takes no value"},
        {{"--firmware", firmware()}, "upgrade: no target"},
        // Several files give no image to any miner: refused before any miner is contacted.
        {{"--firmware", firmware() + ";" + home_.file("crc.bin"), target}, "one firmware file at a time"},
        // A liquid-cooling firmware changes the miners' cooling mode: only when confirmed.
        {{"--firmware", home_.file("liquid.bin"), target}, "add --liquid to confirm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const VerbRun r = runUpgradeVerb(home_.path(), c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // The real binary the same way, and its help.
    const auto bad = testing::runCommand(
        {TARNIX_TOOL_BINARY, "--home", home_.path(), "upgrade", "--firmware", home_.file("short.bin"), target});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.output.find("Invalid firmware (001)"), std::string::npos) << bad.output;
    EXPECT_TRUE(sim_.journal(target).empty()) << "nothing reached the miner";

    const auto help = testing::runCommand({TARNIX_TOOL_BINARY, "upgrade", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* text :
         {"--firmware FILE", "--liquid", "--no-wait", "--wait-limit MINUTES", "UpgradeThreadsSel + 1"})
        EXPECT_NE(help.output.find(text), std::string::npos) << text;
    const auto all = testing::runCommand({TARNIX_TOOL_BINARY, "--help"});
    EXPECT_NE(all.output.find("  upgrade "), std::string::npos) << all.output;
    // Confirmed with --liquid, the liquid-cooling firmware goes ahead to the miner.
    {
        const VerbRun liquid =
            runUpgradeVerb(home_.path(), {"--firmware", home_.file("liquid.bin"), "--liquid", "--no-wait", target});
        EXPECT_NE(liquid.exitCode, 2) << liquid.err;
        EXPECT_EQ(liquid.err.find("--liquid"), std::string::npos) << liquid.err;
        EXPECT_EQ(liquid.out.rfind(target + " ", 0), 0u) << liquid.out;
        EXPECT_FALSE(sim_.journal(target).empty()) << "the miner was contacted";
    }
}

}  // namespace
}  // namespace tarnix
