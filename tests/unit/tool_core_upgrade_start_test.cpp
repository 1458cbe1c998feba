// ToolCore's Start Upgrade action: the checks in their order with their messages, the
// confirmations, the start/stop toggle and one press at a time, all on the action's own thread and
// reported through the observer. Every case here ends before anything is sent: the status queries
// are replaced and no upgrade is confirmed (the upgrades themselves are in
// integration/upgrade_operation_minersim_test.cpp).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "app/tool_core.h"
#include "operations/operation_dispatch.h"
#include "support/firmware_builder.h"
#include "support/no_queries.h"
#include "support/temp_dir.h"
#include "support/tool_core_internals.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
namespace fw = testing::firmware;

using testing::NoQueries;

// Records what the start thread tells the window and answers its questions from a list.
class StartObserver : public ToolCore::Observer {
public:
    // Messages from checks that refused the press, in the order they were sent.
    void checkFailed(const std::string& message) override {
        std::lock_guard lock(mutex_);
        messages.push_back(message);
    }
    // Called on the start thread. It records the question, wakes any waiter, and stays inside the
    // question while holdQuestions is set. Then it answers with the next scripted answer. An empty
    // list answers false, which cancels the upgrade.
    bool confirm(const std::string& question) override {
        std::unique_lock lock(mutex_);
        questions.push_back(question);
        changed_.notify_all();
        if (holdQuestions) changed_.wait_for(lock, 30s, [this] { return !holdQuestions; });
        if (answers.empty()) return false;
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    // Outcomes are never cleared, so the n-th press since the fixture began has outcome n.
    void upgradeStartEnded(UpgradeStartOutcome outcome) override {
        std::lock_guard lock(mutex_);
        outcomes.push_back(outcome);
        changed_.notify_all();
    }
    // count is 1-based, across all presses so far. Returns nullopt after 30 s without that many
    // outcomes.
    std::optional<UpgradeStartOutcome> waitForOutcome(size_t count) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 30s, [&] { return outcomes.size() >= count; })) return std::nullopt;
        return outcomes[count - 1];
    }
    bool waitForQuestion() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return !questions.empty(); });
    }
    // The hold is cleared under the lock and the waiter woken after, so confirm's wait sees the
    // new value.
    void release() {
        {
            std::lock_guard lock(mutex_);
            holdQuestions = false;
        }
        changed_.notify_all();
    }

    // The test resets messages, questions and answers between presses, once the previous press has
    // reported its outcome.
    std::vector<std::string> messages, questions;
    std::vector<UpgradeStartOutcome> outcomes;
    std::deque<bool> answers;
    bool holdQuestions = false;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

class ToolCoreUpgradeStart : public ::testing::Test {
protected:
    ToolCoreUpgradeStart() {
        // LangTypeSel 1 gives English texts unless a case changes it.
        testing::writeFile(home_.file("setting/system.ini"), "[SETTING]\nLangTypeSel=1\nMinerConnections=100\n");
        ToolCore::Options o;
        o.home = home_.path();
        o.queriesFactory = [](ToolCore&) { return std::make_unique<NoQueries>(); };
        core_ = std::make_unique<ToolCore>(o);
        core_->setObserver(&observer_);
    }
    // Shuts the core down first, so no start thread is still calling the observer when it is
    // detached.
    ~ToolCoreUpgradeStart() override {
        core_->shutdown();
        core_->setObserver(nullptr);
    }

    void addRow(const std::string& address, bool checked) {
        MinerRecord r;
        r.set(column::Ip, address);
        r.set(column::Status, "Running");
        ToolCoreInternals::table(*core_).showRecord(r);
        ToolCoreInternals::table(*core_).setChecked(ToolCoreInternals::table(*core_).findRow(address), checked);
    }
    // Writes the bytes under the home folder and returns the full path for the firmware field.
    std::string file(const std::string& name, const std::string& bytes) {
        const std::string path = home_.file(name);
        testing::writeFile(path, bytes);
        return path;
    }

    testing::TempDir home_;
    StartObserver observer_;
    std::unique_ptr<ToolCore> core_;
};

// Order of checks, as shown by the cases: an empty field first; then each path in a ';' list must
// exist; then rows and selection; then the file contents; and only then the questions. The
// liquid-cooling image asks two questions, a plain image asks one.
TEST_F(ToolCoreUpgradeStart, ChecksInTheirOrderThenTheConfirmations) {
    fw::ImageFields liquidImage;
    liquidImage.liquid = true;
    // Three inputs: a valid plain image, the same kind marked liquid-cooled, and 31 bytes, which
    // is rejected with code 001. The missing path is never written.
    const std::string plain = file("plain.bin", fw::kind1());
    const std::string liquid = file("liquid.bin", fw::kind1(liquidImage));
    const std::string shortFile = file("short.bin", std::string(31, 'x'));
    const std::string missing = home_.file("missing.bin");
    // The expected questions come from the same text table, in English.
    const std::string confirmQuestion = std::string(text(TextId::OpConfirmUpgrade, Language::English));
    const std::string liquidQuestion = std::string(text(TextId::OpConfirmLiquidUpgrade, Language::English));
    const std::string againQuestion = std::string(text(TextId::OpConfirmLiquidUpgradeAgain, Language::English));

    // None leaves the table empty. Otherwise two rows are added, and only the first is checked
    // when Checked.
    enum class Rows { None, Unchecked, Checked };
    struct Case {
        const char* name;
        Rows rows;
        std::string field;
        std::deque<bool> answers;
        UpgradeStartOutcome outcome;
        std::vector<std::string> messages;
        std::vector<std::string> questions;
        // 1 is English. The Chinese cases set 0.
        int langTypeSel = 1;
    } cases[] = {
        {"empty field", Rows::Checked, "", {}, UpgradeStartOutcome::Refused, {"Please select the firmware file."}, {}},
        {"empty field, Chinese", Rows::Checked, "", {}, UpgradeStartOutcome::Refused, {"请选择固件文件！"}, {}, 0},
        {"missing file",
         Rows::Checked,
         missing,
         {},
         UpgradeStartOutcome::Refused,
         {missing + ": file does not exist."},
         {}},
        {"the second of two paths is missing",
         Rows::Checked,
         plain + ";" + missing,
         {},
         UpgradeStartOutcome::Refused,
         {missing + ": file does not exist."},
         {}},
        // The file is checked after the rows: a bad file with no rows names the rows.
        {"no rows", Rows::None, shortFile, {}, UpgradeStartOutcome::Refused, {"Please scan the miner IP."}, {}},
        {"no checked row",
         Rows::Unchecked,
         shortFile,
         {},
         UpgradeStartOutcome::Refused,
         {"Please select the miner IP."},
         {}},
        {"31-byte file", Rows::Checked, shortFile, {}, UpgradeStartOutcome::Refused, {"Invalid firmware (001)"}, {}},
        {"31-byte file, Chinese",
         Rows::Checked,
         shortFile,
         {},
         UpgradeStartOutcome::Refused,
         {"无效固件 (001)"},
         {},
         0},
        {"cancelled", Rows::Checked, plain, {false}, UpgradeStartOutcome::Cancelled, {}, {confirmQuestion}},
        {"liquid cooling, the first question cancelled",
         Rows::Checked,
         liquid,
         {false},
         UpgradeStartOutcome::Cancelled,
         {},
         {liquidQuestion}},
        {"liquid cooling, the second question cancelled",
         Rows::Checked,
         liquid,
         {true, false},
         UpgradeStartOutcome::Cancelled,
         {},
         {liquidQuestion, againQuestion}},
    };
    // Counts presses across cases, since outcomes accumulate in the observer.
    size_t presses = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The language is set before each press, so the Chinese cases change only the texts.
        core_->updateSettings([&](ToolSettings& s) { s.langTypeSel = c.langTypeSel; });
        ToolCoreInternals::table(*core_).clearRows();
        if (c.rows != Rows::None) {
            addRow("127.67.250.1", c.rows == Rows::Checked);
            addRow("127.67.250.2", false);
        }
        observer_.messages.clear();
        observer_.questions.clear();
        observer_.answers = c.answers;
        // true means the press was taken. The checks and questions then run on the start thread
        // and report through the observer.
        ASSERT_TRUE(core_->startUpgrade(c.field));
        const auto outcome = observer_.waitForOutcome(++presses);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(*outcome, c.outcome);
        EXPECT_EQ(observer_.messages, c.messages);
        EXPECT_EQ(observer_.questions, c.questions);
        // The field is stored as FirmwareName even when the press is refused, including an empty
        // field.
        EXPECT_EQ(core_->settings().firmwareName, c.field) << "the field is kept as FirmwareName";
        // No case reaches an upgrade: nothing runs and no address is marked busy.
        EXPECT_FALSE(core_->operationBusy()) << "nothing started";
        EXPECT_EQ(core_->busyList().size(), 0u);
    }
}

// A bundle carries no liquid-cooling flag: it keeps the one of the previous check.
TEST_F(ToolCoreUpgradeStart, ABundleKeepsTheLiquidFlagOfThePreviousCheck) {
    fw::ImageFields liquidImage;
    liquidImage.liquid = true;
    fw::BundleFields layout;
    // A bundle with one kind4 package, which carries no liquid flag of its own.
    layout.packages = {{"7314", "CB3", fw::kind4()}};
    const std::string bundle = file("bundle.bin", fw::bundle(layout));
    const std::string liquid = file("liquid.bin", fw::kind1(liquidImage));
    const std::string plain = file("plain.bin", fw::kind1());
    addRow("127.67.250.1", true);
    const std::string liquidQuestion = std::string(text(TextId::OpConfirmLiquidUpgrade, Language::English));
    const std::string plainQuestion = std::string(text(TextId::OpConfirmUpgrade, Language::English));
    // The first bundle has no earlier check and asks the plain question. After the liquid image,
    // the bundle asks the liquid question. A plain image then asks the plain question again.
    const std::pair<std::string, std::string> presses[] = {
        {bundle, plainQuestion}, {liquid, liquidQuestion}, {bundle, liquidQuestion}, {plain, plainQuestion}};
    size_t count = 0;
    for (const auto& [path, question] : presses) {
        SCOPED_TRACE(path);
        observer_.questions.clear();
        ASSERT_TRUE(core_->startUpgrade(path));
        // No answers are scripted, so every first question returns false and each press ends
        // Cancelled.
        ASSERT_EQ(observer_.waitForOutcome(++count), UpgradeStartOutcome::Cancelled);
        EXPECT_EQ(observer_.questions, std::vector<std::string>{question});
    }
}

TEST_F(ToolCoreUpgradeStart, OnePressAtATimeAndTheToggleStopsARunningOperation) {
    const std::string plain = file("plain.bin", fw::kind1());
    addRow("127.67.250.1", true);

    // While the first press waits for its answer, a second one does nothing.
    observer_.holdQuestions = true;
    // The press is taken and its thread stays inside the first question, because holdQuestions is
    // set.
    ASSERT_TRUE(core_->startUpgrade(plain));
    ASSERT_TRUE(observer_.waitForQuestion());
    // A second press is refused while the first is still being handled.
    EXPECT_FALSE(core_->startUpgrade(plain));
    // The start is still running, so a short wait times out.
    EXPECT_FALSE(core_->waitForUpgradeStart(50ms));
    // Lets the held question return false, so the first press ends Cancelled.
    observer_.release();
    ASSERT_EQ(observer_.waitForOutcome(1), UpgradeStartOutcome::Cancelled);
    EXPECT_TRUE(core_->waitForUpgradeStart(30s));

    // A pool configuration runs (flag A, shared with the upgrade): the press stops it.
    std::mutex mutex;
    std::condition_variable changed;
    bool inJob = false, release = false;
    // Marks that it has started, then blocks until release is set, for at most 30 s, so the test
    // controls when the operation ends.
    const MinerJob blockingJob = [&](const std::string&) {
        std::unique_lock lock(mutex);
        inJob = true;
        changed.notify_all();
        changed.wait_for(lock, 30s, [&] { return release; });
        OperationResult r;
        r.word = StatusWord::Success;
        r.status = 0;
        return r;
    };
    Operation pools;
    pools.kind = OperationKind::Pools;
    pools.job = blockingJob;
    // Uses the checked row left from the first part.
    ASSERT_EQ(core_->startOperation(std::move(pools)).outcome, ToolCore::OperationStart::Outcome::Started);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return inJob; }));
    }
    observer_.questions.clear();
    // While the shared flag runs, the press acts as a stop: it ends Stopped, clears the Pools flag
    // and asks nothing.
    ASSERT_TRUE(core_->startUpgrade(plain));
    EXPECT_EQ(observer_.waitForOutcome(2), UpgradeStartOutcome::Stopped);
    EXPECT_FALSE(core_->operationRunning(OperationKind::Pools));
    EXPECT_TRUE(observer_.questions.empty());

    // Remote control (flag B) runs: the press is ignored.
    Operation remote;
    remote.kind = OperationKind::RemoteControl;
    remote.job = blockingJob;
    {
        // Lets the stopped Pools job return, so the operation ends before the next one starts.
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    ASSERT_TRUE(core_->waitForOperation(30s));
    {
        // Resets both flags so the same job can block again for remote control.
        std::lock_guard lock(mutex);
        release = false;
        inJob = false;
    }
    // The row is checked again, so the remote-control start has a selection.
    ToolCoreInternals::table(*core_).setChecked(ToolCoreInternals::table(*core_).findRow("127.67.250.1"), true);
    ASSERT_EQ(core_->startOperation(std::move(remote)).outcome, ToolCore::OperationStart::Outcome::Started);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return inJob; }));
    }
    // A press while remote control (the other flag) runs is taken but ends Busy and leaves that
    // operation running.
    ASSERT_TRUE(core_->startUpgrade(plain));
    EXPECT_EQ(observer_.waitForOutcome(3), UpgradeStartOutcome::Busy);
    EXPECT_TRUE(core_->operationRunning(OperationKind::RemoteControl));
    {
        // Releases the job and waits, so the operation has ended before the fixture shuts the core
        // down.
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    ASSERT_TRUE(core_->waitForOperation(30s));
}

}  // namespace
}  // namespace tarnix
