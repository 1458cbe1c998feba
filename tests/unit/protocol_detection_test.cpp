// The API version detection against small fake hosts on loopback (127.79.1.0/24): what one
// detection costs a host that accepts and never answers, one that answers garbage, one that cannot
// be reached, and what it finds on one that answers the legacy probe. Costs are counted as the
// connections the host accepted, not as time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "protocol/miner_interface.h"
#include "protocol/socket_io.h"
#include "protocol/static_context.h"
#include "support/fake_device.h"

namespace tarnix {
namespace {

using testing::FakeAnswer;
using testing::FakeDevice;

// A legacy reply of seven bytes whose byte 6 is `value`.
std::string legacyReply(char value) { return std::string("MT00\0\0", 6) + value; }

FakeDevice::Script garbage() {
    return [](int, const std::string&) { return std::optional<FakeAnswer>(FakeAnswer{"bad", true, 0}); };
}

// Closes typed probes without a word; answers "MT00" with byte 6 = 2.
FakeDevice::Script legacyMiner() {
    return [](int, const std::string& request) -> std::optional<FakeAnswer> {
        if (request.rfind("MT00", 0) == 0) return FakeAnswer{legacyReply(2), true, 0};
        return FakeAnswer{"", true, 0};
    };
}

TEST(ApiDetection, EachKindOfHostCostsWhatItDeserves) {
    struct Case {
        const char* what;
        const char* address;
        std::optional<FakeDevice::Script> script;  // none: nothing listens
        ApiAnswer answer;
        int version;
        int attempts;
        int accepted;  // connections the host accepted for one budgeted detection
        int pollMs;    // one reply wait; the budget is kDetectionBudgetPolls of them
    } cases[] = {
        {"accepts and never answers: one attempt, typed and legacy probe", "127.79.1.1", FakeDevice::silent(),
         ApiAnswer::Silent, 0, 1, 2, 50},
        {"nothing listens: one attempt, no legacy probe", "127.79.1.2", std::nullopt, ApiAnswer::Unreachable, 0, 1, 0,
         50},
        {"answers garbage: retried up to the attempt limit", "127.79.1.3", garbage(), ApiAnswer::Invalid, 0,
         kDetectionAttempts, 2 * kDetectionAttempts, 1000},
        {"legacy miner: found at the first attempt", "127.79.1.4", legacyMiner(), ApiAnswer::Version, 2, 1, 2, 50},
    };
    for (const auto& c : cases) {
        StaticProtocolContext context;
        context.setReplyPoll(c.pollMs);
        const CMinerInterface client(context);
        std::optional<FakeDevice> device;
        if (c.script) {
            device.emplace(c.address, kManagementPort, *c.script);
            ASSERT_TRUE(device->ok()) << c.what;
        }
        const ApiDetection found = client.detectApiBudgeted(c.address);
        EXPECT_EQ(found.answer, c.answer) << c.what;
        EXPECT_EQ(found.version, c.version) << c.what;
        EXPECT_EQ(found.attempts, c.attempts) << c.what;
        if (device) {
            EXPECT_EQ(device->accepted(), c.accepted) << c.what;
        }
    }
}

TEST(ApiDetection, OldEntryPointsFollowTheSameRule) {
    StaticProtocolContext context;
    context.setReplyPoll(50);
    const CMinerInterface client(context);
    FakeDevice silent("127.79.1.10", kManagementPort, FakeDevice::silent());
    ASSERT_TRUE(silent.ok());
    const CMinerInterface::ApiIdentity found = client.getApiVersion("127.79.1.10");
    EXPECT_EQ(found.version, 0);
    EXPECT_EQ(found.auxiliary, 0u) << "no answer gives no auxiliary number";
    EXPECT_EQ(silent.accepted(), 2) << "one attempt, not ten";

    const auto connected = client.detectApiVersion("127.79.1.10");
    ASSERT_TRUE(connected) << "connected: not a failed connection";
    EXPECT_EQ(connected->version, 0);
    EXPECT_EQ(connected->auxiliary, 0u);
    const auto nothing = client.detectApiVersion("127.79.1.11");
    ASSERT_FALSE(nothing) << "nothing listens";
    EXPECT_EQ(nothing.error(), ApiAnswer::Unreachable);
}

TEST(ApiDetection, AStopEndsTheWaitsOfASilentHost) {
    StaticProtocolContext context;
    context.setReplyPoll(1000);  // a silent attempt would cost 20 s
    const CMinerInterface client(context);
    FakeDevice silent("127.79.1.20", kManagementPort, FakeDevice::silent());
    ASSERT_TRUE(silent.ok());
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        // Stop once the typed probe is in: the wait it is in must end.
        for (int i = 0; i < 500 && silent.accepted() < 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop = true;
    });
    ApiDetection found;
    {
        ScopedStopCondition condition([&] { return stop.load(); });
        found = client.detectApiBudgeted("127.79.1.20");
    }
    stopper.join();
    EXPECT_NE(found.answer, ApiAnswer::Version);
    EXPECT_LE(silent.accepted(), 2);
    EXPECT_FALSE(stopRequested()) << "the condition is gone with its scope";
}

}  // namespace
}  // namespace tarnix
