#pragma once
// The socket layer of the protocol client: connect with a time-out and the two reply readers.
// Every wait is bounded; descriptors are close-on-exec; sends never raise SIGPIPE.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace tarnix {

// Blocking sends and receives on a connected socket give up after this long.
constexpr int kSocketIoTimeoutMilliseconds = 10000;

// Why a connection could not be made.
enum class ConnectFailure {
    None,
    Peer,           // refused, unreachable, timed out, a bad address: the miner's side
    LocalResources  // this process or machine is short of descriptors, buffers, memory or ports
};
// True for an errno value of socket() or connect() that tells of a local shortage rather than of
// the peer: EMFILE, ENFILE, ENOBUFS, ENOMEM, and from connect() EAGAIN and EADDRNOTAVAIL (no
// local port left).
bool isLocalResourceError(int error);

// Opens a TCP connection to a dotted-decimal IPv4 address, waiting at most `timeoutMs` for it.
// Returns the connected (blocking) socket, or -1 with the reason in `failure` (and errno).
int connectWithTimeout(std::string_view address, uint16_t port, int timeoutMs, ConnectFailure* failure = nullptr);

// The two halves of connectWithTimeout, for a loop that waits on many connections at once.
// startConnect: a non-blocking socket whose connection is under way (or already made), or -1 with
// the reason in `failure` (and errno). Wait for POLLOUT (or EPOLLOUT), then finishConnect: true
// when the connection was made (the socket is then blocking with the I/O time-outs of
// connectWithTimeout); false with the reason when it failed (the socket is then closed).
int startConnect(std::string_view address, uint16_t port, ConnectFailure* failure = nullptr);
bool finishConnect(int socket, ConnectFailure* failure = nullptr);

// Sends all bytes (blocking, bounded by kSocketIoTimeoutMilliseconds). False on failure.
bool sendAll(int socket, const void* bytes, size_t size);

// The short read: up to 10 waits of `pollMs` for the first data, one receive, then at most 50 ms
// more for one further receive. Never more than `size` bytes. Closes the socket.
// Returns the number of bytes received, or -1.
int readReplyOnce(int socket, uint8_t* buffer, size_t size, int pollMs);

// Reads until the buffer is full or a whole typed reply (16 + payload length) has arrived, with at
// most `polls` waits of `pollMs`. Closes the socket. Returns 0 when complete, else -1; the bytes
// received so far are reported through `received` either way.
int readReplyUntilComplete(int socket, uint8_t* buffer, size_t size, int polls, int pollMs,
                           size_t* received = nullptr);

void closeSocket(int socket);

// A stop the waits of the calling thread heed (an operation's run flag, Ctrl-C): while one is
// installed on a thread, its connect and reply waits are made in slices of at most
// kStopSliceMilliseconds and end as failed waits once the condition reads true, so a stopped
// operation lets go of its miner within a fraction of a second. Installs nest; the innermost wins.
constexpr int kStopSliceMilliseconds = 100;
class ScopedStopCondition {
public:
    explicit ScopedStopCondition(std::function<bool()> stop);
    ~ScopedStopCondition();
    ScopedStopCondition(const ScopedStopCondition&) = delete;
    ScopedStopCondition& operator=(const ScopedStopCondition&) = delete;

private:
    std::function<bool()> stop_;
    const std::function<bool()>* previous_;
};
// True when the stop condition of the calling thread (if any) reads true.
bool stopRequested();

}  // namespace tarnix
