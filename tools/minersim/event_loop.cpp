/*
 * Runs the simulator's single-threaded epoll loop. Each miner has a listening socket per port, and
 * accepted connections go to that port's PortHandler, whose outcome decides whether to wait for
 * more bytes, stream, go silent, close or queue delayed reply pieces. A reboot closes a miner's
 * listeners and reopens them after its downtime, possibly at a new address. SIGUSR1 and SIGUSR2
 * come through a signalfd to the user signal callback, while SIGINT or SIGTERM end run. timed_
 * holds connections whose queued pieces wait on a clock, and nextTimeoutMs sizes each epoll wait
 * from them and from the next miner due back.
 */
#include "event_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "miner_replies.h"

namespace minersim {
namespace {

// A connection nobody writes to or reads from any more is dropped after this long.
constexpr auto kIdleLimit = std::chrono::seconds(120);
constexpr int kReadsPerWakeUp = 16;

}  // namespace

EventLoop::EventLoop() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    // The signals must be blocked so they are read from the signalfd instead of taking their
    // default action, which for SIGINT and SIGTERM ends the process; sigprocmask sets only the
    // calling thread's mask.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    signals_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = signals_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, signals_, &ev);
}

// These connections are closed without calling a stream receiver's onClosed, unlike
// closeConnection.
EventLoop::~EventLoop() {
    for (auto& [fd, c] : connections_) ::close(fd);
    for (auto& [fd, l] : listeners_) ::close(fd);
    if (signals_ >= 0) ::close(signals_);
    if (epoll_ >= 0) ::close(epoll_);
}

// Binds to the miner's own address, so many simulated miners can use the same port on different
// addresses. On failure, errno describes the cause (EINVAL for an unusable address), which
// bringUpDue prints.
bool EventLoop::listen(SimMiner& miner, PortHandler& handler) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(handler.port());
    if (::inet_pton(AF_INET, miner.config.address.c_str(), &local.sin_addr) != 1) {
        errno = EINVAL;
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, 256) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    listeners_[fd] = Listener{&miner, &handler};
    // listenersOf_ lets takeDown find and close every port of one miner.
    listenersOf_[&miner].push_back(fd);
    return true;
}

void EventLoop::accept(int listenFd) {
    const Listener& l = listeners_.at(listenFd);
    // One connection per readiness report: the listener stays readable while more wait (level
    // triggered), and a miner mostly has one waiting, so a second accept would mostly fail.
    {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // A failed accept is ignored; level-triggered epoll reports the listener again while
        // connections are still queued.
        if (fd < 0) return;
        Connection c;
        c.fd = fd;
        c.miner = l.miner;
        c.handler = l.handler;
        c.lastActivity = Clock::now();
        epoll_event ev{};
        // EPOLLRDHUP wakes onReadable when the peer shuts down, and recv returning 0 then closes
        // the connection.
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
        connections_[fd] = std::move(c);
    }
}

// Calls epoll_ctl only when write interest changes. The cached wantWrite also tells nextTimeoutMs
// and run to skip a connection waiting for EPOLLOUT instead of a due time.
void EventLoop::updateInterest(Connection& c, bool wantWrite) {
    if (c.wantWrite == wantWrite) return;
    c.wantWrite = wantWrite;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (wantWrite ? EPOLLOUT : 0u);
    ev.data.fd = c.fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
}

void EventLoop::closeConnection(int fd) {
    // Taken out of timed_ first, so the closed descriptor no longer sets the next wake-up.
    timed_.erase(fd);
    auto it = connections_.find(fd);
    if (it != connections_.end() && it->second.stream) {
        // The stream ended early: its receiver notes what arrived.
        auto stream = std::move(it->second.stream);
        stream->onClosed(*it->second.miner);
    }
    // Closing the only descriptor of the socket also takes it out of the epoll set.
    ::close(fd);
    connections_.erase(fd);
}

void EventLoop::onReadable(Connection& c) {
    const int fd = c.fd;
    // At most this many reads per readiness report, so that one fast stream cannot keep the
    // other connections waiting.
    for (int reads = 0; reads < kReadsPerWakeUp; ++reads) {
        const ssize_t n = ::recv(fd, readBuffer_, sizeof readBuffer_, 0);
        if (n < 0 && errno == EINTR) continue;
        // 0 means the peer closed; an error other than EAGAIN also closes, while EAGAIN below
        // means the socket is drained for now.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            closeConnection(fd);
            return;
        }
        if (n < 0) return;
        c.lastActivity = Clock::now();
        // Requests after the one being answered (or to a silent miner) are read and dropped.
        if (c.answering || c.silent) continue;
        HandlerOutcome outcome;
        if (c.stream) {
            outcome = c.stream->onBytes(*c.miner, readBuffer_, size_t(n));
        } else {
            // Bytes pile up across reads, so the handler always gets the whole input so far,
            // including a request split over several recv calls.
            c.input.append(readBuffer_, size_t(n));
            outcome = c.handler->onReceive(*c.miner, c.input);
            if (outcome.kind == HandlerOutcome::Kind::Stream) {
                // The bytes after the request are the start of the stream.
                c.stream = std::move(outcome.receiver);
                outcome = c.stream->onBytes(*c.miner, c.input.data(), c.input.size());
                c.input.clear();
            }
        }
        // A miner that accepted a reboot is off the network before its answer goes out.
        if (c.miner->rebootRequested) takeDown(*c.miner);
        // apply returns false once the connection is gone, and c must not be used after that.
        if (!apply(c, std::move(outcome))) return;
    }
}

bool EventLoop::apply(Connection& c, HandlerOutcome outcome) {
    const int fd = c.fd;
    // Any outcome other than NeedMore ends a stream, including a Reply or Close returned by the
    // stream's receiver.
    if (outcome.kind != HandlerOutcome::Kind::NeedMore) c.stream.reset();
    switch (outcome.kind) {
        case HandlerOutcome::Kind::NeedMore:
        case HandlerOutcome::Kind::Stream:
            return true;
        case HandlerOutcome::Kind::Silent:
            c.silent = true;
            return true;
        case HandlerOutcome::Kind::Close:
            closeConnection(fd);
            return false;
        case HandlerOutcome::Kind::Reply: {
            // Once answering, later reads are dropped, and flush closes the connection after the
            // last piece.
            c.answering = true;
            auto due = Clock::now();
            for (auto& piece : outcome.pieces) {
                // The delays add up: pieces with 0, 200 and 50 ms are due at now, now+200 ms and
                // now+250 ms.
                due += std::chrono::milliseconds(piece.delayMs);
                c.output.push_back(Pending{due, std::move(piece.bytes)});
            }
            flush(c);
            // flush may have closed the connection, so the map, not c, tells whether it still
            // exists.
            return connections_.count(fd) != 0;
        }
    }
    return true;
}

// Sends due pieces in order, and written lets a piece that was only partly sent resume where it
// stopped.
void EventLoop::flush(Connection& c) {
    const int fd = c.fd;
    while (!c.output.empty() && c.output.front().due <= Clock::now()) {
        Pending& p = c.output.front();
        while (c.written < p.bytes.size()) {
            const ssize_t n = ::send(fd, p.bytes.data() + c.written, p.bytes.size() - c.written, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A full socket waits for EPOLLOUT, not the clock, so it leaves timed_ until
                // writable.
                timed_.erase(fd);
                updateInterest(c, true);
                return;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                closeConnection(fd);
                return;
            }
            c.written += size_t(n);
        }
        c.output.pop_front();
        c.written = 0;
        c.lastActivity = Clock::now();
    }
    // Nothing due is blocked now, so write interest is dropped; otherwise level-triggered EPOLLOUT
    // would keep waking the loop.
    updateInterest(c, false);
    if (c.output.empty() && c.answering) {
        closeConnection(fd);
        return;
    }
    if (c.output.empty()) timed_.erase(fd);
    else timed_.insert(fd);
}

void EventLoop::takeDown(SimMiner& miner) {
    miner.rebootRequested = false;
    // Mining suspended by the suspend command does not survive a reboot; the setting does.
    if (miner.config.suspendedUntilReboot) {
        miner.config.miningSuspended = false;
        miner.config.suspendedUntilReboot = false;
    }
    // A static address accepted before the reboot: the miner comes back there.
    const bool moving = !miner.pendingAddress.empty() && miner.pendingAddress != miner.config.address;
    // With no downtime and no new address, the listeners stay open; only started and rebooted show
    // the reboot.
    if (miner.downtimeMs <= 0 && !moving) {
        miner.pendingAddress.clear();
        // Back at once: only the uptime tells.
        miner.started = Clock::now();
        miner.rebooted = true;
        return;
    }
    auto fds = listenersOf_.find(&miner);
    if (fds == listenersOf_.end()) return;  // already off the network
    Downtime downtime{&miner, {}};
    for (int fd : fds->second) {
        downtime.handlers.push_back(listeners_.at(fd).handler);
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        listeners_.erase(fd);
    }
    listenersOf_.erase(fds);
    if (moving) {
        // The MAC address stays the miner's own, whatever address it takes.
        if (miner.config.mac.empty()) miner.config.mac = macText(miner.config);
        miner.config.address = miner.pendingAddress;
    }
    miner.pendingAddress.clear();
    // down_ is kept in order of return time, so bringUpDue and nextTimeoutMs look only at its
    // first entry; a negative downtime of a moving miner counts as 0.
    down_.emplace(Clock::now() + std::chrono::milliseconds(std::max(0, miner.downtimeMs)), std::move(downtime));
}

// Reopens each saved handler's port on the miner's current address, which may be the new one. A
// port that fails is only reported, and the miner stays up without it.
void EventLoop::bringUpDue() {
    const auto now = Clock::now();
    while (!down_.empty() && down_.begin()->first <= now) {
        auto it = down_.begin();
        SimMiner& miner = *it->second.miner;
        miner.started = now;
        miner.rebooted = true;
        for (PortHandler* handler : it->second.handlers) {
            if (!listen(miner, *handler))
                std::fprintf(stderr, "tarnix-minersim: %s cannot listen on port %u again after its reboot: %s\n",
                             miner.config.address.c_str(), unsigned(handler->port()), std::strerror(errno));
        }
        down_.erase(it);
    }
}

int EventLoop::nextTimeoutMs() const {
    auto now = Clock::now();
    // At most a second, so the idle sweep in run still happens when nothing else wakes the loop.
    long long best = 1000;
    if (!down_.empty()) {
        // The +1 rounds up: 2.6 ms left truncates to 2 and waits 3, so the loop does not wake just
        // before the due time. A time already past gives 0.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(down_.begin()->first - now).count() + 1;
        if (left < best) best = left < 0 ? 0 : left;
    }
    for (int fd : timed_) {
        const auto it = connections_.find(fd);
        if (it == connections_.end()) continue;
        const Connection& c = it->second;
        if (c.output.empty() || c.wantWrite) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.output.front().due - now).count() + 1;
        if (left < best) best = left < 0 ? 0 : left;
    }
    return int(best);
}

bool EventLoop::takeSignals() {
    signalfd_siginfo info{};
    while (::read(signals_, &info, sizeof info) == ssize_t(sizeof info)) {
        // Any other signal read here is SIGINT or SIGTERM, and false makes run return 0.
        if (info.ssi_signo != SIGUSR1 && info.ssi_signo != SIGUSR2) return false;
        // ssi_int carries the value sent with sigqueue, and 0 for a plain kill.
        if (userSignal_) userSignal_(int(info.ssi_signo), info.ssi_int);
    }
    return true;
}

int EventLoop::run() {
    std::vector<epoll_event> events(1024);
    for (;;) {
        const int n = ::epoll_wait(epoll_, events.data(), int(events.size()), nextTimeoutMs());
        // epoll_wait failing for any reason but EINTR ends the loop with 1.
        if (n < 0 && errno != EINTR) return 1;
        for (int i = 0; i < n; ++i) {
            const int fd = events[size_t(i)].data.fd;
            if (fd == signals_) {
                if (!takeSignals()) return 0;
                continue;
            }
            if (listeners_.count(fd) != 0) {
                accept(fd);
                continue;
            }
            auto it = connections_.find(fd);
            if (it == connections_.end()) continue;
            if (events[size_t(i)].events & EPOLLOUT) {
                flush(it->second);
                // flush may have closed the connection, so it is looked up again before reading.
                it = connections_.find(fd);
                if (it == connections_.end()) continue;
            }
            // EPOLLHUP and EPOLLERR also go to onReadable, where recv returns 0 or an error and
            // the connection is closed.
            if (events[size_t(i)].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) onReadable(it->second);
        }
        if (!down_.empty()) bringUpDue();
        // Due pieces, and once a second the idle connections.
        const auto now = Clock::now();
        // Descriptors are collected first, because flush and closeConnection change timed_ and
        // connections_, which would break the loops that walk them.
        std::vector<int> due, idle;
        for (int fd : timed_) {
            auto it = connections_.find(fd);
            if (it == connections_.end()) continue;
            const Connection& c = it->second;
            if (!c.output.empty() && !c.wantWrite && c.output.front().due <= now) due.push_back(fd);
        }
        for (int fd : due) {
            auto it = connections_.find(fd);
            if (it != connections_.end()) flush(it->second);
        }
        if (now - lastIdleSweep_ >= std::chrono::seconds(1)) {
            lastIdleSweep_ = now;
            for (auto& [fd, c] : connections_)
                if (c.output.empty() && now - c.lastActivity > kIdleLimit) idle.push_back(fd);
            for (int fd : idle) closeConnection(fd);
        }
    }
}

}  // namespace minersim
