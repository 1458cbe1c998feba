// The HTTP data-table service on loopback (block 127.63.1-6.x): the responses byte for byte, the
// wait for a silent client, and clients that connect and send nothing, send slowly, never read a
// large table or send a long request: none of them delays a well-behaved client.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "export/data_table.h"
#include "export/http_service.h"
#include "record/columns.h"
#include "support/http_client.h"

namespace tarnix {
namespace {

using Clock = std::chrono::steady_clock;

using testing::connectTo;
using testing::readAll;
using testing::sendAll;

std::string request(const std::string& address, int port, const std::string& text, int timeoutMs = 5000) {
    int fd = connectTo(address, port);
    if (fd < 0) return "<no connection>";
    if (!sendAll(fd, text)) {
        ::close(fd);
        return "<send failed>";
    }
    std::string reply = readAll(fd, timeoutMs);
    ::close(fd);
    return reply;
}

// Connections held open by a test, closed at its end.
struct Clients {
    std::vector<int> fds;
    ~Clients() {
        for (int fd : fds) ::close(fd);
    }
};

// Every test here opens many connections: take the hard limit of descriptors.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

class HttpServiceTest : public ::testing::Test {
protected:
    void SetUp() override { raiseDescriptorLimit(); }

    void startOn(const std::string& address, int requestTimeoutMs = 3000) {
        HttpDataTableService::Options o;
        o.requestTimeoutMs = requestTimeoutMs;
        startWith(address, o, [this] { return snapshot_.renderResponse(180, std::time(nullptr)); });
    }
    void startWith(const std::string& address, HttpDataTableService::Options o,
                   HttpDataTableService::ResponseBuilder builder) {
        address_ = address;
        o.bindAddress = address;
        o.port = 0;
        service_ = std::make_unique<HttpDataTableService>(o, std::move(builder));
        ASSERT_TRUE(service_->start());
    }
    Snapshot snapshot_;
    std::string address_;
    std::unique_ptr<HttpDataTableService> service_;
};

std::string emptyTablePage() {
    return std::string(kPageHead) +
           "{\"Vendor\" : \"Tarnix\", \"Time\" : \"\", \"DataCount\" : \"0\", \"DataTable\" : []}" +
           std::string(kPageTail);
}

// A large table page (like 5,000 miners).
std::string largePage(size_t bytes) {
    std::string page(kPageHead);
    page.reserve(bytes + 100);
    while (page.size() < bytes) page += "{\"Position\" : \"\", \"IP\" : \"10.1.2.3\"}, ";
    page += kPageTail;
    return page;
}

TEST_F(HttpServiceTest, AnswersTheDataTableAndNothingElse) {
    startOn("127.63.1.1");
    const int port = service_->port();
    const std::string empty = emptyTablePage();
    EXPECT_EQ(request(address_, port, "GET /datatable HTTP/1.1\r\nHost: a\r\n\r\n"), empty);
    EXPECT_EQ(request(address_, port, "POST /datatable HTTP/1.1\r\n\r\n"), empty);
    EXPECT_EQ(request(address_, port, "GET /datatable?all HTTP/1.1\r\n\r\n"), kUnsupportedPage);
    EXPECT_EQ(request(address_, port, "GET  /datatable HTTP/1.1\r\n\r\n"), kUnsupportedPage);
    EXPECT_EQ(request(address_, port, "GET /other HTTP/1.1\r\n\r\n"), kUnsupportedPage);
    EXPECT_EQ(request(address_, port, "GET /datatable/ HTTP/1.1\r\n\r\n"), kUnsupportedPage);
    EXPECT_EQ(request(address_, port, "GET /DataTable HTTP/1.1\r\n\r\n"), kUnsupportedPage);
}

TEST_F(HttpServiceTest, EveryRequestSeesTheSnapshotOfItsMoment) {
    startOn("127.63.1.2");
    const int port = service_->port();
    EXPECT_EQ(request(address_, port, "GET /datatable HTTP/1.1\r\n\r\n"), emptyTablePage());
    MinerRecord record;
    record.set(column::Ip, "10.0.0.7");
    snapshot_.replace({record}, "2999-01-01 00:00:00");
    const std::string page = request(address_, port, "GET /datatable HTTP/1.1\r\n\r\n");
    EXPECT_NE(page.find("\"DataCount\" : \"1\""), std::string::npos) << page.substr(0, 200);
    EXPECT_NE(page.find("\"IP\" : \"10.0.0.7\""), std::string::npos);
    // Older than the expiry (180 s here): withheld from the next request on.
    snapshot_.replace({record}, "2000-01-01 00:00:00");
    EXPECT_EQ(request(address_, port, "GET /datatable HTTP/1.1\r\n\r\n"), emptyTablePage());
}

TEST_F(HttpServiceTest, SilentClientDoesNotDelayOthers) {
    startOn("127.63.1.3", 4000);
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

TEST_F(HttpServiceTest, AnUnfinishedRequestIsAnsweredWithWhatCameWhenItsWaitEnds) {
    startOn("127.63.1.4", 1000);
    const int port = service_->port();
    struct Case {
        const char* sent;
        std::string expected;
    };
    const Case cases[] = {
        {"GET /datatable HTTP/1.1\r\nCookie: a", emptyTablePage()},
        {"GET /datat", std::string(kUnsupportedPage)},
        {"", std::string(kUnsupportedPage)},
    };
    for (const Case& c : cases) {
        const int fd = connectTo(address_, port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, c.sent));
        EXPECT_EQ(readAll(fd, 5000), c.expected) << c.sent;
        ::close(fd);
    }
}

TEST_F(HttpServiceTest, PortInUseDoesNotStart) {
    startOn("127.63.1.5");
    HttpDataTableService::Options o;
    o.bindAddress = address_;
    o.port = service_->port();
    HttpDataTableService second(o, [] { return std::string(); });
    EXPECT_FALSE(second.start());
    EXPECT_EQ(second.startError(), EADDRINUSE);
}

TEST_F(HttpServiceTest, AnAddressThatIsNotIpv4OrAPortOutOfRangeDoesNotStart) {
    struct Case {
        const char* address;
        int port;
    };
    for (const Case& c : {Case{"localhost", 0}, Case{"127.63.1.300", 0}, Case{"", 0}, Case{"127.63.1.6", 65536},
                          Case{"127.63.1.6", -1}, Case{"127.63.1.6", 70000}}) {
        HttpDataTableService::Options o;
        o.bindAddress = c.address;
        o.port = c.port;
        HttpDataTableService service(o, [] { return std::string(); });
        EXPECT_FALSE(service.start()) << c.address << ":" << c.port;
        EXPECT_EQ(service.startError(), EINVAL) << c.address << ":" << c.port;
    }
}

// Clients that hold connections without completing an exchange, and a well-behaved client that
// asks for a large table meanwhile: it gets its whole response at once, while the others are
// still connected (their wait for a request is 30 s here).
TEST_F(HttpServiceTest, IdleSlowAndNeverReadingClientsDoNotDelayAWellBehavedOne) {
    struct Case {
        const char* name;
        int idle;          // connect, send nothing
        int slow;          // send the start of a request, never its end
        int neverReading;  // ask for the large table, never read
    };
    const Case cases[] = {
        {"1,000 idle", 1000, 0, 0},
        {"1,000 slow-sending", 0, 1000, 0},
        {"16 never reading a 9 MB table", 0, 0, 16},
        {"mixed", 500, 400, 100},
    };
    const std::string page = largePage(9 << 20);
    int block = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpDataTableService::Options o;
        o.requestTimeoutMs = 30000;
        o.sendIdleTimeoutMs = 30000;
        startWith("127.63.2." + std::to_string(block++), o, [&page] { return page; });
        const int port = service_->port();

        Clients load;
        for (int i = 0; i < c.idle + c.slow + c.neverReading; ++i) {
            const int fd = connectTo(address_, port);
            ASSERT_GE(fd, 0) << i;
            load.fds.push_back(fd);
            if (i >= c.idle + c.slow) {
                // A small receive buffer: the table stays on the server's side.
                const int small = 4096;
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                ASSERT_TRUE(sendAll(fd, "GET /datatable HTTP/1.1\r\nHost: x\r\n\r\n"));
            } else if (i >= c.idle) {
                ASSERT_TRUE(sendAll(fd, "GET /datatable HTTP/1.1\r\nHost: x\r\nCookie: a"));
            }
        }

        const auto start = Clock::now();
        const std::string reply = request(address_, port, "GET /datatable HTTP/1.1\r\nHost: x\r\n\r\n", 10000);
        EXPECT_EQ(reply.size(), page.size());
        EXPECT_TRUE(reply == page);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
        // The others are still there, unanswered.
        for (int fd : {load.fds.front(), load.fds.back()}) {
            pollfd p{fd, POLLRDHUP, 0};
            EXPECT_EQ(::poll(&p, 1, 0), 0);
        }
        service_->stop();
    }
}

// A browser's request with many cookies: read whole before the answer, which arrives whole
// (unread request bytes at the close would reset the connection and cut the answer short).
TEST_F(HttpServiceTest, LongRequestsAreReadBeforeTheAnswerAndTheAnswerArrivesWhole) {
    const std::string page = largePage(256 << 10);
    HttpDataTableService::Options o;
    startWith("127.63.3.1", o, [&page] { return page; });
    const int port = service_->port();
    struct Case {
        const char* path;
        size_t cookieBytes;
        std::string expected;
    };
    const Case cases[] = {
        {"/datatable", 100, page},
        {"/datatable", 2500, page},
        {"/datatable", 2600, page},
        {"/datatable", 60 * 1024, page},
        {"/other", 60 * 1024, std::string(kUnsupportedPage)},
        {"/datatable", 200 * 1024, page},  // past the 64 KB read: answered, the rest discarded
    };
    for (const Case& c : cases) {
        const std::string text = std::string("GET ") + c.path +
                                 " HTTP/1.1\r\nHost: 127.63.3.1\r\nCookie: " + std::string(c.cookieBytes, 'c') +
                                 "\r\nAccept: */*\r\n\r\n";
        for (int round = 0; round < 3; ++round)
            EXPECT_TRUE(request(address_, port, text, 10000) == c.expected) << c.path << " " << c.cookieBytes;
    }
}

// A client that asks for the table and then neither reads nor sends is dropped after its wait.
TEST_F(HttpServiceTest, AClientThatNeitherReadsNorSendsIsDropped) {
    const std::string page = largePage(9 << 20);
    HttpDataTableService::Options o;
    o.sendIdleTimeoutMs = 500;
    startWith("127.63.4.1", o, [&page] { return page; });
    const int fd = connectTo(address_, service_->port());
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(sendAll(fd, "GET /datatable HTTP/1.1\r\n\r\n"));
    // Reset by the server once it stops waiting for the client to read.
    pollfd p{fd, POLLRDHUP, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_TRUE(p.revents & (POLLERR | POLLHUP)) << p.revents;
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (service_->openConnections() != 0 && Clock::now() < until) ::poll(nullptr, 0, 20);
    EXPECT_EQ(service_->openConnections(), 0u);
    ::close(fd);
}

// Requests waiting while a response is built share the next build, so a crowd asking for a
// table costs two builds, not one each.
TEST_F(HttpServiceTest, RequestsWaitingForTheSameTableShareOneBuild) {
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    int builds = 0;
    HttpDataTableService::Options o;
    startWith("127.63.5.1", o, [&] {
        std::unique_lock lock(mutex);
        ++builds;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        return emptyTablePage();
    });
    const int port = service_->port();
    Clients clients;
    clients.fds.push_back(connectTo(address_, port));
    ASSERT_TRUE(sendAll(clients.fds.back(), "GET /datatable HTTP/1.1\r\n\r\n"));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return builds == 1; }));
    }
    for (int i = 0; i < 20; ++i) {
        clients.fds.push_back(connectTo(address_, port));
        ASSERT_TRUE(sendAll(clients.fds.back(),
                            i % 2 ? "GET /datatable HTTP/1.1\r\n\r\n" : "POST /datatable HTTP/1.1\r\n\r\n"));
    }
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (service_->openConnections() < 21 && Clock::now() < until) ::poll(nullptr, 0, 10);
    ASSERT_EQ(service_->openConnections(), 21u);
    // The unsupported page needs no build: answered while the table is being built. Its request
    // is read after those of the connections accepted before it, so they all wait now.
    EXPECT_EQ(request(address_, port, "GET /x HTTP/1.1\r\n\r\n"), kUnsupportedPage);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    for (int fd : clients.fds) EXPECT_EQ(readAll(fd), emptyTablePage());
    std::lock_guard lock(mutex);
    EXPECT_EQ(builds, 2);
}

// With every descriptor taken, accepting pauses instead of failing in a loop, and the waiting
// client is served once descriptors are free again.
TEST_F(HttpServiceTest, OutOfDescriptorsTheAcceptLoopBacksOff) {
    startOn("127.63.6.1");
    const int port = service_->port();
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(source, 0);
    std::vector<int> fillers{source};
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(source) + 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::fcntl(source, F_DUPFD_CLOEXEC, 0)) >= 0;) fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);

    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_TRUE(sendAll(client, "GET /datatable HTTP/1.1\r\n\r\n"));

    // A second of the server failing to accept: it must not spend that second on the processor.
    timespec before{}, after{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    EXPECT_EQ(readAll(client, 1000), "");
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    const double cpuSeconds = double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9;

    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_LT(cpuSeconds, 0.1);
    EXPECT_EQ(readAll(client, 5000), emptyTablePage());
    ::close(client);
}

}  // namespace
}  // namespace tarnix
