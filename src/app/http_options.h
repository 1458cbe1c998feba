#pragma once
// The --http-bind and --http-port options of the headless mode and the window: where the HTTP
// data table is served, the checks made before anything starts, and the texts of a failure.

#include <optional>
#include <string>

#include "common/text_table.h"

namespace tarnix {

struct HttpServeOptions {
    std::string bindAddress = "0.0.0.0";
    std::optional<int> port;  // overrides HttpPort; 0 asks for any free port
};

// The bind address and the port, checked before anything starts; empty when both can be used.
// Without --http-port the setting HttpPort must name a port (1-65535).
std::string httpSettingsProblem(const HttpServeOptions& options, int httpPortSetting, Language lang);

// Why the service could not listen (`error`: the errno of the failed step).
std::string cannotListenText(const HttpServeOptions& options, int httpPortSetting, int error, Language lang);

// "HTTP data table: http://ADDRESS:PORT/datatable", with a loopback address for the wildcard.
std::string dataTableAnnouncement(const HttpServeOptions& options, int port);

}  // namespace tarnix
