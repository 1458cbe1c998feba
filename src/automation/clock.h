#pragma once
// Where the automation takes its time from: the system's clock in the tool, a clock the test moves
// by hand in the tests (a day of schedule runs in milliseconds).

#include <ctime>

namespace tarnix {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since the epoch.
    virtual std::time_t now() const = 0;
    // The local time of a moment (weekday, date, hour, minute).
    virtual std::tm localTime(std::time_t when) const = 0;
};

// The system clock and the process's time zone.
class SystemClock final : public Clock {
public:
    std::time_t now() const override;
    std::tm localTime(std::time_t when) const override;
};

// A clock that moves only when told to; its local time is UTC shifted by a fixed offset, so tests
// do not depend on the machine's time zone.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::time_t start = 0, int utcOffsetSeconds = 0) : now_(start), offset_(utcOffsetSeconds) {}
    std::time_t now() const override { return now_; }
    std::tm localTime(std::time_t when) const override;

    void set(std::time_t when) { now_ = when; }
    void advance(long long seconds) { now_ += static_cast<std::time_t>(seconds); }
    // The moment of a local date and time of this clock.
    std::time_t at(int year, int month, int day, int hour, int minute, int second = 0) const;

private:
    std::time_t now_;
    int offset_;
};

// Local date and minute as one comparable number: yyyymmddHHMM.
long long localStamp(const std::tm& local);

}  // namespace tarnix
