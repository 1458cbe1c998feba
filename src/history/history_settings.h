#pragma once
// The [History] section of setting/system.ini: whether the tool keeps a history of its cycles,
// how long each resolution is kept, the size cap of the file, and an optional Prometheus server
// the charts read instead of the local store.

#include <cstdint>
#include <string>

#include "settings/ini_file.h"

namespace tarnix::history {

struct HistorySettings {
    bool enabled = true;           // Enabled: 0 keeps no local history
    int fullResolutionHours = 48;  // FullResolutionHours: every cycle as it was taken
    int fiveMinuteDays = 30;       // FiveMinuteDays: 5-minute means after that
    int hourlyDays = 730;          // HourlyDays: 1-hour means after that; older data is dropped
    int maxSizeMB = 2048;          // MaxSizeMB: the oldest data goes first above this size
    // ClockAheadHours: a clock further ahead of the stored data rolls up and drops nothing until it
    // has kept its time this long.
    int clockAheadHours = 24;
    std::string prometheusUrl;  // PrometheusUrl: the charts read query_range from there

    int64_t fullResolutionSeconds() const { return int64_t{fullResolutionHours} * 3600; }
    // The ages at which 5-minute and 1-hour data end, counted from now.
    int64_t fiveMinuteEndSeconds() const { return fullResolutionSeconds() + int64_t{fiveMinuteDays} * 86400; }
    int64_t hourlyEndSeconds() const { return fiveMinuteEndSeconds() + int64_t{hourlyDays} * 86400; }
    int64_t maxSizeBytes() const { return int64_t{maxSizeMB} * 1024 * 1024; }
    int64_t clockAheadSeconds() const { return int64_t{clockAheadHours} * 3600; }
};

// The bounds a value is held to (a hand-edited file may hold any number).
struct HistoryLimits {
    static constexpr int kMinFullResolutionHours = 1, kMaxFullResolutionHours = 24 * 366;
    static constexpr int kMinFiveMinuteDays = 1, kMaxFiveMinuteDays = 3660;
    static constexpr int kMinHourlyDays = 0, kMaxHourlyDays = 36600;
    static constexpr int kMinMaxSizeMB = 8, kMaxMaxSizeMB = 1024 * 1024;
    static constexpr int kMinClockAheadHours = 1, kMaxClockAheadHours = 24 * 366;
};

// Reads the section; values outside their bounds are held to the nearest bound.
HistorySettings loadHistorySettings(const IniDocument& ini);

}  // namespace tarnix::history
