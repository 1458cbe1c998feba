#pragma once
// One HTTP exchange on loopback for tests: the request sent whole, then everything the server
// sends until it closes, at most `limit` long.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace tarnix::testing {

inline std::string httpExchange(const std::string& address, int port, const std::string& request,
                                std::chrono::seconds limit = std::chrono::seconds(10)) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
    std::string out;
    if (::connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 &&
        ::send(s, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{s, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            out.append(buffer, size_t(n));
        }
    }
    ::close(s);
    return out;
}

}  // namespace tarnix::testing
