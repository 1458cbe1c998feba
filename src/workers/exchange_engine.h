#pragma once
// The exchange engine of the scan: typed miners are scanned on events instead of on blocking
// workers. One thread and one epoll set run a small state machine per address taken from the
// scan queue:
//
//   connect (MinerTimeout) -> send the type-0 probe -> read its reply to its length
//   -> connect -> send the miner-information frame (type 19 or 22) -> read it to its length
//
// and one or two parse threads interpret the replies into records, as a worker would. The frames
// come from the queries' own builders (TypedScanExchanges), so each miner hears the same requests
// in the same order on the same connections as from a worker.
//
// What the engine does not finish goes to the pool's workers, from where it stands:
// - an address that refuses or does not connect in time is settled at once (no worker);
// - a probe without a valid typed reply of version 5 to 14 (legacy and version-4 miners, version
//   15 and above, silent or garbled hosts): the worker runs the version detection on a connection
//   that replays what the probe received, so the legacy fallback and the detection's rule for
//   silent hosts apply exactly as on a worker, and the probe is never sent twice. A host that
//   accepts and never answers has cost the engine one reply wait, no more;
// - a miner-information reply that is not good: the remaining attempts run on a worker;
// - a shortage of the tool's own (descriptors, buffers): the whole step runs on a worker.
//
// MinerConnections bounds the exchanges in flight; the probes' connection attempts run ahead of
// them within the open-file limit, so that a sweep of mostly empty addresses keeps thousands of
// attempts under way. MinerTimeout is the connect time-out of each connection and nothing else;
// a connect that has finished is never settled as silent.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "protocol/socket_io.h"
#include "status/miner_queries.h"
#include "workers/connect_pace.h"
#include "workers/worker_pool.h"

namespace tarnix {

class ExchangeEngine : public WorkFeed {
public:
    struct Options {
        const TypedScanExchanges* exchanges = nullptr;
        // Exchanges in flight at most (MinerConnections); at least 1. A connection attempt that
        // has not connected yet is no exchange: up to maxConnecting of them run at once, as many
        // as the share of attempts that connect lets the exchanges use.
        size_t maxExchanges = 100;
        size_t maxConnecting = 1024;
        // Read once per address taken; clear: the address is dropped, nothing is sent.
        std::function<bool()> runFlag;
        bool trimAddresses = false;
        // Parse threads; 0: one on a machine of two cores or fewer, else two.
        int parseThreads = 0;
        // An address that refused its connection or did not connect in time (engine thread).
        std::function<void(const std::string& address)> unreachable;
        // A typed miner whose miner information came back good: the version found, the record and
        // status text filled, the query's result (a parse thread).
        std::function<void(const std::string& address, MinerRecord record, int apiVersion, uint32_t auxiliary,
                           int result, std::string status)>
            finished;
        // The attempts of the miner information left after a first one that was not good; runs on
        // a worker.
        std::function<void(const std::string& address, MinerRecord record, int apiVersion, uint32_t auxiliary,
                           int attemptsMade)>
            retry;
    };

    struct Counters {
        uint64_t probed = 0;        // probe connections started
        uint64_t unreachable = 0;   // refused or not connected in time
        uint64_t onEvents = 0;      // both exchanges made by the engine, reply parsed
        uint64_t toWorkers = 0;     // handed to a worker (replayed probe, retries, shortages)
        uint64_t silentProbes = 0;  // probes connected without a byte of reply within the wait
        uint64_t dropped = 0;       // run flag clear
        size_t peakConnecting = 0;  // connection attempts of probes at once
        size_t peakExchanges = 0;   // exchanges at once
    };

    ExchangeEngine(AddressQueue& source, Options options);
    ~ExchangeEngine() override;

    bool start() override;
    void wake() override;
    bool take(ConnectedAddress& out, std::chrono::milliseconds wait, bool untilDrained) override;
    bool drained() const override;
    void requestStop() override;
    void stop() override;
    void onWorkerWanted(std::function<void()> wanted) override { workerWanted_ = std::move(wanted); }

    Counters counters() const;

private:
    enum class Phase { ProbeConnect, ProbeRead, StatusConnect, StatusRead };
    struct Job {
        std::string address;
        Phase phase = Phase::ProbeConnect;
        UniqueFd fd;  // the connection of the current phase; the job's own
        std::multimap<std::chrono::steady_clock::time_point, int>::iterator deadline;
        bool hasDeadline = false;
        bool tail = false;           // the probe read is in its short tail after the first bytes
        int reads = 0;               // receives of the current reply (the reader's polls)
        std::vector<uint8_t> reply;  // bytes of the current reply
        int apiVersion = 0;
        uint32_t auxiliary = 0;
        uint32_t statusType = 0;
        bool holdsSlot = false;                         // counted in exchanges_
        std::chrono::steady_clock::time_point started;  // the probe's connection attempt
    };
    void run();
    void parseLoop();
    // Starts probes while the bound and the source allow (a batch at a time); true when more wait.
    bool startProbes();
    // Opens the connection of the job's current phase and registers it, or says why it failed at
    // once (LocalResources: the tool's own shortage, not the miner's doing).
    Result<void, ConnectFailure> openConnection(Job& job);
    void onEvent(int fd, uint32_t events);
    void connected(std::unique_ptr<Job> job);
    // Sends the request of the job's exchange and waits for the reply. `queued`: the connection
    // was made a while ago and waited for a slot.
    void sendRequest(std::unique_ptr<Job> job, bool queued);
    // The connect of a job's connection ended without a connection (error: the errno value).
    void connectFailed(std::unique_ptr<Job> job, int error);
    // Connected probes that waited for a slot take the free ones.
    void admitQueued();
    void releaseSlot(Job& job);
    // The probe's connection attempt has connected.
    void probeConnected(const Job& job);
    bool mayConnectMore();
    void readable(std::unique_ptr<Job> job);
    void probeDone(std::unique_ptr<Job> job);
    void statusDone(std::unique_ptr<Job> job);
    // The replies ended since the last call go to the parse threads, with one wake-up.
    void flushToParse();
    void expire();
    void setDeadline(Job& job, std::chrono::milliseconds after);
    void clearDeadline(Job& job);
    std::unique_ptr<Job> detach(int fd);
    void attach(std::unique_ptr<Job> job);
    // The address's exchanges have ended (settled, handed over, or its reply queued for parsing).
    void release();
    bool drainedLocked() const;
    void notifyIfDrainedLocked();
    MinerRecord freshRecord(const Job& job) const;
    void settleUnreachable(const std::string& address);
    // The rest of the step to a worker: the detection on a connection replaying the probe's reply.
    void handOverProbe(std::unique_ptr<Job> job);
    void handOverInformationRetry(const Job& job);
    void handOver(ConnectedAddress item);
    void closeAll();

    AddressQueue& source_;
    Options options_;
    std::function<void()> workerWanted_;  // set before start()
    UniqueFd epoll_;
    UniqueFd wakeFd_;
    std::thread thread_;
    std::vector<std::thread> parsers_;
    std::atomic<bool> stopping_{false};

    // Engine thread only.
    std::unordered_map<int, std::unique_ptr<Job>> jobs_;
    std::multimap<std::chrono::steady_clock::time_point, int> deadlines_;
    std::deque<std::unique_ptr<Job>> connectedWaiting_;  // connected probes waiting for a slot
    size_t connecting_ = 0;                              // probe connection attempts under way
    size_t exchanges_ = 0;                               // jobs holding a slot
    std::vector<std::unique_ptr<Job>> toParse_;          // replies ended, not yet queued for parsing
    // Counters kept without the lock (this thread's, and the parse threads' onEvents_).
    std::atomic<uint64_t> probed_{0};
    std::atomic<uint64_t> onEvents_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> silentProbes_{0};
    std::atomic<size_t> peakConnecting_{0};
    std::atomic<size_t> peakExchanges_{0};
    ConnectPace pace_;  // the probes' connection attempts likely to connect soon

    mutable std::mutex mutex_;           // the fields below
    std::condition_variable ready_;      // workers: waiting_ or drained
    std::condition_variable parseWake_;  // parse threads
    std::deque<ConnectedAddress> waiting_;
    std::deque<std::unique_ptr<Job>> parseQueue_;
    size_t inFlight_ = 0;  // taken from the source, exchanges not yet ended
    size_t parsing_ = 0;
    size_t idleTakers_ = 0;  // workers waiting in take()       // replies queued for or in the hands of a parse thread
    size_t drainWaiters_ = 0;  // takers that end once everything is done
    Counters counters_;
};

}  // namespace tarnix
