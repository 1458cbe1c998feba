#pragma once
// UniqueFd: the one owner of a socket or file descriptor. Move-only; the descriptor is closed when
// its owner goes away, so a signature that takes or gives a UniqueFd says who closes it. Functions
// that only use a descriptor someone else owns take its `int` (get()).
//
// Closing never retries (a descriptor is gone after close() whatever it returns, on Linux also
// after EINTR) and the implicit closes (destructor, reset, assignment) leave errno as it was, so
// a failure path can close its socket and still report the errno of what failed.

#include <utility>

namespace tarnix {

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    // The descriptor (-1 when none), still owned by this object.
    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the descriptor up without closing it: the caller owns it now.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held (keeping errno) and takes `fd` (a negative value: none).
    void reset(int fd = -1) noexcept;
    // Closes the descriptor now, for a caller that needs the outcome (a file whose last write
    // close may report): true when close() succeeded or nothing was held, else false with
    // close()'s errno. The object holds nothing afterwards either way.
    bool close() noexcept;

private:
    int fd_ = -1;
};

// Two connected sockets (socketpair, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC); both empty on failure
// (errno set).
struct SocketPair {
    UniqueFd first;
    UniqueFd second;
};
SocketPair makeSocketPair() noexcept;

}  // namespace tarnix
