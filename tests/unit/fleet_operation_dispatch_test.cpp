// The operation dispatcher with fake per-miner jobs: target queue, worker count, run flags, stop,
// one operation at a time, the busy list and the status words of the rows.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "fleet/table_rows.h"
#include "operations/operation_dispatch.h"
#include "operations/operation_jobs.h"
#include "operations/upgrade_operation.h"
#include "protocol/miner_interface.h"
#include "protocol/static_context.h"
#include "support/gate.h"

namespace tarnix {
namespace {

using testing::Gate;

using namespace std::chrono_literals;

// Builds the fake result every job in these tests returns: the given status word with status code
// zero.
OperationResult result(StatusWord word) {
    OperationResult r;
    r.word = word;
    r.status = 0;
    return r;
}

// Owns the table, the busy list and the counters that the dispatcher's callbacks write. The
// dispatcher is created on the first call to dispatcher() and reused for the rest of the test. Its
// callbacks read connections_ and language_ on every call, so changing them between starts takes
// effect on the next start.
class DispatchTest : public ::testing::Test {
protected:
    // Every test builds the complete column mapping before adding rows; a column build deletes
    // every row, so it must come first.
    void SetUp() override { table_.setColumns(buildColumnMapping(ColumnMode::Complete, std::nullopt)); }

    OperationDispatcher& dispatcher() {
        if (!dispatcher_) {
            OperationDispatcher::Options o;
            // Read at each start as the cap on workers. The worker-count cases show 7 connections
            // giving 7 workers and 0 connections still giving 1.
            o.minerConnections = [this] { return connections_.load(); };
            o.language = [this] { return language_.load(); };
            // Counts status-line refreshes. The first test expects exactly two per operation, one
            // before the workers and one after them.
            o.statusLineChanged = [this] { ++statusRefreshes_; };
            // Records each finished kind under mutex_ and samples busy() at that moment. The
            // run-flag test relies on the sample being true.
            o.finished = [this](OperationKind kind) {
                std::lock_guard lock(mutex_);
                finished_.push_back(kind);
                // The start buttons are reset before the busy flag clears.
                busyAtFinish_ = dispatcher_->busy();
            };
            // Keeps the last status word reported for each address, so tests can tell the word the
            // observer gets apart from the text the row shows.
            o.minerFinished = [this](const std::string& address, const OperationResult& r) {
                std::lock_guard lock(mutex_);
                reported_[address] = r.word;
            };
            // Counts the threads started; launched_ therefore equals the number of workers that
            // were really launched. The refusing-launcher test swaps this for one that throws.
            o.launcher = [this](std::function<void()> body) {
                ++launched_;
                return std::thread(std::move(body));
            };
            // The options go through withTableRows with the fixture's table, so row updates land
            // in table_. The busy list is shared too: the upgrade test adds through d.busyList()
            // and reads busy_.
            dispatcher_ = std::make_unique<OperationDispatcher>(withTableRows(o, table_), busy_);
        }
        return *dispatcher_;
    }

    // A row with a few filled cells, checked or not.
    void addRow(const std::string& address, const std::string& status, bool checked) {
        // MacAddr and ThsAvg are filled so a test can see a queued row's cells emptied and an
        // untouched row's cells kept.
        MinerRecord r;
        r.set(column::Ip, address);
        r.set(column::Status, status);
        r.set(column::MacAddr, "AA:BB:CC:DD:EE:FF");
        r.set(column::ThsAvg, "12.5");
        table_.showRecord(r);
        // The row is looked up after showRecord, and checked rows are what a start without
        // explicit targets runs on.
        table_.setChecked(table_.findRow(address), checked);
    }
    // Each lookup goes through findRow on the address, because rows may have been removed or
    // reordered since they were added.
    std::string status(const std::string& address) const {
        return table_.cellText(table_.findRow(address), column::Status);
    }
    std::string cell(const std::string& address, int id) const { return table_.cellText(table_.findRow(address), id); }

    // Only kind and job are set. workerLimit stays at its default, which the worker-count cases
    // treat as no limit for the kind.
    Operation jobOperation(OperationKind kind, MinerJob job) {
        Operation op;
        op.kind = kind;
        op.job = std::move(job);
        return op;
    }
    // ASSERT inside a void helper returns only from the helper, so a timeout marks the test failed
    // but the caller keeps running.
    void waitIdle() { ASSERT_TRUE(dispatcher().waitUntilIdle(30s)); }

    MinerTable table_;
    BusyList busy_;
    std::atomic<int> connections_{100};
    std::atomic<Language> language_{Language::English};
    std::atomic<int> launched_{0};
    std::atomic<int> statusRefreshes_{0};
    std::mutex mutex_;
    std::vector<OperationKind> finished_;
    bool busyAtFinish_ = false;
    std::map<std::string, StatusWord> reported_;
    // Declared last, so it is destroyed first, before the table_ and busy_ it was given.
    std::unique_ptr<OperationDispatcher> dispatcher_;
};

// Six rows with the odd ones checked give three targets; with 100 connections the smallest bound
// is 3, hence three launched threads.
TEST_F(DispatchTest, ThreeCheckedRowsAndOneHundredConnectionsGiveThreeWorkers) {
    for (int i = 1; i <= 6; ++i) addRow("10.0.0." + std::to_string(i), "Running", i % 2 == 1);
    std::mutex m;
    std::vector<std::string> jobs;
    // Jobs run on worker threads, so the shared vector is guarded by its own mutex.
    auto job = [&](const std::string& a) {
        std::lock_guard lock(m);
        jobs.push_back(a);
        return result(StatusWord::Success);
    };
    ASSERT_EQ(dispatcher().start(jobOperation(OperationKind::Pools, job)), OperationDispatcher::StartResult::Started);
    waitIdle();
    EXPECT_EQ(launched_.load(), 3);
    EXPECT_EQ(dispatcher().lastPlannedWorkers(), 3);
    EXPECT_EQ(dispatcher().lastWorkerCount(), 3);
    // Sorted because workers finish in no fixed order.
    std::sort(jobs.begin(), jobs.end());
    EXPECT_EQ(jobs, (std::vector<std::string>{"10.0.0.1", "10.0.0.3", "10.0.0.5"}));  // unchecked rows never
    EXPECT_EQ(status("10.0.0.1"), "Success");
    EXPECT_EQ(status("10.0.0.2"), "Running");  // untouched
    EXPECT_EQ(statusRefreshes_.load(), 2);     // before the workers and after them
}

// Traced cases: 50 targets with 100 connections gives 50; 7 connections gives 7; 0 connections
// still gives 1; kind limit 3 gives 3; 2 targets under limit 3 gives 2; 5200 targets with 6000
// connections is capped at 5000.
TEST_F(DispatchTest, WorkerCountIsTheSmallestOfTargetsMinerConnectionsFiveThousandAndTheKindsLimit) {
    struct Case {
        int rows, connections, kindLimit, workers;
    };
    const Case cases[] = {
        {50, 100, 0, 50}, {50, 7, 0, 7}, {50, 0, 0, 1}, {50, 100, 3, 3}, {2, 100, 3, 2}, {5200, 6000, 0, 5000},
    };
    for (const Case& c : cases) {
        // The same dispatcher serves every case, so the table is emptied before each one.
        table_.clearRows();
        for (int i = 0; i < c.rows; ++i)
            addRow("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), "", true);
        connections_ = c.connections;
        Operation op =
            jobOperation(OperationKind::RemoteControl, [](const std::string&) { return result(StatusWord::Success); });
        op.workerLimit = c.kindLimit;
        ASSERT_EQ(dispatcher().start(std::move(op)), OperationDispatcher::StartResult::Started);
        waitIdle();
        EXPECT_EQ(dispatcher().lastPlannedWorkers(), c.workers) << c.rows << " " << c.connections << " " << c.kindLimit;
        EXPECT_EQ(dispatcher().lastWorkerCount(), c.workers);
    }
}

// Ten checked rows with two connections give two workers. Both are held inside their jobs by the
// gate, so eight rows are still queued when stop is called.
TEST_F(DispatchTest, StopLetsMinersInProgressFinishAndStartsNoNewOne) {
    for (int i = 1; i <= 10; ++i) addRow("10.0.0." + std::to_string(i), "Running", true);
    connections_ = 2;
    Gate gate;
    std::atomic<int> started{0};
    auto job = [&](const std::string&) {
        ++started;
        gate.pass();
        return result(StatusWord::Success);
    };
    ASSERT_EQ(dispatcher().start(jobOperation(OperationKind::Pools, job)), OperationDispatcher::StartResult::Started);
    ASSERT_TRUE(gate.waitForWaiting(2));
    EXPECT_TRUE(dispatcher().running(OperationKind::Pools));
    // The pools button pressed again (or any start button sharing flag A).
    dispatcher().stop(OperationKind::Password);
    EXPECT_FALSE(dispatcher().running(OperationKind::Pools));
    EXPECT_TRUE(dispatcher().busy()) << "the operation ends when its workers have";
    gate.open();
    waitIdle();
    // Only the two jobs already in progress ran; no worker picked up another address after the
    // stop.
    EXPECT_EQ(started.load(), 2);
    // Each bool adds 0 or 1: two rows finished with Success and the eight never contacted stay
    // empty from being queued.
    int successes = 0, empty = 0;
    for (int i = 1; i <= 10; ++i) {
        const std::string s = status("10.0.0." + std::to_string(i));
        successes += s == "Success";
        empty += s.empty();  // emptied when queued, never contacted
    }
    EXPECT_EQ(successes, 2);
    EXPECT_EQ(empty, 8);
    EXPECT_EQ(finished_, std::vector<OperationKind>{OperationKind::Pools});
    EXPECT_FALSE(dispatcher().busy());
}

// While one job is held at the gate, every kind is refused, with and without explicit targets. The
// first operation stays current until its workers return.
TEST_F(DispatchTest, OnlyOneOperationRunsAtATime) {
    addRow("10.0.0.1", "", true);
    addRow("10.0.0.2", "", true);
    Gate gate;
    std::atomic<int> calls{0};
    auto held = [&](const std::string&) {
        ++calls;
        gate.pass();
        return result(StatusWord::Success);
    };
    ASSERT_EQ(dispatcher().start(jobOperation(OperationKind::Password, held)),
              OperationDispatcher::StartResult::Started);
    ASSERT_TRUE(gate.waitForWaiting(2));
    for (OperationKind other : {OperationKind::Password, OperationKind::Pools, OperationKind::RemoteControl,
                                OperationKind::Permissions, OperationKind::Upgrade}) {
        EXPECT_EQ(dispatcher().start(jobOperation(other, held)), OperationDispatcher::StartResult::Busy);
        EXPECT_EQ(dispatcher().start(jobOperation(other, held), {"10.9.9.9"}), OperationDispatcher::StartResult::Busy);
    }
    EXPECT_EQ(dispatcher().currentKind(), OperationKind::Password);
    gate.open();
    waitIdle();
    EXPECT_EQ(calls.load(), 2);
    EXPECT_FALSE(dispatcher().busy());
    EXPECT_FALSE(dispatcher().running(OperationKind::Password));
    // Idle again: the next one starts.
    EXPECT_EQ(dispatcher().start(jobOperation(OperationKind::Permissions,
                                              [](const std::string&) { return result(StatusWord::Failed); })),
              OperationDispatcher::StartResult::Started);
    waitIdle();
    // The follow-up Permissions job returns Failed, which shows as the English word because
    // language_ is still English.
    EXPECT_EQ(status("10.0.0.1"), "Failed");
}

// At start, each checked row has every cell but the address emptied. The Status cell is the
// exception for a miner on the busy list.
TEST_F(DispatchTest, QueuedRowsAreEmptiedButBusyMinersKeepTheirStatus) {
    addRow("10.0.0.1", "正在升级", true);  // being upgraded
    addRow("10.0.0.2", "Running", true);
    addRow("10.0.0.3", "Running", false);
    // Listing the first row as busy is what keeps its status text while its other cells are still
    // emptied.
    busy_.add("10.0.0.1");
    Gate gate;
    auto job = [&](const std::string&) {
        gate.pass();
        return result(StatusWord::Success);
    };
    ASSERT_EQ(dispatcher().start(jobOperation(OperationKind::RemoteControl, job)),
              OperationDispatcher::StartResult::Started);
    ASSERT_TRUE(gate.waitForWaiting(2));
    // While the jobs run: every cell but the address emptied, Status kept for the busy miner.
    EXPECT_EQ(status("10.0.0.1"), "正在升级");
    EXPECT_EQ(status("10.0.0.2"), "");
    EXPECT_EQ(cell("10.0.0.1", column::MacAddr), "");
    EXPECT_EQ(cell("10.0.0.2", column::ThsAvg), "");
    EXPECT_EQ(cell("10.0.0.2", column::Ip), "10.0.0.2");
    // The unchecked row is not a target, so its cells stay as they were.
    EXPECT_EQ(cell("10.0.0.3", column::MacAddr), "AA:BB:CC:DD:EE:FF");  // unchecked: untouched
    // Emptying the cells leaves the check mark in place.
    EXPECT_TRUE(table_.isChecked(table_.findRow("10.0.0.2")));
    gate.open();
    waitIdle();
}

// Upgrade outcome words show as plain Success and Failed in English but have their own Chinese
// text, so one StatusWord can map to different display texts per language.
TEST_F(DispatchTest, RowStatusShowsWordsInTheLanguageAndOtherTextsUnchanged) {
    struct Case {
        StatusWord word;
        Language language;
        const char* shown;
    };
    const Case cases[] = {
        {StatusWord::Success, Language::English, "Success"},
        {StatusWord::Failed, Language::English, "Failed"},
        {StatusWord::UpgradeSuccess, Language::English, "Success"},
        {StatusWord::UpgradeFailed, Language::English, "Failed"},
        {StatusWord::Transferring, Language::English, "Transferring"},
        {StatusWord::Upgrading, Language::English, "Upgrading"},
        {StatusWord::Success, Language::Chinese, "成功"},
        {StatusWord::UpgradeFailed, Language::Chinese, "升级失败"},
    };
    // Each case rebuilds a single checked row and switches the language before starting, so the
    // text is chosen at the moment the row is written.
    for (const Case& c : cases) {
        table_.clearRows();
        addRow("10.0.0.1", "", true);
        language_ = c.language;
        const StatusWord word = c.word;
        ASSERT_EQ(dispatcher().start(
                      jobOperation(OperationKind::Password, [word](const std::string&) { return result(word); })),
                  OperationDispatcher::StartResult::Started);
        waitIdle();
        EXPECT_EQ(status("10.0.0.1"), c.shown) << c.shown;
        EXPECT_EQ(reported_["10.0.0.1"], c.word) << "the observer gets the word, not a text";
    }
    // The upgrade follow-up's texts: a word's internal text is translated, a miner's own text
    // is shown as it is.
    const struct {
        const char* text;
        Language language;
        const char* shown;
    } texts[] = {
        {"正在升级", Language::English, "Upgrading"},
        {"Incorrect Password", Language::English, "Incorrect Password"},
        {"没有权限", Language::Chinese, "没有权限"},
    };
    // setRowText translates a text it knows as a status word's text, for example the upgrading
    // text shown as "Upgrading" in English. Any other text, such as a miner's own reply, is
    // written as given.
    for (const auto& t : texts) {
        table_.clearRows();
        addRow("10.0.0.1", "", true);
        language_ = t.language;
        dispatcher().setRowText("10.0.0.1", t.text);
        EXPECT_EQ(status("10.0.0.1"), t.shown) << t.text;
    }
    // A row deleted meanwhile silently loses its update.
    dispatcher().setRowStatus("10.7.7.7", StatusWord::Success);
    EXPECT_EQ(table_.findRow("10.7.7.7"), -1);
}

// startingText is written into the row before the job runs. The job reads its own row from the
// worker thread to capture it.
TEST_F(DispatchTest, LogExportShowsStartingWhileItRuns) {
    for (const Language language : {Language::English, Language::Chinese}) {
        table_.clearRows();
        addRow("10.0.0.1", "Running", true);
        language_ = language;
        std::string during;
        // during is written on the worker thread and read only after waitIdle returns.
        Operation op = jobOperation(OperationKind::RemoteControl, [&](const std::string& a) {
            during = status(a);
            return result(StatusWord::Success);
        });
        op.startingText = TextId::OpExportStarting;
        ASSERT_EQ(dispatcher().start(std::move(op)), OperationDispatcher::StartResult::Started);
        waitIdle();
        EXPECT_EQ(during, language == Language::English ? "Starting" : "正在导出");
        EXPECT_EQ(status("10.0.0.1"), language == Language::English ? "Success" : "成功");
    }
}

// Upgrade, Pools and Password map to flag A, RemoteControl to B and Permissions to C. While a job
// is held, only its own flag is set, and it clears once the dispatcher is idle.
TEST_F(DispatchTest, RunFlagsAndTheEndOfTheDispatcher) {
    struct Case {
        OperationKind kind;
        RunFlag flag;
    };
    const Case cases[] = {{OperationKind::Upgrade, RunFlag::A},
                          {OperationKind::Pools, RunFlag::A},
                          {OperationKind::Password, RunFlag::A},
                          {OperationKind::RemoteControl, RunFlag::B},
                          {OperationKind::Permissions, RunFlag::C}};
    addRow("10.0.0.1", "", true);
    for (const Case& c : cases) {
        EXPECT_EQ(runFlagOf(c.kind), c.flag);
        Gate gate;
        ASSERT_EQ(dispatcher().start(jobOperation(c.kind,
                                                  [&](const std::string&) {
                                                      gate.pass();
                                                      return result(StatusWord::Success);
                                                  })),
                  OperationDispatcher::StartResult::Started);
        ASSERT_TRUE(gate.waitForWaiting(1));
        EXPECT_TRUE(dispatcher().runFlag(c.flag));
        for (RunFlag other : {RunFlag::A, RunFlag::B, RunFlag::C})
            if (other != c.flag) {
                EXPECT_FALSE(dispatcher().runFlag(other));
            }
        gate.open();
        waitIdle();
        EXPECT_FALSE(dispatcher().runFlag(c.flag));
        std::lock_guard lock(mutex_);
        ASSERT_FALSE(finished_.empty());
        EXPECT_EQ(finished_.back(), c.kind);
        // The finished callback runs while busy() still reports true.
        EXPECT_TRUE(busyAtFinish_) << "captions are reset before the busy flag clears";
    }
}

// perMiner takes over from job and receives the dispatcher itself. A workerLimit of
// upgradeThreadsSel + 1 = 3 gives three threads for 50 targets, and skipBusy leaves out the row
// already on the busy list.
TEST_F(DispatchTest, UpgradeShapedKindsPlugInWithTheirOwnStepLimitAndBusySkip) {
    for (int i = 1; i <= 50; ++i) addRow("10.2.0." + std::to_string(i), "Running", true);
    busy_.add("10.2.0.7");
    table_.setStatus("10.2.0.7", "正在升级");
    const int upgradeThreadsSel = 2;
    std::mutex m;
    std::set<std::string> transferred;
    Operation op;
    op.kind = OperationKind::Upgrade;
    op.workerLimit = upgradeThreadsSel + 1;
    op.skipBusy = true;
    op.perMiner = [&](OperationDispatcher& d, const std::string& address) {
        // Each transfer adds its address to the busy list and nothing here removes it: 49 added
        // plus the one listed before gives 50.
        d.busyList().add(address);
        d.setRowStatus(address, StatusWord::Transferring);
        {
            std::lock_guard lock(m);
            transferred.insert(address);
        }
        // The last status written wins, so transferred rows end on Upgrading. The skipped busy row
        // keeps its earlier text.
        d.setRowStatus(address, StatusWord::Upgrading);
    };
    ASSERT_EQ(dispatcher().start(std::move(op)), OperationDispatcher::StartResult::Started);
    waitIdle();
    EXPECT_EQ(launched_.load(), 3);
    EXPECT_EQ(transferred.size(), 49u);
    EXPECT_EQ(transferred.count("10.2.0.7"), 0u);
    EXPECT_EQ(status("10.2.0.7"), "正在升级") << "a miner still being upgraded keeps its status";
    EXPECT_EQ(status("10.2.0.8"), "Upgrading");
    EXPECT_EQ(busy_.size(), 50u);
}

// With explicit targets, the job runs for those two addresses only. The checked table row is
// neither emptied nor updated, while the observer still hears about both.
TEST_F(DispatchTest, GivenTargetsLeaveTheTableAlone) {
    addRow("10.0.0.1", "Running", true);
    std::atomic<int> calls{0};
    ASSERT_EQ(dispatcher().start(jobOperation(OperationKind::RemoteControl,
                                              [&](const std::string&) {
                                                  ++calls;
                                                  return result(StatusWord::Success);
                                              }),
                                 {"10.3.0.1", "10.3.0.2"}),
              OperationDispatcher::StartResult::Started);
    waitIdle();
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(status("10.0.0.1"), "Running");
    EXPECT_EQ(cell("10.0.0.1", column::MacAddr), "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(reported_.size(), 2u);
}

// beginTableWork holds the busy flag, so a start is refused and sets no run flag. During an
// operation, tryBeginTableWork returns false instead of waiting.
TEST_F(DispatchTest, TableWorkHoldsTheBusyFlagAndSortingIsRefusedDuringAnOperation) {
    addRow("10.0.0.1", "", true);
    dispatcher().beginTableWork();  // a rebuild
    EXPECT_TRUE(dispatcher().busy());
    EXPECT_EQ(dispatcher().start(
                  jobOperation(OperationKind::Pools, [](const std::string&) { return result(StatusWord::Success); })),
              OperationDispatcher::StartResult::Busy);
    EXPECT_FALSE(dispatcher().running(OperationKind::Pools)) << "a refused start leaves the flags alone";
    dispatcher().endTableWork();
    EXPECT_FALSE(dispatcher().busy());

    Gate gate;
    ASSERT_EQ(dispatcher().start(jobOperation(OperationKind::Pools,
                                              [&](const std::string&) {
                                                  gate.pass();
                                                  return result(StatusWord::Success);
                                              })),
              OperationDispatcher::StartResult::Started);
    ASSERT_TRUE(gate.waitForWaiting(1));
    EXPECT_FALSE(dispatcher().tryBeginTableWork()) << "no sort while an operation runs";
    gate.open();
    waitIdle();
    ASSERT_TRUE(dispatcher().tryBeginTableWork());
    dispatcher().endTableWork();
}

// A launcher that throws on every worker still lets the operation end. One worker is planned, none
// launched, the finished callback runs once, and both busy and the run flag clear. No
// minerConnections callback is given here.
TEST_F(DispatchTest, AnOperationWhoseWorkersCannotStartStillEnds) {
    addRow("10.0.0.1", "Running", true);
    OperationDispatcher::Options o;
    o.finished = [this](OperationKind kind) {
        std::lock_guard lock(mutex_);
        finished_.push_back(kind);
    };
    o.launcher = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    OperationDispatcher refusing(withTableRows(o, table_), busy_);
    ASSERT_EQ(refusing.start(
                  jobOperation(OperationKind::Pools, [](const std::string&) { return result(StatusWord::Success); })),
              OperationDispatcher::StartResult::Started);
    ASSERT_TRUE(refusing.waitUntilIdle(30s));
    EXPECT_EQ(refusing.lastPlannedWorkers(), 1);
    EXPECT_EQ(refusing.lastWorkerCount(), 0);
    EXPECT_FALSE(refusing.busy());
    EXPECT_FALSE(refusing.running(OperationKind::Pools));
    EXPECT_EQ(finished_, std::vector<OperationKind>{OperationKind::Pools});
}

// An operation is built once and run later on worker threads: it keeps the exchanges it was
// given, so a caller may hand over a temporary set (the window: poolsOperation(minerExchanges(), ...)).
TEST(OperationJobs, KeepTheirOwnCopyOfTheExchanges) {
    // The context and client exist only to be passed through to the fake exchanges, which ignore
    // the client.
    StaticProtocolContext context;
    CMinerInterface client(context);
    std::vector<std::string> calls;
    OperationExchanges exchanges;
    exchanges.configurePools = [&](CMinerInterface&, const std::string& a, const PoolSnapshot& p) {
        calls.push_back("pools " + p.coin + " " + a);
        return result(StatusWord::Success);
    };
    exchanges.changePassword = [&](CMinerInterface&, const std::string& a, const PasswordChange& p) {
        calls.push_back("password " + p.account + " " + a);
        return result(StatusWord::Success);
    };
    exchanges.setPermissions = [&](CMinerInterface&, const std::string& a, const PermissionLevels& l) {
        calls.push_back("permissions " + std::to_string(l.user2) + " " + a);
        return result(StatusWord::Success);
    };
    exchanges.runRemoteCommand = [&](CMinerInterface&, const std::string& a, const RemoteRequest& r) {
        calls.push_back("remote " + std::to_string(r.parameter) + " " + a);
        return result(StatusWord::Success);
    };
    PoolSnapshot pools;
    pools.coin = "HC";
    RemoteRequest request;
    request.parameter = 7;
    // Each builder stores a copy of the exchanges. Reassigning configurePools afterwards does not
    // reach the built pools operation, which still records "pools HC".
    std::vector<Operation> operations = {
        poolsOperation(exchanges, client, pools), passwordOperation(exchanges, client, {"user1", "a", "b"}),
        permissionsOperation(exchanges, client, {0, 2, 1}), remoteOperation(exchanges, client, request)};
    // The caller's set changes (or goes) before the workers run.
    exchanges.configurePools = [&](CMinerInterface&, const std::string&, const PoolSnapshot&) {
        calls.push_back("replaced");
        return result(StatusWord::Failed);
    };
    for (const Operation& op : operations) EXPECT_EQ(op.job("10.0.0.1").word, StatusWord::Success);
    EXPECT_EQ(calls, (std::vector<std::string>{"pools HC 10.0.0.1", "password user1 10.0.0.1", "permissions 2 10.0.0.1",
                                               "remote 7 10.0.0.1"}));
}

}  // namespace
}  // namespace tarnix

// An upgrade runs UpgradeThreadsSel + 1 transfers at once; a hand-edited system.ini can hold any int.
TEST(UpgradeWorkerLimit, IsOneMoreThanTheSettingForEveryInt) {
    struct Case {
        int setting;
        int limit;
    };
    // Traced cases: 0 gives 1, 2 gives 3, negative settings down to INT_MIN give 1, and INT_MAX
    // stays INT_MAX instead of overflowing when one is added.
    for (const Case c : {Case{0, 1}, Case{2, 3}, Case{-5, 1}, Case{INT_MIN, 1}, Case{INT_MAX, INT_MAX}})
        EXPECT_EQ(tarnix::upgradeWorkerLimit(c.setting), c.limit) << c.setting;
}
