#pragma once
// The table rebuild on a thread of its own: after a filter change, or with a full column build
// after a change of language or column mode. It holds the cycle lock (the outermost lock), so a
// rebuild never overlaps a scan cycle, and marks the busy flag while it works, so no operation
// starts meanwhile. Requests made while one runs are merged into the next rebuild.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "fleet/miner_table.h"
#include "operations/busy_list.h"
#include "record/miner_record.h"
#include "status/column_layout.h"

namespace tarnix {

class TableRebuilder {
public:
    struct Options {
        std::mutex* cycleLock = nullptr;                    // the monitoring loop's cycle lock
        std::function<std::vector<MinerRecord>()> records;  // a copy of the record list
        std::function<ColumnMapping()> columns;             // the columns of a column build
        std::function<void()> markBusy;                     // busy flag set ...
        std::function<void()> clearBusy;                    // ... and cleared
        std::function<void()> refreshProgress;              // progress display and status line
        std::function<void()> finished;                     // after every rebuild (rebuild thread)
    };

    TableRebuilder(Options options, MinerTable& table, BusyList& busy);
    ~TableRebuilder();
    TableRebuilder(const TableRebuilder&) = delete;
    TableRebuilder& operator=(const TableRebuilder&) = delete;

    // Starts the rebuild thread; requests made before it runs wait for it.
    void start();
    bool started() const { return thread_.joinable(); }
    // With rebuildColumns the columns are built again first (all rows deleted; they come back
    // from the record list).
    void request(bool rebuildColumns);
    // One rebuild on the calling thread (used before the thread runs, when no scan can be running).
    void rebuildNow(bool rebuildColumns);
    // Rebuilds finished so far.
    uint64_t completed() const { return completed_.load(); }
    // Stops the thread (a rebuild in progress finishes first).
    void stop();

private:
    void loop();
    void rebuildLocked(bool rebuildColumns);

    Options options_;
    MinerTable& table_;
    BusyList& busy_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;
    bool pendingColumns_ = false;
    bool stopping_ = false;
    std::atomic<uint64_t> completed_{0};
    std::thread thread_;
};

}  // namespace tarnix
