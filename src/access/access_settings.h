#pragma once
// [HTTP] of system.ini: who may read without a login and how long a login lasts.

#include "settings/ini_file.h"

namespace tarnix::access {

struct AccessSettings {
    // "/datatable", "/metrics" and the read-only JSON of the fleet and its history answer without a
    // login or token (as before users existed), so scrapers and dashboards keep working; 0 asks
    // for a token or login there too.
    bool anonymousRead = true;
    int loginIdleMinutes = 30;   // a login unused this long ends
    int loginMaxHours = 12;      // and every login ends this long after it began
    std::string tlsCertificate;  // PEM files; both set: the service speaks TLS only
    std::string tlsKey;

    static constexpr int kMinIdleMinutes = 1, kMaxIdleMinutes = 7 * 24 * 60;
    static constexpr int kMinMaxHours = 1, kMaxMaxHours = 24 * 90;
};

AccessSettings loadAccessSettings(const IniDocument& ini);

}  // namespace tarnix::access
