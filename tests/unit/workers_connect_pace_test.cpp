// The pace of connection attempts: how many of those under way are likely to connect, judged on
// a clock of the test's own (no sleeping, no network).

#include <gtest/gtest.h>

#include <chrono>

#include "workers/connect_pace.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectPace::Clock;

// A sweep where one address in a hundred answers and the rest never do: once the attempts have
// had the time a connection takes (microseconds here), the silent ones stop counting as likely,
// long before their one-second time-out. Counted only at their time-out, they would hold the
// sweep to a few hundred attempts at once for its first seconds.
TEST(ConnectPace, SilentAttemptsStopCountingAfterTheUsualConnectTime) {
    ConnectPace pace;
    const Clock::time_point t0{};
    for (int i = 0; i < 1000; ++i) {
        pace.started(t0, 1000ms);
        if (i % 100 == 0) pace.connected(50us);
    }
    // Nothing has settled yet: every attempt may still connect.
    EXPECT_DOUBLE_EQ(pace.likely(t0, 990), 1000.0);
    EXPECT_EQ(pace.settleTime(), Clock::duration(2ms));  // four times 50 us, at least 2 ms
    EXPECT_EQ(pace.millisecondsToNextSettle(t0), 2);

    // Nobody is young any more, and hardly any attempt connected after its settle time.
    EXPECT_LT(pace.likely(t0 + 3ms, 990), 1.0);
    EXPECT_NEAR(pace.share(), 11.0 / 1001.0, 1e-9);
    EXPECT_EQ(pace.millisecondsToNextSettle(t0 + 3ms), -1);

    // The next thousand attempts count at that share while they are young.
    for (int i = 0; i < 1000; ++i) pace.started(t0 + 3ms, 1000ms);
    EXPECT_NEAR(pace.likely(t0 + 3ms, 1000), 1000.0 * 11.0 / 1001.0, 1e-6);
}

// Where every address answers, each young attempt counts in full: the loop starts no more than
// there is room for.
TEST(ConnectPace, AnsweringAttemptsCountInFull) {
    ConnectPace pace;
    const Clock::time_point t0{};
    for (int round = 0; round < 50; ++round) {
        const auto now = t0 + round * 10ms;
        for (int i = 0; i < 100; ++i) {
            pace.started(now, 200ms);
            pace.connected(1ms);
        }
        EXPECT_DOUBLE_EQ(pace.likely(now, 0), 100.0) << "round " << round;
    }
    EXPECT_DOUBLE_EQ(pace.share(), 1.0);
}

// A fleet whose listener falls behind accepts attempts late: the settle time grows with the
// connect time and attempts that waited past theirs keep a share, so the loop does not pile
// more attempts on a listener that is already behind.
TEST(ConnectPace, AListenerThatAcceptsLateKeepsItsWaitingAttemptsCounted) {
    ConnectPace pace;
    const Clock::time_point t0{};
    for (int i = 0; i < 100; ++i) pace.started(t0, 1000ms);
    for (int i = 0; i < 50; ++i) pace.connected(1ms);
    (void)pace.likely(t0 + 10ms, 50);                   // all settled, half of them connected early
    for (int i = 0; i < 50; ++i) pace.connected(30ms);  // the other half late
    EXPECT_GT(pace.settleTime(), Clock::duration(30ms));

    for (int i = 0; i < 100; ++i) pace.started(t0 + 40ms, 1000ms);
    EXPECT_DOUBLE_EQ(pace.likely(t0 + 60ms, 100), 100.0);  // young: each counts in full
    // Long after their settle time, none connected: they still count, far above a sweep's
    // silent attempts (which count hardly at all, see above).
    EXPECT_GT(pace.likely(t0 + 1s, 100), 2.0);
}

TEST(ConnectPace, SettleTimeFollowsTheConnectTimeWithinBounds) {
    struct Case {
        const char* what;
        Clock::duration connectTook;  // zero: nothing connected
        std::chrono::milliseconds timeout;
        Clock::duration settle;
    };
    const Case cases[] = {
        {"nothing connected yet: the time-out, up to 100 ms", Clock::duration::zero(), 1000ms, 100ms},
        {"nothing connected, short time-out", Clock::duration::zero(), 30ms, 30ms},
        {"loopback-fast connects: at least 2 ms", 10us, 1000ms, 2ms},
        {"a LAN's connects: four times their time", 5ms, 1000ms, 20ms},
        {"slow connects: never beyond the time-out", 400ms, 1000ms, 1000ms},
    };
    for (const Case& c : cases) {
        ConnectPace pace;
        pace.started(Clock::time_point{}, c.timeout);
        if (c.connectTook != Clock::duration::zero()) pace.connected(c.connectTook);
        EXPECT_EQ(pace.settleTime(), c.settle) << c.what;
    }
}

// The share follows the part of the range being tried: after a long stretch of silent addresses,
// a stretch where every address answers brings it back up within a few thousand attempts.
TEST(ConnectPace, ShareFollowsTheRangeBeingTried) {
    ConnectPace pace;
    Clock::time_point now{};
    for (int i = 0; i < 20000; ++i) {
        pace.started(now, 1000ms);
        now += 1ms;
        (void)pace.likely(now, 0);
    }
    pace.connected(100us);
    (void)pace.likely(now + 1s, 0);
    EXPECT_LT(pace.share(), 0.01);
    now += 1s;
    for (int i = 0; i < 8000; ++i) {
        pace.started(now, 1000ms);
        pace.connected(100us);
        now += 1ms;
        (void)pace.likely(now, 0);
    }
    EXPECT_GT(pace.share(), 0.7);
}

}  // namespace
}  // namespace tarnix
