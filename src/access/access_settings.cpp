/*
 * Reads the [HTTP] section into AccessSettings, keeping each struct default when a key is absent
 * and clamping the two login durations into their allowed ranges.
 */
#include "access/access_settings.h"

#include <algorithm>

namespace tarnix::access {

AccessSettings loadAccessSettings(const IniDocument& ini) {
    constexpr std::string_view kSection = "HTTP";
    AccessSettings s;
    s.anonymousRead = ini.readInt(kSection, "AnonymousRead", 1) != 0;
    // For example, LoginIdleMinutes=0 becomes 1 and 20000 becomes 10080, seven days.
    s.loginIdleMinutes = std::clamp(ini.readInt(kSection, "LoginIdleMinutes", s.loginIdleMinutes),
                                    AccessSettings::kMinIdleMinutes, AccessSettings::kMaxIdleMinutes);
    s.loginMaxHours = std::clamp(ini.readInt(kSection, "LoginMaxHours", s.loginMaxHours), AccessSettings::kMinMaxHours,
                                 AccessSettings::kMaxMaxHours);
    s.tlsCertificate = ini.readString(kSection, "TlsCertificate", "");
    s.tlsKey = ini.readString(kSection, "TlsKey", "");
    return s;
}

}  // namespace tarnix::access
