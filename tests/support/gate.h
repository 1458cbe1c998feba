#pragma once
// A gate for tests of threads: jobs that reach it wait while it is closed (at most 30 s), and the
// test can wait (bounded) until a number of jobs are held there. It starts closed unless made open;
// a test may close it again to hold the next jobs.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarnix::testing {

class Gate {
public:
    Gate() = default;
    explicit Gate(bool open) : open_(open) {}

    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
        --waiting_;
    }
    // True when `count` jobs are held at the gate within 30 s.
    bool waitForWaiting(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ >= count; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

}  // namespace tarnix::testing
