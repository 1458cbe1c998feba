// The reply readers against a peer that trickles its reply one byte at a time (through a socket
// pair): each read ends within its own budget of waits, whatever the peer does, keeping what
// arrived by then.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/frame.h"
#include "protocol/socket_io.h"
#include "status/status_queries.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

// A connected pair whose peer end sends `bytes` one at a time, `gap` apart, until everything is
// sent or the reader has closed its end.
class Trickler {
public:
    Trickler(std::string bytes, std::chrono::milliseconds gap) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        mine_ = fds[0];
        peer_ = fds[1];
        writer_ = std::jthread([this, bytes = std::move(bytes), gap](std::stop_token stop) {
            for (size_t i = 0; i < bytes.size() && !stop.stop_requested(); ++i) {
                if (::send(peer_, bytes.data() + i, 1, MSG_NOSIGNAL) != 1) return;  // the reader closed
                ++sent_;
                std::this_thread::sleep_for(gap);
            }
        });
    }
    ~Trickler() {
        writer_.request_stop();
        writer_.join();
        if (peer_ >= 0) ::close(peer_);
    }
    int mine() const { return mine_; }
    size_t sent() const { return sent_.load(); }

private:
    int mine_ = -1, peer_ = -1;
    std::atomic<size_t> sent_{0};
    std::jthread writer_;
};

// A typed reply claiming a payload far longer than any buffer, or a port-4028 text: 4,000 bytes,
// which at one byte every 15 ms take a minute to arrive.
std::string longReply() {
    std::string reply(16, '\0');
    writeTypedHeader(reinterpret_cast<uint8_t*>(reply.data()), TypedHeader{kFrameMagic, 22, 0, 0xFFFF, 0});
    return reply + std::string(4000 - 16, 'x');
}

struct ReadOutcome {
    int status;    // the reader's return value
    size_t bytes;  // bytes it kept
};

TEST(ReaderBudget, ATricklingPeerCannotStretchARead) {
    constexpr int kPollMs = 100;
    using Reader = std::function<ReadOutcome(UniqueFd socket, std::vector<uint8_t> & buffer)>;
    struct Case {
        const char* reader;
        Reader read;
        bool succeeds;    // reports what arrived (the until-complete reader never sees a whole reply)
        size_t maxBytes;  // at most what arrives within the budget, with room for a slow machine
    } cases[] = {
        // Port 4028: until closed, but within 10 waits and a tail from the start of the read.
        {"port 4028 query",
         [](UniqueFd s, std::vector<uint8_t>& b) {
             const size_t n = readQueryReply(std::move(s), b.data(), b.size(), kPollMs);
             return ReadOutcome{n > 0 ? int(n) : -1, n};
         },
         true, (10 * kPollMs + kQueryReadTailMilliseconds) / 15 + 40},
        // Read once: one receive and one more after at most 50 ms.
        {"read once",
         [](UniqueFd s, std::vector<uint8_t>& b) {
             const size_t n = readReplyOnce(std::move(s), b.data(), b.size(), kPollMs);
             return ReadOutcome{n > 0 ? int(n) : -1, n};
         },
         true, 20},
        // Until complete: every receive uses up one of its 10 polls.
        {"until complete",
         [](UniqueFd s, std::vector<uint8_t>& b) {
             const ReceivedReply r = readReplyUntilComplete(std::move(s), b.data(), b.size(), 10, kPollMs);
             return ReadOutcome{r.complete ? 0 : -1, r.received};
         },
         false, 10 * 8},
    };
    for (const auto& c : cases) {
        Trickler trickler(longReply(), 15ms);
        ASSERT_GE(trickler.mine(), 0);
        std::vector<uint8_t> buffer(kReplyBufferSize);
        const ReadOutcome out = c.read(UniqueFd(trickler.mine()), buffer);  // the reader closes it
        if (c.succeeds) EXPECT_EQ(out.status, int(out.bytes)) << c.reader;
        else EXPECT_EQ(out.status, -1) << c.reader;
        EXPECT_GE(out.bytes, 1u) << c.reader;
        EXPECT_LE(out.bytes, c.maxBytes) << c.reader;
        // The reader closed its socket long before the peer could send everything.
        EXPECT_LT(trickler.sent(), 4000u) << c.reader;
    }
}

TEST(ReaderBudget, QueryReplyEndsAtCloseOrPauseAndSilenceGivesNothing) {
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::chrono::milliseconds gap;
        bool closeAfter;
        size_t expected;
    } cases[] = {
        {"whole reply, then close", {std::string(3000, 's')}, 0ms, true, 3000},
        {"two pieces within a wait, then close", {"summary,", "rest"}, 20ms, true, 12},
        {"a piece, then a pause longer than a wait", {"first", "late"}, 600ms, false, 5},
        {"silence", {}, 0ms, false, 0},
    };
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        std::jthread writer([&, peer = fds[1]] {
            for (size_t i = 0; i < c.pieces.size(); ++i) {
                if (i > 0) std::this_thread::sleep_for(c.gap);
                ::send(peer, c.pieces[i].data(), c.pieces[i].size(), MSG_NOSIGNAL);
            }
            if (c.closeAfter) ::shutdown(peer, SHUT_WR);
        });
        std::vector<uint8_t> buffer(kReplyBufferSize);
        EXPECT_EQ(readQueryReply(UniqueFd(fds[0]), buffer.data(), buffer.size(), 100), c.expected) << c.what;
        writer.join();
        ::close(fds[1]);
    }
}

}  // namespace
}  // namespace tarnix
