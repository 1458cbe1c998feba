#include "workers/exchange_engine.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/log.h"
#include "common/strings.h"
#include "diagnostics/crash_handler.h"
#include "protocol/command_set.h"
#include "protocol/frame.h"
#include "protocol/socket_io.h"

namespace tarnix {

namespace {

using Clock = std::chrono::steady_clock;

// New probes started between two readings of the readiness reports.
constexpr size_t kStartBatch = 128;
// The reader's polls: waits for a typed reply.
constexpr int kReplyPolls = 10;
// The short read's tail after the first bytes of the probe's reply.
constexpr auto kProbeTail = std::chrono::milliseconds(50);

// A typed reply whose header and whole payload are there (or that filled the buffer).
bool replyComplete(const std::vector<uint8_t>& reply) {
    if (reply.size() >= kReplyBufferSize) return true;
    if (reply.size() < kFrameHeaderSize) return false;
    const size_t payload = size_t(reply[10]) | size_t(reply[11]) << 8;
    return reply.size() >= kFrameHeaderSize + payload;
}

}  // namespace

ExchangeEngine::ExchangeEngine(AddressQueue& source, Options options) : source_(source), options_(std::move(options)) {
    options_.maxExchanges = std::max<size_t>(1, options_.maxExchanges);
    options_.maxConnecting = std::max<size_t>(1, options_.maxConnecting);
    if (options_.parseThreads <= 0) options_.parseThreads = std::thread::hardware_concurrency() > 2 ? 2 : 1;
}

ExchangeEngine::~ExchangeEngine() { stop(); }

bool ExchangeEngine::start() {
    if (options_.exchanges == nullptr) return false;
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_ || !wakeFd_) {
        Log(1, "exchange engine: no epoll set (%s); workers make the exchanges", std::strerror(errno));
        return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wakeFd_.get();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeFd_.get(), &event) != 0) {
        Log(1, "exchange engine: no wake-up descriptor (%s); workers make the exchanges", std::strerror(errno));
        return false;
    }
    try {
        for (int i = 0; i < options_.parseThreads; ++i) parsers_.push_back(startThread([this] { parseLoop(); }));
        thread_ = startThread([this] { run(); });
    } catch (const std::system_error& e) {
        Log(1, "exchange engine: thread could not be created (%s); workers make the exchanges", e.what());
        stop();
        return false;
    }
    return true;
}

void ExchangeEngine::wake() {
    if (!wakeFd_) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
}

bool ExchangeEngine::drainedLocked() const {
    return inFlight_ == 0 && parsing_ == 0 && waiting_.empty() && source_.empty();
}

void ExchangeEngine::notifyIfDrainedLocked() {
    // Only takers that end with the drain are woken; the others would go back to sleep.
    if (drainWaiters_ != 0 && drainedLocked()) ready_.notify_all();
}

bool ExchangeEngine::drained() const {
    std::lock_guard lock(mutex_);
    return drainedLocked();
}

bool ExchangeEngine::take(ConnectedAddress& out, std::chrono::milliseconds wait, bool untilDrained) {
    std::unique_lock lock(mutex_);
    if (untilDrained) ++drainWaiters_;
    ++idleTakers_;
    ready_.wait_for(lock, wait,
                    [&] { return stopping_.load() || !waiting_.empty() || (untilDrained && drainedLocked()); });
    --idleTakers_;
    if (untilDrained) --drainWaiters_;
    if (stopping_.load() || waiting_.empty()) return false;
    out = std::move(waiting_.front());
    waiting_.pop_front();
    notifyIfDrainedLocked();
    return true;
}

ExchangeEngine::Counters ExchangeEngine::counters() const {
    Counters c;
    {
        std::lock_guard lock(mutex_);
        c = counters_;
    }
    c.probed = probed_.load(std::memory_order_relaxed);
    c.onEvents = onEvents_.load(std::memory_order_relaxed);
    c.dropped = dropped_.load(std::memory_order_relaxed);
    c.silentProbes = silentProbes_.load(std::memory_order_relaxed);
    c.peakConnecting = peakConnecting_.load(std::memory_order_relaxed);
    c.peakExchanges = peakExchanges_.load(std::memory_order_relaxed);
    return c;
}

void ExchangeEngine::release() {
    std::lock_guard lock(mutex_);
    --inFlight_;
    notifyIfDrainedLocked();
}

void ExchangeEngine::handOver(ConnectedAddress item) {
    bool wantWorker = false;
    {
        std::lock_guard lock(mutex_);
        ++counters_.toWorkers;
        waiting_.push_back(std::move(item));
        wantWorker = waiting_.size() > idleTakers_;
    }
    ready_.notify_one();
    // More addresses waiting than workers idle: one more worker, where the pool may start one.
    if (wantWorker && workerWanted_) workerWanted_();
}

void ExchangeEngine::settleUnreachable(const std::string& address) {
    {
        std::lock_guard lock(mutex_);
        ++counters_.unreachable;
    }
    if (options_.unreachable) options_.unreachable(address);
    release();
}

MinerRecord ExchangeEngine::freshRecord(const Job& job) const {
    // What a scan step has written before the miner information is asked for.
    MinerRecord record;
    record.set(column::Ip, job.address);
    if (job.apiVersion == 14) {
        record.set(column::ApiVer, format("%d", job.apiVersion));
        record.set(column::ApiData, format("%x", job.auxiliary));
    }
    return record;
}

void ExchangeEngine::setDeadline(Job& job, std::chrono::milliseconds after) {
    clearDeadline(job);
    job.deadline = deadlines_.emplace(Clock::now() + std::max(after, std::chrono::milliseconds(0)), job.fd.get());
    job.hasDeadline = true;
}

void ExchangeEngine::clearDeadline(Job& job) {
    if (job.hasDeadline) deadlines_.erase(job.deadline);
    job.hasDeadline = false;
}

std::unique_ptr<ExchangeEngine::Job> ExchangeEngine::detach(int fd) {
    auto it = jobs_.find(fd);
    if (it == jobs_.end()) return nullptr;
    std::unique_ptr<Job> job = std::move(it->second);
    jobs_.erase(it);
    return job;
}

void ExchangeEngine::attach(std::unique_ptr<Job> job) {
    const int fd = job->fd.get();
    jobs_[fd] = std::move(job);
}

Result<void, ConnectFailure> ExchangeEngine::openConnection(Job& job) {
    Connection started = startConnect(job.address, kManagementPort);
    if (!started) return Unexpected(started.error());
    job.fd = std::move(*started);
    // Registered once for the whole exchange, edge-triggered: the connect's end, then the reply.
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLIN | EPOLLET;
    event.data.fd = job.fd.get();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, job.fd.get(), &event) != 0) {
        job.fd.reset();
        // The epoll set is short of memory: not the miner's doing.
        return Unexpected(ConnectFailure::LocalResources);
    }
    setDeadline(job, std::chrono::milliseconds(options_.exchanges->connectTimeoutMilliseconds()));
    return {};
}

void ExchangeEngine::probeConnected(const Job& job) { pace_.connected(Clock::now() - job.started); }

bool ExchangeEngine::mayConnectMore() {
    if (connecting_ >= options_.maxConnecting) return false;
    // The connections likely to be made soon, and those waiting for a slot, stay within the free
    // slots plus a quarter of them: where few addresses answer thousands are tried at once, where
    // most answer hardly more than the slots can take.
    const double free = double(options_.maxExchanges - std::min(exchanges_, options_.maxExchanges));
    const double likely = pace_.likely(Clock::now(), connecting_) + double(connectedWaiting_.size());
    return likely < free + double(options_.maxExchanges / 4 + 1);
}

bool ExchangeEngine::startProbes() {
    for (size_t startedNow = 0; !stopping_.load(); ++startedNow) {
        if (startedNow >= kStartBatch) return true;
        if (!mayConnectMore()) return false;
        std::string address;
        {
            std::lock_guard lock(mutex_);
            if (!source_.pop(address)) {
                notifyIfDrainedLocked();
                return false;
            }
            ++inFlight_;
        }
        if (options_.trimAddresses) address = std::string(trim(address));
        if (address.empty() || (options_.runFlag && !options_.runFlag())) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            release();
            continue;
        }
        auto job = std::make_unique<Job>();
        job->address = std::move(address);
        job->started = Clock::now();
        probed_.fetch_add(1, std::memory_order_relaxed);
        if (auto opened = openConnection(*job); !opened) {
            if (opened.error() == ConnectFailure::LocalResources) {
                handOver({std::move(job->address), UniqueFd(), nullptr});
                release();
            } else {
                settleUnreachable(job->address);
            }
            continue;
        }
        pace_.started(job->started, std::chrono::milliseconds(options_.exchanges->connectTimeoutMilliseconds()));
        ++connecting_;
        attach(std::move(job));
        if (connecting_ > peakConnecting_.load(std::memory_order_relaxed))
            peakConnecting_.store(connecting_, std::memory_order_relaxed);
    }
    return false;
}

void ExchangeEngine::releaseSlot(Job& job) {
    if (!job.holdsSlot) return;
    job.holdsSlot = false;
    --exchanges_;
}

void ExchangeEngine::admitQueued() {
    while (!connectedWaiting_.empty() && exchanges_ < options_.maxExchanges && !stopping_.load()) {
        std::unique_ptr<Job> job = std::move(connectedWaiting_.front());
        connectedWaiting_.pop_front();
        sendRequest(std::move(job), true);
    }
}

void ExchangeEngine::connectFailed(std::unique_ptr<Job> job, int error) {
    clearDeadline(*job);
    releaseSlot(*job);
    job->fd.reset();
    if (isLocalResourceError(error)) {
        // Not the miner's answer: the whole step on a worker, as a worker would run it again.
        handOver({std::move(job->address), UniqueFd(), nullptr});
        release();
    } else if (job->phase == Phase::ProbeConnect) {
        settleUnreachable(job->address);
    } else {
        // The miner information could not connect: the first attempt failed.
        handOverInformationRetry(*job);
    }
}

void ExchangeEngine::connected(std::unique_ptr<Job> job) {
    if (job->phase == Phase::ProbeConnect) {
        --connecting_;
        if (exchanges_ >= options_.maxExchanges) {
            // No free slot: the connection waits, without a deadline (it is made).
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(job->fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            if (error != 0) return connectFailed(std::move(job), error);
            probeConnected(*job);
            clearDeadline(*job);
            connectedWaiting_.push_back(std::move(job));
            return;
        }
    }
    sendRequest(std::move(job), false);
}

void ExchangeEngine::sendRequest(std::unique_ptr<Job> job, bool queued) {
    const bool probe = job->phase == Phase::ProbeConnect;
    if (!job->holdsSlot) {
        job->holdsSlot = true;
        ++exchanges_;
        if (exchanges_ > peakExchanges_.load(std::memory_order_relaxed))
            peakExchanges_.store(exchanges_, std::memory_order_relaxed);
    }
    ApiIdentity api;
    if (probe) {
        job->statusType = command::ApiVersion;
        api = options_.exchanges->knownIdentity(job->address);
    } else {
        // The fresh record of the step holds the version and number only for version 14.
        job->statusType = job->apiVersion < 8 ? command::MinerStatusOld : command::MinerStatus;
        if (job->apiVersion == 14) api = {job->apiVersion, job->auxiliary};
    }
    std::array<uint8_t, kFrameBufferSize> frame;
    const size_t frameLength =
        options_.exchanges->buildFrame(job->address, job->statusType, api, frame.data()).value_or(0);
    // The send tells how a connect that just ended went (a failed connect fails it with the
    // connect's error). Any other failure of the send shows as a missing reply, as on a worker;
    // so does a frame that could not be built.
    int error = 0;
    if (frameLength > 0) {
        ssize_t sent;
        do {
            sent = ::send(job->fd.get(), frame.data(), size_t(frameLength), MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0) error = errno;
    } else if (!queued) {
        socklen_t length = sizeof error;
        if (::getsockopt(job->fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    }
    const bool connectError =
        error != 0 && !queued && error != EAGAIN && error != EWOULDBLOCK && error != EPIPE && error != ECONNRESET;
    if (probe && !queued && !connectError) probeConnected(*job);
    if (connectError) return connectFailed(std::move(job), error);
    job->phase = probe ? Phase::ProbeRead : Phase::StatusRead;
    job->reply.clear();
    job->reads = 0;
    job->tail = false;
    setDeadline(*job, std::chrono::milliseconds(int64_t(options_.exchanges->replyPollMilliseconds()) * kReplyPolls));
    // A connection that waited may have been closed by the miner meanwhile: what is there is read
    // now (edge-triggered, no report would come for it).
    if (queued) return readable(std::move(job));
    attach(std::move(job));
}

void ExchangeEngine::readable(std::unique_ptr<Job> job) {
    bool ended = false;  // closed by the miner, or an error
    bool arrived = false;
    // Edge-triggered: read until the socket is empty, or the reply is whole (then it is closed).
    std::array<uint8_t, 4096> chunk;
    while (!replyComplete(job->reply)) {
        const size_t room = std::min(chunk.size(), kReplyBufferSize - job->reply.size());
        const ssize_t n = ::recv(job->fd.get(), chunk.data(), room, MSG_DONTWAIT);
        if (n > 0) {
            job->reply.insert(job->reply.end(), chunk.data(), chunk.data() + n);
            arrived = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
        break;
    }
    // A readiness report that brought bytes or the end uses up one of the reader's polls.
    if (arrived || ended) ++job->reads;
    const bool complete = replyComplete(job->reply);
    if (job->phase == Phase::ProbeRead) {
        if (complete || ended) return probeDone(std::move(job));
        if (!job->reply.empty() && !job->tail) {
            job->tail = true;
            setDeadline(*job, std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTail));
        }
    } else {
        if (complete || ended || job->reads >= kReplyPolls) return statusDone(std::move(job));
    }
    attach(std::move(job));
}

void ExchangeEngine::probeDone(std::unique_ptr<Job> job) {
    clearDeadline(*job);
    job->fd.reset();
    const auto detected = interpretVersionReply(job->reply.data(), job->reply.size());
    if (!detected || detected->version < 5 || detected->version > 14) return handOverProbe(std::move(job));
    job->apiVersion = detected->version;
    job->auxiliary = detected->auxiliary;
    job->phase = Phase::StatusConnect;
    const auto opened = openConnection(*job);
    if (opened) return attach(std::move(job));
    releaseSlot(*job);
    if (opened.error() == ConnectFailure::LocalResources) {
        handOver({std::move(job->address), UniqueFd(), nullptr});
        release();
        return;
    }
    // Refused at once: the first attempt of the miner information failed.
    handOverInformationRetry(*job);
}

// The miner information's first attempt failed: its remaining attempts run on a worker.
void ExchangeEngine::handOverInformationRetry(const Job& job) {
    MinerRecord record = freshRecord(job);
    auto retry = options_.retry;
    const int version = job.apiVersion;
    const uint32_t aux = job.auxiliary;
    std::string address = job.address;
    handOver(
        {address, UniqueFd(), [retry, address, record, version, aux] { retry(address, record, version, aux, 1); }});
    release();
}

void ExchangeEngine::handOverProbe(std::unique_ptr<Job> job) {
    releaseSlot(*job);
    // The worker's detection takes this as the connection its typed probe went out on: it reads
    // what the miner sent (nothing, for a host that closed or stayed silent), then goes on as on
    // any connection. What the worker "sends" on it goes nowhere.
    SocketPair pair = makeSocketPair();
    if (!pair.first) {
        handOver({std::move(job->address), UniqueFd(), nullptr});
        release();
        return;
    }
    if (!job->reply.empty()) {
        [[maybe_unused]] const ssize_t n = ::send(pair.first.get(), job->reply.data(), job->reply.size(), MSG_NOSIGNAL);
    }
    pair.first.reset();
    handOver({std::move(job->address), std::move(pair.second), nullptr});
    release();
}

void ExchangeEngine::statusDone(std::unique_ptr<Job> job) {
    clearDeadline(*job);
    releaseSlot(*job);
    job->fd.reset();
    toParse_.push_back(std::move(job));
}

void ExchangeEngine::flushToParse() {
    if (toParse_.empty()) return;
    const size_t n = toParse_.size();
    {
        std::lock_guard lock(mutex_);
        parsing_ += n;
        inFlight_ -= n;
        for (std::unique_ptr<Job>& job : toParse_) parseQueue_.push_back(std::move(job));
    }
    toParse_.clear();
    // One wake-up per batch of replies, not one per reply.
    if (n > 1 && options_.parseThreads > 1) parseWake_.notify_all();
    else parseWake_.notify_one();
}

void ExchangeEngine::parseLoop() {
    std::vector<std::unique_ptr<Job>> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            parseWake_.wait(lock, [&] { return stopping_.load() || !parseQueue_.empty(); });
            if (stopping_.load()) return;
            // A share of what is queued: the other parse threads take the rest.
            const size_t threads = size_t(options_.parseThreads);
            const size_t share = (parseQueue_.size() + threads - 1) / threads;
            for (size_t i = 0; i < share; ++i) {
                batch.push_back(std::move(parseQueue_.front()));
                parseQueue_.pop_front();
            }
        }
        for (std::unique_ptr<Job>& job : batch) {
            MinerRecord record = freshRecord(*job);
            auto status = options_.exchanges->interpretMinerInformation(job->reply.data(), job->reply.size(),
                                                                        job->statusType, record);
            if (status && MinerQueries::goodMinerInfo(record)) {
                // Counted before the step ends: whoever sees the scan finished sees it counted.
                onEvents_.fetch_add(1, std::memory_order_relaxed);
                if (options_.finished)
                    options_.finished(job->address, std::move(record), job->apiVersion, job->auxiliary, 0,
                                      std::move(*status));
            } else {
                auto retry = options_.retry;
                const int version = job->apiVersion;
                const uint32_t aux = job->auxiliary;
                std::string address = job->address;
                handOver({address, UniqueFd(),
                          [retry, address, record, version, aux] { retry(address, record, version, aux, 1); }});
            }
        }
        const size_t done = batch.size();
        batch.clear();
        std::lock_guard lock(mutex_);
        parsing_ -= done;
        notifyIfDrainedLocked();
    }
}

void ExchangeEngine::onEvent(int fd, uint32_t) {
    std::unique_ptr<Job> job = detach(fd);
    if (!job) return;
    switch (job->phase) {
        case Phase::ProbeConnect:
        case Phase::StatusConnect:
            return connected(std::move(job));
        case Phase::ProbeRead:
        case Phase::StatusRead:
            return readable(std::move(job));
    }
}

void ExchangeEngine::expire() {
    const auto now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        const int fd = deadlines_.begin()->second;
        std::unique_ptr<Job> job = detach(fd);
        if (!job) {
            deadlines_.erase(deadlines_.begin());
            continue;
        }
        clearDeadline(*job);
        switch (job->phase) {
            case Phase::ProbeConnect:
            case Phase::StatusConnect:
                // The time-out is the connect's: a connect that has finished is decided by its
                // outcome, whenever its report is read.
                if (connectEnded(fd)) {
                    connected(std::move(job));
                } else if (job->phase == Phase::ProbeConnect) {
                    job->fd.reset();
                    --connecting_;
                    settleUnreachable(job->address);
                } else {
                    job->fd.reset();
                    releaseSlot(*job);
                    MinerRecord record = freshRecord(*job);
                    auto retry = options_.retry;
                    const int version = job->apiVersion;
                    const uint32_t aux = job->auxiliary;
                    std::string address = job->address;
                    handOver({address, UniqueFd(),
                              [retry, address, record, version, aux] { retry(address, record, version, aux, 1); }});
                    release();
                }
                break;
            case Phase::ProbeRead:
                // The wait (or the tail after the first bytes) is over: what arrived decides.
                if (job->reply.empty()) silentProbes_.fetch_add(1, std::memory_order_relaxed);
                probeDone(std::move(job));
                break;
            case Phase::StatusRead:
                statusDone(std::move(job));
                break;
        }
    }
}

void ExchangeEngine::run() {
    std::array<epoll_event, 512> events{};
    bool failed = false;
    while (!stopping_.load() && !failed) {
        const bool moreToStart = startProbes();
        int wait = moreToStart ? 0 : millisecondsToFirstDeadline(deadlines_);
        // Attempts under way may hold the start of more back until they settle, which they do on
        // their own, without a report. (With none under way there is nothing to wait for: a
        // wake-up then would only cost the exchanges' latency.)
        if (!moreToStart && connecting_ > 0) {
            const int settle = pace_.millisecondsToNextSettle(Clock::now());
            if (settle >= 0) wait = std::min(wait, settle);
        }
        // Every readiness report is taken before any deadline is looked at.
        for (;;) {
            const int n = ::epoll_wait(epoll_.get(), events.data(), int(events.size()), wait);
            if (n < 0) {
                if (errno == EINTR) break;
                Log(1, "exchange engine: epoll_wait failed (%s)", std::strerror(errno));
                failed = true;
                break;
            }
            for (int i = 0; i < n; ++i) {
                const int fd = events[size_t(i)].data.fd;
                if (fd == wakeFd_.get()) {
                    uint64_t count = 0;
                    [[maybe_unused]] const ssize_t r = ::read(wakeFd_.get(), &count, sizeof count);
                } else {
                    onEvent(fd, events[size_t(i)].events);
                }
            }
            flushToParse();
            if (size_t(n) < events.size()) break;
            wait = 0;
        }
        expire();
        admitQueued();
        flushToParse();
    }
    closeAll();
}

void ExchangeEngine::closeAll() {
    jobs_.clear();  // each job closes its socket
    toParse_.clear();
    deadlines_.clear();
    connectedWaiting_.clear();
    connecting_ = 0;
    exchanges_ = 0;
    std::lock_guard lock(mutex_);
    waiting_.clear();
    parseQueue_.clear();
    inFlight_ = 0;
    parsing_ = 0;
    ready_.notify_all();
}

void ExchangeEngine::requestStop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    parseWake_.notify_all();
    wake();
}

void ExchangeEngine::stop() {
    requestStop();
    if (thread_.joinable()) thread_.join();
    for (std::thread& t : parsers_)
        if (t.joinable()) t.join();
    parsers_.clear();
    if (epoll_) closeAll();
}

}  // namespace tarnix
