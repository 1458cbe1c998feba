#pragma once
// The HTTP data table: answers "/datatable" with the JSON document of the snapshot and every other
// path with the unsupported page. Connections are served by a small pool, and the wait for a
// request is bounded, so a client that connects and sends nothing holds up nobody.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnix {

class HttpDataTableService {
public:
    struct Options {
        std::string bindAddress = "0.0.0.0";
        int port = 8800;
        int requestTimeoutMs = 3000;   // wait for the request bytes
        int sendTimeoutMs = 10000;     // wait for the client to take the response
        int handlerThreads = 4;
        size_t maxPending = 256;       // accepted connections waiting for a handler
    };
    // Builds the whole response for "/datatable".
    using ResponseBuilder = std::function<std::string()>;

    HttpDataTableService(Options options, ResponseBuilder builder);
    ~HttpDataTableService();
    HttpDataTableService(const HttpDataTableService&) = delete;
    HttpDataTableService& operator=(const HttpDataTableService&) = delete;

    // Binds and listens; false (and nothing runs) when the port cannot be taken.
    bool start();
    void stop();
    bool running() const { return listenFd_ >= 0; }
    int port() const { return boundPort_; }

private:
    void acceptLoop();
    void handlerLoop();
    void serve(int fd);

    Options options_;
    ResponseBuilder builder_;
    int listenFd_ = -1;
    int boundPort_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::vector<std::thread> handlers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<int> pending_;
};

}  // namespace tarnix
