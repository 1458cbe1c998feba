// The operations as the window starts them: ToolCore::startOperation on the checked rows of a
// table filled by a real scan cycle of the simulated fleet (addresses 127.68.1-5.x). Per case: the
// requests each miner decoded (nothing where nothing may be sent, and nothing at all to the rows
// left unchecked), the row's Status word in the language of the moment, and what the next scan
// shows. One table per operation family; Chinese and English cases alternate.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "app/operation_exchanges.h"
#include "app/tool_core.h"
#include "operations/operation_dispatch.h"
#include "record/columns.h"
#include "support/fleet_data.h"
#include "support/minersim_harness.h"
#include "support/operation_requests.h"
#include "support/tool_core_internals.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using testing::expectSent;
using testing::journalSize;
using testing::MinerSim;
using testing::requestsSince;
using testing::Sent;
using testing::TempDir;
using testing::ToolHome;
using testing::Value;

constexpr Language kChinese = Language::Chinese;
constexpr Language kEnglish = Language::English;

// A check of one cell of the next scan.
using CellCheck = std::pair<int, std::function<bool(const std::string&)>>;
std::function<bool(const std::string&)> is(std::string expected) {
    return [expected](const std::string& text) { return text == expected; };
}
// Hashing, or suspended (the average rate of a miner that stopped mining).
bool hashing(const std::string& text) { return !text.empty() && std::stod(text) > 100.0; }
bool notHashing(const std::string& text) { return !text.empty() && std::stod(text) == 0.0; }
// An uptime of minutes (a miner that has just rebooted) or of days.
bool freshUptime(const std::string& text) { return !text.empty() && text.find("d ") == std::string::npos; }
bool daysOfUptime(const std::string& text) { return text.find("d ") != std::string::npos; }

// One miner of a case.
struct MinerCase {
    const char* address;
    const char* word;                   // internal result word: "成功" or "失败"
    std::vector<Sent> sent;             // decoded requests besides the version probes
    std::string effect = {};            // the miner's journalled effect of its last request
    std::vector<CellCheck> after = {};  // cells of the next scan
    bool rowAfter = true;               // the next scan still shows the miner
};

// The Status cell shows the internal word in Chinese, its translation in English.
std::string shown(const std::string& word, Language language) {
    if (language == kChinese) return word;
    return word == "成功" ? "Success" : word == "失败" ? "Failed" : word;
}

class CoreOperations : public ::testing::Test {
protected:
    // The fleet, a program folder scanning first..last, and a first scan cycle.
    void startFleet(const std::string& fleet, const std::string& first, const std::string& last,
                    const std::string& settings = "MinerTimeout=1000\nMinerConnections=20") {
        ASSERT_TRUE(sim_.start(fleet)) << sim_.output();
        home_ = std::make_unique<ToolHome>(std::vector<std::pair<std::string, std::string>>{{first, last}},
                                           settings + "\nLangTypeSel=1\nListColumnDisplaySel=1");
        ToolCore::Options o;
        o.home = home_->path();
        o.replyPollMilliseconds = 200;  // a stalled log archive is given up after 10 x 200 ms
        core_ = std::make_unique<ToolCore>(o);
        const Value document = minersim::json::parse(fleet);
        for (const Value& miner : document["miners"].array) fleet_.push_back(miner["address"].asString());
        scan();
    }

    void scan() { ASSERT_TRUE(core_->runOnce()); }

    void setLanguage(Language language) {
        core_->updateSettings([language](ToolSettings& s) { s.langTypeSel = language == kChinese ? 0 : 1; });
    }
    void setWorkingAccount(const std::string& account, const std::string& password) {
        core_->updateSettings([&](ToolSettings& s) { s.accountName = account; });
        core_->setWorkingPassword(password);
    }

    std::string cell(const std::string& address, int id) {
        const int row = ToolCoreInternals::table(*core_).findRow(address);
        return row < 0 ? "<no row>" : ToolCoreInternals::table(*core_).cellText(row, id);
    }

    // Checks the rows of `addresses` alone and starts the operation through the core.
    void start(Operation operation, const std::vector<std::string>& addresses) {
        MinerTable& table = ToolCoreInternals::table(*core_);
        table.setAllChecked(false);
        for (const auto& address : addresses) {
            const int row = table.findRow(address);
            ASSERT_GE(row, 0) << address << " has no row";
            table.setChecked(row, true);
        }
        const ToolCore::OperationStart s = core_->startOperation(std::move(operation));
        ASSERT_EQ(s.outcome, ToolCore::OperationStart::Outcome::Started);
    }

    // One case: the operation on the rows of its miners in `language`, then the next scan (in
    // English, whose cell texts the checks name). `whileRunning` is called once the operation has
    // started, before its end is awaited.
    void runCase(const std::string& label, Operation operation, Language language, const std::vector<MinerCase>& miners,
                 const std::function<void()>& whileRunning = {}) {
        SCOPED_TRACE(label);
        setLanguage(language);
        std::map<std::string, size_t> before;
        for (const auto& address : fleet_) before[address] = journalSize(sim_, address);
        std::vector<std::string> addresses;
        for (const MinerCase& m : miners) addresses.push_back(m.address);
        start(std::move(operation), addresses);
        if (whileRunning) whileRunning();
        ASSERT_TRUE(core_->waitForOperation(120s));

        std::set<std::string> inCase(addresses.begin(), addresses.end());
        for (const auto& address : fleet_) {
            if (inCase.count(address) == 0) {
                EXPECT_EQ(journalSize(sim_, address), before[address]) << address << " was not checked";
            }
        }
        for (const MinerCase& m : miners) {
            SCOPED_TRACE(m.address);
            EXPECT_EQ(cell(m.address, column::Status), shown(m.word, language));
            const auto sent = requestsSince(sim_, m.address, before[m.address]);
            expectSent(sent, m.sent, label + " " + m.address);
            if (!sent.empty()) {
                EXPECT_EQ(sent.back()["effect"].asString(), m.effect);
            }
        }
        setLanguage(kEnglish);
        scan();
        for (const MinerCase& m : miners) {
            SCOPED_TRACE(m.address);
            if (!m.rowAfter) {
                EXPECT_EQ(ToolCoreInternals::table(*core_).findRow(m.address), -1);
                continue;
            }
            for (const auto& [id, check] : m.after)
                EXPECT_TRUE(check(cell(m.address, id))) << "column " << id << ": " << cell(m.address, id);
        }
    }

    // Every typed request of a miner after journal line `from` went with key B and five login
    // fields (a version-14 miner).
    void expectKeyBSince(const std::string& address, size_t from) {
        const auto all = sim_.journal(address);
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i]["kind"].asString() != "typed" || all[i]["type"].asInt() == 0) continue;
            EXPECT_EQ(all[i]["key"].asString(), "B") << address << " line " << i;
            EXPECT_EQ(all[i]["loginFields"].asInt(), 5) << address << " line " << i;
        }
    }

    MinerSim sim_;
    std::unique_ptr<ToolHome> home_;
    std::unique_ptr<ToolCore> core_;
    std::vector<std::string> fleet_;
};

// --- Pools and coin ---

TEST_F(CoreOperations, PoolsWithTheirCoin) {
    startFleet(R"({"miners": [
        {"address": "127.68.2.1", "version": 14, "aux": "1a2b"},
        {"address": "127.68.2.2", "version": 11},
        {"address": "127.68.2.3", "version": 10},
        {"address": "127.68.2.4", "version": 4},
        {"address": "127.68.2.5", "version": 3, "firmwareDate": 20190626},
        {"address": "127.68.2.6", "version": 2, "firmwareDate": 20181120},
        {"address": "127.68.2.7", "version": 2, "firmwareDate": 20181121},
        {"address": "127.68.2.8", "version": 1, "firmwareDate": 20170101},
        {"address": "127.68.2.9", "version": 12, "results": {"2": 7}},
        {"address": "127.68.2.10", "version": 8, "results": {"6": 4}},
        {"address": "127.68.2.11", "version": 9}
    ]})",
               "127.68.2.1", "127.68.2.11");
    const size_t keyBFrom = journalSize(sim_, "127.68.2.1");

    // Pools 1 and 3 with the IP suffix (IPSuffixSel 2) and a custom suffix; coin DCR.
    PoolSnapshot first;
    first.ipSuffixSel = 2;
    first.coin = "DCR";
    first.pools[0] = {true, "stratum+tcp://pool.example.net:3333", "rig", "x1", SuffixRule::Ip, ""};
    first.pools[1] = {false, "stratum+tcp://unused.example.net:1", "off", "x2", SuffixRule::None, ""};
    first.pools[2] = {true, "stratum+tcp://backup.example.net:443", "bk", "x3", SuffixRule::Custom, "A"};
    auto list = [](const std::string& host) {
        return "0,stratum+tcp://pool.example.net:3333,rig.68x2x" + host +
               ",FAILOVER,|2,stratum+tcp://backup.example.net:443,bk.A,FAILOVER,|";
    };
    auto keyValue = [](const std::string& host) {
        return "pool1::stratum+tcp://pool.example.net:3333::worker1::rig.68x2x" + host +
               "::ipadd1::1::pwd1::x1::endpool1::pool3::stratum+tcp://backup.example.net:443::worker3::bk.A"
               "::ipadd3::1::pwd3::x3::endpool3";
    };
    const std::string l1 = list("1"), l2 = list("2"), kv3 = keyValue("3"), kv4 = keyValue("4"), kv5 = keyValue("5"),
                      kv6 = keyValue("6"), kv7 = keyValue("7"), kv8 = keyValue("8"), l9 = list("9"),
                      kv10 = keyValue("10");
    auto newPools = [](const std::string& host, const char* coin) {
        return std::vector<CellCheck>{{column::Pool1, is("stratum+tcp://pool.example.net:3333")},
                                      {column::Worker1, is("rig.68x2x" + host)},
                                      {column::Pool2, is("stratum+tcp://backup.example.net:443")},
                                      {column::Worker2, is("bk.A")},
                                      {column::Pool3, is("")},
                                      {column::CoinType, is(coin)}};
    };
    const std::string ownPool = "stratum+tcp://pool-a.example.net:3333";
    auto pools = [](const std::string& host) {
        return "pools stratum+tcp://pool.example.net:3333 rig.68x2x" + host +
               " stratum+tcp://backup.example.net:443 bk.A";
    };
    runCase("pools, coin DCR", poolsOperation(minerExchanges(), ToolCoreInternals::minerInterface(*core_), first),
            kChinese,
            {
                // Typed: the coin (type 6), then the pools: the list text from version 11.
                {"127.68.2.1",
                 "成功",
                 {Sent::typed(6, "DCR"), Sent::typed(2, l1.c_str())},
                 pools("1"),
                 newPools("1", "DCR")},
                {"127.68.2.2",
                 "成功",
                 {Sent::typed(6, "DCR"), Sent::typed(2, l2.c_str())},
                 pools("2"),
                 newPools("2", "DCR")},
                {"127.68.2.3",
                 "成功",
                 {Sent::typed(6, "DCR"), Sent::typed(2, kv3.c_str())},
                 pools("3"),
                 newPools("3", "DCR")},
                {"127.68.2.4",
                 "成功",
                 {Sent::typed(6, "DCR"), Sent::typed(2, kv4.c_str())},
                 pools("4"),
                 newPools("4", "DCR")},
                // Legacy version 3: MT26 (standard credential), then MT09 with the pool credential.
                {"127.68.2.5",
                 "成功",
                 {Sent::legacy("MT14", "short"), Sent::legacy("MT26", "version2", "maintenance", "DCR"),
                  Sent::legacy("MT14", "short"), Sent::legacy("MT09", "version2", "admin", kv5.c_str())},
                 pools("5"),
                 newPools("5", "DCR")},
                // Below version 3 no coin: MT09 alone, its credential by firmware date.
                {"127.68.2.6",
                 "成功",
                 {Sent::legacy("MT14", "short"), Sent::legacy("MT09", "version2", "root", kv6.c_str())},
                 pools("6"),
                 newPools("6", "BTC")},
                {"127.68.2.7",
                 "成功",
                 {Sent::legacy("MT14", "short"), Sent::legacy("MT09", "version2", "maintenance", kv7.c_str())},
                 pools("7"),
                 newPools("7", "BTC")},
                {"127.68.2.8",
                 "成功",
                 {Sent::legacy("MT14", "short"), Sent::legacy("MT09", "version1", nullptr, kv8.c_str())},
                 pools("8"),
                 newPools("8", "BTC")},
                // The row shows the pools' result: refused pools fail whatever the coin did...
                {"127.68.2.9",
                 "失败",
                 {Sent::typed(6, "DCR"), Sent::typed(2, l9.c_str())},
                 "",
                 {{column::Pool1, is(ownPool)}, {column::CoinType, is("DCR")}}},
                // ...and a refused coin does not fail the row.
                {"127.68.2.10",
                 "成功",
                 {Sent::typed(6, "DCR"), Sent::typed(2, kv10.c_str())},
                 pools("10"),
                 newPools("10", "BTC")},
            });

    // Pool 1 alone without a suffix; coin HC; on some of the rows, in English.
    PoolSnapshot second;
    second.ipSuffixSel = 2;
    second.coin = "HC";
    second.pools[0] = {true, "stratum+tcp://second.example.net:25", "w2", "p2", SuffixRule::None, ""};
    const std::string list2 = "0,stratum+tcp://second.example.net:25,w2,FAILOVER,|";
    const std::string keyValue2 =
        "pool1::stratum+tcp://second.example.net:25::worker1::w2::ipadd1::0::pwd1::p2::endpool1";
    auto secondPools = [](const char* coin) {
        return std::vector<CellCheck>{{column::Pool1, is("stratum+tcp://second.example.net:25")},
                                      {column::Worker1, is("w2")},
                                      {column::Pool2, is("")},
                                      {column::CoinType, is(coin)}};
    };
    const char* pools2 = "pools stratum+tcp://second.example.net:25 w2";
    runCase(
        "pools, coin HC", poolsOperation(minerExchanges(), ToolCoreInternals::minerInterface(*core_), second), kEnglish,
        {
            {"127.68.2.1", "成功", {Sent::typed(6, "HC"), Sent::typed(2, list2.c_str())}, pools2, secondPools("HC")},
            {"127.68.2.3",
             "成功",
             {Sent::typed(6, "HC"), Sent::typed(2, keyValue2.c_str())},
             pools2,
             secondPools("HC")},
            {"127.68.2.5",
             "成功",
             {Sent::legacy("MT14", "short"), Sent::legacy("MT26", "version2", "maintenance", "HC"),
              Sent::legacy("MT14", "short"), Sent::legacy("MT09", "version2", "admin", keyValue2.c_str())},
             pools2,
             secondPools("HC")},
            {"127.68.2.8",
             "成功",
             {Sent::legacy("MT14", "short"), Sent::legacy("MT09", "version1", nullptr, keyValue2.c_str())},
             pools2,
             secondPools("BTC")},
            {"127.68.2.9",
             "失败",
             {Sent::typed(6, "HC"), Sent::typed(2, list2.c_str())},
             "",
             {{column::Pool1, is(ownPool)}, {column::CoinType, is("HC")}}},
        });
    expectKeyBSince("127.68.2.1", keyBFrom);
}

// --- Accounts ---

TEST_F(CoreOperations, PasswordsOfTheWorkingAndOtherAccounts) {
    startFleet(R"({"miners": [
        {"address": "127.68.3.1", "version": 12},
        {"address": "127.68.3.2", "version": 14, "aux": "c0ffee"},
        {"address": "127.68.3.3", "version": 2},
        {"address": "127.68.3.4", "version": 1}
    ]})",
               "127.68.3.1", "127.68.3.4");
    const size_t keyBFrom = journalSize(sim_, "127.68.3.2");
    const std::vector<CellCheck> scanned = {{column::Status, is("Running")}};

    // Another account's password: the working account (super) goes on as before.
    runCase(
        "user1's password",
        passwordOperation(minerExchanges(), ToolCoreInternals::minerInterface(*core_), {"user1", "user1", "n3wPass"}),
        kChinese,
        {
            {"127.68.3.1", "成功", {Sent::typed(4, "5,5,7,user1user1n3wPass")}, "password user1", scanned},
            {"127.68.3.2", "成功", {Sent::typed(4, "5,5,7,user1user1n3wPass")}, "password user1", scanned},
            // Legacy version 2: MT16 would change admin's password, not user1's: nothing sent.
            {"127.68.3.3", "失败", {}, "", scanned},
            // Version 1: nothing.
            {"127.68.3.4", "失败", {}, "", scanned},
        });

    // The working account's own password: the next scan is refused (error 5) and loses the row...
    runCase("super's password",
            passwordOperation(minerExchanges(), ToolCoreInternals::minerInterface(*core_), {"super", "super", "s2"}),
            kEnglish, {{"127.68.3.1", "成功", {Sent::typed(4, "5,5,2,supersupers2")}, "password super", {}, false}});
    // ...until the operator gives the new one as the working password.
    setWorkingAccount("super", "s2");
    scan();
    ASSERT_GE(ToolCoreInternals::table(*core_).findRow("127.68.3.1"), 0);
    EXPECT_EQ(ToolCoreInternals::table(*core_).findRow("127.68.3.2"), -1) << "the others still hold the old password";
    runCase("super's password back",
            passwordOperation(minerExchanges(), ToolCoreInternals::minerInterface(*core_), {"super", "s2", "super"}),
            kChinese, {{"127.68.3.1", "成功", {Sent::typed(4, "5,2,5,supers2super")}, "password super", {}, false}});
    setWorkingAccount("super", "super");
    scan();
    for (const char* address : {"127.68.3.1", "127.68.3.2", "127.68.3.3", "127.68.3.4"})
        EXPECT_EQ(cell(address, column::Status), "Running") << address;

    // A wrong old password: the miner refuses it; the row shows the result word.
    runCase("wrong old password",
            passwordOperation(minerExchanges(), ToolCoreInternals::minerInterface(*core_), {"user2", "wrong", "abc"}),
            kEnglish, {{"127.68.3.2", "失败", {Sent::typed(4, "5,5,3,user2wrongabc")}, "", scanned}});
    expectKeyBSince("127.68.3.2", keyBFrom);
}

TEST_F(CoreOperations, PermissionLevels) {
    startFleet(R"({"miners": [
        {"address": "127.68.4.1", "version": 9},
        {"address": "127.68.4.2", "version": 14, "aux": "5"},
        {"address": "127.68.4.3", "version": 3},
        {"address": "127.68.4.4", "version": 4}
    ]})",
               "127.68.4.1", "127.68.4.4");
    const size_t keyBFrom = journalSize(sim_, "127.68.4.2");
    const char* levels = "user1=2,user2=0,user3=1";
    const std::vector<CellCheck> newLevels = {{column::AccountPermission, is(levels)}};
    runCase("levels 2, 0, 1",
            permissionsOperation(minerExchanges(), ToolCoreInternals::minerInterface(*core_), {2, 0, 1}), kChinese,
            {
                {"127.68.4.1", "成功", {Sent::typed(14, levels)}, "permissions user1=2,user2=0,user3=1", newLevels},
                {"127.68.4.2", "成功", {Sent::typed(14, levels)}, "permissions user1=2,user2=0,user3=1", newLevels},
                {"127.68.4.4", "成功", {Sent::typed(14, levels)}, "permissions user1=2,user2=0,user3=1", newLevels},
                // Legacy miners have no levels: nothing is sent.
                {"127.68.4.3", "失败", {}},
            });

    // A user account may not configure permissions: refused (error 6), nothing changes.
    setWorkingAccount("user1", "user1");
    runCase("levels as user1",
            permissionsOperation(minerExchanges(), ToolCoreInternals::minerInterface(*core_), {0, 0, 0}), kEnglish,
            {{"127.68.4.1", "失败", {Sent::typed(14, "user1=0,user2=0,user3=0")}, "", newLevels}});
    const auto journal = sim_.journal("127.68.4.1");
    const auto refused =
        std::find_if(journal.rbegin(), journal.rend(), [](const Value& e) { return e["type"].asInt() == 14; });
    ASSERT_NE(refused, journal.rend());
    EXPECT_EQ((*refused)["account"].asString(), "user1");
    EXPECT_EQ((*refused)["result"].asInt(), 6);

    setWorkingAccount("super", "super");
    runCase("levels 1, 1, 1",
            permissionsOperation(minerExchanges(), ToolCoreInternals::minerInterface(*core_), {1, 1, 1}), kEnglish,
            {{"127.68.4.2",
              "成功",
              {Sent::typed(14, "user1=1,user2=1,user3=1")},
              "permissions user1=1,user2=1,user3=1",
              {{column::AccountPermission, is("user1=1,user2=1,user3=1")}}}});
    expectKeyBSince("127.68.4.2", keyBFrom);
}

// --- Remote control and log export ---

RemoteRequest remote(RemoteCommand command, int parameter = 0, std::string folder = {}) {
    RemoteRequest r;
    r.command = command;
    r.parameter = parameter;
    r.exportFolder = std::move(folder);
    return r;
}

TEST_F(CoreOperations, EveryRemoteControlOption) {
    // The ten generations (hosts 1-10) and four miners of its own.
    startFleet(testing::fleetFromData("generations", "127.68.1", R"(
        {"address": "127.68.1.11", "version": 7, "logBytes": 20000},
        {"address": "127.68.1.12", "version": 6},
        {"address": "127.68.1.13", "version": 12, "results": {"8": 7, "13.7": 6}},
        {"address": "127.68.1.14", "version": 9, "logFault": "stall"})"),
               "127.68.1.1", "127.68.1.14");
    const size_t keyBFrom = journalSize(sim_, "127.68.1.1");
    using RC = RemoteCommand;
    CMinerInterface& client = ToolCoreInternals::minerInterface(*core_);
    auto op = [&](RemoteRequest request) { return remoteOperation(minerExchanges(), client, std::move(request)); };
    const std::string factoryLine = "/usr/bin/restore-factory-settings";
    const char* factory = "restore factory settings";

    // Reboot: type 8 after a renewed detection, or the short MT01; back at once, freshly booted.
    runCase("reboot", op(remote(RC::Reboot)), kChinese,
            {
                {"127.68.1.1", "成功", {Sent::typed(8, "")}, "reboot", {{column::UpTime, freshUptime}}},
                {"127.68.1.7", "成功", {Sent::legacy("MT01", "short")}, "reboot", {{column::UpTime, freshUptime}}},
                {"127.68.1.9", "成功", {Sent::legacy("MT01", "short")}, "reboot", {{column::UpTime, freshUptime}}},
                {"127.68.1.13", "失败", {Sent::typed(8, "")}, "", {{column::UpTime, daysOfUptime}}},
            });
    // Mining control: item 8 from version 12; below, a suspend only: type 9, or MT18 (by date).
    const std::vector<CellCheck> suspended = {{column::ThsAvg, notHashing}};
    runCase("suspend mining", op(remote(RC::MiningControl, 0)), kEnglish,
            {
                {"127.68.1.2", "成功", {Sent::typed(13, "8=0")}, "mining suspended", suspended},
                {"127.68.1.3", "成功", {Sent::typed(9, "")}, "mining suspended", suspended},
                {"127.68.1.6", "成功", {Sent::typed(9, "")}, "mining suspended", suspended},
                {"127.68.1.7",
                 "成功",
                 {Sent::legacy("MT14", "short"), Sent::legacy("MT18", "version2", "admin", "")},
                 "mining suspended",
                 suspended},
                {"127.68.1.8",
                 "成功",
                 {Sent::legacy("MT14", "short"), Sent::legacy("MT18", "short")},
                 "mining suspended",
                 suspended},
            });
    runCase("resume mining", op(remote(RC::MiningControl, 1)), kChinese,
            {
                {"127.68.1.2", "成功", {Sent::typed(13, "8=1")}, "mining resumed", {{column::ThsAvg, hashing}}},
                {"127.68.1.3", "失败", {}, "", suspended},
                {"127.68.1.7", "失败", {}, "", suspended},
            });
    // DHCP: typed only.
    runCase("restore DHCP", op(remote(RC::RestoreDhcp)), kEnglish,
            {
                {"127.68.1.1", "成功", {Sent::typed(11, "")}, "restore DHCP"},
                {"127.68.1.7", "失败", {}},
            });
    // Factory settings: type 10, or MT99 with the command line (a login block from version 2).
    runCase("restore factory settings", op(remote(RC::RestoreFactory)), kChinese,
            {
                {"127.68.1.1", "成功", {Sent::typed(10, "")}, factory},
                {"127.68.1.7",
                 "成功",
                 {Sent::legacy("MT14", "short"), Sent::legacy("MT99", "version2", "maintenance", factoryLine.c_str())},
                 factory},
                {"127.68.1.10",
                 "成功",
                 {Sent::legacy("MT14", "short"), Sent::legacy("MT99", "version2", "root", factoryLine.c_str())},
                 factory},
                {"127.68.1.9",
                 "成功",
                 {Sent::legacy("MT14", "short"), Sent::legacy("MT99", "version1", nullptr, factoryLine.c_str())},
                 factory},
            });
    // LEDs: typed only; the texts from firmware dated 20190802, 1 and 0 before.
    runCase(
        "LEDs flash", op(remote(RC::LedsFlash)), kEnglish,
        {
            {"127.68.1.1", "成功", {Sent::typed(1), Sent::typed(13, "1=red 200 100 0|green 200 100 0")}, "leds flash"},
            {"127.68.1.3", "成功", {Sent::typed(1), Sent::typed(13, "1=1")}, "leds flash"},
            {"127.68.1.8", "失败", {}},
        });
    runCase("LEDs normal", op(remote(RC::LedsNormal)), kChinese,
            {
                {"127.68.1.2", "成功", {Sent::typed(1), Sent::typed(13, "1=auto")}, "leds normal"},
                {"127.68.1.6", "成功", {Sent::typed(1), Sent::typed(13, "1=0")}, "leds normal"},
                {"127.68.1.7", "失败", {}},
            });
    // Performance mode: type 5; legacy only at version 3 (MT25).
    runCase("low power", op(remote(RC::PerformanceMode, 1)), kEnglish,
            {
                {"127.68.1.4", "成功", {Sent::typed(5, "1")}, "performance mode 1", {{column::Performance, is("Low")}}},
                {"127.68.1.7",
                 "成功",
                 {Sent::legacy("MT14", "short"), Sent::legacy("MT25", "version2", "maintenance", "1")},
                 "performance mode 1",
                 {{column::Performance, is("Low")}}},
                {"127.68.1.8", "失败", {}, "", {{column::Performance, is("Normal")}}},
            });
    // Web pools: type 12, typed only.
    runCase("web pools on", op(remote(RC::WebPoolsSwitch, 1)), kChinese,
            {
                {"127.68.1.1", "成功", {Sent::typed(12, "1")}, "web pools on", {{column::WebPool, is("ON")}}},
                {"127.68.1.8", "失败", {}},
            });
    // Frequency: item 4 from version 9.
    runCase("frequency -10 %", op(remote(RC::AdjustFrequency, -10)), kEnglish,
            {
                {"127.68.1.4", "成功", {Sent::typed(13, "4=-10")}, "frequency -10", {{column::FreqAvg, is("540")}}},
                {"127.68.1.5", "失败", {}, "", {{column::FreqAvg, is("600")}}},
            });
    // Log export from version 7: item 5, then the archive; the row says "Starting" meanwhile.
    TempDir folder;
    runCase("export logs", op(remote(RC::ExportLog, 0, folder.path())), kChinese,
            {
                {"127.68.1.11", "成功", {Sent::typed(13, "5=0"), Sent::typed(20, "")}, "log export"},
                {"127.68.1.1", "成功", {Sent::typed(13, "5=0"), Sent::typed(20, "")}, "log export"},
                {"127.68.1.14", "失败", {Sent::typed(13, "5=0"), Sent::typed(20, "")}, "log export"},
                {"127.68.1.12", "失败", {}},
                {"127.68.1.7", "失败", {}},
            },
            [&] {
                // The stalled archive holds its worker long enough to be seen.
                const auto end = std::chrono::steady_clock::now() + 30s;
                while (cell("127.68.1.14", column::Status) != "正在导出" && core_->operationBusy() &&
                       std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(5ms);
                EXPECT_EQ(cell("127.68.1.14", column::Status), "正在导出");
            });
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        files.insert(entry.path().filename().string().substr(0, 12));
    EXPECT_EQ(files, (std::set<std::string>{"127.68.1.11.", "127.68.1.1.2"}));
    // API and fast-boot switches: items 6 and 7, typed only.
    runCase("API off", op(remote(RC::ApiSwitch, 0)), kEnglish,
            {
                {"127.68.1.1", "成功", {Sent::typed(13, "6=0")}, "api off", {{column::Api, is("OFF")}}},
                {"127.68.1.7", "失败", {}},
            });
    runCase("fast boot off", op(remote(RC::FastBootSwitch, 0)), kChinese,
            {
                {"127.68.1.1", "成功", {Sent::typed(13, "7=0")}, "fast boot off", {{column::FastBoot, is("OFF")}}},
                {"127.68.1.6", "成功", {Sent::typed(13, "7=0")}, "fast boot off"},
                {"127.68.1.13", "失败", {Sent::typed(13, "7=0")}, "", {{column::FastBoot, is("ON")}}},
                {"127.68.1.8", "失败", {}},
            });
    expectKeyBSince("127.68.1.1", keyBFrom);
}

// --- Stop ---

// Pressing stop while every worker is in the middle of a slow miner: those miners finish and
// show their result; no other miner is contacted, and their rows stay as the start left them.
TEST_F(CoreOperations, StopLetsMinersInHandFinishAndStartsNoOther) {
    std::string fleet = R"({"defaults": {"version": 12, "fault": "slow", "delayMs": 800}, "miners": [)";
    std::vector<std::string> addresses;
    for (int i = 1; i <= 8; ++i) {
        addresses.push_back("127.68.5." + std::to_string(i));
        fleet += std::string(i > 1 ? "," : "") + R"({"address": ")" + addresses.back() + R"("})";
    }
    fleet += "]}";
    startFleet(fleet, addresses.front(), addresses.back(), "MinerTimeout=1000\nMinerConnections=8");
    ASSERT_EQ(ToolCoreInternals::table(*core_).rowCount(), 8);
    core_->updateSettings([](ToolSettings& s) { s.minerConnections = 2; });  // two operation workers

    std::map<std::string, size_t> before;
    for (const auto& a : addresses) before[a] = journalSize(sim_, a);
    auto contacted = [&] {
        std::set<std::string> out;
        for (const auto& a : addresses)
            if (journalSize(sim_, a) > before[a]) out.insert(a);
        return out;
    };
    PoolSnapshot pools;
    pools.coin = "DCR";
    pools.pools[0] = {true, "stratum+tcp://stopped.example.net:1", "w", "x", SuffixRule::None, ""};
    start(poolsOperation(minerExchanges(), ToolCoreInternals::minerInterface(*core_), pools), addresses);

    // Each miner takes three slow replies (its one detection, the coin, the pools): stop as soon as
    // both workers have a miner in hand.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (contacted().size() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    core_->stopOperation(OperationKind::Pools);
    const std::set<std::string> inHand = contacted();
    ASSERT_EQ(inHand.size(), 2u);
    EXPECT_FALSE(core_->operationRunning(OperationKind::Pools));
    EXPECT_TRUE(core_->operationBusy()) << "the miners in hand are still being handled";
    ASSERT_TRUE(core_->waitForOperation(60s));

    EXPECT_EQ(contacted(), inHand) << "no miner is started after the stop";
    for (const auto& a : addresses) {
        SCOPED_TRACE(a);
        if (inHand.count(a) != 0) {
            EXPECT_EQ(cell(a, column::Status), "Success");
            const auto sent = requestsSince(sim_, a, before[a]);
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent.back()["effect"].asString(), "pools stratum+tcp://stopped.example.net:1 w");
        } else {
            EXPECT_EQ(cell(a, column::Status), "") << "emptied at the start, never operated on";
        }
    }
    // The next scan: the finished miners have the new pool, the others their own.
    scan();
    for (const auto& a : addresses)
        EXPECT_EQ(cell(a, column::Pool1), inHand.count(a) != 0 ? "stratum+tcp://stopped.example.net:1"
                                                               : "stratum+tcp://pool-a.example.net:3333")
            << a;
}

}  // namespace
}  // namespace tarnix
