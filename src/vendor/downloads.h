#pragma once
// Downloads of the vendor's plain-text documents (notifications, release history) over HTTP(S)
// with libcurl, reading them back as text, and the check that rejects error pages.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarnix {

// The bounds of one transfer. Every transfer has both time-outs, so a server that accepts and
// never answers, or trickles, costs at most `total`.
struct DownloadLimits {
    std::chrono::milliseconds connect{std::chrono::seconds(15)};
    std::chrono::milliseconds total{std::chrono::seconds(60)};
    size_t maxBytes = 4u << 20;  // a larger document is a failed transfer
    long maxRedirects = 5;       // redirects are followed over http and https only
};

// Why a download stored nothing.
enum class DownloadFailure {
    Setup,      // the transfer could not be set up (no libcurl handle)
    LocalFile,  // the temporary file beside the target could not be made, written or renamed
    Transfer,   // the transfer failed: no connection, an HTTP error status, a limit, a time-out or the stop
};

class CUtils {
public:
    // Downloads `url` into `localFile`: done, or why not (logged at level 2). An HTTP error
    // status is a failure; TLS peers are verified. The document goes to a temporary file beside
    // `localFile` that replaces it only when the transfer succeeded, so a failure leaves the
    // previous file as it was. `stop`, when given and set, cuts a transfer short (within about a
    // second) and the call fails.
    static Result<void, DownloadFailure> DownloadRemoteUrlToLocalFile(const std::string& url,
                                                                      const std::string& localFile,
                                                                      const DownloadLimits& limits = {},
                                                                      const std::atomic<bool>* stop = nullptr);

    // The lines of a text file, each followed by CR LF, as one UTF-8 text (a file that is not
    // valid UTF-8 is read as GBK); empty when the file cannot be read.
    static std::string ReadTextFile(const std::string& path);
};

// A downloaded text is rejected when it holds "DOCTYPE HTML" (in any letter case) or "Not Found"
// anywhere after its first character: what a server's error page looks like.
bool isValidDocument(std::string_view text);

}  // namespace tarnix
