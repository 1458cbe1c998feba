// The address queue and the bounded workers shared by the scan and the operations.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "fleet/ip_sections.h"
#include "fleet/scanner.h"
#include "support/gate.h"
#include "support/temp_dir.h"
#include "workers/worker_pool.h"

namespace tarnix {
namespace {

using testing::Gate;

using namespace std::chrono_literals;

// A launcher that lets `allowed` threads start and then refuses, as the system does when it is
// out of threads or memory.
WorkerPool::ThreadLauncher refusingAfter(int allowed, std::atomic<int>& attempts) {
    // attempts is counted before the check, so the refused call is counted too. With allowed 3, a
    // pool that stops at the first refusal leaves the counter at 4.
    return [allowed, &attempts](std::function<void()> body) {
        if (attempts++ >= allowed)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    };
}

std::vector<std::string> numbered(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    return out;
}

TEST(AddressQueue, FirstInFirstOutAndAssignReplaces) {
    AddressQueue q;
    q.push("a");
    // assign discards the earlier "a". The later push appends after the assigned entries, and pop
    // returns false once the queue is empty.
    q.assign({"b", "c"});
    q.push("d");
    std::string out;
    std::vector<std::string> taken;
    while (q.pop(out)) taken.push_back(out);
    EXPECT_EQ(taken, (std::vector<std::string>{"b", "c", "d"}));
    EXPECT_TRUE(q.empty());
}

TEST(WorkerPool, WorkerCountIsAtLeastOneAndAtMostFiveThousand) {
    // cappedCount clamps the wanted count to the range 1 to 5000. Negatives and zero become 1, and
    // anything above 5000 becomes 5000.
    const std::pair<int, int> cases[] = {{-3, 1},      {0, 1},       {1, 1},        {100, 100},
                                         {5000, 5000}, {5001, 5000}, {100000, 5000}};
    for (const auto& [wanted, expected] : cases) EXPECT_EQ(WorkerPool::cappedCount(wanted), expected) << wanted;

    // Asked for more than the cap: exactly 5000 threads are created.
    AddressQueue q;
    WorkerPool pool(q);
    std::atomic<int> launched{0};
    WorkerPool::Options o;
    o.workers = 7000;
    o.handle = [](const std::string&) {};
    // The launcher counts its calls to show that start creates exactly the capped number of
    // threads, not the 7000 asked for.
    o.launcher = [&launched](std::function<void()> body) {
        ++launched;
        return std::thread(std::move(body));
    };
    EXPECT_EQ(pool.start(o), 5000);
    // No address is queued, so each worker finds the queue empty and ends. That lets join return
    // and active fall to 0.
    pool.join();
    EXPECT_EQ(launched.load(), 5000);
    EXPECT_EQ(pool.active(), 0);
}

// The multiset counts every call to handle. A size of 500 with 500 distinct values shows that no
// address was handled twice and none was missed across the 7 workers.
TEST(WorkerPool, EndingWorkersShareTheQueueAndEachAddressIsHandledOnce) {
    AddressQueue q;
    q.assign(numbered(500));
    WorkerPool pool(q);
    std::mutex m;
    std::multiset<std::string> handled;
    WorkerPool::Options o;
    o.workers = 7;
    o.handle = [&](const std::string& a) {
        std::lock_guard lock(m);
        handled.insert(a);
    };
    EXPECT_EQ(pool.start(o), 7);
    pool.join();
    EXPECT_EQ(handled.size(), 500u);
    EXPECT_EQ(std::set<std::string>(handled.begin(), handled.end()).size(), 500u);
}

TEST(WorkerPool, RefusedThreadsAreSurvivedAndTheStartedWorkersDoAllTheWork) {
    // With 0 threads allowed, no worker runs and all 40 addresses stay queued. With 1 or 3, the
    // workers that did start drain the whole queue.
    for (const int allowed : {0, 1, 3}) {
        AddressQueue q;
        q.assign(numbered(40));
        WorkerPool pool(q);
        std::atomic<int> attempts{0}, handled{0};
        WorkerPool::Options o;
        o.workers = 10;
        o.handle = [&](const std::string&) { ++handled; };
        o.launcher = refusingAfter(allowed, attempts);
        EXPECT_EQ(pool.start(o), allowed);
        EXPECT_EQ(attempts.load(), allowed + 1) << "no further attempt after the first refusal";
        pool.join();
        EXPECT_EQ(pool.active(), 0);
        EXPECT_EQ(handled.load(), allowed == 0 ? 0 : 40) << allowed;
        EXPECT_EQ(q.size(), allowed == 0 ? 40u : 0u);
    }
}

TEST(WorkerPool, ClearedRunFlagEndsWorkersAfterTheAddressInHand) {
    AddressQueue q;
    q.assign(numbered(100));
    WorkerPool pool(q);
    Gate gate;
    std::atomic<bool> run{true};
    std::atomic<int> handled{0};
    WorkerPool::Options o;
    o.workers = 4;
    o.runFlag = [&] { return run.load(); };
    o.handle = [&](const std::string&) {
        gate.pass();
        ++handled;
    };
    ASSERT_EQ(pool.start(o), 4);
    // Waiting until all four workers sit inside handle ensures each holds one address before the
    // flag is cleared. Without this, a worker still starting could pop more and the counts would
    // vary.
    ASSERT_TRUE(gate.waitForWaiting(4));
    run = false;
    gate.open();
    pool.join();
    EXPECT_EQ(handled.load(), 4);  // the four in hand finished; nobody took a fifth
    // Each worker took one more address, saw the cleared flag and dropped it.
    EXPECT_EQ(q.size(), 100u - 4 - 4);
}

TEST(WorkerPool, StopLetsWaitingWorkersFinishTheirAddressAndTakeNoNewOne) {
    AddressQueue q;
    q.assign(numbered(50));
    WorkerPool pool(q);
    Gate gate;
    std::atomic<int> handled{0};
    WorkerPool::Options o;
    o.workers = 3;
    o.whenEmpty = WorkerPool::WhenEmpty::Wait;
    o.handle = [&](const std::string&) {
        gate.pass();
        ++handled;
    };
    ASSERT_EQ(pool.start(o), 3);
    ASSERT_TRUE(gate.waitForWaiting(3));
    // requestStop returns without waiting for the workers, which is why active still reads 3 while
    // they are held at the gate.
    pool.requestStop();
    EXPECT_EQ(pool.active(), 3);  // the three in hand are still at work
    gate.open();
    pool.join();
    EXPECT_EQ(handled.load(), 3);
    // Only the three addresses in hand were taken, so 50 - 3 = 47 remain.
    EXPECT_EQ(q.size(), 47u);
    EXPECT_EQ(pool.active(), 0);
}

TEST(WorkerPool, WaitingWorkersIdleOnAnEmptyQueueAndWakeForNewAddresses) {
    AddressQueue q;
    WorkerPool pool(q);
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> handled;
    WorkerPool::Options o;
    o.workers = 2;
    o.whenEmpty = WorkerPool::WhenEmpty::Wait;
    o.idleWait = std::chrono::hours(1);  // only wake() can bring them back in time
    o.trimAddresses = true;
    o.handle = [&](const std::string& a) {
        std::lock_guard lock(m);
        handled.push_back(a);
        cv.notify_all();
    };
    ASSERT_EQ(pool.start(o), 2);
    // A second start launches nothing and returns the count already running.
    EXPECT_EQ(pool.start(o), 2) << "a pool is started once";
    // The blank third entry trims to nothing and never reaches handle, so the wait below expects
    // exactly two calls.
    q.assign({"  10.0.0.1 ", "10.0.0.2", "   "});
    pool.wake();
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return handled.size() == 2; }));
    }
    std::sort(handled.begin(), handled.end());
    EXPECT_EQ(handled, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));  // trimmed; the blank one dropped
    EXPECT_EQ(pool.active(), 2);                                             // still there, idle
    // stop returns only after the idle workers have ended, since active reads 0 right after it.
    pool.stop();
    EXPECT_EQ(pool.active(), 0);
}

// Every address answers as a typed miner.
class AnsweringQueries : public MinerQueries {
public:
    // Counts detectApiVersion calls, one for each address the scan probes.
    std::atomic<int> probes{0};
    ApiIdentity detectApiVersion(const std::string&) override {
        ++probes;
        return {10, 0};
    }
    QueryResult legacyMinerInfo(const std::string&, MinerRecord&, int) override {
        // The legacy query always fails, while newMinerInfo fills a MAC and a status. Every probed
        // address therefore ends up as a row.
        return Unexpected(QueryFailure::NoReply);
    }
    Result<PowerSupply, QueryFailure> hardwareQuery(const std::string&, MinerRecord&, int) override {
        return PowerSupply{};
    }
    QueryResult hardwareCheck(const std::string&, MinerRecord&, double, int) override { return {}; }
    QueryResult newMinerInfo(const std::string&, MinerRecord& r, int) override {
        r.set(column::MacAddr, "AA:BB:CC:DD:EE:01");
        r.set(column::Status, "Running");
        return {};
    }
};

// Six workers are wanted, but the launcher refuses after two. The two that start must still scan
// all 30 addresses of the saved range.
TEST(ScanWorkers, TheScanRunsWithTheWorkersTheSystemGave) {
    testing::TempDir home;
    Scanner::Options o;
    o.ipIniPath = home.file("setting/ip.ini");
    o.ipFolder = home.file("IP");
    o.ipBindingIniPath = home.file("setting/ip-binding.ini");
    o.workerCount = 6;
    std::atomic<int> attempts{0};
    o.launcher = refusingAfter(2, attempts);
    std::mutex m;
    std::condition_variable cv;
    int refreshes = 0;
    o.progressChanged = [&] {
        std::lock_guard lock(m);
        ++refreshes;
        cv.notify_all();
    };
    testing::writeFile(o.ipIniPath, "");
    ASSERT_TRUE(saveIpSections(o.ipIniPath, {IpSection::range("10.5.0.1", "10.5.0.30", "test")}));
    AnsweringQueries queries;
    MinerTable table;
    BusyList busy;
    o.busyList = &busy;
    Scanner scanner(o, queries, table);
    scanner.setMonitoring(true);
    scanner.startCycle();
    // workersStarted reports the two threads the launcher allowed, not the six requested.
    EXPECT_EQ(scanner.workersStarted(), 2);
    {
        std::unique_lock lock(m);
        // Each progress callback wakes this wait, which ends once all 30 addresses from .1 to .30
        // are finished. The 30 s bound turns a hang into a failure.
        ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return scanner.finished() == 30; }));
    }
    EXPECT_EQ(queries.probes.load(), 30);
    EXPECT_EQ(table.rowCount(), 30);
    // The scanner was given a pointer to this list in its options, so an address added afterwards
    // is seen by isBusy.
    busy.add("10.5.0.3");
    EXPECT_TRUE(scanner.isBusy("10.5.0.3")) << "the shared busy list";
    scanner.stop();
}

}  // namespace
}  // namespace tarnix
