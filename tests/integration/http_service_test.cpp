#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "export/data_table.h"
#include "export/http_service.h"

namespace tarnix {
namespace {

// Each test binds its own loopback address.
int connectTo(const std::string& address, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string readAll(int fd, int timeoutMs = 5000) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string request(const std::string& address, int port, const std::string& text) {
    int fd = connectTo(address, port);
    if (fd < 0) return "<no connection>";
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string reply = readAll(fd);
    ::close(fd);
    return reply;
}

class HttpServiceTest : public ::testing::Test {
protected:
    void startOn(const std::string& address, int requestTimeoutMs = 3000) {
        address_ = address;
        HttpDataTableService::Options o;
        o.bindAddress = address;
        o.port = 0;
        o.requestTimeoutMs = requestTimeoutMs;
        service_ = std::make_unique<HttpDataTableService>(o, [this] {
            return snapshot_.renderResponse(180, std::time(nullptr));
        });
        ASSERT_TRUE(service_->start());
    }
    Snapshot snapshot_;
    std::string address_;
    std::unique_ptr<HttpDataTableService> service_;
};

TEST_F(HttpServiceTest, AnswersTheDataTableAndNothingElse) {
    startOn("127.5.1.1");
    const int port = service_->port();
    const std::string empty = std::string(kPageHead) +
                              "{\"Vendor\" : \"Tarnix\", \"Time\" : \"\", \"DataCount\" : \"0\", \"DataTable\" : []}" +
                              std::string(kPageTail);
    EXPECT_EQ(request(address_, port, "GET /datatable HTTP/1.1\r\nHost: a\r\n\r\n"), empty);
    EXPECT_EQ(request(address_, port, "POST /datatable HTTP/1.1\r\n\r\n"), empty);
    EXPECT_EQ(request(address_, port, "GET /datatable?all HTTP/1.1\r\n\r\n"), kUnsupportedPage);
    EXPECT_EQ(request(address_, port, "GET  /datatable HTTP/1.1\r\n\r\n"), kUnsupportedPage);
    EXPECT_EQ(request(address_, port, "GET /other HTTP/1.1\r\n\r\n"), kUnsupportedPage);
}

TEST_F(HttpServiceTest, SilentClientDoesNotDelayOthers) {
    startOn("127.5.2.1", 4000);
    const int port = service_->port();
    int silent = connectTo(address_, port);
    ASSERT_GE(silent, 0);
    const std::string reply = request(address_, port, "GET /datatable HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u);
    // Served while the silent client still holds its connection unanswered (its wait is 4 s).
    EXPECT_EQ(readAll(silent, 100), "");
    // The silent client is answered with the unsupported page once its wait ends.
    EXPECT_EQ(readAll(silent, 8000), kUnsupportedPage);
    ::close(silent);
}

TEST_F(HttpServiceTest, PortInUseDoesNotStart) {
    startOn("127.5.3.1");
    HttpDataTableService::Options o;
    o.bindAddress = address_;
    o.port = service_->port();
    HttpDataTableService second(o, [] { return std::string(); });
    EXPECT_FALSE(second.start());
}

}  // namespace
}  // namespace tarnix
