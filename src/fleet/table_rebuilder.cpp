/*
 * Runs table rebuilds on one background thread. request() sets pending flags under mutex_ and
 * wakes loop(), which takes and clears them, takes the cycle lock when one is given, and calls
 * rebuildLocked(); rebuildNow() does the same work on the caller's thread. Requests that arrive
 * while a rebuild runs set the flags again, so they merge into one following rebuild, which builds
 * columns if any of them asked for it. stop() sets stopping_, wakes the thread and joins it.
 */
#include "fleet/table_rebuilder.h"
#include "diagnostics/crash_handler.h"

#include <chrono>

namespace tarnix {

TableRebuilder::TableRebuilder(Options options, MinerTable& table, BusyList& busy)
    : options_(std::move(options)), table_(table), busy_(busy) {}

TableRebuilder::~TableRebuilder() { stop(); }

void TableRebuilder::start() {
    std::lock_guard lock(mutex_);
    // A second start() is ignored, and so is a start() after stop(), because stopping_ is never
    // cleared.
    if (thread_.joinable() || stopping_) return;
    thread_ = startThread([this] { loop(); });
}

void TableRebuilder::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void TableRebuilder::request(bool rebuildColumns) {
    {
        std::lock_guard lock(mutex_);
        pending_ = true;
        // OR-ed in, so a plain request made after a column request still leaves the column build
        // pending.
        pendingColumns_ = pendingColumns_ || rebuildColumns;
    }
    wake_.notify_all();
}

void TableRebuilder::loop() {
    for (;;) {
        bool columns = false;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return pending_ || stopping_; });
            // Stopping wins over pending work: requests not yet taken are dropped.
            if (stopping_) return;
            columns = pendingColumns_;
            pending_ = false;
            pendingColumns_ = false;
        }
        // The cycle lock is the outermost lock; wait for it without blocking a stop for long.
        if (options_.cycleLock != nullptr) {
            bool stopped = false;
            // The lock is polled with try_lock instead of lock(), so a stop during a long scan
            // cycle ends the wait within about 50 ms instead of after the cycle.
            while (!options_.cycleLock->try_lock()) {
                std::unique_lock lock(mutex_);
                if (wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_; })) {
                    stopped = true;
                    break;
                }
            }
            if (stopped) return;
            // adopt_lock hands the lock already taken by try_lock to the guard, which releases it
            // when the rebuild returns.
            std::lock_guard cycle(*options_.cycleLock, std::adopt_lock);
            rebuildLocked(columns);
        } else {
            rebuildLocked(columns);
        }
    }
}

void TableRebuilder::rebuildNow(bool rebuildColumns) {
    if (options_.cycleLock != nullptr) {
        std::lock_guard cycle(*options_.cycleLock);
        rebuildLocked(rebuildColumns);
    } else {
        rebuildLocked(rebuildColumns);
    }
}

void TableRebuilder::rebuildLocked(bool rebuildColumns) {
    // The columns are set before the rows are rebuilt from the records, so the rows are built in
    // the new layout.
    if (rebuildColumns && options_.columns) table_.setColumns(options_.columns());
    if (options_.markBusy) options_.markBusy();
    const std::vector<MinerRecord> records = options_.records ? options_.records() : std::vector<MinerRecord>{};
    // One lock at a time: the busy list is copied before the table lock is taken.
    const auto busy = busy_.snapshot();
    table_.rebuild(records, [&busy](const std::string& address) { return busy.count(address) != 0; });
    if (options_.refreshProgress) options_.refreshProgress();
    if (options_.clearBusy) options_.clearBusy();
    // Counted before finished() runs, so the callback already sees this rebuild in completed().
    ++completed_;
    if (options_.finished) options_.finished();
}

}  // namespace tarnix
