#include "common/time_text.h"

#include "common/strings.h"

namespace tarnix {

std::string durationText(long long s) {
    if (s < 0) return {};
    const long long m = s / 60;
    const long long h = m / 60;
    const long long d = h / 24;
    if (m == 0) return format("%02llds", s % 60);
    if (h == 0) return format("00:%02lld", m % 60);
    if (d == 0) return format("%02lld:%02lld", h % 24, m % 60);
    return format("%lldd %02lld:%02lld", d, h % 24, m % 60);
}

long long durationTextSeconds(std::string_view t) {
    t = trim(t);
    if (t.empty()) return 0;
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
