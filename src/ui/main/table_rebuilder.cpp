/*
 * Runs each table rebuild on a worker thread started in the constructor. request sets the pending
 * flags under the mutex and wakes the loop. The loop takes and clears the flags before calling
 * rebuildOnce, so requests made during a rebuild are served by one more rebuild. stop sets
 * stopping_, wakes the loop and joins it.
 */
#include "ui/main/table_rebuilder.h"

#include <chrono>

#include "app/tool_core.h"
#include "diagnostics/crash_handler.h"

namespace tarnix {

TableRebuilder::TableRebuilder(ToolCore& core, std::function<void()> finished)
    : core_(core), finished_(std::move(finished)) {
    thread_ = startThread([this] { loop(); });
}

TableRebuilder::~TableRebuilder() { stop(); }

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
        // The column flag is ORed in: request(true) then request(false) before the loop wakes
        // still rebuilds the columns.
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
            if (stopping_) return;
            columns = pendingColumns_;
            pending_ = false;
            pendingColumns_ = false;
        }
        rebuildOnce(columns);
    }
}

void TableRebuilder::rebuildOnce(bool rebuildColumns) {
    // The cycle lock is the outermost lock; wait for it without blocking a stop for long.
    std::mutex& cycleLock = core_.monitor().cycleLock();
    // Polls try_lock every 50 ms instead of blocking, so a stop is seen within 50 ms even while a
    // scan cycle holds the lock.
    while (!cycleLock.try_lock()) {
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_; })) return;
    }
    // Takes over the lock already won by try_lock; it is released when this method returns.
    std::lock_guard cycle(cycleLock, std::adopt_lock);
    MinerTable& table = core_.table();
    if (rebuildColumns) {
        const ToolSettings settings = core_.settings();
        table.setColumns(prepareColumnMapping(settings.listColumnDisplaySel, core_.paths().listHeadersIni));
    }
    Scanner& scanner = core_.scanner();
    table.rebuild(scanner.records(), [&scanner](const std::string& address) { return scanner.isBusy(address); });
    scanner.refreshProgressNow();
    ++completed_;
    if (finished_) finished_();
}

}  // namespace tarnix
