/*
 * Connects to miners over TCP and reads their replies, with every wait bounded. startConnect opens
 * a non-blocking socket; connectWithTimeout waits for POLLOUT through waitFor and then calls
 * finishConnect, which reads the connect result, makes the socket blocking and sets 10-second send
 * and receive time-outs. Both reply readers take ownership of the socket, so it is closed when
 * they return. A thread-local pointer to the innermost ScopedStopCondition is shared by waitFor
 * and stopRequested, so a stop cuts short any wait on that thread.
 */
#include "protocol/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "protocol/frame.h"

namespace tarnix {
namespace {

using Clock = std::chrono::steady_clock;

// Points at the stop_ member of the innermost live ScopedStopCondition on this thread. Copying
// that class is deleted, so the pointer stays valid while the object lives.
thread_local const std::function<bool()>* tStopCondition = nullptr;

// Waits for `events` at most `timeoutMs`. 1 ready, 0 time-out, -1 error (ECANCELED: the
// thread's stop condition read true).
int waitFor(int socket, short events, int timeoutMs) {
    if (timeoutMs < 0) timeoutMs = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (stopRequested()) {
            errno = ECANCELED;
            return -1;
        }
        pollfd p{socket, events, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Slicing happens only when an installed, non-empty condition exists and more than 100 ms
        // remain. A 250 ms wait polls 100, then 100, then the remaining 50 ms unsliced before
        // returning 0.
        const bool sliced = tStopCondition != nullptr && *tStopCondition && left > kStopSliceMilliseconds;
        if (sliced) left = kStopSliceMilliseconds;
        const int r = ::poll(&p, 1, left > 0 ? int(left) : 0);
        if (r > 0) return 1;
        if (r == 0) {
            // A sliced time-out only ends one slice: the loop checks the stop again and recomputes
            // what is left of the deadline.
            if (sliced) continue;
            return 0;
        }
        // On EINTR the loop retries with the time left until the fixed deadline, so a signal does
        // not lengthen the wait.
        if (errno != EINTR) return -1;
    }
}

ssize_t receiveSome(int socket, uint8_t* buffer, size_t size) {
    for (;;) {
        const ssize_t n = ::recv(socket, buffer, size, 0);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// What has arrived, without waiting: -1 with EAGAIN when nothing has.
ssize_t receiveNow(int socket, uint8_t* buffer, size_t size) {
    for (;;) {
        const ssize_t n = ::recv(socket, buffer, size, MSG_DONTWAIT);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Clears O_NONBLOCK of a socket made by startConnect, whose only status flag it is: one call,
// without reading the flags first.
bool makeBlocking(int socket) { return ::fcntl(socket, F_SETFL, 0) == 0; }

void setIoTimeouts(int socket) {
    timeval tv{};
    // 10000 ms splits into tv_sec 10 and tv_usec 0.
    tv.tv_sec = kSocketIoTimeoutMilliseconds / 1000;
    tv.tv_usec = (kSocketIoTimeoutMilliseconds % 1000) * 1000;
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

// Saves the previous pointer and the destructor restores it, so nested instances must end in
// reverse order of creation, as scoped objects do.
ScopedStopCondition::ScopedStopCondition(std::function<bool()> stop)
    : stop_(std::move(stop)), previous_(tStopCondition) {
    tStopCondition = &stop_;
}

ScopedStopCondition::~ScopedStopCondition() { tStopCondition = previous_; }

// The empty-function check means an installed but empty condition is never called and never stops
// anything.
bool stopRequested() { return tStopCondition != nullptr && *tStopCondition && (*tStopCondition)(); }

bool isLocalResourceError(int error) {
    switch (error) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case EAGAIN:
        case EADDRNOTAVAIL:
            return true;
        default:
            return false;
    }
}

namespace {

// Why a connection failed, for an errno value; errno keeps it for the caller.
Connection failConnect(int error) {
    errno = error;
    return Unexpected(isLocalResourceError(error) ? ConnectFailure::LocalResources : ConnectFailure::Peer);
}

}  // namespace

Connection startConnect(std::string_view address, uint16_t port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    const std::string text(address);
    // inet_pton returns 1 only for a valid dotted IPv4 text; anything else fails as EINVAL, which
    // counts as a Peer failure.
    if (::inet_pton(AF_INET, text.c_str(), &peer.sin_addr) != 1) return failConnect(EINVAL);

    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (!s) return failConnect(errno);
    const int r = ::connect(s.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    // EINPROGRESS is the normal answer of a non-blocking connect. EINTR also leaves the connect
    // under way, and its outcome is decided later by the POLLOUT wait and SO_ERROR.
    if (r != 0 && errno != EINPROGRESS && errno != EINTR) return failConnect(errno);
    return s;
}

bool connectEnded(int socket) {
    pollfd p{socket, POLLOUT, 0};
    for (;;) {
        const int r = ::poll(&p, 1, 0);
        // A zero time-out only looks, without waiting. POLLERR or POLLHUP also count, because a
        // failed connect has ended too; r == 0 means it is still under way.
        if (r >= 0) return r > 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
        if (errno != EINTR) return false;
    }
}

Connection finishConnect(UniqueFd socket) {
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR carries the result of the asynchronous connect. On failure the socket is closed
    // when the `socket` parameter goes out of scope.
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    else if (error == 0 && !makeBlocking(socket.get())) error = errno;
    if (error != 0) return failConnect(error);
    setIoTimeouts(socket.get());
    return socket;
}

Connection connectWithTimeout(std::string_view address, uint16_t port, int timeoutMs) {
    Connection s = startConnect(address, port);
    if (!s) return s;
    const int ready = waitFor(s->get(), POLLOUT, timeoutMs);
    // A stop leaves errno as ECANCELED, which is not a local-resource error, so it is reported as
    // a Peer failure.
    if (ready < 0) return failConnect(errno);
    if (ready == 0) return failConnect(ETIMEDOUT);
    return finishConnect(std::move(*s));
}

bool sendAll(int socket, const void* bytes, size_t size) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (size > 0) {
        // MSG_NOSIGNAL makes a closed peer give EPIPE instead of SIGPIPE. A return of 0, or -1
        // after SO_SNDTIMEO expires, ends the send as false.
        const ssize_t n = ::send(socket, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

size_t readReplyOnce(UniqueFd owned, uint8_t* buffer, size_t size, int pollMs) {
    const int socket = owned.get();
    size_t result = 0;
    // A time-out just moves on to the next wait. With pollMs 1000, first data may take up to about
    // 10 s.
    for (int wait = 0; wait < 10 && size > 0; ++wait) {
        const int ready = waitFor(socket, POLLIN, pollMs);
        if (ready < 0) break;
        if (ready == 0) continue;
        const ssize_t n = receiveSome(socket, buffer, size);
        if (n <= 0) break;
        size_t total = size_t(n);
        if (total < size) {
            // The rest of the reply, or the miner's close, has mostly arrived already: only when
            // neither has does the reader wait for it.
            ssize_t more = receiveNow(socket, buffer + total, size - total);
            if (more < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(socket, POLLIN, 50) == 1)
                more = receiveSome(socket, buffer + total, size - total);
            if (more > 0) total += size_t(more);
        }
        result = total;
        break;
    }
    return result;
}

ReceivedReply readReplyUntilComplete(UniqueFd owned, uint8_t* buffer, size_t size, int polls, int pollMs) {
    const int socket = owned.get();
    size_t total = 0;
    bool complete = false;
    for (int poll = 0; poll < polls && !complete; ++poll) {
        const int ready = waitFor(socket, POLLIN, pollMs);
        if (ready < 0) break;
        if (ready == 0) continue;
        const ssize_t n = receiveSome(socket, buffer + total, size - total);
        if (n <= 0) {
            // The miner ended the connection (or it broke): no more is coming.
            return {total, false, !stopRequested()};
        }
        total += size_t(n);
        if (total >= size) {
            complete = true;
        } else if (total >= kFrameHeaderSize) {
            // The payload length is little-endian in bytes 10 and 11. For example, 0x20 and 0x01
            // give 288, so the reply is complete at 16 + 288 = 304 bytes.
            const size_t payloadLength = size_t(buffer[10]) | size_t(buffer[11]) << 8;
            complete = total >= kFrameHeaderSize + payloadLength;
        }
    }
    // Reached when the waits ran out or a wait failed, for example on a stop. The connection was
    // still open, so closed is false.
    return {total, complete, false};
}

}  // namespace tarnix
