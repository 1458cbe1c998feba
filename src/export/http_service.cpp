#include "export/http_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <system_error>

#include "diagnostics/crash_handler.h"

namespace tarnix {

namespace {

constexpr uint64_t kListenTag = 0;  // epoll data of the listening socket
constexpr uint64_t kWakeTag = 1;    // epoll data of the builder's wake-up
constexpr uint64_t kFirstConnectionId = 2;
constexpr size_t kReadChunk = 16 * 1024;
constexpr int kReadsPerEvent = 4;  // a fast sender gets at most 64 KB a turn
constexpr int kAcceptsPerEvent = 64;
constexpr int kEventsPerWait = 256;
constexpr size_t kMaxDiscardedBytes = 1 << 20;  // sent after the request: more is not a client of ours
// Unsent bytes the kernel may queue per connection: a client that never reads pins this much
// kernel memory (plus its receive window) instead of a growing send buffer.
constexpr int kUnsentLowWater = 16 * 1024;
// A streamed response sends at most this much a turn before the other connections get theirs.
constexpr size_t kStreamTurnBytes = 1 << 20;

void nameThread(std::thread& thread, const char* name) { pthread_setname_np(thread.native_handle(), name); }

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

std::string opensslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Service

struct HttpService::Connection {
    enum class Phase {
        Reading,    // the request is arriving
        Waiting,    // its response is being built
        Writing,    // the response is being sent
        Lingering,  // sent and our side shut: waiting for the client's end, discarding what it sends
    };
    UniqueFd fd;  // closed when the connection leaves connections_
    uint64_t id = 0;
    std::string peer;                   // the client's address
    std::unique_ptr<SSL, SslFree> ssl;  // TLS: the session over `fd`
    bool handshaking = false;           // TLS: the handshake is not over
    bool tlsWantsWrite = false;         // TLS: the handshake waits for the socket to take bytes
    Phase phase = Phase::Reading;
    HttpRequestReader reader;
    bool peerClosed = false;  // the client ended its side
    size_t discarded = 0;     // bytes received after the request
    std::shared_ptr<const std::string> response;
    std::unique_ptr<HttpResponseStream> stream;  // instead of `response`: produces it piece by piece
    std::string piece;                           // the stream's piece being sent
    size_t sent = 0;
    Clock::time_point deadline;      // of the phase
    Clock::time_point lastProgress;  // Writing: when the client last took bytes
    uint64_t generation = 0;         // of the newest timer
    uint32_t interest = EPOLLIN;
};

HttpService::HttpService(Options options, HttpRoutes routes)
    : options_(std::move(options)), routes_(std::move(routes)) {}

HttpService::~HttpService() { stop(); }

bool HttpService::setUpTls() {
    tls_.reset();
    tlsError_.clear();
    tlsFingerprint_.clear();
    if (options_.tlsCertificate.empty() && options_.tlsKey.empty()) return true;
    if (options_.tlsCertificate.empty() || options_.tlsKey.empty()) {
        tlsError_ = "TLS needs both a certificate and its key";
        return false;
    }
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx) {
        tlsError_ = opensslError();
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), options_.tlsCertificate.c_str()) != 1) {
        tlsError_ = options_.tlsCertificate + ": " + opensslError();
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), options_.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
        tlsError_ = options_.tlsKey + ": " + opensslError();
        return false;
    }
    if (X509* cert = SSL_CTX_get0_certificate(ctx.get())) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (X509_digest(cert, EVP_sha256(), digest, &length) == 1) {
            for (unsigned int i = 0; i < length; ++i) {
                char hex[4];
                std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", digest[i]);
                tlsFingerprint_ += hex;
            }
        }
    }
    tls_ = std::move(ctx);
    return true;
}

bool HttpService::start() {
    if (running_) return true;
    startError_ = 0;
    if (!setUpTls()) {
        startError_ = EPROTO;
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (options_.port < 0 || options_.port > 65535 ||
        ::inet_pton(AF_INET, options_.bindAddress.c_str(), &address.sin_addr) != 1) {
        startError_ = EINVAL;
        return false;
    }
    address.sin_port = htons(static_cast<uint16_t>(options_.port));

    auto fail = [this] {
        startError_ = errno;
        for (UniqueFd* fd : {&listenFd_, &epollFd_, &wakeFd_}) fd->reset();
        return false;
    };
    listenFd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listenFd_) return fail();
    int one = 1;
    ::setsockopt(listenFd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_.get(), SOMAXCONN) != 0)
        return fail();
    epollFd_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epollFd_) return fail();
    wakeFd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wakeFd_) return fail();
    epoll_event listenEvent{};
    listenEvent.events = EPOLLIN;
    listenEvent.data.u64 = kListenTag;
    epoll_event wakeEvent{};
    wakeEvent.events = EPOLLIN;
    wakeEvent.data.u64 = kWakeTag;
    if (::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, listenFd_.get(), &listenEvent) != 0 ||
        ::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, wakeFd_.get(), &wakeEvent) != 0)
        return fail();
    socklen_t length = sizeof address;
    ::getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    boundPort_ = ntohs(address.sin_port);

    stopping_ = false;
    nextId_ = kFirstConnectionId;
    acceptPaused_ = pausedForCapacity_ = false;
    acceptBackoffMs_ = 0;
    try {
        builderThread_ = startThread([this] { builderLoop(buildJobs_); });
        nameThread(builderThread_, "http-builder");
        apartBuilderThread_ = startThread([this] { builderLoop(apartJobs_); });
        nameThread(apartBuilderThread_, "http-apart");
        serviceThread_ = startThread([this] { serviceLoop(); });
        nameThread(serviceThread_, "http-service");
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(buildMutex_);
            stopping_ = true;
        }
        buildWake_.notify_all();
        if (builderThread_.joinable()) builderThread_.join();
        if (apartBuilderThread_.joinable()) apartBuilderThread_.join();
        errno = e.code().value();
        return fail();
    }
    running_ = true;
    return true;
}

void HttpService::stop() {
    if (!running_) return;
    {
        // Under the mutex, so the builder between its check and its wait cannot miss the wake.
        std::lock_guard lock(buildMutex_);
        stopping_ = true;
    }
    buildWake_.notify_all();
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(wakeFd_.get(), &one, sizeof one);
    if (serviceThread_.joinable()) serviceThread_.join();
    if (builderThread_.joinable()) builderThread_.join();
    if (apartBuilderThread_.joinable()) apartBuilderThread_.join();
    connections_.clear();  // each connection closes its socket
    timers_.clear();
    buildJobs_.clear();
    apartJobs_.clear();
    built_.clear();
    openConnections_ = 0;
    for (UniqueFd* fd : {&listenFd_, &epollFd_, &wakeFd_}) fd->reset();
    running_ = false;
}

void HttpService::serviceLoop() {
    // A TLS write to a client that has gone raises no SIGPIPE on this thread (plain sends use
    // MSG_NOSIGNAL): it fails with EPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    epoll_event events[kEventsPerWait];
    while (!stopping_) {
        const int n = ::epoll_wait(epollFd_.get(), events, kEventsPerWait, nextTimeoutMs());
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[i].data.u64;
            if (tag == kListenTag) {
                acceptReady();
            } else if (tag == kWakeTag) {
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t r = ::read(wakeFd_.get(), &count, sizeof count);
                takeBuiltResponses();
            } else if (const auto it = connections_.find(tag); it != connections_.end()) {
                connectionEvent(*it->second, events[i].events);
            }
        }
        // Streams that used up their turn with the socket still writable go on now, after the
        // other connections had theirs.
        std::vector<uint64_t> streams;
        streams.swap(streamsToContinue_);
        for (uint64_t id : streams)
            if (const auto it = connections_.find(id);
                it != connections_.end() && it->second->phase == Connection::Phase::Writing)
                writeTo(*it->second);
        if (acceptPaused_ && !pausedForCapacity_ && Clock::now() >= acceptResumeAt_) resumeAccepting();
        expireDue();
    }
}

int HttpService::nextTimeoutMs() const {
    const auto now = Clock::now();
    auto next = now + std::chrono::seconds(1);
    if (!timers_.empty()) next = std::min(next, timers_.front().due);
    if (acceptPaused_ && !pausedForCapacity_) next = std::min(next, acceptResumeAt_);
    if (!streamsToContinue_.empty()) next = now;
    return static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
}

void HttpService::acceptReady() {
    for (int i = 0; i < kAcceptsPerEvent; ++i) {
        if (connections_.size() >= options_.maxConnections) {
            // Full: the rest wait in the listen backlog until a connection ends.
            pausedForCapacity_ = true;
            pauseAccepting(0);
            return;
        }
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        const int fd =
            ::accept4(listenFd_.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            switch (errno) {
                case EAGAIN:
#if EWOULDBLOCK != EAGAIN
                case EWOULDBLOCK:
#endif
                    return;
                case EINTR:
                case ECONNABORTED:
                case EPROTO:
                case ENETDOWN:
                case ENOPROTOOPT:
                case EHOSTDOWN:
                case ENONET:
                case EHOSTUNREACH:
                case EOPNOTSUPP:
                case ENETUNREACH:
                    continue;  // that connection failed; the next may not
                case EMFILE:
                case ENFILE:
                case ENOBUFS:
                case ENOMEM:
                    // Out of descriptors or memory: the connection stays in the backlog, and
                    // accepting pauses (longer each time in a row) instead of failing in a loop.
                    acceptBackoffMs_ = acceptBackoffMs_ == 0
                                           ? options_.acceptBackoffMinMs
                                           : std::min(options_.acceptBackoffMaxMs, acceptBackoffMs_ * 2);
                    pauseAccepting(acceptBackoffMs_);
                    return;
                default:
                    pauseAccepting(options_.acceptBackoffMinMs);
                    return;
            }
        }
        acceptBackoffMs_ = 0;
        const int lowWater = kUnsentLowWater;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
        auto connection = std::make_unique<Connection>();
        Connection& c = *connection;
        c.fd.reset(fd);
        c.id = nextId_++;
        char peerText[INET_ADDRSTRLEN] = "";
        if (peer.sin_family == AF_INET) ::inet_ntop(AF_INET, &peer.sin_addr, peerText, sizeof peerText);
        c.peer = peerText;
        if (tls_) {
            c.ssl.reset(SSL_new(tls_.get()));
            if (!c.ssl || SSL_set_fd(c.ssl.get(), fd) != 1) continue;  // closed with `connection`
            SSL_set_accept_state(c.ssl.get());
            c.handshaking = true;
        }
        c.reader = HttpRequestReader(options_.maxRequestBytes);
        c.deadline = Clock::now() + std::chrono::milliseconds(options_.requestTimeoutMs);
        epoll_event event{};
        event.events = c.interest;
        event.data.u64 = c.id;
        if (::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, fd, &event) != 0) continue;  // closed with `connection`
        connections_.emplace(c.id, std::move(connection));
        openConnections_.fetch_add(1, std::memory_order_relaxed);
        arm(c);
    }
}

void HttpService::pauseAccepting(int milliseconds) {
    if (!acceptPaused_) {
        epoll_event event{};
        event.events = 0;
        event.data.u64 = kListenTag;
        ::epoll_ctl(epollFd_.get(), EPOLL_CTL_MOD, listenFd_.get(), &event);
        acceptPaused_ = true;
    }
    acceptResumeAt_ = Clock::now() + std::chrono::milliseconds(milliseconds);
}

void HttpService::resumeAccepting() {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kListenTag;
    ::epoll_ctl(epollFd_.get(), EPOLL_CTL_MOD, listenFd_.get(), &event);
    acceptPaused_ = pausedForCapacity_ = false;
}

void HttpService::connectionEvent(Connection& c, uint32_t events) {
    const uint64_t id = c.id;
    if (events & EPOLLERR) {
        closeConnection(c, true);
        return;
    }
    if ((events & EPOLLHUP) && c.phase != Connection::Phase::Reading) {
        // Both directions are shut: nobody is left to take a response.
        closeConnection(c, c.phase != Connection::Phase::Lingering);
        return;
    }
    if ((events & (EPOLLIN | EPOLLHUP)) && !c.peerClosed) {
        readFrom(c);
        if (!connections_.count(id)) return;
    }
    if ((events & EPOLLOUT) && c.handshaking) {
        readFrom(c);  // the handshake goes on
        return;
    }
    if ((events & EPOLLOUT) && c.phase == Connection::Phase::Writing) writeTo(c);
}

bool HttpService::continueHandshake(Connection& c) {
    c.tlsWantsWrite = false;
    ERR_clear_error();
    const int r = SSL_do_handshake(c.ssl.get());
    if (r == 1) {
        c.handshaking = false;
        watch(c);
        return true;
    }
    switch (SSL_get_error(c.ssl.get(), r)) {
        case SSL_ERROR_WANT_READ:
            watch(c);
            return false;
        case SSL_ERROR_WANT_WRITE:
            c.tlsWantsWrite = true;
            watch(c);
            return false;
        default:
            // Not TLS, a refused version (TLS 1.0, 1.1) or a broken client.
            ERR_clear_error();
            closeConnection(c, true);
            return false;
    }
}

namespace {

// SSL_read and SSL_write with the return convention of recv and send (errno set on failure).
ssize_t tlsRead(SSL* ssl, char* buffer, size_t size) {
    ERR_clear_error();
    const int r = SSL_read(ssl, buffer, static_cast<int>(size));
    if (r > 0) return r;
    switch (SSL_get_error(ssl, r)) {
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            errno = EAGAIN;
            return -1;
        case SSL_ERROR_SYSCALL:
            if (ERR_peek_error() == 0 && errno == 0) return 0;  // the end without close_notify
            ERR_clear_error();
            if (errno == 0 || errno == EAGAIN || errno == EINTR) errno = ECONNRESET;
            return -1;
        default:
            ERR_clear_error();
            errno = EPROTO;
            return -1;
    }
}

ssize_t tlsWrite(SSL* ssl, const char* data, size_t size) {
    ERR_clear_error();
    const int r = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    if (r > 0) return r;
    switch (SSL_get_error(ssl, r)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            errno = EAGAIN;
            return -1;
        default:
            ERR_clear_error();
            errno = EPIPE;
            return -1;
    }
}

}  // namespace

void HttpService::readFrom(Connection& c) {
    const uint64_t id = c.id;
    if (c.handshaking && !continueHandshake(c)) return;
    char buffer[kReadChunk];
    // TLS keeps decrypted bytes of its own: they are taken before the socket is waited on again.
    for (int i = 0; i < kReadsPerEvent || (c.ssl && SSL_pending(c.ssl.get()) > 0); ++i) {
        const ssize_t n =
            c.ssl ? tlsRead(c.ssl.get(), buffer, sizeof buffer) : ::recv(c.fd.get(), buffer, sizeof buffer, 0);
        if (n > 0) {
            size_t used = 0;
            if (c.phase == Connection::Phase::Reading) {
                used = c.reader.feed(std::string_view(buffer, static_cast<size_t>(n)));
                if (c.reader.complete()) {
                    answer(c);
                    if (!connections_.count(id)) return;
                }
            }
            c.discarded += static_cast<size_t>(n) - used;
            if (c.discarded > kMaxDiscardedBytes) {
                closeConnection(c, true);
                return;
            }
            continue;
        }
        if (n == 0) {
            c.peerClosed = true;
            switch (c.phase) {
                case Connection::Phase::Reading:
                    answer(c);  // the request ends here, complete or not
                    break;
                case Connection::Phase::Lingering:
                    closeConnection(c, false);
                    break;
                default:
                    watch(c);  // a client may end its side and still read the response
                    break;
            }
            return;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) closeConnection(c, true);
        return;
    }
}

void HttpService::answer(Connection& c) {
    HttpRequest request = c.reader.request();
    request.peer = c.peer;
    request.secure = c.ssl != nullptr;
    if (request.targetTooLong) {
        // Never answered as the cut path it would otherwise be read as.
        static const std::string kTooLong =
            "HTTP/1.1 414 URI Too Long\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 46\r\n"
            "Connection: close\r\n\r\nThe request target is longer than 8192 bytes.\n";
        respond(c, std::make_shared<const std::string>(kTooLong));
        return;
    }
    const HttpRoutes::Route* route = routes_.find(request.path);
    if (route == nullptr) {
        closeConnection(c, false);
        return;
    }
    if (const HttpRoutes::Guard& guard = routes_.guard()) {
        std::optional<std::string> refusal;
        try {
            refusal = guard(request, routes_.isFallback(route));
        } catch (...) {
            refusal =
                std::string("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }
        if (refusal) {
            respond(c, std::make_shared<const std::string>(std::move(*refusal)));
            return;
        }
    }
    if (route->stream) {
        std::unique_ptr<HttpResponseStream> stream;
        try {
            stream = route->stream(request);
        } catch (...) {
            stream.reset();
        }
        if (!stream) {
            closeConnection(c, false);  // closed unanswered
            return;
        }
        respondStream(c, std::move(stream));
        return;
    }
    if (route->work == HttpRoutes::Work::Light) {
        respond(c, std::make_shared<const std::string>(route->handler(request)));
        return;
    }
    c.phase = Connection::Phase::Waiting;
    c.deadline = Clock::now() + std::chrono::milliseconds(options_.responseTimeoutMs);
    arm(c);
    watch(c);
    {
        std::lock_guard lock(buildMutex_);
        (route->work == HttpRoutes::Work::Apart ? apartJobs_ : buildJobs_)
            .push_back(BuildJob{c.id, route, std::move(request)});
    }
    buildWake_.notify_all();  // the two builders share the wake
}

void HttpService::builderLoop(std::deque<BuildJob>& jobs) {
    std::unique_lock lock(buildMutex_);
    for (;;) {
        buildWake_.wait(lock, [&] { return stopping_ || !jobs.empty(); });
        if (stopping_) return;
        BuildJob job = std::move(jobs.front());
        jobs.pop_front();
        // Every request of the same route and path waiting now takes this build.
        std::vector<uint64_t> waiting{job.connection};
        for (auto it = jobs.begin(); job.route->work != HttpRoutes::Work::Own && it != jobs.end();) {
            if (it->route == job.route && it->request.path == job.request.path) {
                waiting.push_back(it->connection);
                it = jobs.erase(it);
            } else {
                ++it;
            }
        }
        lock.unlock();
        std::shared_ptr<const std::string> response;
        try {
            response = std::make_shared<const std::string>(job.route->handler(job.request));
        } catch (...) {
            response.reset();  // closed unanswered
        }
        lock.lock();
        for (uint64_t id : waiting) built_.push_back(Built{id, response});
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t w = ::write(wakeFd_.get(), &one, sizeof one);
    }
}

void HttpService::takeBuiltResponses() {
    std::vector<Built> ready;
    {
        std::lock_guard lock(buildMutex_);
        ready.swap(built_);
    }
    for (Built& built : ready) {
        const auto it = connections_.find(built.connection);
        if (it == connections_.end()) continue;  // gone while its response was built
        if (!built.response) {
            closeConnection(*it->second, false);
            continue;
        }
        respond(*it->second, std::move(built.response));
    }
}

void HttpService::respond(Connection& c, std::shared_ptr<const std::string> response) {
    const auto now = Clock::now();
    c.phase = Connection::Phase::Writing;
    c.response = std::move(response);
    c.sent = 0;
    c.lastProgress = now;
    c.deadline = now + std::chrono::milliseconds(options_.responseTimeoutMs);
    arm(c);
    writeTo(c);
}

void HttpService::respondStream(Connection& c, std::unique_ptr<HttpResponseStream> stream) {
    const auto now = Clock::now();
    c.phase = Connection::Phase::Writing;
    c.response.reset();
    c.stream = std::move(stream);
    c.piece.clear();
    c.sent = 0;
    c.lastProgress = now;
    c.deadline = now + std::chrono::milliseconds(options_.responseTimeoutMs);
    arm(c);
    writeTo(c);
}

void HttpService::writeTo(Connection& c) {
    // A stream is produced while it is sent: one turn sends at most kStreamTurnBytes, then the
    // other connections have theirs (the socket stays watched for writing).
    if (!c.stream && !c.response) return;
    size_t turn = 0;
    for (;;) {
        const std::string& data = c.stream ? c.piece : *c.response;
        if (c.sent == data.size()) {
            if (!c.stream) break;
            c.piece.clear();
            c.sent = 0;
            bool more = false;
            try {
                more = c.stream->next(c.piece);
            } catch (...) {
                closeConnection(c, true);
                return;
            }
            if (!more) break;
            continue;
        }
        if (c.stream && turn >= kStreamTurnBytes) {
            // Not waiting for the socket: it may well take more (and would report it only once
            // nearly all it holds is sent). The loop continues this stream after the others.
            streamsToContinue_.push_back(c.id);
            return;
        }
        const ssize_t n =
            c.ssl ? tlsWrite(c.ssl.get(), data.data() + c.sent, data.size() - c.sent)
                  : ::send(c.fd.get(), data.data() + c.sent, data.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.sent += static_cast<size_t>(n);
            turn += static_cast<size_t>(n);
            c.lastProgress = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            watch(c);  // the rest when the client takes more
            return;
        }
        closeConnection(c, true);
        return;
    }
    finishResponse(c);
}

void HttpService::finishResponse(Connection& c) {
    c.response.reset();
    c.stream.reset();
    std::string().swap(c.piece);
    // End our side now, so the client sees the end of the response, but read what it still
    // sends until it ends too: closing on unread bytes would reset the connection and could cut
    // the response short on the client's side.
    if (c.ssl) {
        ERR_clear_error();
        SSL_shutdown(c.ssl.get());  // close_notify: the response is whole
        ERR_clear_error();
    }
    ::shutdown(c.fd.get(), SHUT_WR);
    if (c.peerClosed) {
        closeConnection(c, false);
        return;
    }
    c.phase = Connection::Phase::Lingering;
    c.deadline = Clock::now() + std::chrono::milliseconds(options_.lingerTimeoutMs);
    arm(c);
    watch(c);
}

void HttpService::watch(Connection& c) {
    uint32_t wanted = 0;
    if (!c.peerClosed) wanted |= EPOLLIN;
    if (c.phase == Connection::Phase::Writing || c.tlsWantsWrite) wanted |= EPOLLOUT;
    if (wanted == c.interest) return;
    epoll_event event{};
    event.events = wanted;
    event.data.u64 = c.id;
    ::epoll_ctl(epollFd_.get(), EPOLL_CTL_MOD, c.fd.get(), &event);
    c.interest = wanted;
}

HttpService::Clock::time_point HttpService::dueOf(const Connection& c) const {
    if (c.phase == Connection::Phase::Writing)
        return std::min(c.deadline, c.lastProgress + std::chrono::milliseconds(options_.sendIdleTimeoutMs));
    return c.deadline;
}

void HttpService::arm(Connection& c) {
    ++c.generation;
    timers_.push_back(Timer{dueOf(c), c.id, c.generation});
    std::push_heap(timers_.begin(), timers_.end(), std::greater<>());
    // Timers of ended phases stay until due; rebuild when they outnumber the live ones.
    if (timers_.size() > 2 * connections_.size() + 1024) {
        timers_.clear();
        for (const auto& [id, connection] : connections_)
            timers_.push_back(Timer{dueOf(*connection), id, connection->generation});
        std::make_heap(timers_.begin(), timers_.end(), std::greater<>());
    }
}

void HttpService::expireDue() {
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.front().due <= now) {
        std::pop_heap(timers_.begin(), timers_.end(), std::greater<>());
        const Timer timer = timers_.back();
        timers_.pop_back();
        const auto it = connections_.find(timer.connection);
        if (it == connections_.end() || it->second->generation != timer.generation) continue;
        Connection& c = *it->second;
        const auto due = dueOf(c);
        if (due > now) {
            // The client took bytes since: wait again from then.
            timers_.push_back(Timer{due, c.id, c.generation});
            std::push_heap(timers_.begin(), timers_.end(), std::greater<>());
            continue;
        }
        expire(c);
    }
}

void HttpService::expire(Connection& c) {
    switch (c.phase) {
        case Connection::Phase::Reading:
            if (c.handshaking) {
                closeConnection(c, true);  // no TLS session to answer in
                break;
            }
            answer(c);  // the wait for the request is over: answered with what came
            break;
        case Connection::Phase::Waiting:
        case Connection::Phase::Writing:
            closeConnection(c, true);  // a client that does not take its response is dropped
            break;
        case Connection::Phase::Lingering:
            closeConnection(c, false);
            break;
    }
}

void HttpService::closeConnection(Connection& c, bool abortive) {
    if (abortive) {
        // A reset frees the connection at once; a plain close would leave the kernel holding
        // the unsent bytes for a client that does not take them.
        const linger reset{1, 0};
        ::setsockopt(c.fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    const uint64_t id = c.id;
    connections_.erase(id);  // `c` and its socket are gone from here on
    openConnections_.fetch_sub(1, std::memory_order_relaxed);
    if (pausedForCapacity_) resumeAccepting();
}

// ---------------------------------------------------------------------------------------------
// The data table

HttpDataTableService::HttpDataTableService(Options options, ResponseBuilder builder, const RouteAdder& moreRoutes)
    : HttpService(std::move(options), dataTableRoutes(std::move(builder), moreRoutes)) {}

HttpDataTableService::HttpDataTableService(Options options, StreamBuilder builder, const RouteAdder& moreRoutes)
    : HttpService(std::move(options), streamedDataTableRoutes(std::move(builder), moreRoutes)) {}

}  // namespace tarnix
