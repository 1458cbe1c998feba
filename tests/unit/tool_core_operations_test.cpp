// ToolCore's operation actions, table rebuild and sort, and the operation values of the settings.
// The status queries are replaced, so nothing goes to the network.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "app/tool_core.h"
#include "operations/operation_checks.h"
#include "operations/operation_dispatch.h"
#include "support/gate.h"
#include "support/no_queries.h"
#include "support/temp_dir.h"
#include "support/tool_core_internals.h"

namespace tarnix {
namespace {

using testing::Gate;

using namespace std::chrono_literals;

using testing::NoQueries;

// Collects what the core reports. The finished list and the rebuild count are changed under the
// mutex, so waitForRebuilds wakes on them. statusChanges is only counted, so an atomic is enough.
class Recorder : public ToolCore::Observer {
public:
    void operationFinished(OperationKind kind) override {
        std::lock_guard lock(mutex);
        finished.push_back(kind);
    }
    void statusChanged() override { ++statusChanges; }
    void tableRebuilt() override {
        std::lock_guard lock(mutex);
        ++rebuilt;
        changed.notify_all();
    }
    // Gives up after 30 s, so a lost rebuild fails the test instead of hanging it.
    bool waitForRebuilds(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return rebuilt.load() >= count; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<OperationKind> finished;
    std::atomic<int> statusChanges{0}, rebuilt{0};
};

// The settings file gives English (LangTypeSel 1), the frequency bounds, and SuperSel and User1Sel
// only. User2Sel and User3Sel are absent, which the permission test relies on. NoQueries keeps the
// core off the network.
class ToolCoreOperations : public ::testing::Test {
protected:
    ToolCoreOperations() {
        testing::writeFile(home_.file("setting/system.ini"),
                           "[SETTING]\nLangTypeSel=1\nMinerConnections=100\n"
                           "[TOOL]\nFreqAdjustPercentMinimum=-20\nFreqAdjustPercentMaximum=50\n"
                           "[PERM]\nSuperSel=3\nUser1Sel=1\n");
        ToolCore::Options o;
        o.home = home_.path();
        o.queriesFactory = [](ToolCore&) { return std::make_unique<NoQueries>(); };
        core_ = std::make_unique<ToolCore>(o);
        core_->setObserver(&recorder_);
    }
    ~ToolCoreOperations() override { core_->setObserver(nullptr); }

    // Puts a record straight into the table, with no scan, and then sets the check box of the row
    // that holds that address.
    void addRow(const std::string& address, const std::string& status, bool checked) {
        MinerRecord r;
        r.set(column::Ip, address);
        r.set(column::Status, status);
        ToolCoreInternals::table(*core_).showRecord(r);
        ToolCoreInternals::table(*core_).setChecked(ToolCoreInternals::table(*core_).findRow(address), checked);
    }
    std::string status(const std::string& address) {
        return ToolCoreInternals::table(*core_).cellText(ToolCoreInternals::table(*core_).findRow(address),
                                                         column::Status);
    }
    static Operation operation(OperationKind kind, MinerJob job) {
        Operation op;
        op.kind = kind;
        op.job = std::move(job);
        return op;
    }

    testing::TempDir home_;
    Recorder recorder_;
    std::unique_ptr<ToolCore> core_;
};

// A finished job that reports the Success word with status 0.
OperationResult success() {
    OperationResult r;
    r.word = StatusWord::Success;
    r.status = 0;
    return r;
}

TEST_F(ToolCoreOperations, StartChecksTheSelectionAndRunsOnTheCheckedRows) {
    using Outcome = ToolCore::OperationStart::Outcome;
    auto job = [](const std::string&) { return success(); };
    // With an empty table, the start is refused with the scan message before anything runs.
    ToolCore::OperationStart s = core_->startOperation(operation(OperationKind::Pools, job));
    EXPECT_EQ(s.outcome, Outcome::Refused);
    ASSERT_TRUE(s.failure);
    EXPECT_EQ(s.failure->message(Language::English), "Please scan the miner IP.");

    addRow("10.0.0.1", "Running", false);
    addRow("10.0.0.2", "Running", false);
    // Rows exist but none is checked, so the refusal is the select-miner text.
    s = core_->startOperation(operation(OperationKind::Pools, job));
    EXPECT_EQ(s.outcome, Outcome::Refused);
    EXPECT_EQ(s.failure->text, TextId::OpSelectMinerIp);
    EXPECT_FALSE(core_->operationRunning(OperationKind::Pools)) << "a refused start leaves the flags alone";

    // Row 1 is the second row added, 10.0.0.2. Only that row is checked, which the status checks
    // below rely on.
    ToolCoreInternals::table(*core_).setChecked(1, true);
    Gate gate;
    // The job blocks at the gate, so the test can look at the core while the operation is still
    // running.
    s = core_->startOperation(operation(OperationKind::Pools, [&](const std::string&) {
        gate.pass();
        return success();
    }));
    ASSERT_EQ(s.outcome, Outcome::Started);
    // Waits until one job has reached the gate.
    ASSERT_TRUE(gate.waitForWaiting(1));
    EXPECT_TRUE(core_->operationBusy());
    // Pools and Upgrade share one running flag, so asking about Upgrade reports the Pools run.
    EXPECT_TRUE(core_->operationRunning(OperationKind::Upgrade)) << "flag A is shared";
    EXPECT_EQ(core_->currentOperation(), OperationKind::Pools);
    // Any other kind is refused as Busy while an operation runs.
    EXPECT_EQ(core_->startOperation(operation(OperationKind::RemoteControl, job)).outcome, Outcome::Busy);
    EXPECT_FALSE(core_->sortTable(0)) << "no sort while an operation runs";
    // stopOperation clears the flag at once, even though the job is still held at the gate.
    core_->stopOperation(OperationKind::Pools);
    EXPECT_FALSE(core_->operationRunning(OperationKind::Pools));
    // Opening the gate lets the job return, so the operation can finish.
    gate.open();
    ASSERT_TRUE(core_->waitForOperation(30s));
    // Only the checked row gets the job's result. The unchecked row keeps the status it was added
    // with.
    EXPECT_EQ(status("10.0.0.2"), "Success");  // LangTypeSel 1: English
    EXPECT_EQ(status("10.0.0.1"), "Running");
    {
        std::lock_guard lock(recorder_.mutex);
        EXPECT_EQ(recorder_.finished, std::vector<OperationKind>{OperationKind::Pools});
    }
    // At least two status changes were reported while the operation ran.
    EXPECT_GE(recorder_.statusChanges.load(), 2);
    // Sorting is allowed again once the operation has finished.
    EXPECT_TRUE(core_->sortTable(0));
}

TEST_F(ToolCoreOperations, RebuildRunsAtOnceBeforeStartAndOnItsThreadAfter) {
    // Marking an address busy through the core is visible to the scanner, because both read the
    // same list.
    core_->busyList().add("10.0.0.9");
    EXPECT_TRUE(ToolCoreInternals::scanner(*core_).isBusy("10.0.0.9")) << "the scanner reads the core's busy list";

    const uint64_t before = core_->tableRebuildsCompleted();
    // Before start, the rebuild has completed and reported to the observer by the time the call
    // returns.
    core_->requestTableRebuild(true);
    EXPECT_EQ(core_->tableRebuildsCompleted(), before + 1);
    EXPECT_EQ(recorder_.rebuilt.load(), 1);

    // After start, the rebuild is waited for through the observer instead of being checked right
    // after the call.
    core_->start(false);
    core_->requestTableRebuild(false);
    ASSERT_TRUE(recorder_.waitForRebuilds(2));
    EXPECT_EQ(core_->tableRebuildsCompleted(), before + 2);
    // The rebuild marks the core busy only while it runs.
    EXPECT_FALSE(core_->operationBusy()) << "the rebuild's busy mark is gone";
    // Stops what start began before the fixture tears down.
    core_->shutdown();
}

TEST_F(ToolCoreOperations, PermissionLevelsAndFrequencyBoundsAreCoreValues) {
    const PermissionLevels stored = core_->permissionLevels();
    EXPECT_EQ(stored.user1, 1);
    // User2Sel is absent from the file and reads as 0.
    EXPECT_EQ(stored.user2, 0);
    const FrequencyBounds bounds = core_->frequencyBounds();
    EXPECT_EQ(bounds.minimum, -20);
    EXPECT_EQ(bounds.maximum, 50);

    // The three values go to User1Sel, User2Sel and User3Sel in that order. SuperSel is not part
    // of them and keeps 3. The file is read back with a default of -1, so a key that was not
    // written shows as -1.
    ASSERT_TRUE(core_->storePermissionLevels({0, 2, 1}));
    const IniFile ini(home_.file("setting/system.ini"));
    EXPECT_EQ(ini.readInt("PERM", "User1Sel", -1), 0);
    EXPECT_EQ(ini.readInt("PERM", "User2Sel", -1), 2);
    EXPECT_EQ(ini.readInt("PERM", "User3Sel", -1), 1);
    EXPECT_EQ(ini.readInt("PERM", "SuperSel", -1), 3);
    EXPECT_EQ(core_->permissionLevels().user2, 2);
}

}  // namespace
}  // namespace tarnix
