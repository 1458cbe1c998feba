#include "export/http_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "diagnostics/crash_handler.h"
#include "export/data_table.h"

namespace tarnix {

namespace {

constexpr size_t kRequestBuffer = 2550;

// Sends everything within the time limit; false when the client went away or stalled.
bool sendAll(int fd, const std::string& data, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    }
    return true;
}

}  // namespace

HttpDataTableService::HttpDataTableService(Options options, ResponseBuilder builder)
    : options_(std::move(options)), builder_(std::move(builder)) {}

HttpDataTableService::~HttpDataTableService() { stop(); }

bool HttpDataTableService::start() {
    if (listenFd_ >= 0) return true;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(options_.port));
    if (::inet_pton(AF_INET, options_.bindAddress.c_str(), &addr.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    boundPort_ = ntohs(addr.sin_port);
    listenFd_ = fd;
    stopping_ = false;
    for (int i = 0; i < std::max(1, options_.handlerThreads); ++i)
        handlers_.push_back(startThread([this] { handlerLoop(); }));
    acceptThread_ = startThread([this] { acceptLoop(); });
    return true;
}

void HttpDataTableService::stop() {
    if (listenFd_ < 0) return;
    {
        // Under the mutex, so a handler between its check and its wait cannot miss the wake.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (acceptThread_.joinable()) acceptThread_.join();
    for (auto& t : handlers_)
        if (t.joinable()) t.join();
    handlers_.clear();
    for (int fd : pending_) ::close(fd);
    pending_.clear();
    ::close(listenFd_);
    listenFd_ = -1;
}

void HttpDataTableService::acceptLoop() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;  // accepting failed: try again
        std::unique_lock lock(mutex_);
        if (pending_.size() >= options_.maxPending) {
            lock.unlock();
            ::close(fd);  // overloaded: refuse rather than queue without bound
            continue;
        }
        pending_.push_back(fd);
        lock.unlock();
        wake_.notify_one();
    }
}

void HttpDataTableService::handlerLoop() {
    for (;;) {
        int fd;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (stopping_) return;
            fd = pending_.front();
            pending_.pop_front();
        }
        serve(fd);
        ::close(fd);
    }
}

void HttpDataTableService::serve(int fd) {
    char buffer[kRequestBuffer + 1] = {};
    ssize_t received = 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, options_.requestTimeoutMs) > 0) {
        received = ::recv(fd, buffer, kRequestBuffer, 0);
        if (received < 0) received = 0;
    }
    const std::string path = requestPath(std::string_view(buffer, static_cast<size_t>(received)));
    if (path == "/datatable") {
        sendAll(fd, builder_(), options_.sendTimeoutMs);
    } else {
        sendAll(fd, std::string(kUnsupportedPage), options_.sendTimeoutMs);
    }
}

}  // namespace tarnix
