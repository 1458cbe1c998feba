// The connect routine tells a shortage of the tool's own (out of descriptors) from a miner that
// cannot be reached, and counts it per thread and per process.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "protocol/miner_interface.h"
#include "protocol/socket_io.h"
#include "protocol/static_context.h"

namespace tarnix {
namespace {

// Uses up every descriptor the process may open (under a lowered soft limit) for the life of
// the object; the limit and the descriptors are given back at the end.
class DescriptorsUsedUp {
public:
    DescriptorsUsedUp() {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        rlimit lowered = saved_;
        lowered.rlim_cur = 256;
        if (saved_.rlim_cur != RLIM_INFINITY && saved_.rlim_cur < lowered.rlim_cur) lowered.rlim_cur = saved_.rlim_cur;
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
        lowered_ = true;
        const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (base < 0) return;
        held_.push_back(base);
        for (;;) {
            const int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) {
                full_ = errno == EMFILE;
                break;
            }
            held_.push_back(fd);
        }
    }
    ~DescriptorsUsedUp() {
        for (int fd : held_) ::close(fd);
        if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool full() const { return full_; }

private:
    rlimit saved_{};
    bool lowered_ = false;
    bool full_ = false;
    std::vector<int> held_;
};

TEST(ProtocolLocalShortage, ErrorsOfTheToolItselfAreNotTheMinersAnswer) {
    struct Case {
        int error;
        bool local;
    } cases[] = {
        {EMFILE, true},        {ENFILE, true},       {ENOBUFS, true},       {ENOMEM, true},
        {EADDRNOTAVAIL, true}, {EAGAIN, true},       {ECONNREFUSED, false}, {ETIMEDOUT, false},
        {EHOSTUNREACH, false}, {ENETUNREACH, false}, {ECONNRESET, false},   {EINVAL, false},
    };
    for (const auto& c : cases) EXPECT_EQ(isLocalResourceError(c.error), c.local) << c.error;
}

TEST(ProtocolLocalShortage, ConnectReportsAndCountsAShortageOfDescriptors) {
    StaticProtocolContext context;
    context.setTimeout(300);
    const CMinerInterface client(context);

    // Nothing listens on port 9 of this address: the miner's side, not counted.
    const Connection refused = connectWithTimeout("127.61.5.1", 9, 300);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ConnectFailure::Peer);
    const Connection viaClient = client.connect("127.61.5.1", 9);
    ASSERT_FALSE(viaClient);
    EXPECT_EQ(viaClient.error(), ConnectFailure::Peer);
    EXPECT_EQ(client.localShortages(), 0u);
    const uint64_t threadBefore = CMinerInterface::localShortagesOnThisThread();

    {
        DescriptorsUsedUp used;
        ASSERT_TRUE(used.full());
        const Connection shortDirect = connectWithTimeout("127.61.5.1", 9, 300);
        ASSERT_FALSE(shortDirect);
        EXPECT_EQ(shortDirect.error(), ConnectFailure::LocalResources);
        const Connection shortViaClient = client.connect("127.61.5.1", 9);
        ASSERT_FALSE(shortViaClient);
        EXPECT_EQ(shortViaClient.error(), ConnectFailure::LocalResources);
        // A typed frame cannot be sent either: the same shortage, counted again.
        const SentFrame typed = client.sendTypedFrame("127.61.5.1", 0, nullptr, 0);
        ASSERT_FALSE(typed);
        EXPECT_EQ(typed.error(), SendFailure::NotConnected);
    }
    EXPECT_EQ(client.localShortages(), 2u);
    EXPECT_EQ(client.lastLocalShortageError(), EMFILE);
    EXPECT_EQ(CMinerInterface::localShortagesOnThisThread(), threadBefore + 2);
    // Another thread's count is its own.
    uint64_t other = 99;
    std::thread([&] { other = CMinerInterface::localShortagesOnThisThread(); }).join();
    EXPECT_EQ(other, 0u);
}

}  // namespace
}  // namespace tarnix
