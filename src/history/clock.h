#pragma once
// The clock the history reads: wall-clock seconds since the epoch (UTC). The real one for the
// tool; the fake one lets a test write a month of cycles in seconds.

#include <atomic>
#include <cstdint>
#include <ctime>

namespace tarnix::history {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since 1970-01-01 00:00:00 UTC.
    virtual int64_t now() const = 0;
};

class SystemClock final : public Clock {
public:
    int64_t now() const override { return static_cast<int64_t>(std::time(nullptr)); }
    // The one every tool shares.
    static const SystemClock& instance() {
        static const SystemClock clock;
        return clock;
    }
};

// Stands still until told to move; safe to read from any thread.
class FakeClock final : public Clock {
public:
    explicit FakeClock(int64_t start = 0) : now_(start) {}
    int64_t now() const override { return now_.load(); }
    void set(int64_t seconds) { now_.store(seconds); }
    void advance(int64_t seconds) { now_.fetch_add(seconds); }

private:
    std::atomic<int64_t> now_;
};

}  // namespace tarnix::history
