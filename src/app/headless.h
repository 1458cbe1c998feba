#pragma once

#include <optional>
#include <string>

namespace tarnix {

struct HeadlessOptions {
    std::string home;
    std::string workingFolder;
    bool once = false;
    std::string httpBindAddress = "0.0.0.0";
    std::optional<int> httpPort;
    std::string tlsCertificate;  // --tls-cert / --tls-key (else [HTTP] TlsCertificate / TlsKey)
    std::string tlsKey;
};

// Monitors the fleet without a window and serves the HTTP data table; with `once`, one scan cycle
// and the data-table document on standard output. Returns the exit code.
int runHeadless(const HeadlessOptions& options);

}  // namespace tarnix
