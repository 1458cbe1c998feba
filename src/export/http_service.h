#pragma once
// The HTTP service. One thread serves every connection from an epoll loop over non-blocking
// sockets, so idle, slow-sending or never-reading clients hold up nobody:
// - a request is read (and discarded) up to the end of its headers, at most 64 KB, before it is
//   answered; a client that has not finished it when its wait ends is answered with what came;
// - the answer comes from the route of its path (HttpRoutes: path -> response function);
//   a request target over 8 KB is answered 414; heavy responses are built on a second thread
//   (slow ones, the history, on a third), and one build serves every request of the same
//   path waiting when it starts; streamed responses (the data table) are produced piece by piece
//   as the client takes them, so a large document is never whole in memory;
// - responses are sent from shared buffers with non-blocking writes; a client that takes no byte
//   of its response for a while is dropped, and every connection has a bounded life;
// - when descriptors run out, accepting pauses and resumes after a back-off.
// HttpDataTableService is the service with the data table's routes: "/datatable" and, for every
// other path, the unsupported page; the tool adds "/metrics" and "/api/v1/miners" beside them.
// This file is the connection loop; reading a request is export/http_request, the route table
// export/http_routes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "export/http_request.h"
#include "export/http_routes.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace tarnix {

class HttpService {
public:
    struct Options {
        std::string bindAddress = "0.0.0.0";
        int port = 8800;                 // 0: any free port (see port())
        int requestTimeoutMs = 3000;     // for the whole request, from the accept
        int sendIdleTimeoutMs = 10000;   // a client that takes no byte of its response this long is dropped
        int responseTimeoutMs = 300000;  // for the whole response
        int lingerTimeoutMs = 2000;      // after the response: wait for the client's end
        size_t maxRequestBytes = HttpRequestReader::kDefaultLimit;
        size_t maxConnections = 8192;  // more wait in the listen backlog
        int acceptBackoffMinMs = 50;   // pause after running out of descriptors, doubling
        int acceptBackoffMaxMs = 1000;
        // PEM files: both set, the port speaks TLS 1.2 and later only (OpenSSL); a request that
        // came over it is marked `secure`.
        std::string tlsCertificate;
        std::string tlsKey;
    };

    HttpService(Options options, HttpRoutes routes);
    virtual ~HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // Binds and listens; false (and nothing runs) when the port cannot be taken: startError()
    // then holds the errno (EINVAL for an address that is not IPv4 or a port outside 0-65535).
    bool start();
    void stop();
    bool running() const { return running_; }
    int port() const { return boundPort_; }
    int startError() const { return startError_; }
    // Why the TLS files could not be used (start() then fails with EPROTO); empty otherwise.
    const std::string& tlsError() const { return tlsError_; }
    // The SHA-256 fingerprint of the certificate served ("AB:CD:..."); empty without TLS.
    const std::string& tlsFingerprint() const { return tlsFingerprint_; }
    size_t openConnections() const { return openConnections_.load(std::memory_order_relaxed); }

private:
    using Clock = std::chrono::steady_clock;
    struct Connection;
    struct BuildJob {
        uint64_t connection;
        const HttpRoutes::Route* route;
        HttpRequest request;
    };
    struct Built {
        uint64_t connection;
        std::shared_ptr<const std::string> response;
    };
    struct Timer {
        Clock::time_point due;
        uint64_t connection;
        uint64_t generation;
        bool operator>(const Timer& other) const { return due > other.due; }
    };

    void serviceLoop();
    void builderLoop(std::deque<BuildJob>& jobs);
    void acceptReady();
    void pauseAccepting(int milliseconds);
    void resumeAccepting();
    void connectionEvent(Connection& c, uint32_t events);
    void readFrom(Connection& c);
    void answer(Connection& c);
    void takeBuiltResponses();
    void respond(Connection& c, std::shared_ptr<const std::string> response);
    void respondStream(Connection& c, std::unique_ptr<HttpResponseStream> stream);
    void writeTo(Connection& c);
    void finishResponse(Connection& c);
    void expire(Connection& c);
    void arm(Connection& c);
    void watch(Connection& c);
    void closeConnection(Connection& c, bool abortive);
    Clock::time_point dueOf(const Connection& c) const;
    int nextTimeoutMs() const;
    void expireDue();
    bool setUpTls();
    bool continueHandshake(Connection& c);

    Options options_;
    HttpRoutes routes_;
    UniqueFd listenFd_;
    UniqueFd epollFd_;
    UniqueFd wakeFd_;
    int boundPort_ = 0;
    int startError_ = 0;
    std::string tlsError_;
    std::string tlsFingerprint_;
    std::shared_ptr<::ssl_ctx_st> tls_;  // SSL_CTX, when TLS is asked for
    bool running_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> openConnections_{0};
    std::thread serviceThread_;
    std::thread builderThread_;
    std::thread apartBuilderThread_;  // the Apart routes' builds

    // Service thread only.
    std::vector<Timer> timers_;  // a heap, earliest first
    std::map<uint64_t, std::unique_ptr<Connection>> connections_;
    uint64_t nextId_ = 1;
    bool acceptPaused_ = false;
    bool pausedForCapacity_ = false;
    int acceptBackoffMs_ = 0;
    Clock::time_point acceptResumeAt_{};
    std::vector<uint64_t> streamsToContinue_;  // streams whose turn ended with the socket writable

    // Shared between the service thread and the builder thread.
    std::mutex buildMutex_;
    std::condition_variable buildWake_;
    std::deque<BuildJob> buildJobs_;
    std::deque<BuildJob> apartJobs_;
    std::vector<Built> built_;
};

// "/datatable" answered with the builder's response, every other path with the unsupported page
// unless `moreRoutes` adds a route for it (the metrics and the JSON API).
class HttpDataTableService : public HttpService {
public:
    // Builds the whole response for "/datatable".
    using ResponseBuilder = std::function<std::string()>;
    // Streams the response for "/datatable".
    using StreamBuilder = std::function<std::unique_ptr<HttpResponseStream>()>;
    using RouteAdder = std::function<void(HttpRoutes&)>;
    HttpDataTableService(Options options, ResponseBuilder builder, const RouteAdder& moreRoutes = {});
    HttpDataTableService(Options options, StreamBuilder builder, const RouteAdder& moreRoutes = {});
};

}  // namespace tarnix
