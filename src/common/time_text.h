#pragma once
// Time, date and duration texts shown in the table and written to logs.

#include <ctime>
#include <string>
#include <string_view>

namespace tarnix {

// Duration of a number of seconds: "59s", "00:01", "01:00", "1d 01:01".
// Seconds are dropped once a minute has passed; a negative value gives the empty text.
std::string durationText(long long seconds);
// Seconds a duration text stands for ("59s", "00:01", "01:00", "1d 01:01"); 0 for the empty text.
long long durationTextSeconds(std::string_view text);

// "%Y-%m-%d %H:%M:%S" of the local time.
std::string localDateTimeText(std::time_t when);

// "%4d-%02d-%02d %02d:%02d" of the local time.
std::string localDateMinuteText(std::time_t when);

}  // namespace tarnix
