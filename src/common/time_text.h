#pragma once
// Time, date and duration texts shown in the table and written to logs.

#include <ctime>
#include <string>

namespace tarnix {

// Duration of a number of seconds: "59s", "00:01", "01:00", "1d 01:01".
// Seconds are dropped once a minute has passed; a negative value gives the empty text.
std::string durationText(long long seconds);

// "%Y-%m-%d %H:%M:%S" of the local time.
std::string localDateTimeText(std::time_t when);

// "%4d-%02d-%02d %02d:%02d" of the local time.
std::string localDateMinuteText(std::time_t when);

}  // namespace tarnix
