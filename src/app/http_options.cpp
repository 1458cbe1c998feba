/*
 * Checks and words the HTTP data-table settings. httpSettingsProblem validates the bind address
 * and the port used before serving starts, cannotListenText explains a failed listen, and
 * dataTableAnnouncement builds the URL to print.
 */
#include "app/http_options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "common/strings.h"

namespace tarnix {

std::string httpSettingsProblem(const HttpServeOptions& options, int httpPortSetting, Language lang) {
    in_addr address{};
    // inet_pton returns 1 only for a dotted IPv4 address, so a host name or an IPv6 address is
    // refused.
    if (::inet_pton(AF_INET, options.bindAddress.c_str(), &address) != 1)
        return format(text(TextId::HttpBindAddressInvalid, lang).data(), options.bindAddress.c_str());
    if (!options.port && (httpPortSetting < 1 || httpPortSetting > 65535))
        return format(text(TextId::HttpPortOutOfRange, lang).data(), httpPortSetting);
    return {};
}

std::string cannotListenText(const HttpServeOptions& options, int httpPortSetting, int error, Language lang) {
    const int port = options.port.value_or(httpPortSetting);
    if (error == EADDRINUSE) return format(text(TextId::HttpPortInUse, lang).data(), options.bindAddress.c_str(), port);
    return format(text(TextId::HttpCannotListen, lang).data(), options.bindAddress.c_str(), port, std::strerror(error));
}

std::string dataTableAnnouncement(const HttpServeOptions& options, int port) {
    const std::string host = options.bindAddress == "0.0.0.0" ? std::string("127.0.0.1") : options.bindAddress;
    return "HTTP data table: http://" + host + ":" + std::to_string(port) + "/datatable";
}

}  // namespace tarnix
