// What the scan's status queries say when they bring nothing: whether the miner could not be
// reached, did not answer, or answered with nothing usable; and what the legacy power supply tells
// beside the record. Small fake hosts on loopback (127.88.1.0/24).

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "protocol/miner_interface.h"
#include "protocol/static_context.h"
#include "record/columns.h"
#include "status/status_queries.h"
#include "support/fake_device.h"

namespace tarnix {
namespace {

using testing::FakeAnswer;
using testing::FakeDevice;

// A legacy reply: six bytes of header, then the text.
std::string legacyReply(const std::string& text) { return std::string("MTxx\0\0", 6) + text; }

// Answers the legacy codes it knows; stays silent on the others.
FakeDevice::Script legacyMiner(std::optional<std::string> mac, std::string power = {}) {
    return [mac, power](int, const std::string& request) -> std::optional<FakeAnswer> {
        if (request.rfind("MT14", 0) == 0) return FakeAnswer{legacyReply("Tarnix-T2-x-CB3-V2.1-HB20-C12-20220101.1.7")};
        if (request.rfind("MT15", 0) == 0 && mac) return FakeAnswer{legacyReply(*mac)};
        if (request.rfind("MT17", 0) == 0 && !power.empty()) return FakeAnswer{legacyReply(power)};
        return std::nullopt;
    };
}

class StatusQueryFailures : public ::testing::Test {
protected:
    StatusQueryFailures() {
        context_.setReplyPoll(50);
        client_ = std::make_unique<CMinerInterface>(context_);
        queries_ = std::make_unique<StatusQueries>(
            *client_,
            [] {
                ParseContext c;
                c.language = Language::English;
                return c;
            },
            [] { return std::make_shared<const PositionList>(); });
    }
    StaticProtocolContext context_;
    std::unique_ptr<CMinerInterface> client_;
    std::unique_ptr<StatusQueries> queries_;
};

TEST_F(StatusQueryFailures, TheLegacyIdentitySaysWhyItFailed) {
    struct Case {
        const char* what;
        const char* address;
        std::optional<FakeDevice::Script> script;  // none: nothing listens
        std::optional<QueryFailure> failure;       // none: done
        const char* mac;
    } cases[] = {
        {"nothing listens", "127.88.1.1", std::nullopt, QueryFailure::Unreachable, ""},
        {"no MAC reply", "127.88.1.2", legacyMiner(std::nullopt), QueryFailure::NoReply, ""},
        {"both replies", "127.88.1.3", legacyMiner("a4:bf:01:02:03:04"), std::nullopt, "A4:BF:01:02:03:04"},
    };
    for (const Case& c : cases) {
        std::optional<FakeDevice> device;
        if (c.script) {
            device.emplace(c.address, kManagementPort, *c.script);
            ASSERT_TRUE(device->ok()) << c.what;
        }
        MinerRecord record;
        const QueryResult found = queries_->legacyMinerInfo(c.address, record, 2);
        ASSERT_EQ(found.has_value(), !c.failure) << c.what;
        if (c.failure) {
            EXPECT_EQ(found.error(), *c.failure) << c.what;
        }
        EXPECT_EQ(record.get(column::MacAddr), c.mac) << c.what;
    }
}

TEST_F(StatusQueryFailures, ThePowerSupplyGivesItsPowerAndThePoweredOffWord) {
    FakeDevice device("127.88.1.10", kManagementPort,
                      legacyMiner("a4:bf:01:02:03:05", "PSU3300-V2-a-b-c-1000-off-300"));
    ASSERT_TRUE(device.ok());
    MinerRecord record;
    const auto supply = queries_->hardwareQuery("127.88.1.10", record, 2);
    ASSERT_TRUE(supply);
    EXPECT_DOUBLE_EQ(supply->power, 3000.0);
    EXPECT_EQ(supply->status, "Shutdown");
    EXPECT_EQ(record.get(column::PowerVersion), "PSU3300-V2");

    // A typed miner has nothing to ask: no connection, nothing to say.
    const auto typed = queries_->hardwareQuery("127.88.1.10", record, 10);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->power, 0.0);
    EXPECT_EQ(typed->status, "");
    EXPECT_EQ(device.accepted(), 1);

    // A supply that does not answer: no reply, and nothing was made up.
    FakeDevice silent("127.88.1.11", kManagementPort, FakeDevice::silent());
    ASSERT_TRUE(silent.ok());
    const auto none = queries_->hardwareQuery("127.88.1.11", record, 2);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), QueryFailure::NoReply);
}

TEST_F(StatusQueryFailures, TypedInformationThatIsNotAReplyIsABadReplyWithTheFailedWord) {
    const auto garbage = [](int, const std::string&) { return std::optional<FakeAnswer>(FakeAnswer{"bad"}); };
    FakeDevice device("127.88.1.20", kManagementPort, garbage);
    ASSERT_TRUE(device.ok());
    MinerRecord record;
    const QueryResult found = queries_->newMinerInfo("127.88.1.20", record, 12);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), QueryFailure::BadReply);
    EXPECT_EQ(record.get(column::Status), "失败");
    EXPECT_EQ(device.accepted(), MinerQueries::kNewMinerInfoAttempts) << "every attempt made";

    MinerRecord nobody;
    const QueryResult unreachable = queries_->newMinerInfo("127.88.1.21", nobody, 12);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error(), QueryFailure::Unreachable);
}

}  // namespace
}  // namespace tarnix
