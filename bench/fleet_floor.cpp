// The floor of a scan cycle: a minimal single-threaded epoll client that makes exactly the two
// exchanges the tool makes with each typed miner (the type-0 probe, then the status frame of
// type 19 or 22 chosen by the version), with the project's own frame builders and cipher, and
// nothing else: no records, no parsing, no table. What the tool takes beyond this is its own.
//
//   fleet_floor FIRST COUNT [IN_FLIGHT [TIMEOUT_MS]]
//
// Prints "floor miners=COUNT answered=N wall_s=S". Connections to addresses FIRST ... FIRST+COUNT-1
// on port 8889, IN_FLIGHT miners at once (default 1000), each exchange given up after TIMEOUT_MS
// (default 10000). Keys and account are the built-in defaults, as a fresh program folder has them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "protocol/frame_cipher.h"
#include "settings/tool_settings.h"

namespace {

using namespace tarnix;
using Clock = std::chrono::steady_clock;

enum class Phase { Probe, Status, Done };

struct Miner {
    uint32_t address = 0;  // host order
    Phase phase = Phase::Probe;
    int fd = -1;
    bool sent = false;
    size_t received = 0;
    int version = 0;
    uint32_t aux = 0;
    Clock::time_point deadline;
    std::array<uint8_t, kReplyBufferSize> reply;
};

std::string dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) + "." +
           std::to_string(a & 255);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: fleet_floor FIRST COUNT [IN_FLIGHT [TIMEOUT_MS]]\n");
        return 2;
    }
    in_addr firstAddress{};
    if (inet_pton(AF_INET, argv[1], &firstAddress) != 1) return 2;
    const uint32_t first = ntohl(firstAddress.s_addr);
    const size_t count = std::strtoul(argv[2], nullptr, 10);
    const size_t inFlight = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1000;
    const int timeoutMs = argc > 4 ? std::atoi(argv[4]) : 10000;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    const ProtocolConstants constants = defaults::protocolConstants();
    const FrameCipher cipher(constants.frameKeyA, constants.frameKeyB);
    const std::string account = ToolSettings().accountName;  // the working password starts equal to it

    std::vector<Miner> miners(count);
    for (size_t i = 0; i < count; ++i) miners[i].address = first + uint32_t(i);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    size_t next = 0, active = 0, answered = 0, done = 0;

    auto finish = [&](Miner& m, bool ok) {
        if (m.fd >= 0) close(m.fd);
        m.fd = -1;
        m.phase = Phase::Done;
        --active;
        ++done;
        if (ok) ++answered;
    };
    // Opens the connection of the miner's current exchange.
    auto connectNow = [&](size_t index) {
        Miner& m = miners[index];
        m.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m.fd < 0) return false;
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(kManagementPort);
        peer.sin_addr.s_addr = htonl(m.address);
        if (connect(m.fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 && errno != EINPROGRESS) return false;
        m.sent = false;
        m.received = 0;
        m.deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        epoll_event e{};
        e.events = EPOLLIN | EPOLLOUT | EPOLLET;
        e.data.u64 = index;
        return epoll_ctl(ep, EPOLL_CTL_ADD, m.fd, &e) == 0;
    };
    auto sendFrame = [&](Miner& m) {
        const uint32_t type = m.phase == Phase::Probe ? 0u : m.version < 8 ? 19u : 22u;
        const std::string login =
            buildLoginText(dotted(m.address), (long long)std::time(nullptr), account, account, m.version, m.aux);
        std::array<uint8_t, kFrameBufferSize> frame;
        const std::optional<size_t> length = buildTypedFrame(frame.data(), type, login, nullptr, 0);
        if (!length || !cipher.encipher(frameKeyFor(m.version, type), frame.data(), *length)) return false;
        m.sent = send(m.fd, frame.data(), *length, MSG_NOSIGNAL) == ssize_t(*length);
        return m.sent;
    };

    const auto start = Clock::now();
    std::vector<epoll_event> events(1024);
    auto lastSweep = start;
    while (done < count) {
        while (active < inFlight && next < count) {
            ++active;
            if (!connectNow(next)) finish(miners[next], false);
            ++next;
        }
        const int n = epoll_wait(ep, events.data(), int(events.size()), 100);
        for (int i = 0; i < n; ++i) {
            Miner& m = miners[events[size_t(i)].data.u64];
            if (m.phase == Phase::Done) continue;
            if (!m.sent) {
                if (!sendFrame(m)) finish(m, false);
                continue;
            }
            // Reads what has arrived (edge-triggered: until the socket is empty).
            bool closed = false;
            for (;;) {
                const ssize_t r = recv(m.fd, m.reply.data() + m.received, m.reply.size() - m.received, 0);
                if (r > 0) {
                    m.received += size_t(r);
                    if (m.received == m.reply.size()) break;
                    continue;
                }
                if (r == 0 || (errno != EAGAIN && errno != EINTR)) closed = true;
                if (r < 0 && errno == EINTR) continue;
                break;
            }
            const auto header = readTypedHeader(m.reply.data(), m.received);
            const bool complete =
                header && (m.received >= kFrameHeaderSize + header->length2 || m.received == m.reply.size());
            if (!complete) {
                if (closed) finish(m, false);
                continue;
            }
            close(m.fd);
            m.fd = -1;
            if (m.phase == Phase::Status) {
                finish(m, true);
                continue;
            }
            const auto detected = interpretVersionReply(m.reply.data(), m.received);
            if (!detected || detected->version < 5 || detected->version > 14) {
                finish(m, false);
                continue;
            }
            m.version = detected->version;
            m.aux = detected->auxiliary;
            m.phase = Phase::Status;
            if (!connectNow(size_t(&m - miners.data()))) finish(m, false);
        }
        const auto now = Clock::now();
        if (now - lastSweep >= std::chrono::milliseconds(100)) {
            lastSweep = now;
            for (size_t i = 0; i < next; ++i)
                if (miners[i].phase != Phase::Done && miners[i].deadline < now) finish(miners[i], false);
        }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("floor miners=%zu answered=%zu wall_s=%.2f\n", count, answered, wall);
    return answered == count ? 0 : 1;
}
