#pragma once
// The connect stage ahead of the workers: one thread and one epoll set open the first connection
// of each address taken from an address queue, thousands at a time, without blocking, each with
// its own time-out. A connection that is made goes to a worker, which runs its exchange on it;
// an address that refuses or stays silent is reported at once and never occupies a worker.
//
// It connects ahead only as fast as workers take the connections: a new connection starts only
// while the ones waiting for a worker, plus the ones in flight that will likely be answered (by
// the share of answered attempts among the recent ones), stay below the waiting limit plus the
// workers that wait for work. Where few addresses answer, thousands are in flight at once;
// where most answer, hardly more than the workers can take. The connections in flight are
// bounded by the open-file limit, less a reserve for the rest of the program.
//
// MinerTimeout is the connect time-out of each attempt and nothing else: new attempts start in
// small batches between readings of the readiness reports, every report is read before any
// deadline is looked at, and an attempt past its deadline whose connect has finished all the same
// is decided by that outcome. A connection that was made is never settled as silent.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "workers/connect_pace.h"
#include "workers/worker_pool.h"

namespace tarnix {

class ConnectStage : public WorkFeed {
public:
    struct Options {
        uint16_t port = 0;
        // Read at each connection attempt (MinerTimeout, in milliseconds).
        std::function<int()> timeoutMilliseconds;
        // Read once per address taken; clear: the address is dropped, nothing is sent.
        std::function<bool()> runFlag;
        bool trimAddresses = false;  // blanks around a taken address are removed first
        // An address that refused the connection or did not answer within the time-out; called
        // on the stage's thread, before the address counts as done.
        std::function<void(const std::string& address)> unreachable;
        // Most connections in flight; 0: inFlightLimit(workers).
        size_t maxInFlight = 0;
        // Connections made and not yet taken by a worker that the stage aims at (a miner may close
        // an idle connection), beyond the workers waiting for one. At least 1.
        size_t waitingLimit = 1;
        // Workers taking connections (for the default in-flight bound).
        int workers = 1;
    };

    // What the stage did since it started (tests, benchmarks).
    struct Counters {
        uint64_t started = 0;        // connection attempts
        uint64_t connected = 0;      // handed to a worker connected
        uint64_t unreachable = 0;    // refused or timed out
        uint64_t handedUntried = 0;  // handed to a worker without a connection (local shortage)
        uint64_t dropped = 0;        // run flag clear
        size_t peakInFlight = 0;
        size_t peakWaiting = 0;
    };

    ConnectStage(AddressQueue& source, Options options);
    ~ConnectStage() override;  // stop()
    ConnectStage(const ConnectStage&) = delete;
    ConnectStage& operator=(const ConnectStage&) = delete;

    // The connections in flight allowed with this many workers: the open-file limit less a
    // reserve (an eighth of it, at least two descriptors per worker and 256 more), at least 16,
    // at most kMaxInFlight.
    static size_t inFlightLimit(int workers);
    static constexpr size_t kMaxInFlight = 65536;

    // Starts the thread. False when the epoll set, the wake-up descriptor or the thread cannot be
    // created (the workers then connect themselves).
    bool start() override;
    // New addresses in the source queue.
    void wake() override;
    // Waits up to `wait` for the next address with its connection. False on time-out, on stop,
    // and, with `untilDrained`, as soon as the stage is drained.
    bool take(ConnectedAddress& out, std::chrono::milliseconds wait, bool untilDrained) override;
    // Nothing left: the source queue is empty, nothing in flight, nothing waiting for a worker.
    bool drained() const override;
    // Takers return at once; the thread ends soon after.
    void requestStop() override;
    // Ends the thread and closes every connection in flight or waiting.
    void stop() override;

    Counters counters() const;

private:
    // An attempt under way: the socket (keyed by its number in pending_) and its deadline.
    struct Pending {
        UniqueFd socket;
        std::string address;
        std::multimap<std::chrono::steady_clock::time_point, int>::iterator deadline;
        std::chrono::steady_clock::time_point started;
    };

    void run();
    // Starts connections while the limits allow and the source has addresses, at most
    // kStartBatch at a time. True when it stopped at the batch bound with more to start.
    bool startConnections();
    static constexpr size_t kStartBatch = 128;
    bool drainedLocked() const;
    void notifyIfDrainedLocked();
    bool mayStartLocked();
    void completed(int socket);
    void expire();
    // An address is done without a worker: reported (connection failed) and counted.
    void settleUnreachable(const std::string& address);
    void handOver(ConnectedAddress item);
    void closeAll();

    AddressQueue& source_;
    Options options_;
    UniqueFd epoll_;
    UniqueFd wakeFd_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    // Stage thread only.
    std::unordered_map<int, Pending> pending_;
    std::multimap<std::chrono::steady_clock::time_point, int> deadlines_;
    std::atomic<bool> throttled_{false};  // the stage waits for a worker to take a connection
    ConnectPace pace_;                    // the attempts likely to connect soon
    size_t maxInFlight_ = 16;

    mutable std::mutex mutex_;  // the fields below
    std::condition_variable ready_;
    std::deque<ConnectedAddress> waiting_;
    size_t inFlight_ = 0;      // taken from the source and not yet waiting or settled
    size_t idleTakers_ = 0;    // workers waiting in take()
    size_t drainWaiters_ = 0;  // takers that end once everything is done
    Counters counters_;
};

}  // namespace tarnix
