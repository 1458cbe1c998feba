// Scan cycles of the real core against simulated fleets on loopback (blocks 127.20.1-3.x): the
// status and cells every generation ends with, rejected hosts, a second cycle, busy rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "app/tool_core.h"
#include "record/columns.h"
#include "support/minersim_harness.h"
#include "support/tool_core_internals.h"

namespace tarnix {
namespace {

using testing::MinerSim;
using testing::ToolHome;

// English words, short connection time-outs; a silent host costs 10 × 2 × 10 reply polls (10 s).
constexpr const char* kSettings = "LangTypeSel=1\nMinerTimeout=1000\nMinerConnections=50\nAutoScanInterval=5";

// The 50 ms reply poll is the unit behind the silent-host cost noted above: 10 × 2 × 10 = 200
// polls of 50 ms each take 10 s. The core reads its settings from the temporary home.
ToolCore::Options coreOptions(const ToolHome& home) {
    ToolCore::Options o;
    o.home = home.path();
    o.replyPollMilliseconds = 50;
    return o;
}

// Counts the simulator's journal entries for one miner that have the given kind. A negative type
// skips the type filter, and an empty codeOrWord skips the text filter. Otherwise the code and
// word fields are joined and compared, so "MT17" matches an entry that carries it in either field.
size_t requestsOf(const MinerSim& sim, const std::string& miner, const std::string& kind, long long type = -1,
                  const std::string& codeOrWord = {}) {
    size_t n = 0;
    for (const auto& e : sim.journal(miner)) {
        if (e["kind"].asString() != kind) continue;
        if (type >= 0 && e["type"].asInt() != type) continue;
        if (!codeOrWord.empty() && e["code"].asString() + e["word"].asString() != codeOrWord) continue;
        ++n;
    }
    return n;
}

// One cycle over twenty simulated miners of every protocol generation, checked through both the
// scanner's records and the table's rows.
TEST(FleetScan, EveryGenerationEndsWithItsStatusAndCells) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.20.1.1", "version": 1},
        {"address": "127.20.1.2", "version": 2, "psuPower": 2650},
        {"address": "127.20.1.3", "version": 3, "state": "fault"},
        {"address": "127.20.1.4", "version": 2, "state": "off"},
        {"address": "127.20.1.5", "version": 3, "state": "noEdevs"},
        {"address": "127.20.1.6", "version": 4, "model": "T2"},
        {"address": "127.20.1.7", "version": 4, "state": "fault"},
        {"address": "127.20.1.8", "version": 4, "state": "off"},
        {"address": "127.20.1.9", "version": 5},
        {"address": "127.20.1.10", "version": 7, "state": "off"},
        {"address": "127.20.1.11", "version": 6, "state": "noEdevs"},
        {"address": "127.20.1.12", "version": 8, "model": "T3S", "hashBoard": "HB30", "boards": 4},
        {"address": "127.20.1.13", "version": 14, "aux": "1a2b3c"},
        {"address": "127.20.1.14", "version": 11, "state": "fault"},
        {"address": "127.20.1.15", "version": 13, "state": "off"},
        {"address": "127.20.1.16", "version": 15, "aux": "77"},
        {"address": "127.20.1.17", "version": 2, "mac": "00:00:00:00:00:00"},
        {"address": "127.20.1.18", "version": 9, "mac": "00:00:00:00:00:00"},
        {"address": "127.20.1.19", "version": 9, "fault": "refuse"},
        {"address": "127.20.1.20", "version": 12, "fault": "silent"}
    ]})"))
        << sim.output();
    // A single range from .1 to .20 covers every simulated miner, including the four that must be
    // rejected.
    ToolHome home({{"127.20.1.1", "127.20.1.20"}}, kSettings);
    ToolCore core(coreOptions(home));
    // ASSERT stops the test here if the cycle fails, so the lookups below never read a core that
    // did not finish scanning.
    ASSERT_TRUE(core.runOnce());

    const std::string poolA = "stratum+tcp://pool-a.example.net:3333";
    using namespace column;
    // For each row, cells must match exactly, filled columns only need some text, and empty
    // columns must hold "". A column listed in none of the three is not checked.
    struct Row {
        const char* address;
        const char* status;
        std::vector<std::pair<int, std::string>> cells;  // exact texts
        std::vector<int> filled;                         // not empty
        std::vector<int> empty;
    } rows[] = {
        // Legacy: identity and MAC from MT14/MT15, power supply from MT17, status texts from port
        // 4028; no output power reported, so the T3 HB20 power table gives 3352 W at 1360 mV.
        {"127.20.1.1",
         "Running",
         {{MinerType, "T3_V20"},
          {VersionInfo, "CB3-V2.1-20190801.1.7"},
          {TaggedHashRate, "110T"},
          {CoinType, "BTC"},
          {Performance, "Normal"},
          {MacAddr, "A4:BF:7F:14:01:01"},
          {PowerVersion, "PSU2800-V1.2"},
          {Power, "3352"},
          {Volt, "1360"},
          {FreqAvg, "600"},
          {ErrorCode, ""},
          {ChipType0, "F8K0-315-042"},
          {FreqSm0, "595"},
          {FreqSm2, "605"},
          {ChipsSm2, "125"},
          {Pool1, poolA},
          {Worker1, "farm7.r01s001"},
          {ActivePool, poolA},
          {ApiVer, ""}},
         {UpTime, Elapsed, ThsRt, ThsAvg, Efficiency, Temp1, Temp2, Temp3, SpdIn, SpdOut, ThsSm0, ThsSm2, PcbSn0,
          LastValidWork, PowerFee, TotalEarn},
         {ThsSm3, CommState, StatusDescription}},
        {"127.20.1.2", "Running", {{MinerType, "T3_V20"}}, {Power, ThsAvg}, {}},
        {"127.20.1.3", "Fault", {{MinerType, "T3_V20"}, {PowerVersion, "PSU2800-V1.2"}}, {MacAddr}, {ThsAvg, Pool1}},
        {"127.20.1.4", "Shutdown", {{MinerType, "T3_V20"}}, {MacAddr}, {ThsAvg, Pool1}},
        // Without a board list the check still passes.
        {"127.20.1.5", "Running", {}, {ThsAvg, Pool1}, {ThsSm0, FreqSm0}},
        // Version 4: the type-1 reply, then port 4028.
        {"127.20.1.6",
         "Running",
         {{MinerType, "T2_V20"},
          {PowerVersion, "PSU3300-V2.3-TWN"},
          {Ssh, "ON"},
          {WebPool, "OFF"},
          {AccountPermission, "user1=0,user2=2,user3=1"},
          {MacAddr, "A4:BF:7F:14:01:06"},
          {Pool1, poolA}},
         {ThsAvg, ThsSm0, Power, Efficiency},
         {ApiVer}},
        {"127.20.1.7", "Fault", {{MinerType, "T3_V20"}}, {MacAddr}, {ThsAvg}},
        // The powered-off word of a version-4 miner gives way to the check's verdict.
        {"127.20.1.8", "Fault", {}, {MacAddr}, {ThsAvg}},
        // Versions 5-7: type 19, everything in one reply.
        {"127.20.1.9",
         "Running",
         {{MinerType, "T3_V20"}, {PowerVersion, "PSU3300-V2.3-TWN"}, {Pool1, poolA}},
         {ThsAvg, ThsSm0, Power, Efficiency, Temp3},
         {StatusDescription}},
        {"127.20.1.10", "Shutdown", {}, {ThsAvg}, {}},
        // An incomplete status section: fault, the missing part named, the whole read as a summary.
        {"127.20.1.11",
         "Fault",
         {{StatusDescription, "HXMiner Edevs API Error"}, {ErrorCode, "2010"}},
         {ThsAvg, MacAddr},
         {ThsSm0, Pool1}},
        // Versions 8-14: type 22 with key lists and extra measurements (board temperatures).
        {"127.20.1.12",
         "Running",
         {{MinerType, "T3S_V30"},
          {VersionInfo, "CB5-V3.2-20190801.3.2"},
          {Performance, "Normal"},
          {FastBoot, "ON"},
          {Api, "ON"},
          {PowerVersion, "PSU3600-V3.1-V2"},
          {Volt, "12.45"}},
         {UpTime, ThsAvg, ThsSm3, PcbSn3, Power, Temp1},
         {ApiVer, ApiData}},
        {"127.20.1.13", "Running", {{ApiVer, "14"}, {ApiData, "1a2b3c"}}, {ThsAvg, Pool1}, {}},
        {"127.20.1.14", "Fault", {{StatusDescription, "HXMiner Summary API Error"}}, {MacAddr}, {ThsAvg, Pool1}},
        {"127.20.1.15", "Shutdown", {}, {ThsAvg}, {}},
    };
    // The record's status and the table's Status cell are compared against the same expected word,
    // so the two views must agree for every accepted host.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.address);
        const MinerRecord record = ToolCoreInternals::scanner(core).lookupRecord(r.address);
        // ASSERT_EQ here returns from the whole test, not just this iteration. A host with no
        // record therefore ends the test before the later rows are checked.
        ASSERT_EQ(record.get(Ip), r.address);
        EXPECT_EQ(record.get(Status), r.status);
        // The English column title is streamed into the failure message, so a mismatch names the
        // column rather than its number.
        for (const auto& [id, value] : r.cells) EXPECT_EQ(record.get(id), value) << columnTitle(id, Language::English);
        for (int id : r.filled) EXPECT_FALSE(record.get(id).empty()) << columnTitle(id, Language::English);
        for (int id : r.empty) EXPECT_EQ(record.get(id), "") << columnTitle(id, Language::English);
        const int row = ToolCoreInternals::table(core).findRow(r.address);
        // findRow gives -1 for an address with no row. Asserting first keeps cellText from being
        // called with -1.
        ASSERT_GE(row, 0);
        EXPECT_EQ(ToolCoreInternals::table(core).cellText(row, Status), r.status);
    }
    // Four boards: the board temperatures of the extra measurements, joined.
    const std::string boardTemperatures = ToolCoreInternals::scanner(core).lookupRecord("127.20.1.12").get(Temp1);
    // Four boards joined by '_' have three separators, as in "a_b_c_d". Three or five boards would
    // fail this check.
    EXPECT_EQ(std::count(boardTemperatures.begin(), boardTemperatures.end(), '_'), 3) << boardTemperatures;

    // Version 15: a row with its status and nothing else.
    const MinerRecord tooNew = ToolCoreInternals::scanner(core).lookupRecord("127.20.1.16");
    EXPECT_EQ(tooNew.get(Status), "Version Err");
    // Every column from 0 to kColumnCount except Ip and Status must be empty for the version-15
    // host.
    for (int id = 0; id < kColumnCount; ++id) {
        if (id == Ip || id == Status) continue;
        EXPECT_EQ(tooNew.get(id), "") << columnTitle(id, Language::English);
    }

    // MAC all zeros, refused and silent: no row, no record.
    for (const char* rejected : {"127.20.1.17", "127.20.1.18", "127.20.1.19", "127.20.1.20"}) {
        EXPECT_EQ(ToolCoreInternals::table(core).findRow(rejected), -1) << rejected;
        EXPECT_EQ(ToolCoreInternals::scanner(core).lookupRecord(rejected).get(Ip), "") << rejected;
    }
    // Twenty miners minus four rejected gives 16, counting the version-15 row that holds only its
    // status. The table and the snapshot must hold the same count.
    EXPECT_EQ(ToolCoreInternals::table(core).rowCount(), 16);
    EXPECT_EQ(core.snapshot().size(), 16u);

    // Each generation was asked in its own dialect.
    struct Dialect {
        const char* address;
        // Expected request counts per host: typed requests of types 1, 19 and 22, legacy MT17
        // requests, and "summary" queries.
        size_t type1, type19, type22, mt17, summaries;
    } dialects[] = {
        {"127.20.1.1", 0, 0, 0, 1, 1},
        {"127.20.1.6", 1, 0, 0, 0, 1},
        {"127.20.1.9", 0, 1, 0, 0, 0},
        {"127.20.1.12", 0, 0, 1, 0, 0},
        {"127.20.1.16", 0, 0, 0, 0, 0},
        // A failing check is tried three times.
        {"127.20.1.7", 1, 0, 0, 0, 3},
    };
    for (const auto& d : dialects) {
        SCOPED_TRACE(d.address);
        // A zero in any field asserts that the host was never asked in that dialect. For example,
        // .9 (version 5) sees only one type-19 request and no summary query.
        EXPECT_EQ(requestsOf(sim, d.address, "typed", 1), d.type1);
        EXPECT_EQ(requestsOf(sim, d.address, "typed", 19), d.type19);
        EXPECT_EQ(requestsOf(sim, d.address, "typed", 22), d.type22);
        EXPECT_EQ(requestsOf(sim, d.address, "legacy", -1, "MT17"), d.mt17);
        // Legacy .1 and version-4 .6 each get one summary query. Faulty version-4 .7 gets three
        // because its failing check is repeated.
        EXPECT_EQ(requestsOf(sim, d.address, "query", -1, "summary"), d.summaries);
    }
    // A typed miner whose MAC is all zeros is asked ten times before it is given up.
    EXPECT_EQ(requestsOf(sim, "127.20.1.18", "typed", 22), 10u);
}

// Two cycles over the same twelve generated miners: the second must update records and cells
// without adding or reordering rows.
TEST(FleetScan, SecondCycleReplacesRecordsAndKeepsRows) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": []})",
                          {"--fleet", "12", "--first", "127.20.2.1", "--mix", "type22=1,type19=1,legacy=1,v4=1"}))
        << sim.output();
    ToolHome home({{"127.20.2.1", "127.20.2.12"}}, kSettings);
    ToolCore core(coreOptions(home));
    ASSERT_TRUE(core.runOnce());
    ASSERT_EQ(ToolCoreInternals::table(core).rowCount(), 12);
    std::vector<std::string> order;
    std::map<std::string, MinerRecord> first;
    // The first cycle's row order and each record, keyed by address, become the baseline. Every
    // generated miner must be Running.
    for (int row = 0; row < ToolCoreInternals::table(core).rowCount(); ++row) {
        order.push_back(ToolCoreInternals::table(core).address(row));
        first[order.back()] = ToolCoreInternals::scanner(core).lookupRecord(order.back());
        EXPECT_EQ(first[order.back()].get(column::Status), "Running") << order.back();
    }

    ASSERT_TRUE(core.runOnce());
    ASSERT_EQ(ToolCoreInternals::table(core).rowCount(), 12);
    // Twelve records after two cycles means the second cycle replaced records rather than adding
    // duplicates.
    EXPECT_EQ(ToolCoreInternals::scanner(core).recordCount(), 12u);
    for (int row = 0; row < ToolCoreInternals::table(core).rowCount(); ++row) {
        const std::string address = ToolCoreInternals::table(core).address(row);
        SCOPED_TRACE(address);
        // Each row index must still hold the same address as after the first cycle.
        EXPECT_EQ(address, order[size_t(row)]);  // refreshed in place, not appended again
        const MinerRecord now = ToolCoreInternals::scanner(core).lookupRecord(address);
        const MinerRecord& before = first[address];
        // The measured values drifted; the identity stayed.
        EXPECT_NE(now.get(column::ThsRt), before.get(column::ThsRt));
        EXPECT_NE(now.get(column::SpdIn), before.get(column::SpdIn));
        EXPECT_EQ(now.get(column::MacAddr), before.get(column::MacAddr));
        EXPECT_EQ(now.get(column::MinerType), before.get(column::MinerType));
        // The table cell must show the refreshed record's value, not the first cycle's.
        EXPECT_EQ(ToolCoreInternals::table(core).cellText(row, column::ThsRt), now.get(column::ThsRt));
    }
}

// A first fleet fills eight rows, then a second fleet on the same addresses fails, shuts down or
// keeps running. Only answering hosts and the busy host that still answers keep their rows.
TEST(FleetScan, MinersThatStopAnsweringLoseTheirRowsUnlessBusyAndAnswering) {
    const char* block = "127.20.3.";
    auto address = [&](int n) { return block + std::to_string(n); };
    // The range spans .1 to .8. With only two entries in the first fleet, the "count" fields must
    // expand to all eight addresses for the row count to reach 8.
    ToolHome home({{address(1), address(8)}}, kSettings);
    ToolCore core(coreOptions(home));
    {
        MinerSim before;
        ASSERT_TRUE(before.start(R"({"miners": [
            {"address": "127.20.3.1", "version": 2, "count": 3},
            {"address": "127.20.3.4", "version": 10, "count": 5}
        ]})"))
            << before.output();
        ASSERT_TRUE(core.runOnce());
        ASSERT_EQ(ToolCoreInternals::table(core).rowCount(), 8);
        // The first fleet is stopped before the second one starts on the same addresses.
        before.stop();
    }
    // Miner 7 is being upgraded and answers with other values; miner 8 is being upgraded and
    // does not answer (it is rebooting).
    ToolCoreInternals::scanner(core).setBusy(address(7), true);
    ToolCoreInternals::scanner(core).setBusy(address(8), true);
    // This is the table's ThsAvg for .7 before the second cycle, kept so the test can later show
    // the row was not redrawn.
    const std::string busyRate =
        ToolCoreInternals::table(core).cellText(ToolCoreInternals::table(core).findRow(address(7)), column::ThsAvg);
    MinerSim after;
    ASSERT_TRUE(after.start(R"({"miners": [
        {"address": "127.20.3.1", "version": 2, "mac": "00:00:00:00:00:00"},
        {"address": "127.20.3.2", "version": 2, "fault": "refuse"},
        {"address": "127.20.3.3", "version": 2, "state": "off"},
        {"address": "127.20.3.4", "version": 10, "mac": "00:00:00:00:00:00"},
        {"address": "127.20.3.5", "version": 10, "fault": "silent"},
        {"address": "127.20.3.6", "version": 10},
        {"address": "127.20.3.7", "version": 10, "hashRate": 500},
        {"address": "127.20.3.8", "version": 10, "fault": "refuse"}
    ]})"))
        << after.output();
    // The second cycle runs against the changed fleet.
    ASSERT_TRUE(core.runOnce());

    struct Expect {
        int miner;
        bool row;
        const char* status;  // of the record; empty: no record
    } expected[] = {
        {1, false, ""}, {2, false, ""},       {3, true, "Shutdown"}, {4, false, ""},
        {5, false, ""}, {6, true, "Running"}, {7, true, "Running"},  {8, false, ""},
    };
    // Zero-MAC .1 and .4, refusing .2 and .8, and silent .5 lose both row and record, even though
    // .8 is busy. Powered-off .3, .6 and answering busy .7 keep both.
    for (const auto& e : expected) {
        SCOPED_TRACE(address(e.miner));
        EXPECT_EQ(ToolCoreInternals::table(core).findRow(address(e.miner)) >= 0, e.row);
        EXPECT_EQ(ToolCoreInternals::scanner(core).lookupRecord(address(e.miner)).get(column::Status), e.status);
    }
    // That leaves the rows of .3, .6 and .7.
    EXPECT_EQ(ToolCoreInternals::table(core).rowCount(), 3);
    // The busy row was left as it was; its record is the new one.
    EXPECT_EQ(
        ToolCoreInternals::table(core).cellText(ToolCoreInternals::table(core).findRow(address(7)), column::ThsAvg),
        busyRate);
    // Miner .7 now reports a hash rate of 500, so its new record differs from the unchanged busy
    // cell.
    EXPECT_NE(ToolCoreInternals::scanner(core).lookupRecord(address(7)).get(column::ThsAvg), busyRate);
}

}  // namespace
}  // namespace tarnix
