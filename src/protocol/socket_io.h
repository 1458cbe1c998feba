#pragma once
// The socket layer of the protocol client: connect with a time-out and the two reply readers.
// Every wait is bounded; descriptors are close-on-exec; sends never raise SIGPIPE.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace tarnix {

// Blocking sends and receives on a connected socket give up after this long.
constexpr int kSocketIoTimeoutMilliseconds = 10000;

// Why a connection could not be made.
enum class ConnectFailure {
    Peer,           // refused, unreachable, timed out, a bad address: the miner's side
    LocalResources  // this process or machine is short of descriptors, buffers, memory or ports
};
// True for an errno value of socket() or connect() that tells of a local shortage rather than of
// the peer: EMFILE, ENFILE, ENOBUFS, ENOMEM, and from connect() EAGAIN and EADDRNOTAVAIL (no
// local port left).
bool isLocalResourceError(int error);

// A connection, or why there is none (errno tells more).
using Connection = Result<UniqueFd, ConnectFailure>;

// Opens a TCP connection to a dotted-decimal IPv4 address, waiting at most `timeoutMs` for it.
// Gives the connected (blocking) socket.
Connection connectWithTimeout(std::string_view address, uint16_t port, int timeoutMs);

// The two halves of connectWithTimeout, for a loop that waits on many connections at once.
// startConnect: a non-blocking socket whose connection is under way (or already made). Wait for
// POLLOUT (or EPOLLOUT), then finishConnect, which takes the socket: back when the connection
// was made (blocking now, with the I/O time-outs of connectWithTimeout), closed when it failed.
Connection startConnect(std::string_view address, uint16_t port);
Connection finishConnect(UniqueFd socket);
// The connect of a socket from startConnect has ended (made or failed), whether or not its
// readiness report has been read: a loop past the attempt's deadline asks this first, so that a
// connection already made is never taken for a silent host.
bool connectEnded(int socket);

// Sends all bytes (blocking, bounded by kSocketIoTimeoutMilliseconds). False on failure.
bool sendAll(int socket, const void* bytes, size_t size);

// The short read: up to 10 waits of `pollMs` for the first data, one receive, then at most 50 ms
// more for one further receive. Never more than `size` bytes. Takes the socket and closes it.
// Returns the number of bytes received (0: nothing came).
size_t readReplyOnce(UniqueFd socket, uint8_t* buffer, size_t size, int pollMs);

// What a typed reply read brought: the bytes received (whole reply or not), and whether a whole
// typed reply (16 + payload length) or a full buffer arrived.
struct ReceivedReply {
    size_t received = 0;
    bool complete = false;
    // The miner closed (or reset) the connection before a whole reply came; false when the waits
    // ran out with the connection open (a silent miner) or a stop ended them.
    bool closed = false;
};
// Reads until the buffer is full or a whole typed reply has arrived, with at most `polls` waits
// of `pollMs`. Takes the socket and closes it.
ReceivedReply readReplyUntilComplete(UniqueFd socket, uint8_t* buffer, size_t size, int polls, int pollMs);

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
