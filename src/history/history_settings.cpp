/*
 * Reads the [History] section into HistorySettings. Each field's default is passed to readInt, and
 * every number is clamped to HistoryLimits, so FiveMinuteDays=0 becomes 1 and MaxSizeMB=4 becomes
 * 8.
 */
#include "history/history_settings.h"

#include <algorithm>

#include "common/strings.h"

namespace tarnix::history {

namespace {
constexpr std::string_view kSection = "History";
}

HistorySettings loadHistorySettings(const IniDocument& ini) {
    HistorySettings s;
    using L = HistoryLimits;
    // Any nonzero value, including a negative one, turns the history on.
    s.enabled = ini.readInt(kSection, "Enabled", 1) != 0;
    s.fullResolutionHours = std::clamp(ini.readInt(kSection, "FullResolutionHours", s.fullResolutionHours),
                                       L::kMinFullResolutionHours, L::kMaxFullResolutionHours);
    s.fiveMinuteDays = std::clamp(ini.readInt(kSection, "FiveMinuteDays", s.fiveMinuteDays), L::kMinFiveMinuteDays,
                                  L::kMaxFiveMinuteDays);
    s.hourlyDays = std::clamp(ini.readInt(kSection, "HourlyDays", s.hourlyDays), L::kMinHourlyDays, L::kMaxHourlyDays);
    s.maxSizeMB = std::clamp(ini.readInt(kSection, "MaxSizeMB", s.maxSizeMB), L::kMinMaxSizeMB, L::kMaxMaxSizeMB);
    s.clockAheadHours = std::clamp(ini.readInt(kSection, "ClockAheadHours", s.clockAheadHours), L::kMinClockAheadHours,
                                   L::kMaxClockAheadHours);
    // Whitespace around the URL is trimmed.
    s.prometheusUrl = std::string(trim(ini.readString(kSection, "PrometheusUrl", "")));
    return s;
}

}  // namespace tarnix::history
