#pragma once
// The table rebuild on a thread of its own: after a filter change, or with a full column build
// after a change of language or column mode. It holds the cycle lock, so a rebuild never overlaps
// a scan cycle, and never touches a widget: the view sees the result through the table version.
// Requests made while one runs are merged into the next rebuild.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace tarnix {

class ToolCore;

class TableRebuilder {
public:
    // `finished` runs on the rebuild thread after every rebuild.
    TableRebuilder(ToolCore& core, std::function<void()> finished);
    ~TableRebuilder();
    TableRebuilder(const TableRebuilder&) = delete;
    TableRebuilder& operator=(const TableRebuilder&) = delete;

    // With rebuildColumns the columns are built again first (all rows deleted; they come back
    // from the record list).
    void request(bool rebuildColumns);
    // Rebuilds finished so far.
    uint64_t completed() const { return completed_.load(); }
    // Stops the thread (a rebuild in progress finishes first).
    void stop();

private:
    void loop();
    void rebuildOnce(bool rebuildColumns);

    ToolCore& core_;
    std::function<void()> finished_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;
    bool pendingColumns_ = false;
    bool stopping_ = false;
    std::atomic<uint64_t> completed_{0};
    std::thread thread_;
};

}  // namespace tarnix
