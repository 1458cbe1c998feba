#pragma once
// The dispatch of batch operations: the target queue built from the checked rows of the miner
// table (or given by the command line), one dispatcher thread per started operation that runs a
// bounded number of workers over the queue, the run flags that stop them, the busy flag that lets
// only one operation (or table rebuild) run at a time, and "Set a row's status". The dispatcher
// knows no table: the rows are reached through its options (fleet/table_rows.h fills them for a
// MinerTable), so the command line dispatches with no table at all.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/text_table.h"
#include "operations/busy_list.h"
#include "operations/operation_kind.h"
#include "protocol/operation_params.h"
#include "workers/worker_pool.h"

namespace tarnix {

// The per-miner work of an operation on one address; its result text goes into the row.
using MinerJob = std::function<OperationResult(const std::string& address)>;

class OperationDispatcher;

struct Operation {
    OperationKind kind = OperationKind::RemoteControl;
    MinerJob job;
    // Written into the row before the job runs (the log export's "Starting"); by language.
    std::optional<TextId> startingText;
    // A bound beside MinerConnections (upgrades: UpgradeThreadsSel + 1); 0 for none.
    int workerLimit = 0;
    // Addresses in the busy list are skipped (upgrades).
    bool skipBusy = false;
    // Replaces the default step (starting text, job, result into the row, miner reported) for
    // kinds that write their own progress words, such as the upgrade procedure.
    std::function<void(OperationDispatcher& dispatcher, const std::string& address)> perMiner;
};

class OperationDispatcher {
public:
    struct Options {
        std::function<int()> minerConnections;  // MinerConnections, read at every start
        std::function<Language()> language;     // at the moment a row's status is written
        // The status line must be refreshed (before the workers start and after they ended).
        std::function<void()> statusLineChanged;
        // The operation ended: its start button shows the idle caption again. Dispatcher thread.
        std::function<void(OperationKind kind)> finished;
        // A miner's outcome, from the worker that handled it (the command line prints it).
        std::function<void(const std::string& address, const OperationResult& result)> minerFinished;
        // The rows of a table, where there is one (the window, the headless mode): start() without
        // targets takes the checked rows' addresses through `takeCheckedRows` (in table order; each
        // row emptied but its address, and its Status while the address is in `keepStatus`), and
        // "Set a row's status" writes the translated word through `rowStatus`. Without them an
        // operation needs its targets and writes no row.
        std::function<std::vector<std::string>(const std::unordered_set<std::string>& keepStatus)> takeCheckedRows;
        std::function<void(const std::string& address, std::string_view statusText, std::string_view reason)> rowStatus;
        WorkerPool::ThreadLauncher launcher;  // tests
        // A stop also ends the waits of the miners in hand within a fraction of a second (Failed
        // "stopped before sending" when their command had not gone out, Unknown "stopped after
        // sending" when its reply was awaited), instead of letting them finish: the command
        // line's Ctrl-C. The window's stop lets them finish.
        bool stopEndsMinersInHand = false;
    };

    OperationDispatcher(Options options, BusyList& busy);
    ~OperationDispatcher();  // clears the run flags and waits for the operation to end
    OperationDispatcher(const OperationDispatcher&) = delete;
    OperationDispatcher& operator=(const OperationDispatcher&) = delete;

    enum class StartResult { Started, Busy };
    // Starts an operation on the checked rows of the table, unless one is running (or the table
    // is being rebuilt or sorted). The target queue gets the address of every checked row in
    // table order, and each of those rows is emptied except its address (and its Status while
    // the miner is in the busy list). Sets the run flag of the kind. Without rows (no
    // `takeCheckedRows`) the queue is empty.
    StartResult start(Operation operation);
    // The same on given addresses (command line); no row is emptied.
    StartResult start(Operation operation, std::vector<std::string> targets);

    // Clears the run flag of the kind: workers finish the miner in hand and take no new one.
    void stop(OperationKind kind);
    void clearRunFlag(RunFlag flag) { runFlags_[static_cast<int>(flag)] = false; }
    bool runFlag(RunFlag flag) const { return runFlags_[static_cast<int>(flag)].load(); }
    bool running(OperationKind kind) const { return runFlag(runFlagOf(kind)); }

    // An operation, a rebuild or a sort is in progress.
    bool busy() const;
    bool operationActive() const { return operationActive_.load(); }
    std::optional<OperationKind> currentKind() const;
    // Waits until no operation runs; false when the time ran out.
    bool waitUntilIdle(std::chrono::milliseconds limit);

    // Work on the table that no operation may overlap: while it lasts the busy flag is set. A
    // rebuild marks it whatever runs; a sort is refused (false) while an operation runs.
    void beginTableWork();
    bool tryBeginTableWork();
    void endTableWork();

    // Set a row's status: the word in the operation's language, handed to `rowStatus` for the row
    // whose address is exactly `address` (a missing row is ignored there). `reason` (why it
    // failed) becomes the Status cell's tooltip.
    void setRowStatus(const std::string& address, StatusWord word, std::string_view reason = {});
    // The same for a text that may be a word's internal text (translated) or a miner's own text
    // (shown as it is): the upgrade follow-up's last words.
    void setRowText(const std::string& address, std::string_view text, std::string_view reason = {});
    // Reports a miner's outcome to the observer (the default step does it; custom steps call it).
    void reportMiner(const std::string& address, const OperationResult& result);

    // Workers started by the last operation, and how many it wanted.
    int lastWorkerCount() const { return lastWorkers_.load(); }
    int lastPlannedWorkers() const { return lastPlanned_.load(); }
    size_t pendingTargets() const { return targets_.size(); }

    BusyList& busyList() { return busy_; }
    Language language() const { return options_.language(); }

private:
    StartResult begin(Operation operation, std::vector<std::string>* targets);
    void dispatch(Operation operation);
    void runDefaultStep(const Operation& operation, const std::string& address);

    Options options_;
    BusyList& busy_;
    AddressQueue targets_;  // the target queue (its own lock is the target lock)

    mutable std::mutex stateMutex_;
    std::condition_variable idle_;
    std::atomic<bool> operationActive_{false};
    int tableWork_ = 0;  // rebuilds and sorts in progress; under stateMutex_
    std::optional<OperationKind> kind_;
    std::atomic<bool> runFlags_[3] = {false, false, false};
    std::atomic<int> lastWorkers_{0};
    std::atomic<int> lastPlanned_{0};

    std::mutex threadMutex_;
    std::thread thread_;  // the dispatcher thread of the last operation
};

}  // namespace tarnix
