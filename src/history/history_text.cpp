/*
 * Turns the operator's text into query times and steps, and turns fleet and miner points into
 * JSON, CSV and fixed-width tables. parseTime accepts "now", an age such as -24h, whole seconds
 * since 1970, or an ISO-style date with optional time and zone, and keeps every result between
 * 1970 and kLastTime; parseStep accepts "raw" or a duration. The writers share helpers:
 * appendString escapes for JSON, appendNumber writes absent or non-finite values as null, and
 * kFleetColumns fixes the order of the fleet fields in both JSON and CSV. Error messages show the
 * operator's text through quoted, so they stay printable and short.
 */
#include "history/history_text.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include "common/strings.h"

namespace tarnix::history {

namespace {

// parseTime rejects anything later than this, so every accepted time prints through utcText with a
// four-digit year.
constexpr int64_t kLastTime = 253402300799;  // 9999-12-31T23:59:59Z

bool allDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

std::optional<int64_t> wholeNumber(std::string_view s) {
    // At most 15 digits keeps the value below 10^15, so from_chars cannot overflow and its result
    // need not be checked; allDigits already rejects signs, spaces and empty text.
    if (!allDigits(s) || s.size() > 15) return std::nullopt;
    int64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// "5m" → 300; a unit of s, m, h, d (none: seconds).
std::optional<int64_t> durationSeconds(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int64_t unit = 1;
    switch (s.back()) {
        case 's':
            unit = 1;
            break;
        case 'm':
            unit = 60;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'd':
            unit = 86400;
            break;
        default:
            // No unit letter means the whole text must be digits: "300" gives 300, while "5x"
            // gives nothing.
            return wholeNumber(s);
    }
    const std::optional<int64_t> n = wholeNumber(s.substr(0, s.size() - 1));
    // The cap keeps n × unit at or below about 10^11 seconds whatever the unit (for days,
    // 1000000000 / 86400 × 100 = 1157400 days), so the product cannot overflow and now minus an
    // age stays far inside int64.
    if (!n || *n > 1000000000 / unit * 100) return std::nullopt;
    return *n * unit;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counts years from March so that a leap day falls at the end of the year. As a check,
    // 1970-01-01 gives y=1969, era 4, yoe 369, doy 306, doe 135080, and 4 × 146097 + 135080 =
    // 719468, so the result is day 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::optional<int64_t> field(std::string_view s, size_t at, size_t length, int64_t low, int64_t high) {
    // The length is checked before substr, so text that is too short fails here instead of
    // throwing out_of_range.
    if (at + length > s.size()) return std::nullopt;
    const std::optional<int64_t> v = wholeNumber(s.substr(at, length));
    if (!v || *v < low || *v > high) return std::nullopt;
    return v;
}

int64_t daysInMonth(int64_t year, int64_t month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 2000 is a leap year, 1900 is not. month is 1..12 because of field's range,
    // so the index is safe.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

std::optional<int64_t> dateTime(std::string_view s) {
    // YYYY-MM-DD[(T| )HH:MM[:SS[.fraction]]][Z|±HH:MM]; T and Z in either case (as JavaScript's
    // toISOString() and dashboards send them). A date that does not exist (02-30) is no time.
    const auto year = field(s, 0, 4, 1970, 9999), month = field(s, 5, 2, 1, 12), day = field(s, 8, 2, 1, 31);
    // field already fails on text shorter than a date; this also requires the two dashes in their
    // places.
    if (!year || !month || !day || s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    // Rejects days the month lacks, for example 2023-02-29 or 04-31.
    if (*day > daysInMonth(*year, *month)) return std::nullopt;
    int64_t t = daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400;
    size_t at = 10;
    // The time part is optional, so a bare date means midnight UTC.
    if (at < s.size() && (s[at] == 'T' || s[at] == 't' || s[at] == ' ')) {
        const auto hour = field(s, at + 1, 2, 0, 23), minute = field(s, at + 4, 2, 0, 59);
        // Once minute has parsed, at + 6 is within the text, so s[at + 3] can be read safely.
        if (!hour || !minute || s[at + 3] != ':') return std::nullopt;
        t += *hour * 3600 + *minute * 60;
        at += 6;
        if (at < s.size() && s[at] == ':') {
            // A seconds value of 60 is accepted and simply adds 60, rolling into the next minute.
            const auto second = field(s, at + 1, 2, 0, 60);
            if (!second) return std::nullopt;
            t += *second;
            at += 3;
            // A fraction of a second is read and left out (times are whole seconds).
            if (at < s.size() && s[at] == '.') {
                const size_t digits = s.find_first_not_of("0123456789", at + 1);
                const size_t end = digits == std::string_view::npos ? s.size() : digits;
                // A dot needs 1 to 9 digits; "10:00:00." is rejected.
                if (end == at + 1 || end - at - 1 > 9) return std::nullopt;
                at = end;
            }
        }
    }
    // No zone means UTC.
    if (at == s.size()) return t;
    if (s.substr(at) == "Z" || s.substr(at) == "z") return t;
    // An offset must be exactly ±HH:MM and end the text. Local time minus the offset gives UTC, so
    // 10:00+02:00 becomes 08:00Z.
    if ((s[at] == '+' || s[at] == '-') && s.size() == at + 6 && s[at + 3] == ':') {
        const auto hours = field(s, at + 1, 2, 0, 23), minutes = field(s, at + 4, 2, 0, 59);
        if (!hours || !minutes) return std::nullopt;
        const int64_t offset = *hours * 3600 + *minutes * 60;
        return s[at] == '+' ? t - offset : t + offset;
    }
    return std::nullopt;
}

// The operator's text inside a message: printable ASCII only, at most 64 characters.
std::string quoted(std::string_view s) {
    std::string out = "'";
    // Control bytes and bytes outside ASCII become '?', so the quoted text can neither break the
    // message's line nor run past 64 characters.
    for (const char c : s.substr(0, 64)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (s.size() > 64) out += "...";
    return out + "'";
}

void appendNumber(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buffer[32];
    // to_chars with no format writes the shortest text that reads back as the same double.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, result.ptr);
}

void appendNumber(std::string& out, const std::optional<double>& v) {
    if (v) appendNumber(out, *v);
    else out += "null";
}

void appendString(std::string& out, std::string_view s) {
    out += '"';
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += format("\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
            out += c;
        }
    }
    out += '"';
}

void appendSpan(std::string& out, const Span& span) {
    out += "\"from\":";
    appendString(out, utcText(span.from));
    out += ",\"to\":";
    appendString(out, utcText(span.to));
    out += ",\"step_seconds\":";
    out += std::to_string(span.step);
}

// A cell of a CSV or a table: shortest text that reads back the same, empty when unknown.
// A mean to a millionth of its unit (finer than any figure is kept), without the noise of its
// binary form (1135.795, not 1135.7949999999998). JSON keeps the exact value.
std::string numberText(const std::optional<double>& v) {
    std::string out;
    // Rounds to a millionth, so 1135.7949999999998 is written as 1135.795; magnitudes of 10^12 or
    // more are written unrounded. Absent and non-finite values leave the cell empty.
    if (v && std::isfinite(*v)) appendNumber(out, std::fabs(*v) < 1e12 ? std::round(*v * 1e6) / 1e6 : *v);
    return out;
}

std::string fixed(const std::optional<double>& v, int decimals) {
    // Tables show "-" for an unknown figure.
    return v && std::isfinite(*v) ? format("%.*f", decimals, *v) : std::string("-");
}

// Entries from index 2 on match, in order, the values arrays in fleetJson and fleetCsv; time and
// samples are written separately, which is why fleetJson reads index i + 2.
const char* const kFleetColumns[] = {"time",    "samples", "hashrate_ths", "power_watts", "miners",
                                     "running", "fault",   "shutdown",     "other"};

}  // namespace

Result<int64_t, std::string> parseTime(std::string_view text, int64_t now) {
    const std::string_view s = trim(text);
    std::optional<int64_t> t;
    if (s == "now") {
        t = now;
    } else if (!s.empty() && s[0] == '-') {
        // An age is a minus sign, a number and a unit letter. The all-digits test rejects "-5" (no
        // unit), while "-5m" gives now − 300.
        if (const auto age = durationSeconds(s.substr(1)); age && s.size() > 2 && !allDigits(s.substr(1)))
            t = now - *age;
    } else if (const auto seconds = wholeNumber(s)) {
        t = *seconds;
    } else {
        t = dateTime(s);
    }
    if (t) {
        // Applies to every form, so an age that reaches back before 1970 is reported as out of
        // range, not as unreadable.
        if (*t >= 0 && *t <= kLastTime) return *t;
        return Unexpected("not a time between 1970 and 9999: " + quoted(s));
    }
    return Unexpected("not a time: " + quoted(s) +
                      " (use 2026-12-13T10:00:00Z, seconds since 1970, now, or an age such as -24h, -7d, -90m)");
}

Result<int64_t, std::string> parseStep(std::string_view text) {
    const std::string_view s = trim(text);
    // "raw" and "0" (through durationSeconds) both mean every stored point.
    if (s == "raw") return 0;
    if (const auto v = durationSeconds(s)) return *v;
    return Unexpected("not a step: " + quoted(s) + " (use seconds, or 5m, 1h, 1d; 0 or raw for every stored point)");
}

std::string utcText(int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    // t is within 0..kLastTime for parsed input, so the year fits the buffer.
    gmtime_r(&tt, &tm);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

std::string errorJson(std::string_view message) {
    std::string out = "{\"error\":";
    appendString(out, message);
    out += "}";
    return out;
}

std::string fleetJson(const Span& span, const std::vector<FleetPoint>& points, std::string_view section) {
    std::string out = "{";
    // section is inserted as it is, not quoted, so the caller must pass text that is already valid
    // JSON.
    if (!section.empty()) {
        out += "\"section\":";
        out += section;
        out += ',';
    }
    appendSpan(out, span);
    out += ",\"points\":[";
    bool first = true;
    for (const FleetPoint& p : points) {
        if (!first) out += ',';
        first = false;
        out += "{\"time\":";
        appendString(out, utcText(p.time));
        out += ",\"samples\":";
        out += std::to_string(p.samples);
        const double values[] = {p.totals.hashRate, p.totals.power,    p.totals.miners, p.totals.running,
                                 p.totals.fault,    p.totals.shutdown, p.totals.other};
        for (size_t i = 0; i < 7; ++i) {
            out += ",\"";
            out += kFleetColumns[i + 2];
            out += "\":";
            appendNumber(out, values[i]);
        }
        out += '}';
    }
    out += "]}";
    return out;
}

std::string minerJson(const Span& span, const MinerInfo& miner, const std::vector<MinerPoint>& points) {
    std::string out = "{\"address\":";
    appendString(out, miner.address);
    out += ",\"mac\":";
    appendString(out, miner.mac);
    out += ",\"rated_hashrate_ths\":";
    appendNumber(out, miner.ratedHashRate);
    out += ',';
    appendSpan(out, span);
    out += ",\"points\":[";
    bool first = true;
    for (const MinerPoint& p : points) {
        if (!first) out += ',';
        first = false;
        out += "{\"time\":";
        appendString(out, utcText(p.time));
        out += ",\"samples\":";
        out += std::to_string(p.samples);
        out += ",\"status\":";
        appendString(out, statusName(p.status));
        for (size_t f = 0; f < kFigureCount; ++f) {
            out += ",\"";
            out += kFigureNames[f];
            out += "\":";
            appendNumber(out, p.figures[f]);
        }
        out += '}';
    }
    out += "]}";
    return out;
}

std::string fleetCsv(const std::vector<FleetPoint>& points) {
    std::string out;
    // Header of all nine columns; lines end in CRLF, as CSV files conventionally do.
    for (size_t i = 0; i < 9; ++i) {
        if (i) out += ',';
        out += kFleetColumns[i];
    }
    out += "\r\n";
    for (const FleetPoint& p : points) {
        out += utcText(p.time);
        out += ',';
        out += std::to_string(p.samples);
        for (const double v : {p.totals.hashRate, p.totals.power, p.totals.miners, p.totals.running, p.totals.fault,
                               p.totals.shutdown, p.totals.other}) {
            out += ',';
            out += numberText(v);
        }
        out += "\r\n";
    }
    return out;
}

std::string minerCsv(const std::vector<MinerPoint>& points) {
    std::string out = "time,samples,status";
    for (const char* name : kFigureNames) {
        out += ',';
        out += name;
    }
    out += "\r\n";
    for (const MinerPoint& p : points) {
        out += utcText(p.time);
        out += ',';
        out += std::to_string(p.samples);
        out += ',';
        out += statusName(p.status);
        for (const auto& v : p.figures) {
            out += ',';
            out += numberText(v);
        }
        out += "\r\n";
    }
    return out;
}

std::string fleetTable(const std::vector<FleetPoint>& points) {
    std::string out = format("%-20s %7s %12s %11s %8s %8s %6s %8s %6s\n", "TIME (UTC)", "CYCLES", "HASHRATE TH/s",
                             "POWER kW", "MINERS", "RUNNING", "FAULT", "SHUTDOWN", "OTHER");
    for (const FleetPoint& p : points) {
        // Power is stored in watts and shown in kilowatts; the counts are means, so they print
        // with one decimal.
        out += format("%-20s %7u %13.2f %11.2f %8.1f %8.1f %6.1f %8.1f %6.1f\n", utcText(p.time).c_str(), p.samples,
                      p.totals.hashRate, p.totals.power / 1000.0, p.totals.miners, p.totals.running, p.totals.fault,
                      p.totals.shutdown, p.totals.other);
    }
    // An empty span still prints the header, followed by this line, so the output is never just a
    // bare header.
    if (points.empty()) out += "(no history in this span)\n";
    return out;
}

std::string minerTable(const std::vector<MinerPoint>& points) {
    std::string out = format("%-20s %7s %-8s %9s %9s %9s %7s %7s %8s\n", "TIME (UTC)", "CYCLES", "STATUS", "RT TH/s",
                             "AVG TH/s", "BOARD C", "FAN", "POWER W", "REJECT %");
    for (const MinerPoint& p : points) {
        // Shows six of the figures; the CSV and JSON writers carry every one of them.
        out +=
            format("%-20s %7u %-8s %9s %9s %9s %7s %7s %8s\n", utcText(p.time).c_str(), p.samples, statusName(p.status),
                   fixed(p.figures[HashRateRt], 2).c_str(), fixed(p.figures[HashRateAvg], 2).c_str(),
                   fixed(p.figures[HottestBoard], 1).c_str(), fixed(p.figures[FanSpeed], 0).c_str(),
                   fixed(p.figures[Power], 0).c_str(), fixed(p.figures[RejectRate], 2).c_str());
    }
    if (points.empty()) out += "(no history in this span)\n";
    return out;
}

}  // namespace tarnix::history
