/*
 * Turns moments into local calendar fields. The system clock uses the process's time zone, and the
 * fake clock shifts UTC by its fixed offset, which at() undoes to build moments.
 */
#include "automation/clock.h"

namespace tarnix {

std::time_t SystemClock::now() const { return std::time(nullptr); }

std::tm SystemClock::localTime(std::time_t when) const {
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}

std::tm FakeClock::localTime(std::time_t when) const {
    const std::time_t shifted = when + offset_;
    std::tm local{};
    gmtime_r(&shifted, &local);
    return local;
}

std::time_t FakeClock::at(int year, int month, int day, int hour, int minute, int second) const {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm reads the fields as UTC, and subtracting the offset gives the moment that localTime
    // shifts back to these same fields.
    return timegm(&t) - offset_;
}

long long localStamp(const std::tm& local) {
    return ((((local.tm_year + 1900LL) * 100 + local.tm_mon + 1) * 100 + local.tm_mday) * 100 + local.tm_hour) * 100 +
           local.tm_min;
}

}  // namespace tarnix
