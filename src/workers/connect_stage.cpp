#include "workers/connect_stage.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/log.h"
#include "common/strings.h"
#include "diagnostics/crash_handler.h"
#include "protocol/socket_io.h"

namespace tarnix {

using Clock = std::chrono::steady_clock;

ConnectStage::ConnectStage(AddressQueue& source, Options options) : source_(source), options_(std::move(options)) {
    options_.waitingLimit = std::max<size_t>(1, options_.waitingLimit);
    maxInFlight_ = options_.maxInFlight != 0 ? options_.maxInFlight : inFlightLimit(options_.workers);
}

ConnectStage::~ConnectStage() { stop(); }

size_t ConnectStage::inFlightLimit(int workers) {
    rlimit limit{};
    size_t descriptors = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        descriptors = limit.rlim_cur == RLIM_INFINITY ? kMaxInFlight * 2 : size_t(limit.rlim_cur);
    const size_t reserve = std::max(descriptors / 8, 2 * size_t(std::max(workers, 1)) + 256);
    const size_t left = descriptors > reserve ? descriptors - reserve : 0;
    return std::clamp<size_t>(left, 16, kMaxInFlight);
}

bool ConnectStage::start() {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_ || !wakeFd_) {
        Log(1, "connect stage: no epoll set (%s); workers connect themselves", std::strerror(errno));
        return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wakeFd_.get();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeFd_.get(), &event) != 0) {
        Log(1, "connect stage: no wake-up descriptor (%s); workers connect themselves", std::strerror(errno));
        return false;
    }
    try {
        thread_ = startThread([this] { run(); });
    } catch (const std::system_error& e) {
        Log(1, "connect stage: thread could not be created (%s); workers connect themselves", e.what());
        return false;
    }
    return true;
}

void ConnectStage::wake() {
    if (!wakeFd_) return;
    const uint64_t one = 1;
    // A full counter still wakes the loop; nothing else can go wrong that matters here.
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
}

bool ConnectStage::drainedLocked() const { return inFlight_ == 0 && waiting_.empty() && source_.empty(); }

void ConnectStage::notifyIfDrainedLocked() {
    // Only takers that end with the drain are woken; the others would go back to sleep.
    if (drainWaiters_ != 0 && drainedLocked()) ready_.notify_all();
}

bool ConnectStage::drained() const {
    std::lock_guard lock(mutex_);
    return drainedLocked();
}

bool ConnectStage::take(ConnectedAddress& out, std::chrono::milliseconds wait, bool untilDrained) {
    {
        std::unique_lock lock(mutex_);
        if (waiting_.empty()) {
            // A waiting worker is room for one more likely answer.
            ++idleTakers_;
            if (untilDrained) ++drainWaiters_;
            if (throttled_.exchange(false)) wake();
            ready_.wait_for(lock, wait,
                            [&] { return stopping_.load() || !waiting_.empty() || (untilDrained && drainedLocked()); });
            if (untilDrained) --drainWaiters_;
            --idleTakers_;
        }
        if (stopping_.load() || waiting_.empty()) return false;
        out = std::move(waiting_.front());
        waiting_.pop_front();
        notifyIfDrainedLocked();
        // A stage that stopped for want of a free worker goes on once half the waiting ones are
        // taken (one wake-up for several connections).
        if (waiting_.size() * 2 > options_.waitingLimit || !throttled_.exchange(false)) return true;
    }
    wake();
    return true;
}

ConnectStage::Counters ConnectStage::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

bool ConnectStage::mayStartLocked() {
    if (pending_.size() >= maxInFlight_) return false;
    return double(waiting_.size()) + pace_.likely(Clock::now(), pending_.size()) <
           double(options_.waitingLimit + idleTakers_);
}

bool ConnectStage::startConnections() {
    for (size_t startedNow = 0; !stopping_.load(); ++startedNow) {
        // A bounded batch: the readiness of the attempts already under way is looked at before
        // more are started, so none of them waits behind a long burst of new ones.
        if (startedNow >= kStartBatch) return true;
        std::string address;
        {
            std::lock_guard lock(mutex_);
            if (!mayStartLocked()) {
                throttled_ = true;
                return false;
            }
            if (!source_.pop(address)) {
                notifyIfDrainedLocked();
                return false;
            }
            ++inFlight_;
        }
        if (options_.trimAddresses) address = std::string(trim(address));
        if (address.empty() || (options_.runFlag && !options_.runFlag())) {
            std::lock_guard lock(mutex_);
            --inFlight_;
            ++counters_.dropped;
            notifyIfDrainedLocked();
            continue;
        }
        const int timeout = options_.timeoutMilliseconds ? options_.timeoutMilliseconds() : 1000;
        Connection started = startConnect(address, options_.port);
        {
            std::lock_guard lock(mutex_);
            ++counters_.started;
        }
        if (!started) {
            if (started.error() == ConnectFailure::LocalResources) {
                handOver({std::move(address), UniqueFd()});
            } else {
                settleUnreachable(address);
            }
            continue;
        }
        const auto now = Clock::now();
        pace_.started(now, std::chrono::milliseconds(std::max(timeout, 1)));
        // One report per attempt: the socket then leaves the set's reports by itself, and leaves
        // the set when whoever holds it closes it (no removal call per connection).
        const int s = started->get();
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLONESHOT;
        event.data.fd = s;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, s, &event) != 0) {
            // The epoll set itself is short of memory: this address goes the old way.
            started->reset();
            handOver({std::move(address), UniqueFd()});
            continue;
        }
        const auto deadline = deadlines_.emplace(now + std::chrono::milliseconds(std::max(timeout, 0)), s);
        pending_.emplace(s, Pending{std::move(*started), std::move(address), deadline, now});
        std::lock_guard lock(mutex_);
        counters_.peakInFlight = std::max(counters_.peakInFlight, pending_.size());
    }
    return false;
}

void ConnectStage::completed(int socket) {
    auto it = pending_.find(socket);
    if (it == pending_.end()) return;
    std::string address = std::move(it->second.address);
    UniqueFd owned = std::move(it->second.socket);
    const auto started = it->second.started;
    deadlines_.erase(it->second.deadline);
    pending_.erase(it);
    Connection made = finishConnect(std::move(owned));
    if (made) {
        pace_.connected(Clock::now() - started);
        handOver({std::move(address), std::move(*made)});
    } else if (made.error() == ConnectFailure::LocalResources) {
        handOver({std::move(address), UniqueFd()});
    } else {
        settleUnreachable(address);
    }
}

void ConnectStage::expire() {
    const auto now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        const int s = deadlines_.begin()->second;
        // The time-out is the connect's: an attempt whose connect has finished by now (its
        // readiness report not yet read, or read late by a busy stage) is decided by its outcome,
        // never settled as silent.
        if (connectEnded(s)) {
            completed(s);
            continue;
        }
        deadlines_.erase(deadlines_.begin());
        auto it = pending_.find(s);
        std::string address = std::move(it->second.address);
        pending_.erase(it);  // closes the socket, which also leaves the epoll set
        settleUnreachable(address);
    }
}

void ConnectStage::settleUnreachable(const std::string& address) {
    {
        std::lock_guard lock(mutex_);
        ++counters_.unreachable;
    }
    if (options_.unreachable) options_.unreachable(address);
    // Only now is the address done (an operation's workers end once the stage is drained).
    std::lock_guard lock(mutex_);
    --inFlight_;
    notifyIfDrainedLocked();
}

void ConnectStage::handOver(ConnectedAddress item) {
    {
        std::lock_guard lock(mutex_);
        --inFlight_;
        if (item.socket) ++counters_.connected;
        else ++counters_.handedUntried;
        waiting_.push_back(std::move(item));
        counters_.peakWaiting = std::max(counters_.peakWaiting, waiting_.size());
    }
    ready_.notify_one();
}

void ConnectStage::run() {
    std::array<epoll_event, 512> events{};
    bool failed = false;
    while (!stopping_.load() && !failed) {
        const bool moreToStart = startConnections();
        // Every readiness report is taken before any deadline is looked at: the set is read
        // again at once for as long as it fills the whole array.
        int wait = moreToStart ? 0 : millisecondsToFirstDeadline(deadlines_);
        // Attempts under way may hold the start of more back until they settle, which they do on
        // their own, without a report.
        if (!moreToStart && !pending_.empty()) {
            const int settle = pace_.millisecondsToNextSettle(Clock::now());
            if (settle >= 0) wait = std::min(wait, settle);
        }
        for (;;) {
            const int n = ::epoll_wait(epoll_.get(), events.data(), int(events.size()), wait);
            if (n < 0) {
                if (errno == EINTR) break;
                Log(1, "connect stage: epoll_wait failed (%s)", std::strerror(errno));
                failed = true;
                break;
            }
            for (int i = 0; i < n; ++i) {
                const int fd = events[size_t(i)].data.fd;
                if (fd == wakeFd_.get()) {
                    uint64_t count = 0;
                    [[maybe_unused]] const ssize_t r = ::read(wakeFd_.get(), &count, sizeof count);
                } else {
                    completed(fd);
                }
            }
            if (size_t(n) < events.size()) break;
            wait = 0;
        }
        expire();
    }
    closeAll();
}

void ConnectStage::closeAll() {
    std::lock_guard lock(mutex_);
    pending_.clear();  // closes the sockets in flight
    deadlines_.clear();
    inFlight_ = 0;
    waiting_.clear();
    ready_.notify_all();
}

void ConnectStage::requestStop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    wake();
}

void ConnectStage::stop() {
    requestStop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace tarnix
