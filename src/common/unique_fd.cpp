/*
 * Implements UniqueFd's closing, which keeps errno across the implicit close, and wraps the two
 * ends of a new socket pair in owners.
 */
#include "common/unique_fd.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tarnix {

void UniqueFd::reset(int fd) noexcept {
    // Swapped in before closing, so this object never holds a descriptor that has already been
    // closed.
    const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
    if (old >= 0) {
        const int saved = errno;
        ::close(old);
        errno = saved;
    }
}

bool UniqueFd::close() noexcept {
    const int old = release();
    return old < 0 || ::close(old) == 0;
}

SocketPair makeSocketPair() noexcept {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace tarnix
