#include "export/http_request.h"

#include <algorithm>

#include "common/strings.h"

namespace tarnix {

namespace {

constexpr char kHeadersEnd[] = "\r\n\r\n";

}  // namespace

std::string requestPath(std::string_view request) {
    // Received bytes end at the first NUL, as a C string would.
    request = request.substr(0, request.find('\0'));
    if (request.empty()) return {};
    const auto fields = split(request, ' ');
    return fields.size() > 1 ? std::string(fields[1]) : std::string();
}

size_t HttpRequestReader::feed(std::string_view bytes) {
    if (complete_) return 0;
    const size_t take = std::min(bytes.size(), limit_ - received_);
    size_t used = 0;
    while (used < take) {
        const char ch = bytes[used++];
        if (ch == kHeadersEnd[matched_]) {
            if (++matched_ == 4) {
                complete_ = true;
                break;
            }
        } else {
            matched_ = ch == '\r' ? 1 : 0;
        }
    }
    if (kept_.size() < kKeptBytes) kept_.append(bytes.substr(0, std::min(used, kKeptBytes - kept_.size())));
    received_ += used;
    if (received_ >= limit_) complete_ = true;
    return used;
}

HttpRequest HttpRequestReader::request() const {
    // Only the first bytes are kept: a path that runs past them is longer than any route.
    return HttpRequest{requestPath(kept_), kept_};
}

}  // namespace tarnix
