#pragma once
// A TCP listener on one loopback address that never accepts: answering (the kernel completes
// every handshake) or silent (its accept queue is full, so that further connection attempts get
// no answer at all, as with a host that drops them).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tarnix::testing {

class LoopbackListener {
public:
    enum Kind { Answering, Silent };
    LoopbackListener(const std::string& address, uint16_t port, Kind kind) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        ok_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
              ::listen(fd_, kind == Answering ? 128 : 0) == 0;
        if (ok_ && kind == Silent) {
            // One connection fills the queue of a backlog of 0.
            filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ok_ = ::connect(filler_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        }
    }
    ~LoopbackListener() {
        if (filler_ >= 0) ::close(filler_);
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    int filler_ = -1;
    bool ok_ = false;
};

// True when `socket` is connected to `port` of some peer.
inline bool connectedTo(int socket, uint16_t port) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    return socket >= 0 && ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
           ntohs(peer.sin_port) == port;
}

}  // namespace tarnix::testing
