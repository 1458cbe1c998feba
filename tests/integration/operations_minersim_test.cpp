// The per-miner operations (pools, coin, passwords, permissions, remote control, log export)
// against simulated miners of both generations (addresses 127.64.x.x): what each miner decoded,
// the result word, and the effect a following scan shows. Where an operation must send nothing,
// the journal holds nothing but the version detection.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "protocol/account_commands.h"
#include "protocol/device_commands.h"
#include "protocol/log_export.h"
#include "protocol/miner_interface.h"
#include "protocol/pool_commands.h"
#include "protocol/socket_io.h"
#include "status/status_queries.h"
#include "status/typed_reply_parse.h"
#include "support/fleet_data.h"
#include "support/minersim_harness.h"
#include "support/operation_requests.h"
#include "support/scan_step.h"

namespace tarnix {
namespace {

using minersim::json::Value;
using testing::CountingContext;
using testing::expectSent;
using testing::journalSize;
using testing::MinerSim;
using testing::requestsSince;
using testing::Sent;
using testing::TempDir;

// --- A following scan ---

using testing::Scanned;

// An operation run with the journal position before it.
template <typename Operation>
std::pair<OperationResult, std::vector<Value>> run(const MinerSim& sim, const std::string& address, Operation op) {
    // Recording the journal length before the operation lets requestsSince return only what this
    // operation sent, so earlier scans or operations on the same address are not counted.
    const size_t before = journalSize(sim, address);
    OperationResult result = op();
    return {result, requestsSince(sim, address, before)};
}

// The test constants, and the typed miner information parsed into records as the tool does.
class ScanningContext : public CountingContext {
public:
    // Parsing always uses English here, whatever language the context is set to, so the record
    // cells the tests compare after a scan come out as English text.
    Result<std::string, ReplyFailure> interpretMinerInformation(uint32_t type, const TypedReply& reply,
                                                                MinerRecord& record) const override {
        ParseContext context;
        context.language = Language::English;
        // The typed reply's payload is parsed straight into the record; parseTypedReply's result,
        // the parsed text or a ReplyFailure, is returned to the caller unchanged.
        return parseTypedReply(static_cast<int>(type), reply.payload, record, context);
    }
};

// Each test gets a fresh simulator, context and client, and the scan step works through that same
// client. Account, timeout and language changes made on context therefore apply to operations and
// scans alike.
class Operations : public ::testing::Test {
protected:
    // A start failure attaches the simulator's output to the assertion message.
    void start(const std::string& fleet) { ASSERT_TRUE(sim.start(fleet)) << sim.output(); }
    // The existing log-export comment reads a poll value of 100 as ten polls of 100 ms; by the
    // same reading, 200 gives a silent miner about two seconds.
    void SetUp() override { context.setReplyPoll(200); }

    // The next scan's step for one address, as the scanner makes it.
    Scanned scan(const std::string& address) { return scanStep.scan(address); }

    MinerSim sim;
    // Members are built in declaration order: client is built from context and scanStep from
    // client, so this order must be kept.
    ScanningContext context;
    CMinerInterface client{context};
    testing::ScanStep scanStep{client};
};

// --- Pools and coin ---

PoolSnapshot farmPools() {
    // Two of the three slots are enabled. Slot 1 is disabled and appears in no expected text; slot
    // 2 still carries its own index or number in the texts. In the scan it comes second, as Pool2.
    PoolSnapshot s;
    s.ipSuffixSel = 2;
    s.pools[0] = {true, "stratum+tcp://pool.example.net:3333", "rig", "x1", SuffixRule::Ip, ""};
    s.pools[1] = {false, "stratum+tcp://unused.example.net:1", "off", "x2", SuffixRule::None, ""};
    // SuffixRule::Custom appends the given text, so the worker becomes bk.A whatever the address.
    s.pools[2] = {true, "stratum+tcp://backup.example.net:443", "bk", "x3", SuffixRule::Custom, "A"};
    return s;
}

TEST_F(Operations, SetPoolsInBothGenerations) {
    // The fleet runs from version 14 down to 1. The legacy miners' firmware dates fall on either
    // side of the points where the login credential changes.
    start(R"({"miners": [
        {"address": "127.64.1.1", "version": 14, "aux": "1a2b"},
        {"address": "127.64.1.2", "version": 11},
        {"address": "127.64.1.3", "version": 10},
        {"address": "127.64.1.4", "version": 4},
        {"address": "127.64.1.5", "version": 3, "firmwareDate": 20190626},
        {"address": "127.64.1.6", "version": 2, "firmwareDate": 20190625},
        {"address": "127.64.1.7", "version": 2, "firmwareDate": 20181120},
        {"address": "127.64.1.8", "version": 2, "firmwareDate": 20181121},
        {"address": "127.64.1.9", "version": 1, "firmwareDate": 20170101}
    ]})");
    // The comma-and-bar list form, expected from versions 11 and up: each enabled slot gives its
    // 0-based index, URL, worker and FAILOVER, and no password.
    auto listText = [](const char* suffix) {
        return std::string("0,stratum+tcp://pool.example.net:3333,rig.") + suffix +
               ",FAILOVER,|2,stratum+tcp://backup.example.net:443,bk.A,FAILOVER,|";
    };
    // The key/value form, expected for typed versions below 11 and for every legacy miner. Slots
    // are numbered from 1 (pool1, pool3) and framed by endpool, with the ipadd flag 1 and the
    // password included.
    auto keyValueText = [](const char* suffix) {
        return std::string("pool1::stratum+tcp://pool.example.net:3333::worker1::rig.") + suffix +
               "::ipadd1::1::pwd1::x1::endpool1::pool3::stratum+tcp://backup.example.net:443::worker3::bk.A"
               "::ipadd3::1::pwd3::x3::endpool3";
    };
    // Each address gets its own suffix, because the Ip rule makes the worker name differ per
    // miner.
    const std::string list1 = listText("64x1x1"), list2 = listText("64x1x2");
    const std::string kv3 = keyValueText("64x1x3"), kv4 = keyValueText("64x1x4"), kv5 = keyValueText("64x1x5"),
                      kv6 = keyValueText("64x1x6"), kv7 = keyValueText("64x1x7"), kv8 = keyValueText("64x1x8"),
                      kv9 = keyValueText("64x1x9");
    // Legacy cases expect two requests, the MT14 detection and then MT09. Typed cases expect one
    // type-2 request.
    struct Case {
        const char* address;
        std::vector<Sent> sent;
    } cases[] = {
        // Version 11 and up: the list text, key B and the fifth login field from 14.
        {"127.64.1.1", {Sent::typed(2, list1.c_str())}},
        {"127.64.1.2", {Sent::typed(2, list2.c_str())}},
        {"127.64.1.3", {Sent::typed(2, kv3.c_str())}},
        {"127.64.1.4", {Sent::typed(2, kv4.c_str())}},
        // Legacy: the firmware date (MT14) picks the credential of the login block.
        {"127.64.1.5", {Sent::legacy("MT14", "short"), Sent::legacy("MT09", "version2", "admin", kv5.c_str())}},
        {"127.64.1.6", {Sent::legacy("MT14", "short"), Sent::legacy("MT09", "version2", "maintenance", kv6.c_str())}},
        {"127.64.1.7", {Sent::legacy("MT14", "short"), Sent::legacy("MT09", "version2", "root", kv7.c_str())}},
        {"127.64.1.8", {Sent::legacy("MT14", "short"), Sent::legacy("MT09", "version2", "maintenance", kv8.c_str())}},
        // Version 1: a two-byte length and no login block.
        {"127.64.1.9", {Sent::legacy("MT14", "short"), Sent::legacy("MT09", "version1", nullptr, kv9.c_str())}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // Every case receives the same snapshot; only the miner's version and firmware date change
        // what goes out.
        auto [result, sent] = run(sim, c.address, [&] { return setPools(client, c.address, farmPools()); });
        EXPECT_EQ(result.word, StatusWord::Success);
        // Status 0 means a reply came back and was judged.
        EXPECT_EQ(result.status, 0);
        expectSent(sent, c.sent, c.address);
        if (std::string(c.address) == "127.64.1.1") {
            EXPECT_EQ(sent[0]["key"].asString(), "B");
            EXPECT_EQ(sent[0]["loginFields"].asInt(), 5);
        }
        // The next scan shows the new pools and workers.
        const Scanned s = scan(c.address);
        EXPECT_EQ(s.result, 0);
        const std::string address = c.address;
        EXPECT_EQ(s.record.get(column::Pool1), "stratum+tcp://pool.example.net:3333");
        EXPECT_EQ(s.record.get(column::Worker1), "rig.64x1x" + address.substr(address.rfind('.') + 1));
        EXPECT_EQ(s.record.get(column::Pool2), "stratum+tcp://backup.example.net:443");
        EXPECT_EQ(s.record.get(column::Worker2), "bk.A");
        // With two slots enabled, the scan lists them in order, so the third slot's pool shows as
        // Pool2 and Pool3 stays empty.
        EXPECT_EQ(s.record.get(column::Pool3), "");
    }
}

TEST_F(Operations, LegacyPoolsOfVersionOneAreJudgedByTheirReply) {
    // The MT09 result configured as 0 makes the miner answer with a refusal byte.
    start(R"({"miners": [{"address": "127.64.1.20", "version": 1, "results": {"MT09": 0}}]})");
    auto [result, sent] = run(sim, "127.64.1.20", [&] { return setPools(client, "127.64.1.20", farmPools()); });
    // Byte 6 is 0: the miner refused the pools, and a reply is no success by itself.
    EXPECT_EQ(result.word, StatusWord::Failed);
    // The failure text comes from the operation's own reason, not from a miner error table.
    EXPECT_EQ(result.reason, "refused by the miner");
    // The two requests are the MT14 version detection and the MT09 frame in the version-1 form.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["form"].asString(), "version1");
    // The miner refused it: its pools are still its own.
    EXPECT_EQ(scan("127.64.1.20").record.get(column::Pool1), "stratum+tcp://pool-a.example.net:3333");
}

TEST_F(Operations, SetPoolsRefusedOrUnreachable) {
    start(R"({"miners": [
        {"address": "127.64.1.30", "version": 12, "results": {"2": 7}},
        {"address": "127.64.1.31", "version": 3, "firmwareDate": 20190801, "results": {"MT09": 0}},
        {"address": "127.64.1.32", "version": 12, "fault": "wrongType"},
        {"address": "127.64.1.33", "version": 12}
    ]})");
    // The type-2 result is configured as 7, which the client reports as "Miner Sys Error".
    auto [typed, typedSent] = run(sim, "127.64.1.30", [&] { return setPools(client, "127.64.1.30", farmPools()); });
    EXPECT_EQ(typed.word, StatusWord::Failed);
    EXPECT_EQ(typed.errorText, "Miner Sys Error");
    EXPECT_EQ(typed.status, 0);  // a reply came and was judged
    ASSERT_EQ(typedSent.size(), 1u);
    // At this firmware date the miner still gets its MT09 frame, and the configured result 0 is
    // judged a refusal.
    auto [legacyResult, legacySent] =
        run(sim, "127.64.1.31", [&] { return setPools(client, "127.64.1.31", farmPools()); });
    EXPECT_EQ(legacyResult.word, StatusWord::Failed);
    EXPECT_EQ(legacySent.size(), 2u);

    // A reply to another command type: no judged reply, the packet error as the error text.
    const OperationResult foreign = setPools(client, "127.64.1.32", farmPools());
    // The miner answers with the wrong command type, so no reply is judged and status is -1,
    // unlike the judged refusal above.
    EXPECT_EQ(foreign.word, StatusWord::Failed);
    EXPECT_EQ(foreign.errorText, "Invalid packet");
    EXPECT_EQ(foreign.status, -1);

    // No slot enabled: the empty text goes out as it is, and the miner keeps its pools.
    auto [empty, emptySent] = run(sim, "127.64.1.33", [&] { return setPools(client, "127.64.1.33", PoolSnapshot{}); });
    // An empty snapshot is not stopped on the client side. The miner gets an empty type-2 text and
    // refuses it with "Data Error".
    EXPECT_EQ(empty.word, StatusWord::Failed);
    EXPECT_EQ(empty.errorText, "Data Error");
    expectSent(emptySent, {Sent::typed(2, "")}, "empty snapshot");

    // A short timeout keeps the unreachable case from holding up the test.
    context.setTimeout(200);
    const OperationResult unreachable = setPools(client, "127.64.1.99", farmPools());  // nothing listens there
    EXPECT_EQ(unreachable.word, StatusWord::Failed);
    // Status -1 with no reply, as for the foreign-type reply above.
    EXPECT_EQ(unreachable.status, -1);
}

// The coin test covers typed versions 14 and 8, legacy version 3 on both sides of the credential
// change, and two cases that send nothing.
TEST_F(Operations, SetCoinTypeInBothGenerations) {
    start(R"({"miners": [
        {"address": "127.64.2.1", "version": 14, "aux": "77"},
        {"address": "127.64.2.2", "version": 8},
        {"address": "127.64.2.3", "version": 3, "firmwareDate": 20190801},
        {"address": "127.64.2.4", "version": 3, "firmwareDate": 20181001},
        {"address": "127.64.2.5", "version": 2},
        {"address": "127.64.2.6", "version": 3}
    ]})");
    // Each case records the coin asked for, the expected word and requests, and the coin the
    // following scan must show.
    struct Case {
        const char* address;
        const char* coin;
        StatusWord word;
        std::vector<Sent> sent;
        const char* coinAfter;  // the "Coin Type" cell of the next scan
    } cases[] = {
        {"127.64.2.1", "DCR", StatusWord::Success, {Sent::typed(6, "DCR")}, "DCR"},
        {"127.64.2.2", "HC", StatusWord::Success, {Sent::typed(6, "HC")}, "HC"},
        // Legacy version 3: MT26 with the standard credential by firmware date.
        {"127.64.2.3",
         "DCR",
         StatusWord::Success,
         {Sent::legacy("MT14", "short"), Sent::legacy("MT26", "version2", "maintenance", "DCR")},
         "DCR"},
        {"127.64.2.4",
         "HC",
         StatusWord::Success,
         {Sent::legacy("MT14", "short"), Sent::legacy("MT26", "version2", "root", "HC")},
         "HC"},
        // Below version 3, or without a coin, a legacy miner is not asked.
        {"127.64.2.5", "DCR", StatusWord::Failed, {}, "BTC"},
        {"127.64.2.6", "", StatusWord::Failed, {}, "BTC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // The case's coin string goes to setCoinType as it stands, including the empty one.
        auto [result, sent] = run(sim, c.address, [&] { return setCoinType(client, c.address, c.coin); });
        EXPECT_EQ(result.word, c.word);
        expectSent(sent, c.sent, c.address);
        // Scanning after every case confirms the effect on the miner, not just the reply word.
        EXPECT_EQ(scan(c.address).record.get(column::CoinType), c.coinAfter);
    }

    // A coin the miner does not know: refused with its error text.
    auto [refused, sent] = run(sim, "127.64.2.2", [&] { return setCoinType(client, "127.64.2.2", "XYZ"); });
    EXPECT_EQ(refused.word, StatusWord::Failed);
    EXPECT_EQ(refused.errorText, "Data Error");
    expectSent(sent, {Sent::typed(6, "XYZ")}, "unknown coin");
}

// --- Accounts ---

TEST_F(Operations, ChangePasswordInBothGenerations) {
    start(R"({"miners": [
        {"address": "127.64.3.1", "version": 12},
        {"address": "127.64.3.2", "version": 14, "aux": "c0ffee"},
        {"address": "127.64.3.3", "version": 2},
        {"address": "127.64.3.4", "version": 1}
    ]})");
    // The working account's own password: its next typed request fails with code 5.
    {
        // Changing the working account's own password locks out the credentials the context still
        // holds.
        auto [result, sent] = run(sim, "127.64.3.1", [&] {
            return changePassword(client, "127.64.3.1", PasswordChange{"super", "super", "n3wPass!"});
        });
        EXPECT_EQ(result.word, StatusWord::Success);
        // The payload is the lengths of account, old password and new password, then the three
        // strings joined: super (5), super (5) and n3wPass! (8) give 5,5,8,supersupern3wPass!.
        expectSent(sent, {Sent::typed(4, "5,5,8,supersupern3wPass!")}, "own password");
        // The scan still uses the old password; the requests it causes are read separately to see
        // the refusal.
        const size_t before = journalSize(sim, "127.64.3.1");
        const Scanned old = scan("127.64.3.1");
        EXPECT_EQ(old.result, -1);
        const auto refused = requestsSince(sim, "127.64.3.1", before);
        ASSERT_FALSE(refused.empty());
        // The refused request is type 22 and carries result 5, the code shown as "Incorrect
        // Password" below.
        EXPECT_EQ(refused.back()["type"].asInt(), 22);
        EXPECT_EQ(refused.back()["result"].asInt(), 5);
        // With the new password the same miner scans again. The context is then put back for the
        // other blocks, which use other miners.
        context.setAccount("super", "n3wPass!");
        EXPECT_EQ(scan("127.64.3.1").result, 0);
        context.setAccount("super", "super");
    }
    // Another account's password: the working account goes on as before.
    {
        auto [result, sent] = run(sim, "127.64.3.2", [&] {
            return changePassword(client, "127.64.3.2", PasswordChange{"user1", "user1", "twelve-chars"});
        });
        EXPECT_EQ(result.word, StatusWord::Success);
        // Lengths 5, 5 and 12 for user1, user1 and twelve-chars.
        expectSent(sent, {Sent::typed(4, "5,5,12,user1user1twelve-chars")}, "other account");
        EXPECT_EQ(sent[0]["key"].asString(), "B");
        // The working account is not affected, and the changed account then logs in with its new
        // password.
        EXPECT_EQ(scan("127.64.3.2").result, 0);
        context.setAccount("user1", "twelve-chars");
        EXPECT_EQ(scan("127.64.3.2").result, 0);
        context.setAccount("super", "super");
    }
    // A wrong old password is refused by the miner.
    {
        // Payload 5,5,3,user2wrongabc; the miner checks the old password and answers "Incorrect
        // Password".
        auto [result, sent] = run(sim, "127.64.3.2", [&] {
            return changePassword(client, "127.64.3.2", PasswordChange{"user2", "wrong", "abc"});
        });
        EXPECT_EQ(result.word, StatusWord::Failed);
        EXPECT_EQ(result.errorText, "Incorrect Password");
        expectSent(sent, {Sent::typed(4, "5,5,3,user2wrongabc")}, "wrong old password");
    }
    // Legacy version 2: MT16 changes admin's password only, so another account gets nothing.
    {
        // On version 2 only admin's password can be changed, so a request for super is refused
        // before anything is sent and carries a reason instead.
        auto [result, sent] = run(sim, "127.64.3.3", [&] {
            return changePassword(client, "127.64.3.3", PasswordChange{"super", "super", "n3wPass!"});
        });
        EXPECT_EQ(result.word, StatusWord::Failed);
        EXPECT_EQ(result.reason, "API 2 changes only the admin password");
        expectSent(sent, {}, "legacy, another account");
    }
    // Legacy version 2, admin: MT16 with the credential admin and the new password alone.
    {
        // The legacy frame has no account or old password fields: the credential admin and the new
        // password are all it carries.
        auto [result, sent] = run(sim, "127.64.3.3", [&] {
            return changePassword(client, "127.64.3.3", PasswordChange{"admin", "admin", "n3wPass!"});
        });
        EXPECT_EQ(result.word, StatusWord::Success);
        expectSent(sent, {Sent::legacy("MT16", "version2", "admin", "n3wPass!")}, "legacy");
        EXPECT_EQ(sent[0]["effect"].asString(), "password admin");
    }
    // Legacy version 1: nothing sent.
    {
        // Version 1 has no password command, and status -1 marks that no reply was judged.
        auto [result, sent] = run(sim, "127.64.3.4", [&] {
            return changePassword(client, "127.64.3.4", PasswordChange{"super", "super", "n3wPass!"});
        });
        EXPECT_EQ(result.word, StatusWord::Failed);
        EXPECT_EQ(result.status, -1);
        expectSent(sent, {}, "version 1");
    }
}

// Version 9 has per-account levels; the version 3 miner has none.
TEST_F(Operations, PermissionLevelsDecideWhatAnAccountMayDo) {
    start(R"({"miners": [
        {"address": "127.64.3.10", "version": 9},
        {"address": "127.64.3.11", "version": 3}
    ]})");
    const std::string miner = "127.64.3.10";
    // The miner starts with user1 level 0, user2 level 2, user3 level 1.
    struct Right {
        const char* account;
        const char* what;
        std::function<OperationResult()> op;
        // 0 is success and 6 is refusal for lack of permission ("No Permission").
        int code;  // the miner's reply code
    };
    // The lambdas capture client and miner by reference, so each call uses whatever account the
    // context holds at that moment.
    auto pools = [&] { return setPools(client, miner, farmPools()); };
    auto factory = [&] { return restoreFactorySettings(client, miner); };
    auto webPools = [&] { return switchWebPools(client, miner, 1); };
    auto mode = [&] { return setPerformanceMode(client, miner, 1); };
    // The levels go in order user1, user2, user3; the expected text for {2, 0, 1} is
    // user1=2,user2=0,user3=1.
    auto permissions = [&] { return setPermissions(client, miner, PermissionLevels{2, 0, 1}); };
    auto password = [&] { return changePassword(client, miner, PasswordChange{"user1", "user1", "user1"}); };
    // From the table: level 0 may change its own password only; level 1 may also set the
    // performance mode; level 2 may also change pools and web pools. Factory reset and permissions
    // are refused even at level 2.
    const Right rights[] = {
        {"user1", "pools at level 0", pools, 6},           {"user1", "performance mode at level 0", mode, 6},
        {"user1", "own password at level 0", password, 0}, {"user3", "pools at level 1", pools, 6},
        {"user3", "web pools at level 1", webPools, 6},    {"user3", "performance mode at level 1", mode, 0},
        {"user2", "factory reset at level 2", factory, 6}, {"user2", "permissions at level 2", permissions, 6},
        {"user2", "pools at level 2", pools, 0},           {"user2", "web pools at level 2", webPools, 0},
    };
    for (const auto& r : rights) {
        SCOPED_TRACE(r.what);
        // Each test account's password equals its name.
        context.setAccount(r.account, r.account);
        auto [result, sent] = run(sim, miner, r.op);
        EXPECT_EQ(result.word, r.code == 0 ? StatusWord::Success : StatusWord::Failed);
        if (r.code == 6) {
            EXPECT_EQ(result.errorText, "No Permission");
        }
        // The last journal entry must show the miner's own code and the account it saw, so the
        // refusal came from the miner, not from the client.
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back()["result"].asInt(), r.code);
        EXPECT_EQ(sent.back()["account"].asString(), r.account);
    }

    // The super account sets new levels; the scan shows them and user1 may now configure pools.
    context.setAccount("super", "super");
    // The super account is accepted for permission changes.
    auto [result, sent] = run(sim, miner, permissions);
    EXPECT_EQ(result.word, StatusWord::Success);
    expectSent(sent, {Sent::typed(14, "user1=2,user2=0,user3=1")}, "permissions");
    EXPECT_EQ(scan(miner).record.get(column::AccountPermission), "user1=2,user2=0,user3=1");
    // After the change user1 is level 2 and may set pools, while user2 is now level 0 and is
    // refused.
    context.setAccount("user1", "user1");
    EXPECT_EQ(pools().word, StatusWord::Success);
    context.setAccount("user2", "user2");
    // In Chinese the same refusal yields the Chinese error text. English is restored so it does
    // not leak into later calls.
    context.setLanguage(Language::Chinese);
    const OperationResult refusedInChinese = pools();
    EXPECT_EQ(refusedInChinese.word, StatusWord::Failed);
    EXPECT_EQ(refusedInChinese.errorText, "没有权限");
    context.setLanguage(Language::English);

    // A legacy miner has no permission levels: nothing is sent.
    context.setAccount("super", "super");
    // Legacy miners have no permission command, so nothing is sent.
    auto [legacy, legacySent] = run(sim, "127.64.3.11", [&] {
        return setPermissions(client, "127.64.3.11", PermissionLevels{1, 1, 1});
    });
    EXPECT_EQ(legacy.word, StatusWord::Failed);
    expectSent(legacySent, {}, "legacy permissions");
}

// --- Remote control ---

RemoteRequest request(RemoteCommand command, int parameter = 0) {
    // parameter defaults to 0 for commands that take none.
    RemoteRequest r;
    r.command = command;
    r.parameter = parameter;
    return r;
}

TEST_F(Operations, RemoteControlAcrossGenerationsAndVersions) {
    // The fleet comes from the shared "generations" data set, placed under 127.64.4. The cases
    // below rely on its versions, such as version 14 at .1, version 9 at .4 and legacy ones from
    // .7 up.
    start(testing::fleetFromData("generations", "127.64.4"));
    using RC = RemoteCommand;
    // MT99 carries this command line as its payload.
    const std::string factoryLine = "/usr/bin/restore-factory-settings";
    struct Case {
        const char* address;
        RemoteRequest request;
        StatusWord word;
        std::vector<Sent> sent;
        // Checked only when something was sent.
        const char* effect;  // the miner's journalled effect of the last request, or nullptr
    } cases[] = {
        // Mining control: item 8 from version 12; below it only a suspend, as type 9 or MT18.
        {"127.64.4.2",
         request(RC::MiningControl, 0),
         StatusWord::Success,
         {Sent::typed(13, "8=0")},
         "mining suspended"},
        {"127.64.4.2", request(RC::MiningControl, 1), StatusWord::Success, {Sent::typed(13, "8=1")}, "mining resumed"},
        {"127.64.4.3", request(RC::MiningControl, 1), StatusWord::Failed, {}, nullptr},
        {"127.64.4.3", request(RC::MiningControl, 0), StatusWord::Success, {Sent::typed(9, "")}, "mining suspended"},
        {"127.64.4.6", request(RC::MiningControl, 0), StatusWord::Success, {Sent::typed(9, "")}, "mining suspended"},
        {"127.64.4.7",
         request(RC::MiningControl, 0),
         StatusWord::Success,
         {Sent::legacy("MT14", "short"), Sent::legacy("MT18", "version2", "admin", "")},
         "mining suspended"},
        {"127.64.4.8",
         request(RC::MiningControl, 0),
         StatusWord::Success,
         {Sent::legacy("MT14", "short"), Sent::legacy("MT18", "short")},
         "mining suspended"},
        {"127.64.4.7", request(RC::MiningControl, 1), StatusWord::Failed, {}, nullptr},
        // DHCP: typed only (version 3 is not asked).
        {"127.64.4.1", request(RC::RestoreDhcp), StatusWord::Success, {Sent::typed(11, "")}, "restore DHCP"},
        {"127.64.4.7", request(RC::RestoreDhcp), StatusWord::Failed, {}, nullptr},
        // Factory settings: type 10, or MT99 with the command line (login block from version 2).
        {"127.64.4.1",
         request(RC::RestoreFactory),
         StatusWord::Success,
         {Sent::typed(10, "")},
         "restore factory settings"},
        {"127.64.4.7",
         request(RC::RestoreFactory),
         StatusWord::Success,
         {Sent::legacy("MT14", "short"), Sent::legacy("MT99", "version2", "maintenance", factoryLine.c_str())},
         "restore factory settings"},
        {"127.64.4.10",
         request(RC::RestoreFactory),
         StatusWord::Success,
         {Sent::legacy("MT14", "short"), Sent::legacy("MT99", "version2", "root", factoryLine.c_str())},
         "restore factory settings"},
        {"127.64.4.9",
         request(RC::RestoreFactory),
         StatusWord::Success,
         {Sent::legacy("MT14", "short"), Sent::legacy("MT99", "version1", nullptr, factoryLine.c_str())},
         "restore factory settings"},
        // LEDs: texts from firmware dated 20190802, 1 and 0 before; typed only.
        {"127.64.4.1",
         request(RC::LedsFlash),
         StatusWord::Success,
         {Sent::typed(1), Sent::typed(13, "1=red 200 100 0|green 200 100 0")},
         "leds flash"},
        {"127.64.4.2",
         request(RC::LedsNormal),
         StatusWord::Success,
         {Sent::typed(1), Sent::typed(13, "1=auto")},
         "leds normal"},
        {"127.64.4.3",
         request(RC::LedsFlash),
         StatusWord::Success,
         {Sent::typed(1), Sent::typed(13, "1=1")},
         "leds flash"},
        {"127.64.4.6",
         request(RC::LedsNormal),
         StatusWord::Success,
         {Sent::typed(1), Sent::typed(13, "1=0")},
         "leds normal"},
        {"127.64.4.7", request(RC::LedsFlash), StatusWord::Failed, {}, nullptr},
        // Performance mode: type 5; legacy only at version 3 (MT25).
        {"127.64.4.4",
         request(RC::PerformanceMode, 1),
         StatusWord::Success,
         {Sent::typed(5, "1")},
         "performance mode 1"},
        {"127.64.4.7",
         request(RC::PerformanceMode, 2),
         StatusWord::Success,
         {Sent::legacy("MT14", "short"), Sent::legacy("MT25", "version2", "maintenance", "2")},
         "performance mode 2"},
        {"127.64.4.8", request(RC::PerformanceMode, 1), StatusWord::Failed, {}, nullptr},
        // Web pools: type 12, typed only.
        {"127.64.4.1", request(RC::WebPoolsSwitch, 1), StatusWord::Success, {Sent::typed(12, "1")}, "web pools on"},
        {"127.64.4.8", request(RC::WebPoolsSwitch, 1), StatusWord::Failed, {}, nullptr},
        // Frequency: item 4 from version 9.
        {"127.64.4.4",
         request(RC::AdjustFrequency, -10),
         StatusWord::Success,
         {Sent::typed(13, "4=-10")},
         "frequency -10"},
        {"127.64.4.5", request(RC::AdjustFrequency, -10), StatusWord::Failed, {}, nullptr},
        // API and fast boot switches: items 6 and 7, typed only.
        {"127.64.4.1", request(RC::ApiSwitch, 0), StatusWord::Success, {Sent::typed(13, "6=0")}, "api off"},
        {"127.64.4.1", request(RC::FastBootSwitch, 0), StatusWord::Success, {Sent::typed(13, "7=0")}, "fast boot off"},
        {"127.64.4.6", request(RC::FastBootSwitch, 1), StatusWord::Success, {Sent::typed(13, "7=1")}, "fast boot on"},
        {"127.64.4.7", request(RC::ApiSwitch, 1), StatusWord::Failed, {}, nullptr},
        // Log export below version 7: neither item 5 nor type 20.
        {"127.64.4.7", request(RC::ExportLog), StatusWord::Failed, {}, nullptr},
    };
    // The label names the address, the command as a number and the parameter, so a failing case in
    // this long table can be found.
    for (const auto& c : cases) {
        const std::string label = std::string(c.address) + " option " + std::to_string(int(c.request.command)) +
                                  " parameter " + std::to_string(c.request.parameter);
        SCOPED_TRACE(label);
        auto [result, sent] = run(sim, c.address, [&] { return runRemoteCommand(client, c.address, c.request); });
        EXPECT_EQ(result.word, c.word);
        // Whenever nothing is expected to go out, the operation must also report status -1.
        if (c.sent.empty()) {
            EXPECT_EQ(result.status, -1);
        }
        expectSent(sent, c.sent, label);
        // Cases that send nothing journal no effect, so the effect is not read for them.
        if (c.effect != nullptr && !sent.empty()) {
            EXPECT_EQ(sent.back()["effect"].asString(), c.effect);
        }
    }
    // A version-14 miner gets key B with the fifth login field.
    for (const auto& e : sim.journal("127.64.4.1")) {
        if (e["type"].asInt() == 0) continue;
        EXPECT_EQ(e["key"].asString(), "B");
        EXPECT_EQ(e["loginFields"].asInt(), 5);
    }

    // What the next scan shows.
    const Scanned v14 = scan("127.64.4.1");
    // ON, OFF and OFF follow from web pools 1, API item 6=0 and fast boot item 7=0 in the table.
    EXPECT_EQ(v14.record.get(column::WebPool), "ON");
    EXPECT_EQ(v14.record.get(column::Api), "OFF");
    EXPECT_EQ(v14.record.get(column::FastBoot), "OFF");
    const Scanned resumed = scan("127.64.4.2");
    EXPECT_GT(std::stod(resumed.record.get(column::ThsAvg)), 100.0);
    const Scanned suspended = scan("127.64.4.3");
    EXPECT_EQ(std::stod(suspended.record.get(column::ThsAvg)), 0.0);
    const Scanned v9 = scan("127.64.4.4");
    // Performance mode 1 shows as Low.
    EXPECT_EQ(v9.record.get(column::Performance), "Low");
    EXPECT_EQ(v9.record.get(column::FreqAvg), "540");  // 600 MHz less 10 %
    const Scanned legacy = scan("127.64.4.7");
    // The MT18 suspend leaves the legacy miner answering scans, only with no hash rate.
    EXPECT_EQ(legacy.result, 0);
    EXPECT_EQ(std::stod(legacy.record.get(column::ThsAvg)), 0.0);  // suspended through MT18
    const Scanned untouched = scan("127.64.4.5");
    EXPECT_EQ(untouched.record.get(column::FreqAvg), "600");
}

TEST_F(Operations, ConfiguredFailuresChangeNothing) {
    // The fourth miner comes from a command-line option, not from the fleet text; its result.13.8
    // and result.MT01 settings take the same roles as the results keys.
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.64.5.1", "version": 9, "results": {"13.4": 6}},
        {"address": "127.64.5.2", "version": 2, "results": {"MT01": 0}},
        {"address": "127.64.5.3", "version": 12, "results": {"8": 7}}
    ]})",
                          {"--miner", "127.64.5.4,version=13,result.13.8=4,result.MT01=0"}))
        << sim.output();
    // Only item 4 fails on the first miner.
    auto [freq, freqSent] = run(sim, "127.64.5.1", [&] { return adjustFrequency(client, "127.64.5.1", 5); });
    // The result for type 13 item 4 is configured as 6, so the frequency change is refused with
    // "No Permission".
    EXPECT_EQ(freq.word, StatusWord::Failed);
    EXPECT_EQ(freq.errorText, "No Permission");
    ASSERT_EQ(freqSent.size(), 1u);
    EXPECT_EQ(freqSent[0]["result"].asInt(), 6);
    // The refused change leaves the frequency at 600.
    EXPECT_EQ(scan("127.64.5.1").record.get(column::FreqAvg), "600");
    // Item 6 of the same type 13 goes through, so a configured failure applies to one item only.
    EXPECT_EQ(switchMinerApi(client, "127.64.5.1", 0).word, StatusWord::Success);

    // The flag form: item 8 fails with a data error on the fourth miner, item 6 works.
    const OperationResult suspend = miningControl(client, "127.64.5.4", 0);
    // Result 4 on item 8 gives "Data Error".
    EXPECT_EQ(suspend.word, StatusWord::Failed);
    EXPECT_EQ(suspend.errorText, "Data Error");
    // The miner keeps its hash rate, because the suspend never took effect.
    EXPECT_GT(std::stod(scan("127.64.5.4").record.get(column::ThsAvg)), 100.0);
    EXPECT_EQ(switchMinerApi(client, "127.64.5.4", 1).word, StatusWord::Success);

    EXPECT_EQ(rebootMiner(client, "127.64.5.2").word, StatusWord::Failed);
    EXPECT_EQ(rebootMiner(client, "127.64.5.3").word, StatusWord::Failed);
    // Neither went away.
    EXPECT_EQ(scan("127.64.5.2").result, 0);
    EXPECT_EQ(scan("127.64.5.3").result, 0);
}

// Waits (bounded) until the miner accepts connections again.
bool reachableWithin(const std::string& address, std::chrono::milliseconds limit) {
    // steady_clock is used because it is not affected by changes to the wall clock.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // Each attempt may itself take up to 200 ms, so the wait can overrun the limit by one
        // attempt plus the pause.
        if (connectWithTimeout(address, kManagementPort, 200)) return true;
        // A refused connection returns at once; nothing announces the miner's return.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The miner did not come back within the limit.
    return false;
}

// Each miner's reboot takes 600 ms in the simulator, well inside the ten-second wait below.
TEST_F(Operations, RebootRenewsTheVersionAndTheMinerComesBackFreshlyBooted) {
    start(R"({"miners": [
        {"address": "127.64.6.1", "version": 14, "aux": "5eed", "rebootMs": 600},
        {"address": "127.64.6.2", "version": 2, "rebootMs": 600}
    ]})");
    struct Case {
        const char* address;
        std::vector<Sent> sent;
    } cases[] = {
        {"127.64.6.1", {Sent::typed(8, "")}},
        {"127.64.6.2", {Sent::legacy("MT01", "short")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // Before the reboot the uptime contains "d ".
        EXPECT_NE(scan(c.address).record.get(column::UpTime).find("d "), std::string::npos);
        const size_t before = journalSize(sim, c.address);
        const OperationResult result = rebootMiner(client, c.address);
        EXPECT_EQ(result.word, StatusWord::Success);
        const auto all = sim.journal(c.address);
        // Only the reboot frame counts as sent; a typed miner's probe just before it is type 0.
        expectSent(requestsSince(sim, c.address, before), c.sent, c.address);
        // For the version-14 miner, the second-to-last journal entry must be a type-0 probe and
        // the last the reboot with key B. The version is detected again just before the frame, not
        // taken from the earlier scan.
        if (std::string(c.address) == "127.64.6.1") {
            // The operation's one detection just before the frame: the probe right before type 8.
            ASSERT_GE(all.size(), before + 2);
            EXPECT_EQ(all[all.size() - 2]["type"].asInt(), 0);
            EXPECT_EQ(all.back()["key"].asString(), "B");
        }
        // Off the network for a while, then back with a fresh uptime.
        EXPECT_FALSE(connectWithTimeout(c.address, kManagementPort, 200));
        ASSERT_TRUE(reachableWithin(c.address, std::chrono::seconds(10)));
        const Scanned after = scan(c.address);
        EXPECT_EQ(after.result, 0);
        // After the reboot the uptime no longer contains "d ".
        EXPECT_EQ(after.record.get(column::UpTime).find("d "), std::string::npos) << after.record.get(column::UpTime);
    }
}

// --- Log export ---

std::vector<std::filesystem::path> filesIn(const std::string& folder) {
    // std::filesystem::directory_iterator throws on a folder that does not exist, so callers pass
    // folders that exist.
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) out.push_back(entry.path());
    return out;
}

// A 200000-byte log on version 7 and a 1000-byte log on version 14 cover a long transfer and a
// short one.
TEST_F(Operations, LogExportStreamsTheArchiveToAFile) {
    start(R"({"miners": [
        {"address": "127.64.7.1", "version": 7, "logBytes": 200000},
        {"address": "127.64.7.2", "version": 14, "aux": "99", "logBytes": 1000}
    ]})");
    for (const char* address : {"127.64.7.1", "127.64.7.2"}) {
        SCOPED_TRACE(address);
        // A fresh folder per miner lets the single-file check count only that miner's archive.
        TempDir folder;
        RemoteRequest r = request(RemoteCommand::ExportLog);
        r.exportFolder = folder.path();
        auto [result, sent] = run(sim, address, [&] { return runRemoteCommand(client, address, r); });
        EXPECT_EQ(result.word, StatusWord::Success);
        EXPECT_EQ(result.status, 0);
        // Item 5 with 0 goes out first, then type 20 for the archive itself.
        expectSent(sent, {Sent::typed(13, "5=0"), Sent::typed(20, "")}, address);
        const auto files = filesIn(folder.path());
        ASSERT_EQ(files.size(), 1u);
        const std::string name = files[0].filename().string();
        const std::string prefix = std::string(address) + ".";
        // The name is the address, a dot, 14 further characters and .tgz.
        ASSERT_EQ(name.size(), prefix.size() + 14 + 4) << name;
        EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".tgz");
        // The whole archive: gzip, and a tar of whole blocks inside (the gzip trailer's size).
        const std::string archive = testing::readFile(files[0].string());
        // The file size must equal the byte count the simulator journalled for the archive, so the
        // whole archive was written.
        EXPECT_EQ((long long)archive.size(), sent[1]["archiveBytes"].asInt());
        // A gzip member has a 10-byte header and an 8-byte trailer, so 18 bytes is the least a
        // valid archive can have.
        ASSERT_GT(archive.size(), 18u);
        // 0x1F 0x8B are the gzip magic bytes.
        EXPECT_EQ(uint8_t(archive[0]), 0x1F);
        EXPECT_EQ(uint8_t(archive[1]), 0x8B);
        const size_t n = archive.size();
        // The last four bytes of a gzip file hold the uncompressed size, little-endian, modulo
        // 2^32.
        const uint32_t inflated = uint32_t(uint8_t(archive[n - 4])) | uint32_t(uint8_t(archive[n - 3])) << 8 |
                                  uint32_t(uint8_t(archive[n - 2])) << 16 | uint32_t(uint8_t(archive[n - 1])) << 24;
        // A tar consists of whole 512-byte blocks.
        EXPECT_EQ(inflated % 512, 0u);
        // More than 1024 bytes means there is more than the two zero blocks that end a tar.
        EXPECT_GT(inflated, 1024u);
    }
    // The big archive took several pieces.
    EXPECT_GT(sim.journal("127.64.7.1").back()["archiveBytes"].asInt(), 3 * 8192);
}

// The cases cover a version too old for export, a cut stream, a stalled stream, a refusal, a
// folder that does not exist and no folder at all.
TEST_F(Operations, LogExportFailuresLeaveNoFile) {
    start(R"({"miners": [
        {"address": "127.64.7.10", "version": 6},
        {"address": "127.64.7.11", "version": 9, "logFault": "cut"},
        {"address": "127.64.7.12", "version": 9, "logFault": "stall"},
        {"address": "127.64.7.13", "version": 9, "results": {"20": 6}},
        {"address": "127.64.7.14", "version": 9}
    ]})");
    context.setReplyPoll(100);  // a stalled miner is given up after 10 x 100 ms
    // Present uses the temporary folder itself. Removed points below it at a folder never created.
    // NoneChosen passes an empty path.
    enum class Folder { Present, Removed, NoneChosen };
    struct Case {
        const char* address;
        std::vector<Sent> sent;
        Folder folder;
    } cases[] = {
        {"127.64.7.10", {}, Folder::Present},  // version 6: nothing sent
        {"127.64.7.11", {Sent::typed(13, "5=0"), Sent::typed(20, "")}, Folder::Present},
        {"127.64.7.12", {Sent::typed(13, "5=0"), Sent::typed(20, "")}, Folder::Present},
        {"127.64.7.13", {Sent::typed(13, "5=0"), Sent::typed(20, "")}, Folder::Present},
        {"127.64.7.14", {Sent::typed(13, "5=0"), Sent::typed(20, "")}, Folder::Removed},
        {"127.64.7.14", {}, Folder::NoneChosen},  // the miner is not contacted
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        TempDir folder;
        std::string target = folder.path();
        // Only the path is changed; the subfolder is never made.
        if (c.folder == Folder::Removed) target += "/removed";
        if (c.folder == Folder::NoneChosen) target.clear();
        const auto started = std::chrono::steady_clock::now();
        auto [result, sent] = run(sim, c.address, [&] { return exportLog(client, c.address, target); });
        EXPECT_EQ(result.word, StatusWord::Failed);
        // Every failure here reports status -1, including the refusal configured as result 6 for
        // type 20.
        EXPECT_EQ(result.status, -1);
        expectSent(sent, c.sent, c.address);
        // The temporary folder is checked in every case, so no partial file is left even by a cut
        // or stalled transfer.
        EXPECT_TRUE(filesIn(folder.path()).empty());
        // The stalled miner must be given up in bounded time, not waited for indefinitely.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    }
}

}  // namespace
}  // namespace tarnix
