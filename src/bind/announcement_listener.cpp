/*
 * Runs the UDP listener thread and feeds its datagrams into the binding list. start opens the
 * socket and an eventfd, and the thread polls both. stop writes the eventfd so the thread leaves
 * at once, then joins it before closing the descriptors. Detection wraps one listener: while
 * detecting, each valid announcement is recorded at the counter's place under counterMutex_, and
 * each invalid one is counted as dropped. The heard and dropped callbacks run under heardMutex_ on
 * the listener's thread.
 */
#include "bind/announcement_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/time_text.h"
#include "diagnostics/crash_handler.h"

namespace tarnix {

AnnouncementListener::~AnnouncementListener() { stop(); }

Result<void, std::string> AnnouncementListener::start(Options options) {
    if (running()) return {};
    // errno is read before the resets, which may change it. Whatever was opened is closed, so a
    // failed start leaves nothing running.
    auto fail = [&](const char* what) {
        const int e = errno;
        socket_.reset();
        wake_.reset();
        return Unexpected(std::string(what) + ": " + std::strerror(e));
    };
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(options.port);
    if (::inet_pton(AF_INET, options.address.c_str(), &local.sin_addr) != 1) {
        // inet_pton returns 0 without setting errno for a text it cannot parse, so EINVAL is set
        // to give the message a reason.
        errno = EINVAL;
        return fail(options.address.c_str());
    }
    socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket_) return fail("socket");
    // Room for a burst of announcements (a row of miners powered on at once) while the thread
    // records the ones before it; the system caps the size.
    const int receiveBuffer = 4 << 20;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail("bind");
    socklen_t length = sizeof local;
    // With port 0 the system picks the port, and getsockname reads it back for port().
    if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&local), &length) == 0)
        boundPort_ = ntohs(local.sin_port);
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return fail("eventfd");
    options_ = std::move(options);
    thread_ = startThread([this] { loop(); });
    return {};
}

void AnnouncementListener::stop() {
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    if (::write(wake_.get(), &one, sizeof one) < 0) {
        // An eventfd write fails only when its counter is full: the thread is woken anyway.
    }
    thread_.join();
    socket_.reset();
    wake_.reset();
}

void AnnouncementListener::loop() {
    char buffer[kAnnouncementMaxBytes + 1];
    for (;;) {
        pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        // The five-second timeout only bounds one wait. The loop ends only when the wake
        // descriptor fires or poll fails with anything other than EINTR.
        const int ready = ::poll(fds, 2, 5000);
        if (ready < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
        if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;
        // recv takes at most kAnnouncementMaxBytes, so a longer datagram is cut there; empty or
        // failed reads are skipped.
        const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer - 1, MSG_DONTWAIT);
        if (n <= 0) continue;
        if (options_.received) options_.received(std::string_view(buffer, size_t(n)));
    }
}

void Detection::setHeard(Heard heard) {
    std::lock_guard lock(heardMutex_);
    heard_ = std::move(heard);
}

void Detection::setDropped(Dropped dropped) {
    std::lock_guard lock(heardMutex_);
    droppedCallback_ = std::move(dropped);
}

void Detection::setCounter(const PositionCounter& counter) {
    std::lock_guard lock(counterMutex_);
    counter_ = counter;
}

PositionCounter Detection::counter() const {
    std::lock_guard lock(counterMutex_);
    return counter_;
}

Result<void, std::string> Detection::start(const AnnouncementListener::Options& where) {
    detecting_ = true;
    if (!listenerTried_) {
        listenerTried_ = true;
        AnnouncementListener::Options options = where;
        options.received = [this](std::string_view datagram) { handleDatagram(datagram, std::time(nullptr)); };
        if (auto started = listener_.start(std::move(options)); !started) return started;
    }
    if (!listener_.running()) return Unexpected(std::string());
    return {};
}

void Detection::close() {
    detecting_ = false;
    listener_.stop();
}

std::optional<BindingList::HeardResult> Detection::handleDatagram(std::string_view datagram, std::time_t now) {
    if (!detecting_) return std::nullopt;
    const std::optional<Announcement> announcement = parseAnnouncement(datagram);
    if (!announcement) {
        const uint64_t dropped = ++dropped_;
        std::lock_guard lock(heardMutex_);
        if (droppedCallback_) droppedCallback_(datagram, dropped);
        return std::nullopt;
    }
    BindingList::HeardResult result = [&] {
        // Holding the counter lock while recording keeps skip() and setCounter() from interleaving
        // with the row being placed at the counter.
        std::lock_guard lock(counterMutex_);
        return list_.recordAnnouncement(*announcement, counter_, localDateTimeText(now));
    }();
    {
        std::lock_guard lock(heardMutex_);
        if (heard_) heard_(result);
    }
    return result;
}

size_t Detection::skip() {
    std::lock_guard lock(counterMutex_);
    return list_.appendPlaceholder(counter_);
}

}  // namespace tarnix
