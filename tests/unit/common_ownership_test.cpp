// UniqueFd (who closes a descriptor) and Result (a value or why there is none).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>

#include "common/result.h"
#include "common/unique_fd.h"

namespace tarnix {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesOnceWhateverPathTheOwnershipTakes) {
    int fd = openNull();
    ASSERT_GE(fd, 0);
    {
        UniqueFd a(fd);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), fd);
        UniqueFd c;
        c = std::move(b);
        EXPECT_EQ(c.get(), fd);
        EXPECT_TRUE(isOpen(fd));
    }
    EXPECT_FALSE(isOpen(fd)) << "the last owner closed it";

    // Assigning over a held descriptor closes the old one.
    const int first = openNull();
    const int second = openNull();
    UniqueFd held(first);
    held = UniqueFd(second);
    EXPECT_FALSE(isOpen(first));
    EXPECT_TRUE(isOpen(second));

    // release hands the descriptor over unclosed.
    const int given = held.release();
    EXPECT_EQ(given, second);
    EXPECT_FALSE(held.valid());
    held.reset();
    EXPECT_TRUE(isOpen(given));
    ::close(given);

    // A negative descriptor is "none", whatever its value.
    EXPECT_EQ(UniqueFd(-7).get(), -1);
}

TEST(UniqueFd, ImplicitClosesKeepErrnoAndCloseReportsItsOwn) {
    {
        UniqueFd fd(openNull());
        errno = ETIMEDOUT;
        fd.reset();
        EXPECT_EQ(errno, ETIMEDOUT) << "a failure path may close and still report why";
        errno = ECONNREFUSED;
        fd.reset(openNull());
    }
    EXPECT_EQ(errno, ECONNREFUSED);

    UniqueFd fine(openNull());
    EXPECT_TRUE(fine.close());
    EXPECT_FALSE(fine.valid());
    EXPECT_TRUE(fine.close()) << "nothing held: nothing to report";

    // A descriptor that is not open: close says so, and the object lets go of it all the same.
    const int stale = openNull();
    ::close(stale);
    UniqueFd bad(stale);
    errno = 0;
    EXPECT_FALSE(bad.close());
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(bad.valid());
}

TEST(UniqueFd, SocketPairCarriesBytesAndClosesBothEnds) {
    int ends[2];
    {
        SocketPair pair = makeSocketPair();
        ASSERT_TRUE(pair.first && pair.second);
        ends[0] = pair.first.get();
        ends[1] = pair.second.get();
        ASSERT_EQ(::write(pair.first.get(), "x", 1), 1);
        char c = 0;
        ASSERT_EQ(::read(pair.second.get(), &c, 1), 1);
        EXPECT_EQ(c, 'x');
        EXPECT_TRUE(::fcntl(ends[0], F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_FALSE(isOpen(ends[0]));
    EXPECT_FALSE(isOpen(ends[1]));
}

enum class Why { Refused, Silent };

Result<int, Why> half(int n) {
    if (n % 2 != 0) return Unexpected(Why::Refused);
    return n / 2;
}

TEST(Result, HoldsTheValueOrWhyThereIsNone) {
    const auto ok = half(8);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 4);
    EXPECT_EQ(ok.value_or(-1), 4);

    const auto failed = half(7);
    EXPECT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), Why::Refused);
    EXPECT_EQ(failed.value_or(-1), -1);

    // A text error beside a text value: the two sides never mix.
    Result<std::string, std::string> text = Unexpected(std::string("no reply"));
    EXPECT_FALSE(text);
    EXPECT_EQ(text.error(), "no reply");
    text = std::string("ok");
    EXPECT_EQ(*text, "ok");
    EXPECT_EQ(text->size(), 2u);

    Result<void, Why> done;
    EXPECT_TRUE(done);
    Result<void, Why> notDone = Unexpected(Why::Silent);
    EXPECT_FALSE(notDone);
    EXPECT_EQ(notDone.error(), Why::Silent);
}

TEST(Result, MovesAnOwnedDescriptorOutWithoutClosingIt) {
    const int raw = openNull();
    auto opened = [raw]() -> Result<UniqueFd, Why> { return UniqueFd(raw); };
    Result<UniqueFd, Why> r = opened();
    ASSERT_TRUE(r);
    UniqueFd mine = std::move(*r);
    EXPECT_EQ(mine.get(), raw);
    EXPECT_TRUE(isOpen(raw));
    r = Unexpected(Why::Silent);  // the moved-from value held nothing to close
    EXPECT_TRUE(isOpen(raw));
}

TEST(ResultDeathTest, ReadingTheWrongSideAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto failed = half(3);
    EXPECT_DEATH((void)failed.value(), "");
    const auto ok = half(2);
    EXPECT_DEATH((void)ok.error(), "");
}

}  // namespace
}  // namespace tarnix
