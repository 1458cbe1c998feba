#pragma once
// The clock the history reads: the automation's (seconds since the epoch; the system's in the tool,
// a fake one that tests move by hand, so a month of cycles is written in seconds).

#include "automation/clock.h"

namespace tarnix::history {

using Clock = tarnix::Clock;
using SystemClock = tarnix::SystemClock;
using FakeClock = tarnix::FakeClock;

// The system clock every part of the history shares.
inline const Clock& systemClock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace tarnix::history
