// Status queries against simulated miners: the frame form by firmware age (block 127.4.x) and
// the budget of every read against a miner that trickles its replies (block 127.61.4.x).

#include <gtest/gtest.h>

#include "protocol/miner_interface.h"
#include "status/status_queries.h"
#include "support/minersim_harness.h"

namespace tarnix {
namespace {

TEST(LegacySuspend, FrameFormFollowsTheFirmwareDate) {
    testing::MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.4.1.1", "version": 2, "firmwareDate": 20190625},
        {"address": "127.4.1.2", "version": 2, "firmwareDate": 20190626}
    ]})"))
        << sim.output();
    testing::CountingContext context;
    context.setReplyPoll(50);
    CMinerInterface client(context);
    StatusQueries queries(
        client, [] { return ParseContext{}; }, [] { return std::make_shared<const PositionList>(); });

    struct Case {
        const char* address;
        int date;
        const char* form;
        const char* credential;
    } cases[] = {
        {"127.4.1.1", 20190625, "short", ""},
        {"127.4.1.2", 20190626, "version2", "admin"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(queries.firmwareDate(c.address), c.date) << c.address;
        const OperationResult suspended = queries.suspendMiningLegacy(c.address);
        ASSERT_EQ(suspended.status, 0) << c.address;
        EXPECT_EQ(suspended.word, StatusWord::Success) << c.address;
        bool seen = false;
        for (const auto& e : sim.journal(c.address)) {
            if (e["code"].asString() != "MT18") continue;
            seen = true;
            EXPECT_EQ(e["form"].asString(), c.form) << c.address;
            EXPECT_EQ(e["credential"].asString(), c.credential) << c.address;
            EXPECT_TRUE(e["credentialOk"].asBool()) << c.address;
        }
        EXPECT_TRUE(seen) << c.address;
    }
}

TEST(LegacySuspend, UnreachableMinerFails) {
    testing::CountingContext context;
    context.setTimeout(200);
    CMinerInterface client(context);
    StatusQueries queries(
        client, [] { return ParseContext{}; }, [] { return std::make_shared<const PositionList>(); });
    const OperationResult suspended = queries.suspendMiningLegacy("127.4.2.1");
    EXPECT_EQ(suspended.status, -1);  // nothing listens there
    EXPECT_EQ(suspended.word, StatusWord::Failed);
}

// A miner that sends its replies one byte every 10 ms (a port-4028 text would take many seconds)
// holds no query beyond its budget: each port-4028 read keeps what arrived within 10 waits and a
// tail; the typed and legacy reads of port 8889 give up within their polls.
TEST(QueryBudget, ATricklingMinerHoldsNoQueryBeyondItsWaits) {
    testing::MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.61.4.1", "version": 3},
        {"address": "127.61.4.2", "version": 3, "fault": "trickle", "delayMs": 10},
        {"address": "127.61.4.3", "version": 12, "fault": "trickle", "delayMs": 100}
    ]})"))
        << sim.output();
    testing::CountingContext context;
    context.setReplyPoll(100);  // a read's budget: 10 x 100 ms and a 50 ms tail
    CMinerInterface client(context);
    StatusQueries queries(
        client, [] { return ParseContext{}; }, [] { return std::make_shared<const PositionList>(); });

    for (const char* word : {"summary", "edevs", "pools"}) {
        const auto whole = queries.queryText("127.61.4.1", word);
        ASSERT_TRUE(whole) << word;
        ASSERT_GT(whole->size(), 400u) << word;  // 4 s and more at 10 ms a byte
        const auto trickled = queries.queryText("127.61.4.2", word);
        ASSERT_TRUE(trickled) << word;
        // What came within the budget: the beginning of the text, far from all of it.
        EXPECT_GT(trickled->size(), 0u) << word;
        EXPECT_LT(trickled->size(), 200u) << word;
        EXPECT_EQ(whole->substr(0, 12), trickled->substr(0, 12)) << word;
    }

    // Port 8889: the probes and the typed query read a few bytes each, never a whole reply. That
    // miner trickles slower still, so that a reader woken late on a busy machine (taking many bytes
    // at once) cannot gather a whole reply within its waits either.
    EXPECT_EQ(client.getApiVersion("127.61.4.3").version, 0);
    MinerRecord record;
    const QueryResult information = queries.newMinerInfo("127.61.4.3", record, 12);
    ASSERT_FALSE(information);
    EXPECT_EQ(information.error(), QueryFailure::BadReply);
    EXPECT_EQ(record.get(column::Status), "失败");
    const auto identity = queries.legacyText("127.61.4.2", "MT14");
    ASSERT_TRUE(identity);
    EXPECT_LT(identity->size(), 10u);  // the read-once reader: two receives
}

}  // namespace
}  // namespace tarnix
