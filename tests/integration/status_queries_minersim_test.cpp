// Status queries that pick a frame form by firmware age, against simulated legacy miners
// (block 127.4.x).

#include <gtest/gtest.h>

#include "minersim_harness.h"
#include "protocol/miner_interface.h"
#include "status/status_queries.h"

namespace tarnix {
namespace {

TEST(LegacySuspend, FrameFormFollowsTheFirmwareDate) {
    testing::MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.4.1.1", "version": 2, "firmwareDate": 20190625},
        {"address": "127.4.1.2", "version": 2, "firmwareDate": 20190626}
    ]})")) << sim.output();
    testing::CountingContext context;
    context.setReplyPoll(50);
    CMinerInterface client(context);
    StatusQueries queries(client, [] { return ParseContext{}; },
                          [] { return std::make_shared<const PositionList>(); });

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
        std::string status;
        ASSERT_EQ(queries.suspendMiningLegacy(c.address, status), 0) << c.address;
        EXPECT_EQ(status, "成功") << c.address;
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
    StatusQueries queries(client, [] { return ParseContext{}; },
                          [] { return std::make_shared<const PositionList>(); });
    std::string status;
    EXPECT_EQ(queries.suspendMiningLegacy("127.4.2.1", status), -1);  // nothing listens there
    EXPECT_EQ(status, "失败");
}

}  // namespace
}  // namespace tarnix
