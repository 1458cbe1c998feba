#pragma once
// A small fake device on one loopback address and port: it accepts every connection, keeps what
// each connection sent, and answers through a script given by the test (or not at all). For the
// behaviours the simulated fleet does not play: a host that accepts and never answers, one that
// answers garbage, a log archive with a negative length or one that trickles.
//
// One thread serves every connection with bounded polls; the destructor stops it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnix::testing {

// What the device does with what a connection sent so far.
struct FakeAnswer {
    std::string bytes;  // sent once, after the request bytes that triggered it
    bool close = true;  // close the connection after the bytes went out
    int trickleMs = 0;  // > 0: one byte every trickleMs instead of all at once
};

class FakeDevice {
public:
    // `answer(index, request)`: called whenever a connection (numbered from 0 in accept order)
    // received bytes and has not been answered yet; nothing: wait for more (or stay silent).
    using Script = std::function<std::optional<FakeAnswer>(int index, const std::string& request)>;

    FakeDevice(const std::string& address, uint16_t port, Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        ok_ = ::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(listener_, 256) == 0;
        if (ok_) thread_ = std::thread([this] { run(); });
    }
    ~FakeDevice() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (Connection& c : connections_)
            if (c.fd >= 0) ::close(c.fd);
        if (listener_ >= 0) ::close(listener_);
    }
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    bool ok() const { return ok_; }
    // Connections accepted so far.
    int accepted() const {
        std::lock_guard lock(mutex_);
        return int(connections_.size());
    }
    // What each connection sent, in accept order.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const Connection& c : connections_) out.push_back(c.received);
        return out;
    }

    // A script that never answers anything.
    static Script silent() {
        return [](int, const std::string&) { return std::optional<FakeAnswer>(); };
    }

private:
    struct Connection {
        int fd = -1;
        std::string received;
        bool answered = false;
        std::string pending;  // bytes still to send
        bool closeAfter = true;
        int trickleMs = 0;
        std::chrono::steady_clock::time_point nextByte{};
    };

    void run() {
        while (!stop_) {
            std::vector<pollfd> fds;
            fds.push_back({listener_, POLLIN, 0});
            {
                std::lock_guard lock(mutex_);
                for (const Connection& c : connections_) fds.push_back({c.fd, short(c.fd >= 0 ? POLLIN : 0), 0});
            }
            ::poll(fds.data(), fds.size(), 10);
            if (fds[0].revents & POLLIN) {
                for (;;) {
                    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd < 0) break;
                    std::lock_guard lock(mutex_);
                    Connection c;
                    c.fd = fd;
                    connections_.push_back(c);
                }
            }
            std::lock_guard lock(mutex_);
            for (size_t i = 0; i < connections_.size(); ++i) {
                Connection& c = connections_[i];
                if (c.fd < 0) continue;
                if (i + 1 < fds.size() && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) {
                    char buffer[65536];
                    const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                        ::close(c.fd);
                        c.fd = -1;
                        continue;
                    }
                    if (n > 0) c.received.append(buffer, size_t(n));
                    if (n > 0 && !c.answered) {
                        if (auto answer = script_(int(i), c.received)) {
                            c.answered = true;
                            c.pending = answer->bytes;
                            c.closeAfter = answer->close;
                            c.trickleMs = answer->trickleMs;
                            c.nextByte = std::chrono::steady_clock::now();
                        }
                    }
                }
                sendPending(c);
            }
        }
    }

    static void sendPending(Connection& c) {
        if (c.fd < 0 || !c.answered) return;
        if (!c.pending.empty()) {
            if (c.trickleMs > 0) {
                const auto now = std::chrono::steady_clock::now();
                if (now < c.nextByte) return;
                if (::send(c.fd, c.pending.data(), 1, MSG_NOSIGNAL) == 1) c.pending.erase(0, 1);
                c.nextByte = now + std::chrono::milliseconds(c.trickleMs);
                if (!c.pending.empty()) return;
            } else {
                const ssize_t n = ::send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
                if (n > 0) c.pending.erase(0, size_t(n));
                if (!c.pending.empty()) return;
            }
        }
        if (c.closeAfter) {
            ::close(c.fd);
            c.fd = -1;
        }
    }

    Script script_;
    int listener_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Connection> connections_;
    std::thread thread_;
};

}  // namespace tarnix::testing
