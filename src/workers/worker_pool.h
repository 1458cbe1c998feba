#pragma once
// The address queue and the bounded workers that take addresses from it: one piece shared by the
// scan (workers that live as long as the scanner and idle while the queue is empty) and by the
// batch operations (workers that end when the queue is empty or their run flag is cleared).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace tarnix {

// A first-in first-out list of address texts under its own lock (the scan-queue lock of the
// scan, the target lock of an operation).
class AddressQueue {
public:
    // Replaces the whole contents.
    void assign(std::vector<std::string> addresses);
    void push(std::string address);
    void clear();
    // Removes and gives the first address; false when the queue is empty.
    bool pop(std::string& address);
    size_t size() const;
    bool empty() const { return size() == 0; }

private:
    mutable std::mutex mutex_;
    std::deque<std::string> addresses_;
};

class ConnectStage;

// An address handed to a worker by a feed ahead of the workers (the connect stage, the exchange
// engine): the connected socket (blocking, the worker's to use; closed with its owner), or none
// when the feed could not try for a shortage of the tool's own (descriptors, buffers, ports): the
// worker then connects itself, as it would without the feed. With `resume` set, the feed has
// already done part of the address's work and the worker runs `resume` instead (no socket then).
struct ConnectedAddress {
    std::string address;
    UniqueFd socket;
    std::function<void()> resume;
};

// What feeds the workers of a pool with addresses taken from its queue and prepared ahead.
// How long an epoll feed may wait for readiness: until the earliest of its connection deadlines
// (keyed by time), at most a second, so the loop still looks at its source now and then.
int millisecondsToFirstDeadline(const std::multimap<std::chrono::steady_clock::time_point, int>& deadlines);

class WorkFeed {
public:
    virtual ~WorkFeed() = default;
    // Starts the feed's thread(s). False when it cannot run (the workers then take addresses
    // from the queue themselves).
    virtual bool start() = 0;
    // New addresses in the source queue.
    virtual void wake() = 0;
    // Waits up to `wait` for the next address for a worker. False on time-out, on stop, and,
    // with `untilDrained`, as soon as the feed is drained.
    virtual bool take(ConnectedAddress& out, std::chrono::milliseconds wait, bool untilDrained) = 0;
    // Nothing left: the source queue is empty and nothing is in flight or waiting for a worker.
    virtual bool drained() const = 0;
    // Takers return at once; the thread(s) end soon after.
    virtual void requestStop() = 0;
    // Ends the thread(s) and closes every connection in flight or waiting.
    virtual void stop() = 0;
    // Called (from the feed's threads) when an address waits for a worker and none is idle; a
    // feed that never calls it gets all its workers at the start. Set before start().
    virtual void onWorkerWanted(std::function<void()> wanted) { (void)wanted; }
};

class WorkerPool {
public:
    // Upper bound of the workers of one pool (the operations' handle table had that many slots).
    static constexpr int kMaxWorkers = 5000;

    // Starts one thread running `body`. Throws std::system_error when the thread cannot be
    // created (as std::thread does); tests replace it to provoke that.
    using ThreadLauncher = std::function<std::thread(std::function<void()> body)>;

    enum class WhenEmpty {
        End,   // a worker ends when the queue is empty (an operation)
        Wait,  // a worker idles and looks again (the scan); only stop() ends it
    };

    struct Options {
        int workers = 1;  // wanted; at least 1, capped at kMaxWorkers
        WhenEmpty whenEmpty = WhenEmpty::End;
        // Read once per address, after it was taken and before it is used. Clear: with End the
        // worker ends, with Wait the address is dropped and the worker idles. Empty: always set.
        std::function<bool()> runFlag;
        // The work on one address.
        std::function<void(const std::string& address)> handle;
        bool trimAddresses = false;  // blanks around a taken address are removed first
        // How long an idle worker (Wait) sleeps before it looks at the queue again; wake()
        // and stop() end the sleep early.
        std::chrono::milliseconds idleWait{1000};
        ThreadLauncher launcher;  // std::thread when empty
        // Name in the log line written when a thread cannot be created.
        std::string name = "worker";

        // Connections made ahead: with a port, a connect stage (ConnectStage) takes the addresses
        // from the queue and opens their first connection, far more at once than there are
        // workers; a worker gets each address with its connected socket through handleConnected
        // (socket -1: the worker connects itself, the stage was short of descriptors). Addresses
        // that refuse or stay silent go to `unreachable` on the stage's thread and never reach a
        // worker. Without a port, or when the stage cannot start, workers take addresses from the
        // queue and call `handle`.
        struct ConnectAhead {
            uint16_t port = 0;
            std::function<int()> timeoutMilliseconds;  // read at each connection attempt
            std::function<void(const std::string& address)> unreachable;
            size_t maxInFlight = 0;   // 0: from the open-file limit
            size_t waitingLimit = 0;  // connections waiting for a worker; 0: a quarter of the workers + 2
        };
        ConnectAhead connectAhead;
        std::function<void(const std::string& address, UniqueFd socket)> handleConnected;
        // A feed of the pool's own making instead of the connect stage (the scan's exchange
        // engine); its addresses go to handleConnected, or to their `resume`. Null: none.
        std::function<std::unique_ptr<WorkFeed>(AddressQueue& queue, int workers)> feed;
        // With a feed of Options::feed: the workers started at once (0: all of them); the rest
        // start one at a time when the feed wants a worker, up to `workers`. A feed that finishes
        // most addresses itself then costs no thousand idle threads.
        int firstWorkers = 0;
    };

    explicit WorkerPool(AddressQueue& queue);
    ~WorkerPool();  // stop()
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The number of workers a pool will try to start for a wish: at least 1, at most kMaxWorkers.
    static int cappedCount(int wanted);

    // Starts the workers. When the system refuses a thread, the failure is logged and the pool
    // runs with the workers that did start. Returns how many started (0 when none could). A pool
    // is started once; later calls return the running count and start nothing.
    int start(Options options);
    int started() const { return started_.load(); }
    // Workers that have not ended yet.
    int active() const { return active_.load(); }

    // Idle workers (Wait) and the connect stage look at the queue at once.
    void wake();
    // The connect stage feeding the workers; null without one (tests, benchmarks read its counters).
    const ConnectStage* connectStage() const;
    // Whatever feeds the workers (the connect stage or a feed of Options::feed); null without one.
    const WorkFeed* feed() const { return stage_.get(); }
    bool stopping() const { return stopping_.load(); }
    // Sleeps up to `pause` on the calling thread (a worker that must wait before it tries again);
    // stop() ends the sleep early. False when the pool is stopping.
    bool pause(std::chrono::milliseconds pause);
    // Each worker finishes the address in hand, takes no new one and ends; returns when all
    // have ended.
    void stop();
    // The first half of stop(): returns at once; join() waits for the workers.
    void requestStop();
    // Waits until every worker has ended by itself (End: the queue ran empty or the run flag was
    // cleared). Returns at once when no worker was started.
    void join();

private:
    void workerLoop();
    // The loop of a worker fed by the connect stage.
    void connectedWorkerLoop();
    // Sleeps up to the idle wait; false when the pool is stopping.
    bool idle();
    // Starts one more worker when the pool has fewer than it may have (the feed wants one).
    void grow();
    // Starts one worker thread; false (logged) when the system refuses it. threadsMutex_ held.
    bool launchLocked(int number, int wanted);

    AddressQueue& queue_;
    Options options_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> started_{0};
    std::atomic<int> active_{0};
    std::mutex threadsMutex_;  // the thread list: start, join and stop may come from different threads
    std::vector<std::thread> threads_;
    int wanted_ = 0;              // under threadsMutex_: the workers the pool may have
    bool growthRefused_ = false;  // under threadsMutex_: the system refused a thread
    std::mutex idleMutex_;
    std::condition_variable idleWake_;
    uint64_t wakeups_ = 0;             // under idleMutex_
    std::unique_ptr<WorkFeed> stage_;  // set by start() before the workers run
};

}  // namespace tarnix
