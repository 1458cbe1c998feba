#pragma once
// Reading one HTTP request from the bytes a client sends: up to the end of its headers or a size
// limit, keeping its first bytes, and the path of its request line. Nothing here touches a socket.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnix {

// The path of a request: the second field of the text split at single blanks.
std::string requestPath(std::string_view request);

// A request as the service read it.
struct HttpRequest {
    std::string path;  // the second field of the request split at single blanks
    std::string head;  // its first bytes (the request line and the leading headers)
};

// Reads one request: bytes until the end of the headers ("\r\n\r\n") or the size limit, keeping
// the first bytes for the path.
class HttpRequestReader {
public:
    static constexpr size_t kDefaultLimit = 64 * 1024;
    static constexpr size_t kKeptBytes = 8 * 1024;

    explicit HttpRequestReader(size_t limit = kDefaultLimit) : limit_(limit) {}
    // Takes received bytes; returns how many of them belong to the request (the rest follows it
    // and is not the request's).
    size_t feed(std::string_view bytes);
    // The headers ended or the limit was reached.
    bool complete() const { return complete_; }
    size_t received() const { return received_; }
    HttpRequest request() const;

private:
    size_t limit_;
    size_t received_ = 0;
    std::string kept_;
    unsigned matched_ = 0;  // how much of "\r\n\r\n" the last bytes match
    bool complete_ = false;
};

}  // namespace tarnix
