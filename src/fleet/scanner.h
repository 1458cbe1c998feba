#pragma once
// Scan cycles: the address list built from the checked IP sections, the scan queue, a fixed pool
// of scan workers, the record list (one record per answering miner), the busy list and the
// progress of the current cycle.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/text_table.h"
#include "fleet/miner_table.h"
#include "operations/busy_list.h"
#include "status/miner_queries.h"
#include "status/reply_context.h"
#include "workers/worker_pool.h"

namespace tarnix {

// The most scan workers a process runs, whatever MinerConnections asks for.
inline constexpr int kMaxScanWorkers = 5000;

// The announcement of a cut address list, in the given language.
std::string addressListCutText(uint64_t wanted, uint64_t kept, Language lang);

class Scanner {
public:
    struct Options {
        std::string ipIniPath;
        std::string ipFolder;
        std::string ipBindingIniPath;
        int workerCount = 100;                  // MinerConnections; 1 to kMaxScanWorkers are started
        std::function<Language()> language;     // at the moment a status word is written
        std::function<void()> progressChanged;  // refresh of the progress display
        // The address list was cut at its limit: `wanted` addresses, only `kept` are scanned.
        std::function<void(uint64_t wanted, uint64_t kept)> addressListCut;
        BusyList* busyList = nullptr;         // the shared busy list; the scanner's own when null
        WorkerPool::ThreadLauncher launcher;  // starts the scan workers (tests)
        // First pause before a scan step cut short by a local shortage runs again (it doubles
        // with every attempt, up to 40 times this).
        std::chrono::milliseconds localShortagePause{50};
    };

    Scanner(Options options, MinerQueries& queries, MinerTable& table);
    ~Scanner();  // stops and joins the workers
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // Address list from ip.ini. Returns how many addresses were cut at the limit (0 when the
    // list is whole); a cut is logged and reported through Options::addressListCut.
    uint64_t buildAddressList();
    size_t addressCount() const;
    std::vector<std::string> addressList() const;
    // Reload: empties table and record list and rebuilds the address list (first cycle, after
    // the IP sections changed).
    void setReload() { reload_ = true; }
    bool takeReload() { return reload_.exchange(false); }
    void reloadNow();

    // One cycle's start: reload when flagged, reset filters and counters, position list, queue,
    // workers (created once).
    void startCycle();

    bool monitoring() const { return monitoring_.load(); }
    void setMonitoring(bool on) { monitoring_ = on; }

    int total() const;
    int progressStep() const;
    int dispatched() const;
    int finished() const;
    // "Progress: %d%%": dispatched × 100 / total, capped at 100; 0 when total is 0.
    int progressPercent() const;
    std::string progressText(Language lang) const;
    // Waits up to `wait` until every address of the current cycle has been dispatched
    // (`untilFinished` false) or finished (true). True when that is so.
    bool waitForCycle(bool untilFinished, std::chrono::milliseconds wait) const;
    void refreshProgressNow() { refreshProgress(); }

    // Record list.
    size_t recordCount() const;
    std::vector<MinerRecord> records() const;
    MinerRecord lookupRecord(const std::string& address) const;  // empty record when unknown
    void clearRecords();

    // Busy list (miners being upgraded): their rows are left alone by the scan.
    void setBusy(const std::string& address, bool busy);
    bool isBusy(const std::string& address) const;
    BusyList& busyList() { return busy_; }

    // The position list of the current cycle (from ip-binding.ini).
    std::shared_ptr<const PositionList> positions() const;
    int workersStarted() const { return pool_.started(); }

    // One scan step for one address, as a worker runs it (exposed for tests). A step cut short
    // by the tool's own shortage of descriptors, buffers or memory waits and runs again (at
    // most kLocalShortageAttempts times); when the shortage lasts, the miner's row and record
    // stay as they were.
    // `connected`: the first connection of the step, already made to the management port by the
    // connect stage (the step takes it over), or none when the step connects itself.
    void probe(const std::string& address, UniqueFd connected = {});
    static constexpr int kLocalShortageAttempts = 12;
    // An address that refused its first connection or did not answer it in time (the connect
    // stage found it): the step ends as a step without an answer ends, no worker involved.
    void settleUnreachable(const std::string& address);

    // The pool of scan workers (tests and benchmarks read its connect stage).
    const WorkerPool& workers() const { return pool_; }

    // Scan steps of the current cycle cut short by a local shortage (at least once), and those
    // still cut short at their last attempt.
    struct LocalShortage {
        int cutShort = 0;
        int undecided = 0;
    };
    LocalShortage localShortage() const;

    // Stops and joins the workers (probes in flight finish first).
    void stop();

private:
    void startWorkers();
    // The exchanges of one scan step: fills the record (status included); 0 when the miner answered.
    int scanStep(const std::string& address, MinerRecord& record, UniqueFd connected);
    // The step of probe() after its address was counted dispatched.
    void runStep(const std::string& address, UniqueFd connected);
    // The end of a step whose exchanges are done: the log line, the status cell, settle().
    void finishStep(const std::string& address, MinerRecord record, int apiVersion, int result,
                    const std::string& status);
    // A typed step the exchange engine began: the miner information's remaining attempts on this
    // worker, then its end.
    void resumeTypedStep(const std::string& address, MinerRecord record, int apiVersion, int attemptsMade);
    // Puts the outcome of a step into the table and the record list and counts it finished.
    void settle(const std::string& address, MinerRecord record, int result, bool undecided);
    // One more address dispatched (the cycle's waiters learn when it was the last).
    void countDispatched();
    // The pause before attempt `attempt` + 1 of a step cut short by a local shortage.
    void waitAfterLocalShortage(int attempt);
    void loadPositions();
    void refreshProgress();

    Options options_;
    MinerQueries& queries_;
    MinerTable& table_;

    std::atomic<bool> reload_{true};
    std::atomic<bool> monitoring_{false};

    mutable std::mutex queueMutex_;  // address list, total, step
    std::vector<std::string> addresses_;
    AddressQueue queue_;  // the scan queue (its own lock)
    int total_ = 0;
    int progressStep_ = 1;

    mutable std::mutex counterMutex_;
    mutable std::condition_variable cycleProgress_;  // every address dispatched, or finished
    std::atomic<int> cycleTotal_{0};                 // total_, for the counters' side
    int dispatched_ = 0;
    int finished_ = 0;
    LocalShortage localShortage_;
    std::atomic<int> countdown_{0};

    mutable std::mutex recordMutex_;
    std::list<MinerRecord> records_;
    std::unordered_map<std::string, std::list<MinerRecord>::iterator> recordIndex_;

    BusyList ownBusy_;
    BusyList& busy_;

    mutable std::mutex positionMutex_;
    std::shared_ptr<const PositionList> positions_;  // replaced whole by each cycle

    WorkerPool pool_{queue_};  // the scan workers, started by the first cycle
};

}  // namespace tarnix
