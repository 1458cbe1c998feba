/*
 * Turns second counts into short duration texts and back, and epoch times into local date texts,
 * without letting the locale shape the digits.
 */
#include "common/time_text.h"

#include "common/strings.h"

namespace tarnix {

namespace {

// "%02lld" of a value from 0 to 99.
void appendTwoDigits(std::string& out, long long value) {
    out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
}

}  // namespace

// 45 gives "45s", 125 gives "00:02", 3725 gives "01:02" and 90061 gives "1d 01:01": seconds are
// dropped once a minute is reached, and a negative count gives the empty text.
std::string durationText(long long s) {
    // "%02llds", "00:%02lld", "%02lld:%02lld" or "%lldd %02lld:%02lld", without a format string.
    if (s < 0) return {};
    const long long m = s / 60;
    const long long h = m / 60;
    const long long d = h / 24;
    std::string out;
    if (m == 0) {
        appendTwoDigits(out, s % 60);
        out += 's';
    } else if (h == 0) {
        out += "00:";
        appendTwoDigits(out, m % 60);
    } else {
        if (d > 0) {
            out += integerText(d);
            out += "d ";
        }
        appendTwoDigits(out, h % 24);
        out += ':';
        appendTwoDigits(out, m % 60);
    }
    return out;
}

long long durationTextSeconds(std::string_view t) {
    t = trim(t);
    if (t.empty()) return 0;
    // Reverses durationText: "45s" gives 45 and "1d 01:01" gives 90060 since its seconds were
    // dropped; a text with neither "d" nor ":" reads as 0.
    if (t.back() == 's') return parseLeadingInteger(t);
    long long days = 0;
    const size_t d = t.find('d');
    if (d != std::string_view::npos) {
        days = parseLeadingInteger(t.substr(0, d));
        t = trim(t.substr(d + 1));
    }
    const size_t colon = t.find(':');
    long long hours = 0, minutes = 0;
    if (colon != std::string_view::npos) {
        hours = parseLeadingInteger(t.substr(0, colon));
        minutes = parseLeadingInteger(t.substr(colon + 1));
    }
    return ((days * 24 + hours) * 60 + minutes) * 60;
}

std::string localDateTimeText(std::time_t when) {
    std::tm local{};
    // localtime_r fills the caller's tm rather than a shared one, so threads can call this
    // together.
    localtime_r(&when, &local);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return buffer;
}

std::string localDateMinuteText(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    return format("%4d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min);
}

}  // namespace tarnix
