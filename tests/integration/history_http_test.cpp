// The history's place in the HTTP service (block 127.133.2.x): a slow history read holds up
// neither /metrics nor the table, and a request target over 8 KB is answered 414, never as the
// cut path it would otherwise be read as.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "export/http_service.h"
#include "support/http_client.h"

namespace tarnix {
namespace {

using testing::httpExchange;

// Opened once by the test; a route waits on it (at most 20 s).
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false, entered = false;
    void enterAndWait() {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [this] { return open; });
    }
    bool waitEntered() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [this] { return entered; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

std::string plain(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(HistoryHttp, ASlowHistoryReadHoldsUpNeitherMetricsNorTheTable) {
    Gate gate;
    HttpDataTableService::Options o;
    o.bindAddress = "127.133.2.1";
    o.port = 0;
    HttpDataTableService service(
        o, [] { return plain("table"); },
        [&gate](HttpRoutes& routes) {
            routes.add("/metrics", [](const HttpRequest&) { return plain("metrics"); });
            routes.addPrefix(
                "/api/v1/history/",
                [&gate](const HttpRequest&) {
                    gate.enterAndWait();
                    return plain("history");
                },
                HttpRoutes::Work::Apart);
        });
    ASSERT_TRUE(service.start());
    auto history = std::async(std::launch::async, [&] {
        return httpExchange("127.133.2.1", service.port(), "GET /api/v1/history/fleet HTTP/1.1\r\n\r\n",
                            std::chrono::seconds(30));
    });
    ASSERT_TRUE(gate.waitEntered());
    // The history read is under way: the others are answered all the same.
    EXPECT_NE(httpExchange("127.133.2.1", service.port(), "GET /metrics HTTP/1.1\r\n\r\n").find("\r\n\r\nmetrics"),
              std::string::npos);
    EXPECT_NE(httpExchange("127.133.2.1", service.port(), "GET /datatable HTTP/1.1\r\n\r\n").find("\r\n\r\ntable"),
              std::string::npos);
    {
        std::lock_guard lock(gate.mutex);
        EXPECT_FALSE(gate.open);  // answered while the history still waited
    }
    gate.release();
    EXPECT_NE(history.get().find("\r\n\r\nhistory"), std::string::npos);
    service.stop();
}

TEST(HistoryHttp, ARequestTargetOver8KBIs414) {
    HttpDataTableService::Options o;
    o.bindAddress = "127.133.2.2";
    o.port = 0;
    HttpDataTableService service(
        o, [] { return plain("table"); },
        [](HttpRoutes& routes) {
            routes.addPrefix("/api/v1/history/",
                             [](const HttpRequest& r) { return plain(std::to_string(r.path.size())); });
        });
    ASSERT_TRUE(service.start());
    const struct {
        size_t pathBytes;
        const char* answer;
    } cases[] = {{100, "HTTP/1.1 200"}, {8000, "HTTP/1.1 200"}, {8300, "HTTP/1.1 414"}, {60000, "HTTP/1.1 414"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pathBytes);
        std::string path = "/api/v1/history/fleet?from=";
        path += std::string(c.pathBytes - path.size(), '1');
        const std::string response =
            httpExchange("127.133.2.2", service.port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(response.rfind(c.answer, 0), 0u) << response.substr(0, 200);
        if (std::string_view(c.answer) == "HTTP/1.1 200") {
            EXPECT_NE(response.find("\r\n\r\n" + std::to_string(c.pathBytes)), std::string::npos);
        }
    }
    service.stop();
}

}  // namespace
}  // namespace tarnix
