// "/datatable" for a well-behaved client while other connections hold the service: the time
// from connecting to the last byte of the table (10,000 records, 18 MB) with 1,000 connections
// open that never complete an exchange:
//   idle           connected, nothing sent;
//   slow           a request trickling one header byte every 200 ms, never ending;
//   never reading  asked for the table and never read a byte.
// The load keeps its size: a connection the service answers or drops (a slow or idle one after
// 3 s, a never-reading one after 10 s without progress) is opened again at once. The client asks
// every 100 ms for 15 s; the time is that of its requests alone. Everything runs in this process
// on loopback (127.63.200.1, or $TARNIX_BENCH_HTTP_ADDRESS), the service with its default options.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/time_text.h"
#include "export/data_table.h"
#include "export/http_service.h"
#include "record_fixtures.h"

namespace {

using namespace tarnix;
using Clock = std::chrono::steady_clock;

// The service's address: 127.63.200.1 unless TARNIX_BENCH_HTTP_ADDRESS names another.
const char* serviceAddress() {
    const char* address = std::getenv("TARNIX_BENCH_HTTP_ADDRESS");
    return address != nullptr && *address != '\0' ? address : "127.63.200.1";
}
const char* const kAddress = serviceAddress();
constexpr const char* kTableRequest = "GET /datatable HTTP/1.1\r\nHost: tarnix\r\nAccept: */*\r\n\r\n";

void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int connectTo(const sockaddr_in& server) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        text.remove_prefix(size_t(n));
    }
    return true;
}

// The connections that hold the service, kept open by a thread of their own.
class Load {
public:
    enum class Kind { Idle, Slow, NeverReading };

    Load(const sockaddr_in& server, int idle, int slow, int neverReading) : server_(server) {
        for (int i = 0; i < idle + slow + neverReading; ++i)
            connections_.push_back(Connection{-1, i < idle          ? Kind::Idle
                                                  : i < idle + slow ? Kind::Slow
                                                                    : Kind::NeverReading});
        for (Connection& c : connections_) open(c);
        thread_ = std::thread([this] { run(); });
    }
    ~Load() {
        stop_ = true;
        thread_.join();
        for (Connection& c : connections_)
            if (c.fd >= 0) ::close(c.fd);
    }
    size_t size() const { return connections_.size(); }
    size_t reopened() const { return reopened_; }

private:
    struct Connection {
        int fd;
        Kind kind;
    };

    void open(Connection& c) {
        c.fd = connectTo(server_);
        if (c.fd < 0) return;
        if (c.kind == Kind::Slow) {
            sendAll(c.fd, "GET / HTTP/1.1\r\nHost: 127.63.200.1\r\nX-Slow: ");
        } else if (c.kind == Kind::NeverReading) {
            sendAll(c.fd, kTableRequest);
        }
    }

    void run() {
        std::vector<pollfd> polls(connections_.size());
        auto nextTrickle = Clock::now();
        while (!stop_) {
            for (size_t i = 0; i < connections_.size(); ++i) {
                // A never-reading client asks for nothing: only an error or hang-up is reported.
                const short events =
                    connections_[i].kind == Kind::NeverReading ? short(POLLRDHUP) : short(POLLIN | POLLRDHUP);
                polls[i] = pollfd{connections_[i].fd, events, 0};
            }
            ::poll(polls.data(), polls.size(), 50);
            for (size_t i = 0; i < connections_.size(); ++i) {
                Connection& c = connections_[i];
                if (c.fd >= 0 && polls[i].revents == 0) continue;
                // Answered or dropped (or never connected): open it again.
                if (c.fd >= 0) ::close(c.fd);
                open(c);
                ++reopened_;
            }
            if (Clock::now() >= nextTrickle) {
                nextTrickle += std::chrono::milliseconds(200);
                for (Connection& c : connections_)
                    if (c.kind == Kind::Slow && c.fd >= 0) ::send(c.fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
    }

    sockaddr_in server_;
    std::vector<Connection> connections_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> reopened_{0};
    std::thread thread_;
};

// Connect, ask for the table, read it to the end; the bytes read.
size_t fetchTable(const sockaddr_in& server) {
    const int fd = connectTo(server);
    if (fd < 0) return 0;
    size_t total = 0;
    if (sendAll(fd, kTableRequest)) {
        std::vector<char> buffer(1 << 20);
        for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) total += size_t(n);
    }
    ::close(fd);
    return total;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

// Arguments: records, idle, slow, never reading.
void BM_DataTableUnderLoad(benchmark::State& state) {
    raiseDescriptorLimit();
    Snapshot snapshot;
    const std::time_t taken = std::time(nullptr);
    snapshot.replace(bench::realisticRecords(int(state.range(0))), localDateTimeText(taken));
    const size_t expected = snapshot.renderResponse(snapshotExpirySeconds(30, 3), taken).size();

    HttpDataTableService::Options options;
    options.bindAddress = kAddress;
    options.port = 0;
    // As the tool serves it: streamed from the snapshot's records.
    HttpDataTableService service(
        options, HttpDataTableService::StreamBuilder([&snapshot] {
            return dataTableResponseStream(snapshot.streamResponse(snapshotExpirySeconds(30, 3), std::time(nullptr)));
        }));
    if (!service.start()) {
        state.SkipWithError("the service did not start");
        return;
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(uint16_t(service.port()));
    ::inet_pton(AF_INET, kAddress, &server.sin_addr);

    Load load(server, int(state.range(1)), int(state.range(2)), int(state.range(3)));
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (service.openConnections() < load.size() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (fetchTable(server) != expected) {  // the never-reading clients' table is under way now
        state.SkipWithError("the table was not served whole");
        return;
    }

    // A dashboard's polling: one request every 100 ms, so that the run (15 s) sees the load's
    // rounds of answers and drops.
    std::vector<double> latencies;
    size_t heldOpen = 0;
    for (auto _ : state) {
        heldOpen = std::max(heldOpen, service.openConnections());
        const auto start = Clock::now();
        const size_t bytes = fetchTable(server);
        const std::chrono::duration<double> latency = Clock::now() - start;
        state.SetIterationTime(latency.count());
        latencies.push_back(latency.count() * 1000);
        if (bytes != expected) {
            state.SkipWithError("the table was not served whole");
            break;
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(100));
    }
    state.counters["p50_ms"] = percentile(latencies, 0.5);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
    state.counters["max_ms"] = percentile(latencies, 1.0);
    state.counters["response_MB"] = double(expected) / (1 << 20);
    state.counters["load_open"] = double(heldOpen);
    state.counters["load_reopened"] = double(load.reopened());
    state.counters["peak_rss_MB"] = double(bench::peakResidentKilobytes()) / 1024.0;
}
BENCHMARK(BM_DataTableUnderLoad)
    ->ArgNames({"records", "idle", "slow", "never_reading"})
    ->Args({10000, 0, 0, 0})
    ->Args({10000, 1000, 0, 0})
    ->Args({10000, 0, 1000, 0})
    ->Args({10000, 0, 0, 1000})
    ->Args({10000, 400, 300, 300})
    ->Iterations(150)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
