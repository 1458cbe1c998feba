/*
 * Runs one batch operation at a time. begin() claims the busy flag under stateMutex_, sets the
 * kind's run flag, fills the target queue and starts a dispatcher thread. That thread sizes a
 * WorkerPool, lets each worker handle addresses until the pool ends, and then clears the run flag,
 * reports completion, drops the busy flag and wakes waitUntilIdle. Table rebuilds and sorts share
 * the same busy state through a counter, and row updates and outcomes reach the caller only
 * through optional callbacks.
 */
#include "operations/operation_dispatch.h"

#include <algorithm>
#include <system_error>

#include "common/log.h"
#include "diagnostics/crash_handler.h"
#include "protocol/socket_io.h"
#include "record/status_words.h"

namespace tarnix {

// Upgrade, pools and password share flag A, so stopping any of them clears the same flag.
RunFlag runFlagOf(OperationKind kind) {
    switch (kind) {
        case OperationKind::Upgrade:
        case OperationKind::Pools:
        case OperationKind::Password:
            return RunFlag::A;
        case OperationKind::RemoteControl:
            return RunFlag::B;
        case OperationKind::Permissions:
            return RunFlag::C;
    }
    // This is reached only for a value outside the enumerators.
    return RunFlag::B;
}

std::string_view operationKindName(OperationKind kind) {
    switch (kind) {
        case OperationKind::Upgrade:
            return "upgrade";
        case OperationKind::Pools:
            return "pools";
        case OperationKind::Password:
            return "password";
        case OperationKind::RemoteControl:
            return "remote control";
        case OperationKind::Permissions:
            return "permissions";
    }
    return "operation";
}

OperationDispatcher::OperationDispatcher(Options options, BusyList& busy) : options_(std::move(options)), busy_(busy) {
    // Missing callbacks get defaults so that dispatch() and language() can call them without
    // checks.
    if (!options_.minerConnections) options_.minerConnections = [] { return 100; };
    if (!options_.language) options_.language = [] { return Language::Chinese; };
}

OperationDispatcher::~OperationDispatcher() {
    // Clearing every flag first means workers take no new miner, so the join below does not wait
    // through the whole queue.
    for (auto& flag : runFlags_) flag = false;
    std::lock_guard lock(threadMutex_);
    if (thread_.joinable()) thread_.join();
}

OperationDispatcher::StartResult OperationDispatcher::start(Operation operation) {
    return begin(std::move(operation), nullptr);
}

OperationDispatcher::StartResult OperationDispatcher::start(Operation operation, std::vector<std::string> targets) {
    return begin(std::move(operation), &targets);
}

OperationDispatcher::StartResult OperationDispatcher::begin(Operation operation, std::vector<std::string>* targets) {
    {
        std::lock_guard lock(stateMutex_);
        // Testing and claiming happen under one lock, so two concurrent starts cannot both pass,
        // and any table work in progress refuses the start.
        if (operationActive_.load() || tableWork_ > 0) return StartResult::Busy;
        operationActive_ = true;
        kind_ = operation.kind;
    }
    const RunFlag flag = runFlagOf(operation.kind);
    runFlags_[static_cast<int>(flag)] = true;
    // The queue is rebuilt only here, while no worker of an earlier operation can be reading it.
    if (targets != nullptr) {
        targets_.assign(std::move(*targets));
    } else if (options_.takeCheckedRows) {
        targets_.assign(options_.takeCheckedRows(busy_.snapshot()));
    } else {
        targets_.assign({});
    }
    std::lock_guard lock(threadMutex_);
    // The previous dispatcher has cleared the busy flag, which is its last step.
    if (thread_.joinable()) thread_.join();
    try {
        // The lambda owns the operation; the thread is the only place that uses it afterwards.
        thread_ = startThread([this, operation = std::move(operation)]() mutable { dispatch(std::move(operation)); });
    } catch (const std::system_error& e) {
        Log(1, "%s: the dispatcher thread could not be created (%s)",
            std::string(operationKindName(kind_.value_or(OperationKind::RemoteControl))).c_str(), e.what());
        // Every change made above is undone, so a failed thread creation leaves the dispatcher
        // idle and startable.
        runFlags_[static_cast<int>(flag)] = false;
        targets_.clear();
        {
            std::lock_guard state(stateMutex_);
            operationActive_ = false;
            kind_.reset();
        }
        idle_.notify_all();
        return StartResult::Busy;
    }
    return StartResult::Started;
}

void OperationDispatcher::dispatch(Operation operation) {
    const RunFlag flag = runFlagOf(operation.kind);
    // Both the queue size and the connection setting are capped. For example, with 5 targets,
    // MinerConnections 100 and a workerLimit of 3, the pool gets 3 workers.
    const int targets = static_cast<int>(std::min<size_t>(targets_.size(), WorkerPool::kMaxWorkers));
    int limit = WorkerPool::cappedCount(options_.minerConnections());
    if (operation.workerLimit > 0) limit = std::min(limit, operation.workerLimit);
    const int workers = std::min(targets, limit);
    lastPlanned_ = workers;
    lastWorkers_ = 0;
    if (options_.statusLineChanged) options_.statusLineChanged();

    // With no targets or nothing to run, no pool is made, but the closing steps below still run,
    // so the operation always finishes.
    if (workers > 0 && (operation.job || operation.perMiner)) {
        WorkerPool pool(targets_);
        WorkerPool::Options po;
        po.workers = workers;
        po.whenEmpty = WorkerPool::WhenEmpty::End;
        po.runFlag = [this, flag] { return runFlags_[static_cast<int>(flag)].load(); };
        // Capturing the operation by reference is valid because pool.join() returns before
        // operation goes out of scope.
        po.handle = [this, &operation, flag](const std::string& address) {
            // The busy list is tested for each address when a worker takes it, not when the queue
            // is built.
            if (operation.skipBusy && busy_.contains(address)) return;
            // Where a stop lets go of the miner in hand, its waits end within a fraction of a second.
            std::function<bool()> stopped;
            if (options_.stopEndsMinersInHand)
                stopped = [this, flag] { return !runFlags_[static_cast<int>(flag)].load(); };
            const ScopedStopCondition stopCondition(std::move(stopped));
            if (operation.perMiner) {
                operation.perMiner(*this, address);
            } else {
                runDefaultStep(operation, address);
            }
        };
        po.launcher = options_.launcher;
        po.name = std::string(operationKindName(operation.kind)) + " worker";
        lastWorkers_ = pool.start(std::move(po));
        pool.join();
    }

    if (options_.statusLineChanged) options_.statusLineChanged();
    // The start button shows its idle caption again; the flags of the operation are cleared.
    runFlags_[static_cast<int>(flag)] = false;
    // finished runs while operationActive_ is still true, so a start() made from that callback
    // returns Busy.
    if (options_.finished) options_.finished(operation.kind);
    {
        std::lock_guard lock(stateMutex_);
        operationActive_ = false;
        kind_.reset();
    }
    idle_.notify_all();
}

void OperationDispatcher::runDefaultStep(const Operation& operation, const std::string& address) {
    // The starting text is written with an empty reason, before the job whose result replaces it.
    if (operation.startingText && options_.rowStatus)
        options_.rowStatus(address, text(*operation.startingText, language()), {});
    const OperationResult result = operation.job(address);
    setRowStatus(address, result.word, result.reason);
    reportMiner(address, result);
}

void OperationDispatcher::stop(OperationKind kind) { clearRunFlag(runFlagOf(kind)); }

bool OperationDispatcher::busy() const {
    std::lock_guard lock(stateMutex_);
    return operationActive_.load() || tableWork_ > 0;
}

std::optional<OperationKind> OperationDispatcher::currentKind() const {
    std::lock_guard lock(stateMutex_);
    return kind_;
}

bool OperationDispatcher::waitUntilIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(stateMutex_);
    // Only the operation is waited for; table work does not delay the return.
    return idle_.wait_for(lock, limit, [this] { return !operationActive_.load(); });
}

void OperationDispatcher::beginTableWork() {
    std::lock_guard lock(stateMutex_);
    ++tableWork_;
}

bool OperationDispatcher::tryBeginTableWork() {
    std::lock_guard lock(stateMutex_);
    // A sort is refused during an operation, while beginTableWork counts a rebuild
    // unconditionally.
    if (operationActive_.load()) return false;
    ++tableWork_;
    return true;
}

void OperationDispatcher::endTableWork() {
    std::lock_guard lock(stateMutex_);
    // An unmatched end leaves the counter at zero instead of going negative.
    if (tableWork_ > 0) --tableWork_;
}

void OperationDispatcher::setRowStatus(const std::string& address, StatusWord word, std::string_view reason) {
    // Without a rowStatus callback, as on the command line, no row is written.
    if (options_.rowStatus) options_.rowStatus(address, displayWord(word, language()), reason);
}

void OperationDispatcher::setRowText(const std::string& address, std::string_view text, std::string_view reason) {
    if (options_.rowStatus) options_.rowStatus(address, statusDisplayText(text, language()), reason);
}

void OperationDispatcher::reportMiner(const std::string& address, const OperationResult& result) {
    if (options_.minerFinished) options_.minerFinished(address, result);
}

}  // namespace tarnix
