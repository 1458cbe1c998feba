/*
 * Canned answers live in routes_, filled by route() and looked up by request path, while counts_
 * tallies every request, known or not. The constructor binds and listens, then starts acceptLoop,
 * which polls the listener every 50 ms so it notices stop_. It gives each accepted socket to serve
 * on a thread kept in connections_. serve reads the head, counts it, wakes waitForRequests through
 * changed_, and answers by the route's kind. mutex_ guards routes_, counts_ and connections_, and
 * the destructor joins every thread.
 */
#pragma once
// A small HTTP server on a loopback address for download tests. Each path has a behaviour: a
// response (status, body, optional Location), silence (accepts, reads the request and never
// answers), or a trickle (the headers, then the body one byte per pause). Unknown paths get a
// 404 HTML page. It counts the requests per path. Every connection has its own thread; all of
// them end when the server is destroyed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnix::testing {

class TestHttpServer {
public:
    struct Route {
        enum class Kind { Respond, Silent, Trickle } kind = Kind::Respond;
        int status = 200;
        std::string body;
        std::string location;                      // sent as Location when not empty
        std::chrono::milliseconds trickleGap{50};  // Trickle: pause between two bytes
        // The first n requests to the path get 503, and the current request is included in its
        // count: with 2, requests one and two get 503 and the third gets the route. The 503
        // replaces the kind too, so even a Silent route answers those.
        int failFirst = 0;                         // the first n requests get 503 instead
    };

    static Route respond(int status, std::string body, std::string location = {}) {
        Route r;
        r.status = status;
        r.body = std::move(body);
        r.location = std::move(location);
        return r;
    }
    static Route silent() {
        Route r;
        r.kind = Route::Kind::Silent;
        return r;
    }
    static Route trickle(std::string body, std::chrono::milliseconds gap) {
        Route r;
        r.kind = Route::Kind::Trickle;
        r.body = std::move(body);
        r.trickleGap = gap;
        return r;
    }

    // Listens on `address` (loopback), port chosen by the system.
    explicit TestHttpServer(const std::string& address) : address_(address) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        // If bind or listen fails, port_ stays 0 and no thread starts, which listening() reports;
        // the destructor still closes the socket.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(listener_, 64) != 0)
            return;
        socklen_t length = sizeof local;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
        acceptThread_ = std::thread([this] { acceptLoop(); });
    }

    ~TestHttpServer() {
        {
            // stop_ is set under the mutex so that a trickle thread between its predicate check
            // and its wait cannot miss the notify that follows.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        // The accept thread is joined before the list is taken, so no connection thread can be
        // added after the swap.
        if (acceptThread_.joinable()) acceptThread_.join();
        std::vector<std::thread> connections;
        {
            std::lock_guard lock(mutex_);
            connections.swap(connections_);
        }
        for (std::thread& t : connections) t.join();
        if (listener_ >= 0) ::close(listener_);
    }

    bool listening() const { return port_ != 0; }
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://" + address_ + ":" + std::to_string(port_) + path; }

    void route(const std::string& path, Route r) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(r);
    }
    int requests(const std::string& path) const {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(path);
        return it == counts_.end() ? 0 : it->second;
    }
    // Waits (at most `limit`) until `path` has had `count` requests.
    bool waitForRequests(const std::string& path, int count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        // The predicate is re-checked under mutex_ on each notify from serve; the result is false
        // when the limit passes first.
        return changed_.wait_for(lock, limit, [&] {
            auto it = counts_.find(path);
            return it != counts_.end() && it->second >= count;
        });
    }

private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int s = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0) continue;
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, s] { serve(s); });
        }
    }

    // Waits for the socket to be readable, watching the stop flag; false on stop.
    bool waitReadable(int s) const {
        while (!stop_) {
            pollfd p{s, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }

    void sendAll(int s, const std::string& data) const {
        size_t sent = 0;
        while (sent < data.size() && !stop_) {
            const ssize_t n = ::send(s, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            // A send error or a closed peer ends the write early; MSG_NOSIGNAL keeps a closed peer
            // from raising SIGPIPE.
            if (n <= 0) return;
            sent += size_t(n);
        }
    }

    static std::string reason(int status) {
        switch (status) {
            case 200:
                return "OK";
            case 301:
                return "Moved Permanently";
            case 302:
                return "Found";
            case 404:
                return "Not Found";
            case 500:
                return "Internal Server Error";
            case 503:
                return "Service Unavailable";
            default:
                return "Status";
        }
    }

    // Every answer declares text/plain, the exact body length and Connection: close, so each
    // connection carries one request.
    static std::string head(int status, size_t length, const std::string& location) {
        std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                        "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(length) +
                        "\r\nConnection: close\r\n";
        if (!location.empty()) h += "Location: " + location + "\r\n";
        return h + "\r\n";
    }

    void serve(int s) {
        std::string request;
        char buffer[4096];
        // Reading stops at the blank line that ends the head, at 64 KiB, when the peer closes, or
        // on stop; a request body is never read.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            if (!waitReadable(s)) break;
            const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, size_t(n));
        }
        // The path is the text between the first two spaces, query included: "GET /a?x=1 HTTP/1.1"
        // gives "/a?x=1". A head with fewer than two spaces gives the empty path, which is counted
        // and answered like any other.
        const size_t space = request.find(' ');
        const size_t end = space == std::string::npos ? space : request.find(' ', space + 1);
        const std::string path = end == std::string::npos ? std::string() : request.substr(space + 1, end - space - 1);
        Route r;
        bool known = false;
        int seen = 0;
        {
            std::lock_guard lock(mutex_);
            // The count is taken before the lookup, so unknown paths are counted as well and
            // failFirst sees this request's number.
            seen = ++counts_[path];
            auto it = routes_.find(path);
            if (it != routes_.end()) {
                r = it->second;
                known = true;
            }
        }
        changed_.notify_all();
        if (!known) r = respond(404, "<!DOCTYPE HTML>\n<html><head><title>404 Not Found</title></head></html>\n");
        if (seen <= r.failFirst) r = respond(503, "busy\n");
        switch (r.kind) {
            case Route::Kind::Respond:
                sendAll(s, head(r.status, r.body.size(), r.location) + r.body);
                break;
            case Route::Kind::Silent:
                // The request is drained until the client closes or the server stops; nothing is
                // ever sent.
                while (waitReadable(s)) {
                    if (::recv(s, buffer, sizeof buffer, 0) <= 0) break;
                }
                break;
            case Route::Kind::Trickle:
                sendAll(s, head(r.status, r.body.size(), r.location));
                for (size_t i = 0; i < r.body.size() && !stop_; ++i) {
                    if (::send(s, r.body.data() + i, 1, MSG_NOSIGNAL) != 1) break;
                    std::unique_lock lock(mutex_);
                    // Waiting on changed_ instead of sleeping lets the destructor's notify end a
                    // long gap at once; wakes caused by new requests only re-check stop_.
                    if (changed_.wait_for(lock, r.trickleGap, [this] { return stop_.load(); })) break;
                }
                break;
        }
        ::shutdown(s, SHUT_WR);
        ::close(s);
    }

    std::string address_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, Route> routes_;
    std::map<std::string, int> counts_;
    std::vector<std::thread> connections_;
    std::thread acceptThread_;
};

}  // namespace tarnix::testing
