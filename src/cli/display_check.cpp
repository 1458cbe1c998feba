/*
 * Checks before the window opens whether a display can be reached, so the toolkit is not left to
 * abort the process. missingDisplay skips the check when QT_QPA_PLATFORM is set. Otherwise it
 * tries the Wayland display named by WAYLAND_DISPLAY and then the X display in DISPLAY, and
 * returns a reason only when neither can be reached. Wayland counts as reachable when its socket
 * file exists. A local X display counts as reachable when its socket accepts a connection, tried
 * first as a file path and then in the abstract namespace. Displays it cannot parse count as
 * reachable.
 */
#include "cli/display_check.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/unique_fd.h"

namespace tarnix::cli {
namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// Returns true both when the socket answers and when it cannot tell: a socket that cannot be
// created, or a path that does not fit sun_path. A false answer therefore always means a refused
// connection.
bool connects(const std::string& path, bool abstract) {
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return true;  // cannot tell: let the toolkit try
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name starts one byte in and leaves sun_path[0] as the zero from
    // value-initialisation, which marks the name as abstract.
    const size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof address.sun_path) return true;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    // The length counts the header and the name. For "/tmp/.X11-unix/X0" (17 bytes) it is header +
    // 17 + 1 as a file path, counting the terminator, and header + 1 + 17 as an abstract name,
    // which has no terminator.
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0;
}

// A local X display (":N", ":N.S", "unix:N"): its socket must answer. Others are not checked.
bool xDisplayReachable(const std::string& display) {
    std::string rest;
    if (display.rfind(':', 0) == 0) {
        rest = display.substr(1);
    } else if (display.rfind("unix:", 0) == 0) {
        rest = display.substr(5);
    } else {
        return true;  // a remote display or a socket path: the toolkit finds out
    }
    // Only the display number counts, without the screen: ":1.0" gives "1", "unix:10" gives "10".
    // ":" or ":abc" gives no number, and such a display is not checked.
    const std::string number = rest.substr(0, rest.find('.'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return true;
    const std::string socket = "/tmp/.X11-unix/X" + number;
    // The file path is tried first. The abstract name is used when no socket file can be reached
    // at that path.
    return connects(socket, false) || connects(socket, true);
}

bool waylandReachable(const std::string& name) {
    std::string path = name;
    // A relative name is looked for in XDG_RUNTIME_DIR, so "wayland-0" becomes
    // "$XDG_RUNTIME_DIR/wayland-0". Without that variable a relative name cannot be found and
    // counts as unreachable.
    if (path.empty() || path[0] != '/') {
        const std::string runtime = environment("XDG_RUNTIME_DIR");
        if (runtime.empty()) return false;
        path = runtime + "/" + name;
    }
    struct stat st {};
    // Only the presence of a socket is tested; nothing connects to it.
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::optional<std::string> missingDisplay() {
    if (!environment("QT_QPA_PLATFORM").empty()) return std::nullopt;
    const std::string wayland = environment("WAYLAND_DISPLAY");
    const std::string x = environment("DISPLAY");
    if (!wayland.empty() && waylandReachable(wayland)) return std::nullopt;
    if (!x.empty() && xDisplayReachable(x)) return std::nullopt;
    // Both variables being empty is reported apart from both being set but unreachable, so the
    // operator sees which case applies.
    if (wayland.empty() && x.empty()) return std::string("no display: DISPLAY and WAYLAND_DISPLAY are not set");
    return "no display can be reached (DISPLAY=" + x + (wayland.empty() ? "" : ", WAYLAND_DISPLAY=" + wayland) + ")";
}

}  // namespace tarnix::cli
