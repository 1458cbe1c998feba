// The connect stage ahead of the workers, against listeners on loopback (block 127.72.2-4.x):
// which addresses reach a worker, how many connections are in flight or waiting, and stop.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"
#include "workers/connect_stage.h"
#include "workers/worker_pool.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kPort = 28889;

using Listener = testing::LoopbackListener;

std::string address(int block, int host) { return "127.72." + std::to_string(block) + "." + std::to_string(host); }

// What the workers and the stage reported.
struct Seen {
    std::mutex mutex;
    std::set<std::string> handled;          // reached a worker
    std::set<std::string> unreachable;      // reported by the stage
    std::vector<std::string> notConnected;  // reached a worker without a live connection
};

WorkerPool::Options options(Seen& seen, int workers, int timeoutMs) {
    WorkerPool::Options o;
    o.workers = workers;
    o.whenEmpty = WorkerPool::WhenEmpty::End;
    o.handle = [](const std::string&) { FAIL() << "the worker connected itself"; };
    o.connectAhead.port = kPort;
    o.connectAhead.timeoutMilliseconds = [timeoutMs] { return timeoutMs; };
    o.connectAhead.unreachable = [&seen](const std::string& a) {
        std::lock_guard lock(seen.mutex);
        seen.unreachable.insert(a);
    };
    o.handleConnected = [&seen](const std::string& a, UniqueFd socket) {
        const bool connected = testing::connectedTo(socket.get(), kPort);
        socket.reset();
        std::lock_guard lock(seen.mutex);
        seen.handled.insert(a);
        if (!connected) seen.notConnected.push_back(a);
    };
    return o;
}

TEST(ConnectStage, OnlyConnectedAddressesReachAWorker) {
    enum Kind { Answering, Refusing, Dropping };
    struct Case {
        int host;
        Kind kind;
    } cases[] = {{1, Answering}, {2, Refusing}, {3, Dropping}, {4, Answering},
                 {5, Refusing},  {6, Dropping}, {7, Answering}};
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<std::string> addresses;
    std::set<std::string> answering, others;
    for (const Case& c : cases) {
        const std::string a = address(2, c.host);
        addresses.push_back(" " + a + " ");  // blanks are trimmed
        if (c.kind == Answering) listeners.push_back(std::make_unique<Listener>(a, kPort, Listener::Answering));
        if (c.kind == Dropping) listeners.push_back(std::make_unique<Listener>(a, kPort, Listener::Silent));
        (c.kind == Answering ? answering : others).insert(a);
    }
    for (const auto& l : listeners) ASSERT_TRUE(l->ok());

    AddressQueue queue;
    queue.assign(addresses);
    Seen seen;
    WorkerPool pool(queue);
    WorkerPool::Options o = options(seen, 1, 300);
    o.trimAddresses = true;
    ASSERT_EQ(pool.start(std::move(o)), 1);
    ASSERT_NE(pool.connectStage(), nullptr);
    pool.join();  // the worker ends once every address is settled

    EXPECT_EQ(seen.handled, answering);
    EXPECT_EQ(seen.unreachable, others);
    EXPECT_TRUE(seen.notConnected.empty());
    const ConnectStage::Counters c = pool.connectStage()->counters();
    EXPECT_EQ(c.started, addresses.size());
    EXPECT_EQ(c.connected, answering.size());
    EXPECT_EQ(c.unreachable, others.size());
    EXPECT_TRUE(pool.connectStage()->drained());
}

// Forty addresses that drop the attempt, behind forty that refuse it: with a single worker, all
// forty silent ones are in flight at once, and none of them ever occupies the worker.
TEST(ConnectStage, SilentAddressesWaitTogetherWithoutAWorker) {
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<std::string> addresses;
    for (int host = 1; host <= 40; ++host) addresses.push_back(address(3, host));  // nobody listens
    for (int host = 101; host <= 140; ++host) {
        addresses.push_back(address(3, host));
        listeners.push_back(std::make_unique<Listener>(address(3, host), kPort, Listener::Silent));
        ASSERT_TRUE(listeners.back()->ok());
    }
    AddressQueue queue;
    queue.assign(addresses);
    Seen seen;
    WorkerPool pool(queue);
    ASSERT_EQ(pool.start(options(seen, 1, 500)), 1);
    pool.join();

    EXPECT_TRUE(seen.handled.empty());
    EXPECT_EQ(seen.unreachable.size(), addresses.size());
    EXPECT_GE(pool.connectStage()->counters().peakInFlight, 40u);
}

// Thirty answering addresses and one worker that holds its first connection: the stage stops
// connecting ahead once the waiting limit is reached, and goes on when the worker is free again.
TEST(ConnectStage, FewConnectionsWaitWhileTheWorkersAreBusy) {
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<std::string> addresses;
    for (int host = 1; host <= 30; ++host) {
        addresses.push_back(address(4, host));
        listeners.push_back(std::make_unique<Listener>(address(4, host), kPort, Listener::Answering));
        ASSERT_TRUE(listeners.back()->ok());
    }
    AddressQueue queue;
    queue.assign(addresses);
    Seen seen;
    std::mutex gateMutex;
    std::condition_variable gate;
    bool open = false, holding = false;
    WorkerPool pool(queue);
    WorkerPool::Options o = options(seen, 1, 1000);
    o.connectAhead.waitingLimit = 2;
    auto handle = o.handleConnected;
    o.handleConnected = [&](const std::string& a, UniqueFd socket) {
        {
            std::unique_lock lock(gateMutex);
            holding = true;
            gate.notify_all();
            gate.wait_for(lock, 10s, [&] { return open; });
        }
        handle(a, std::move(socket));
    };
    ASSERT_EQ(pool.start(std::move(o)), 1);
    {
        std::unique_lock lock(gateMutex);
        ASSERT_TRUE(gate.wait_for(lock, 10s, [&] { return holding; }));
    }
    // Give the stage every chance to run ahead: it may only fill the waiting limit.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline && pool.connectStage()->counters().connected < 3)
        std::this_thread::sleep_for(10ms);
    // The waiting limit, and one more for the worker that was free at the start.
    const ConnectStage::Counters held = pool.connectStage()->counters();
    EXPECT_LE(held.peakWaiting, 3u);
    EXPECT_LE(held.started, 4u);
    {
        std::lock_guard lock(gateMutex);
        open = true;
    }
    gate.notify_all();
    pool.join();
    EXPECT_EQ(seen.handled.size(), addresses.size());
    EXPECT_LE(pool.connectStage()->counters().peakWaiting, 3u);
}

// Stopping a pool whose stage waits on silent addresses with a long time-out: every attempt in
// flight is abandoned, nothing is reported unreachable, the workers end.
TEST(ConnectStage, StopAbandonsTheConnectionsInFlight) {
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<std::string> addresses;
    for (int host = 201; host <= 210; ++host) {
        addresses.push_back(address(3, host));
        listeners.push_back(std::make_unique<Listener>(address(3, host), kPort, Listener::Silent));
        ASSERT_TRUE(listeners.back()->ok());
    }
    AddressQueue queue;
    queue.assign(addresses);
    Seen seen;
    WorkerPool pool(queue);
    WorkerPool::Options o = options(seen, 2, 60000);
    o.whenEmpty = WorkerPool::WhenEmpty::Wait;
    o.idleWait = 50ms;
    ASSERT_EQ(pool.start(std::move(o)), 2);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && pool.connectStage()->counters().started < 1)
        std::this_thread::sleep_for(5ms);
    pool.stop();
    EXPECT_EQ(pool.active(), 0);
    EXPECT_GE(pool.connectStage()->counters().started, 1u);
    EXPECT_TRUE(seen.unreachable.empty());
    EXPECT_TRUE(seen.handled.empty());
}

TEST(ConnectStage, InFlightLimitKeepsAReserve) {
    const size_t limit = ConnectStage::inFlightLimit(100);
    EXPECT_GE(limit, 16u);
    EXPECT_LE(limit, ConnectStage::kMaxInFlight);
    EXPECT_LE(ConnectStage::inFlightLimit(5000), limit);
}

}  // namespace
}  // namespace tarnix
