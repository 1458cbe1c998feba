#pragma once
// Reading one HTTP request from the bytes a client sends: up to the end of its headers or a size
// limit, then a body of the length its Content-Length gives (bounded), and the path of its request
// line. Nothing here touches a socket.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/permissions.h"

namespace tarnix {

// The path of a request: the second field of the text split at single blanks.
std::string requestPath(std::string_view request);

// A request as the service read it.
struct HttpRequest {
    std::string path;           // the second field of the request split at single blanks
    std::string head;           // the request line and the headers as received
    std::string method;         // the first field ("GET", "POST" ...)
    std::string body;           // the body its Content-Length announced (empty without one)
    bool bodyTooLarge = false;  // it announced more than the service takes
    std::string peer;           // the client's IPv4 address
    bool secure = false;        // it came over TLS
    // Filled by the service's access check before the route runs.
    access::Principal principal;
    std::string sessionId;  // the login cookie that authenticated it (empty: none)

    // The value of the first header of that name (letter case ignored), trimmed; empty when absent.
    std::string header(std::string_view name) const;
    // The path without its query ("?...").
    std::string_view route() const;
    // The value of a query parameter of the path (empty when absent).
    std::string query(std::string_view name) const;
    bool fromLoopback() const;
    // The request line runs past the bytes kept (a target over 8 KB): the path is cut, and the
    // request is answered 414 rather than as the cut path.
    bool targetTooLong = false;
};

// Reads one request: bytes until the end of the headers ("\r\n\r\n") or the size limit, then the
// body its Content-Length announces, at most `bodyLimit` bytes (more: the request ends with
// bodyTooLarge set and the body unread).
class HttpRequestReader {
public:
    static constexpr size_t kDefaultLimit = 64 * 1024;
    static constexpr size_t kDefaultBodyLimit = 1024 * 1024;
    // The request line and headers kept (a header past them is not seen).
    static constexpr size_t kKeptBytes = 8 * 1024;

    explicit HttpRequestReader(size_t limit = kDefaultLimit, size_t bodyLimit = kDefaultBodyLimit)
        : limit_(limit), bodyLimit_(bodyLimit) {}
    // Takes received bytes; returns how many of them belong to the request (the rest follows it
    // and is not the request's).
    size_t feed(std::string_view bytes);
    // The request ended (its headers and body) or the limit was reached.
    bool complete() const { return complete_; }
    size_t received() const { return received_; }
    HttpRequest request() const;

private:
    void headersEnded();

    size_t limit_;
    size_t bodyLimit_;
    size_t received_ = 0;
    std::string kept_;
    unsigned matched_ = 0;  // how much of "\r\n\r\n" the last bytes match
    bool inBody_ = false;
    size_t bodyWanted_ = 0;
    std::string body_;
    bool bodyTooLarge_ = false;
    bool complete_ = false;
};

}  // namespace tarnix
