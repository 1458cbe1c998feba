// CMinerInterface without a network: interpretation of typed replies and the two reply readers
// (fed through a socket pair); and the state of a connection made on loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "protocol/miner_interface.h"
#include "protocol/socket_io.h"
#include "protocol/static_context.h"

namespace tarnix {
namespace {

// Writes the 16-byte typed header (magic, type, result, payload length, then a zero field) in
// front of the payload. For example, reply(12, 0, "") is exactly 16 bytes long.
std::string reply(uint32_t type, uint16_t result, std::string payload, uint32_t magic = kFrameMagic) {
    std::string out(16, '\0');
    writeTypedHeader(reinterpret_cast<uint8_t*>(out.data()),
                     TypedHeader{magic, type, result, uint16_t(payload.size()), 0});
    return out + payload;
}

struct Interpreted {
    int status;
    std::string result;
    MinerRecord record;
};

// Runs one typed reply through a fresh context and client, so each case starts from an empty
// record and the chosen language.
Interpreted interpret(Language language, const std::string& bytes, uint32_t type) {
    StaticProtocolContext context;
    context.setLanguage(language);
    const CMinerInterface client(context);
    Interpreted out;
    const auto result =
        client.interpretTypedReply(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), type, out.record);
    // A reply without a result reads as the word Failed.
    out.status = result ? 0 : -1;
    out.result = result.value_or("失败");
    return out;
}

// Status 0 means the header was accepted even when its result code signals failure; only result 0
// gives the success word. A wrong echoed type, a wrong magic or no bytes at all give status -1 and
// the localised "Invalid packet" in the CommState cell. An expected type of 0 also fails but
// leaves that cell empty. Result codes 5 and 7 fill the description cell, while 1 and 8 leave it
// empty.
TEST(ProtocolInterpretation, ResultWordsAndCells) {
    struct Case {
        const char* what;
        Language language;
        std::string reply;
        uint32_t type;
        int status;
        const char* result;
        const char* commState;
        const char* description;
    } cases[] = {
        {"success", Language::English, reply(12, 0, ""), 12, 0, "成功", "", ""},
        {"wrong type echoed", Language::English, reply(13, 0, ""), 12, -1, "失败", "Invalid packet", ""},
        {"wrong type echoed, Chinese", Language::Chinese, reply(13, 0, ""), 12, -1, "失败", "网络包错误", ""},
        {"wrong magic", Language::English, reply(12, 0, "", 0x12345678), 12, -1, "失败", "Invalid packet", ""},
        {"nothing arrived", Language::English, "", 12, -1, "失败", "Invalid packet", ""},
        {"type 0 leaves the cell alone", Language::English, reply(1, 0, ""), 0, -1, "失败", "", ""},
        {"result 5", Language::English, reply(4, 5, ""), 4, 0, "失败", "", "Incorrect Password"},
        {"result 5, Chinese", Language::Chinese, reply(4, 5, ""), 4, 0, "失败", "", "账号密码错误"},
        {"result 1", Language::English, reply(4, 1, ""), 4, 0, "失败", "", ""},
        {"result 7", Language::English, reply(10, 7, ""), 10, 0, "失败", "", "Miner Sys Error"},
        {"result 8", Language::Chinese, reply(10, 8, ""), 10, 0, "失败", "", ""},
    };
    for (const auto& c : cases) {
        const auto out = interpret(c.language, c.reply, c.type);
        EXPECT_EQ(out.status, c.status) << c.what;
        EXPECT_EQ(out.result, c.result) << c.what;
        // Each case checks both cells, so a cell that is not supposed to change is also checked
        // for staying empty.
        EXPECT_EQ(out.record.get(column::CommState), c.commState) << c.what;
        EXPECT_EQ(out.record.get(column::StatusDescription), c.description) << c.what;
    }
}

// A connected pair: the test writes into `peer`, the reader reads `mine`.
struct Pair {
    // ends must be declared first, because mine and peer refer into it and members are initialised
    // in declaration order.
    SocketPair ends = makeSocketPair();
    // After std::move(pair.mine) this descriptor is moved-from and must not be used again.
    UniqueFd& mine = ends.first;  // handed to the reader, which closes it
    const UniqueFd& peer = ends.second;
    // MSG_NOSIGNAL makes a send to a closed reader fail with EPIPE instead of raising SIGPIPE,
    // which would end the whole test process.
    void write(const std::string& bytes) const { ::send(peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); }
};

// Writes pieces with pauses between them from another thread (the pauses are what a slow miner
// does; nothing in the test waits on them).
std::jthread writePieces(const Pair& pair, std::vector<std::string> pieces, std::chrono::milliseconds gap) {
    // The thread holds pair by reference. Callers declare the writer after the Pair, so the
    // jthread is joined in its destructor before the Pair is destroyed.
    return std::jthread([&pair, pieces = std::move(pieces), gap] {
        for (size_t i = 0; i < pieces.size(); ++i) {
            // There is no pause before the first piece, only between pieces.
            if (i > 0) std::this_thread::sleep_for(gap);
            pair.write(pieces[i]);
        }
    });
}

// The reply is 16 header bytes plus 40 payload bytes, 56 in all, sent as pieces of 10, 20 and 26
// bytes. The reader must keep receiving across the 150 ms gaps until the length in the header is
// satisfied.
TEST(ProtocolReaders, UntilCompleteAssemblesThreePieces) {
    const std::string whole = reply(5, 0, std::string(40, 'p'));
    const std::vector<std::string> pieces{whole.substr(0, 10), whole.substr(10, 20), whole.substr(30)};
    Pair pair;
    ASSERT_TRUE(pair.mine);
    auto writer = writePieces(pair, pieces, std::chrono::milliseconds(150));
    std::array<uint8_t, kReplyBufferSize> buffer{};
    const ReceivedReply read = readReplyUntilComplete(std::move(pair.mine), buffer.data(), buffer.size(), 10, 1000);
    EXPECT_TRUE(read.complete);
    const size_t received = read.received;
    EXPECT_EQ(received, whole.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), received), whole);
}

// With 300 ms gaps only the first 10-byte piece is there in time; the reader stops before the
// second piece arrives.
TEST(ProtocolReaders, ReadOnceKeepsWhatItsTwoReceivesGot) {
    const std::string whole = reply(5, 0, std::string(40, 'p'));
    Pair pair;
    auto writer = writePieces(pair, {whole.substr(0, 10), whole.substr(10, 20), whole.substr(30)},
                              std::chrono::milliseconds(300));
    std::array<uint8_t, kReplyBufferSize> buffer{};
    EXPECT_EQ(readReplyOnce(std::move(pair.mine), buffer.data(), buffer.size(), 1000), 10u);
}

TEST(ProtocolReaders, ReadOnceKeepsARestThatIsAlreadyThere) {
    // The first receive may get part of the reply; what is there by then is kept, whether the
    // miner hung up after its reply or keeps the connection open (the reader then gives up on
    // more after its short wait).
    const std::string whole = reply(5, 0, std::string(40, 'p'));
    // The two variants differ only in whether the peer shuts down its writing side after the whole
    // reply.
    for (bool hangUp : {true, false}) {
        Pair pair;
        ASSERT_TRUE(pair.mine);
        // Both writes complete before the reader starts, so all 56 bytes are already queued when
        // it receives.
        pair.write(whole.substr(0, 10));
        pair.write(whole.substr(10));
        if (hangUp) ::shutdown(pair.peer.get(), SHUT_WR);
        std::array<uint8_t, kReplyBufferSize> buffer{};
        const size_t n = readReplyOnce(std::move(pair.mine), buffer.data(), buffer.size(), 1000);
        ASSERT_EQ(n, whole.size()) << "hang up " << hangUp;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), n), whole) << "hang up " << hangUp;
    }
}

// Three failures: a reply cut short by end of stream, silence on the until-complete reader, and
// silence on the one-shot reader.
TEST(ProtocolReaders, IncompleteReplyAndSilenceFail) {
    {
        Pair pair;
        // Only 30 of the 56 bytes are sent before the peer closes its writing side, so the reply
        // cannot complete. The partial count of 30 is still reported.
        pair.write(reply(5, 0, std::string(40, 'p')).substr(0, 30));
        ::shutdown(pair.peer.get(), SHUT_WR);
        std::array<uint8_t, kReplyBufferSize> buffer{};
        const ReceivedReply read = readReplyUntilComplete(std::move(pair.mine), buffer.data(), buffer.size(), 10, 1000);
        EXPECT_FALSE(read.complete);
        EXPECT_EQ(read.received, 30u);
    }
    {
        // Nothing is written and the peer stays open, so the reader ends with no bytes and is not
        // complete.
        Pair pair;
        std::array<uint8_t, kReplyBufferSize> buffer{};
        const ReceivedReply read = readReplyUntilComplete(std::move(pair.mine), buffer.data(), buffer.size(), 3, 10);
        EXPECT_FALSE(read.complete);
        EXPECT_EQ(read.received, 0u);
    }
    {
        Pair pair;
        std::array<uint8_t, kReplyBufferSize> buffer{};
        EXPECT_EQ(readReplyOnce(std::move(pair.mine), buffer.data(), buffer.size(), 10), 0u);
    }
}

TEST(ProtocolReaders, ReplyLongerThanTheBufferIsCut) {
    // A header that claims 65535 payload bytes, followed by far more than the buffer holds.
    std::string oversized = reply(5, 0, "");
    // Bytes 10 and 11 hold the 16-bit payload length, after the 4-byte magic, 4-byte type and
    // 2-byte result. Setting both to 0xFF gives 65535 in either byte order.
    oversized[10] = oversized[11] = char(0xFF);
    oversized += std::string(20000, 'x');
    for (bool once : {false, true}) {
        Pair pair;
        // The 20016 bytes are sent from another thread so that a send larger than the socket
        // buffer can block without stalling the reader.
        auto writer = std::jthread([&] { pair.write(oversized); });
        // Exactly the buffer: anything written past it shows under AddressSanitizer.
        std::vector<uint8_t> buffer(kReplyBufferSize);
        if (once) {
            const size_t n = readReplyOnce(std::move(pair.mine), buffer.data(), buffer.size(), 1000);
            EXPECT_GT(n, 0u);
            EXPECT_LE(n, kReplyBufferSize);
        } else {
            const ReceivedReply read =
                readReplyUntilComplete(std::move(pair.mine), buffer.data(), buffer.size(), 10, 1000);
            // Filling the buffer counts as complete, and the received count equals the buffer size
            // exactly.
            EXPECT_TRUE(read.complete);
            EXPECT_EQ(read.received, kReplyBufferSize);
        }
        ::shutdown(pair.peer.get(), SHUT_RDWR);
    }
}

// A connection handed to the readers blocks (with the socket time-outs) and is not inherited.
TEST(ProtocolConnect, AConnectedSocketBlocksAndClosesOnExec) {
    // The listener is only a connection target; it never accepts. The pending connection completes
    // in the kernel backlog.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port, which getsockname reads back after bind.
    local.sin_port = 0;
    ASSERT_EQ(::inet_pton(AF_INET, "127.78.0.1", &local.sin_addr), 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length), 0);

    const Connection connection = connectWithTimeout("127.78.0.1", ntohs(local.sin_port), 1000);
    ASSERT_TRUE(connection);
    const int s = connection->get();
    // The connection must be in blocking mode, so the readers depend on the socket time-outs, and
    // it must be close-on-exec so that child processes do not inherit it.
    EXPECT_EQ(::fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
    timeval tv{};
    socklen_t tvLength = sizeof tv;
    ASSERT_EQ(::getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, &tvLength), 0);
    // SO_RCVTIMEO comes back as a timeval, which is converted to milliseconds before comparing
    // with the shared constant.
    EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, kSocketIoTimeoutMilliseconds);
    ::close(listener);
}

}  // namespace
}  // namespace tarnix
