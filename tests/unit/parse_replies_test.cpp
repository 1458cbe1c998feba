// Whole replies as miners of each generation send them (tests/data/replies), and the inputs
// the fuzzers once found troublesome (tests/data/fuzz-regressions).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "common/time_text.h"
#include "record/miner_record.h"
#include "status/board_pool_parse.h"
#include "status/identity_parse.h"
#include "status/power_table.h"
#include "status/summary_parse.h"
#include "status/typed_reply_parse.h"
#include "support/temp_dir.h"
#include "tarnix_source_dir.h"

namespace tarnix {
namespace {

using Cells = std::map<int, std::string>;

// Replays stored miner replies through the parsers and checks the resulting cells. The legacy path
// calls the identity, MAC, power-supply, summary, board and pool parsers one after another on one
// record. The typed path hands a reply type and text to parseTypedReply, which fills the record
// and returns a status word or a ReplyFailure. kBoardCells holds board and pool values common to
// the legacy and typed fixtures. A last test feeds every kept input file to every entry point and
// asserts only that each call returns.
std::string reply(const std::string& name) {
    const std::string path = std::string(TARNIX_TEST_DATA) + "/replies/" + name;
    // EXPECT rather than ASSERT: a missing fixture fails the test, and the read below still runs.
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    return testing::readFile(path);
}

void expectCells(const MinerRecord& record, const Cells& expected, const std::string& label) {
    for (const auto& [id, value] : expected) EXPECT_EQ(record.get(id), value) << label << ", cell " << id;
}

// Summary and board values shared by the fixtures (the typed replies carry the legacy texts
// in their status section).
const Cells kBoardCells = {
    {column::ThsSm0, "32.012"},
    {column::ThsSm1, "31.988"},
    {column::ThsSm2, "32.012"},
    {column::ThsSm3, ""},
    {column::FreqSm0, "600"},
    {column::FreqSm1, "595"},
    {column::FreqSm2, "605"},
    {column::ChipsSm0, "126"},
    {column::ChipsSm2, "125"},
    {column::PcbSn0, "HB20A2305120123"},
    {column::PcbSn2, "HB20A2305120207"},
    {column::ChipType0, "F8K0-315-042"},
    {column::ChipType1, "F8K0-315-042"},
    {column::ChipType2, "F8K0-316-051"},
    {column::Pool1, "stratum+tcp://pool-a.example.net:3333"},
    {column::Worker1, "farm7.r03s12"},
    {column::Pool2, "stratum+tcp://pool-b.example.net:443"},
    {column::Worker2, "farm7.r03s12b"},
    {column::Pool3, "stratum+tcp://pool-c.example.org:25"},
    {column::Worker3, "farm7.backup"},
    {column::ActivePool, "stratum+tcp://pool-a.example.net:3333"},
};

TEST(ReplyFixtures, LegacyMiner) {
    const ParseContext context;  // defaults: 93 %, 12.25 V, calculator defaults, Chinese
    MinerRecord record;
    parseIdentityDashForm(reply("legacy_mt14.txt"), record);
    // The list holds the MAC that the MT15 reply normalises to, so Position is filled.
    PositionList positions = {{"A4:BF:01:22:3C:5E", "R03-S12-L2-P5"}};
    parseMac(reply("legacy_mt15.txt"), record, &positions);
    double measured = 0.0;
    // Pre-set so the last check can show that the MT17 reply leaves the status word alone.
    std::string status = "失败";
    parsePowerSupplyMt17(reply("legacy_mt17.txt"), record, measured, status, context.language);
    // The measured power from the MT17 text is passed to parseSummary below.
    EXPECT_NEAR(measured, 2650.31, 1e-9);
    EXPECT_EQ(modelVersionText(reply("legacy_mt14.txt")), "t3_v20");

    parseSummary(reply("legacy_summary.txt"), record, "t3_v20", measured, context);
    parseBoardList(reply("legacy_edevs.txt"), record);
    parsePoolList(reply("legacy_pools.txt"), record);

    // Efficiency is 2883 W × 1000 / 96012 GH/s = 30.03. TotalEarn scales the 90.00 that 100 TH/s
    // earns at the defaults: 90 × 96.012 / 100 = 86.41. NetEarn is 86.41 − 27.67 = 58.74.
    expectCells(record,
                {
                    {column::MinerType, "T3_V20"},
                    {column::VersionInfo, "CB3-V2.1-20230515.1.7"},
                    {column::TaggedHashRate, "110T"},
                    {column::CoinType, "BTC"},
                    {column::Performance, "Normal"},
                    {column::MacAddr, "A4:BF:01:22:3C:5E"},
                    {column::Position, "R03-S12-L2-P5"},
                    {column::PowerVersion, "PSU2800-V1.2"},
                    {column::UpTime, "1d 00:10"},
                    {column::Elapsed, "1d 00:02"},
                    {column::ThsAvg, "96.012"},
                    {column::ThsRt, "95.988"},
                    {column::Volt, "1360"},
                    {column::Temp1, "68.5"},
                    {column::Temp2, "27.3"},
                    {column::SpdIn, "4620"},
                    {column::SpdOut, "4680"},
                    {column::FreqAvg, "600"},
                    {column::RejectRate, "0.097"},
                    // (2650.31 W + fans at 4620 and 4680 rpm) × 100 / 93
                    {column::Power, "2883"},
                    {column::Efficiency, "30.03"},
                    {column::PowerFee, "27.67"},
                    {column::TotalEarn, "86.41"},
                    {column::NetEarn, "58.74"},
                    {column::ErrorCode, "510-2010"},
                    {column::PowerSpd, "5200"},
                    {column::PowerVIn, "220.50"},
                    {column::PowerIIn, "14.80"},
                    {column::Temp3, "82_61_72"},
                    {column::ChipData, "CH3203A-BINV12-TX2315-F8K042"},
                    {column::LastValidWork, localDateMinuteText(1700000119)},
                },
                "legacy");
    expectCells(record, kBoardCells, "legacy boards");
    EXPECT_EQ(status, "失败");
}

TEST(ReplyFixtures, LegacyMinerPowerFromTheShippedTable) {
    PowerTables tables(TARNIX_SOURCE_DIR "/data");
    ParseContext context;
    context.powerTables = &tables;
    MinerRecord record;
    // Measured power 0 sends the estimate to the shipped table for t3_v20.
    parseSummary(reply("legacy_summary.txt"), record, "t3_v20", 0.0, context);
    // Row 1360 mV of t3_v20: 3352 W at 600 MHz; the miner runs at 600 MHz.
    EXPECT_EQ(record.get(column::Power), "3352");
    // 3352 W × 1000 / 96012 GH/s = 34.91.
    EXPECT_EQ(record.get(column::Efficiency), "34.91");
}

TEST(ReplyFixtures, TypeOne) {
    ParseContext context;
    context.language = Language::English;
    MinerRecord record;
    // Type 1 carries identity, MAC, power supply, switches and permissions but no summary, so
    // ThsAvg stays empty.
    const auto status = parseTypedReply(1, reply("type1.txt"), record, context);
    ASSERT_TRUE(status);
    expectCells(record,
                {
                    {column::MinerType, "T2_V20"},
                    {column::VersionInfo, "CB2-V1.8-20210322.2.4"},
                    {column::TaggedHashRate, "56T"},
                    {column::Performance, "Low"},
                    {column::MacAddr, "A4:BF:01:10:0A:7C"},
                    {column::PowerVersion, "PSU3300-V2.3-TWN"},
                    {column::Ssh, "ON"},
                    {column::WebPool, "OFF"},
                    {column::AccountPermission, "user1=0,user2=2,user3=1"},
                    {column::Position, ""},
                    {column::ThsAvg, ""},
                },
                "type 1");
    EXPECT_EQ(*status, "") << "no status section: no word";
}

TEST(ReplyFixtures, TypeNineteen) {
    ParseContext context;
    context.language = Language::English;
    MinerRecord record;
    const auto status = parseTypedReply(19, reply("type19.txt"), record, context);
    ASSERT_TRUE(status);
    expectCells(record,
                {
                    {column::MinerType, "T3_V30"},
                    {column::VersionInfo, "CB3-V2.1-20220901.1.3"},
                    {column::MacAddr, "A4:BF:01:2D:41:9E"},
                    {column::PowerVersion, "PSU3600-V3.0-TWN"},
                    {column::Ssh, "OFF"},
                    {column::WebPool, "ON"},
                    {column::AccountPermission, "user1=1,user2=1,user3=0"},
                    {column::UpTime, "1d 00:10"},
                    {column::Volt, "1380"},
                    {column::Temp1, "68.5"},
                    {column::Power, "3252"},
                    {column::Efficiency, "33.87"},
                    {column::PowerFee, "31.22"},
                    {column::ErrorCode, "510-2010"},
                    {column::StatusDescription, ""},
                },
                "type 19");
    expectCells(record, kBoardCells, "type 19 boards");
    // Type 19 has a status section, and its running word is what parseTypedReply returns.
    EXPECT_EQ(*status, "Running");
}

TEST(ReplyFixtures, TypeNineteenPoweredOff) {
    std::string text = reply("type19.txt");
    const std::string on = "-STM8-on-";
    const size_t at = text.find(on);
    ASSERT_NE(at, std::string::npos);
    // Only the supply's on word turns to off: the returned word becomes the shutdown word in each
    // language, and the board cells are still read.
    text.replace(at, on.size(), "-STM8-off-");
    for (Language lang : {Language::English, Language::Chinese}) {
        ParseContext context;
        context.language = lang;
        MinerRecord record;
        const auto status = parseTypedReply(19, text, record, context);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, lang == Language::English ? "Shutdown" : "关机");
        EXPECT_EQ(record.get(column::ThsSm0), "32.012");
    }
}

TEST(ReplyFixtures, TypeTwentyTwo) {
    ParseContext context;
    context.language = Language::Chinese;
    PositionList positions = {{"A4:BF:01:3E:77:D1", "R01-S02-L03-P04"}};
    // Set directly rather than through setPositions, so the list is read entry by entry.
    context.positions = &positions;
    MinerRecord record;
    const auto status = parseTypedReply(22, reply("type22.txt"), record, context);
    ASSERT_TRUE(status);
    // std::map::insert keeps an existing key, so a cell listed both below and in kBoardCells would
    // keep the kBoardCells value.
    Cells expected = kBoardCells;
    // The summary's chip data replaces the identity's; the board list places every board's
    // chip type.
    expected.insert({
        {column::MinerType, "T3S_V30"},
        {column::VersionInfo, "CB5-V3.2-20240611.3.2"},
        {column::TaggedHashRate, "126T"},
        {column::CoinType, "BTC"},
        {column::Performance, "Normal"},
        {column::ChipData, "CH3203A-BINV12-TX2315-F8K042"},
        {column::Api, "开"},
        {column::FastBoot, "开"},
        {column::MacAddr, "A4:BF:01:3E:77:D1"},
        {column::Position, "R01-S02-L03-P04"},
        {column::PowerVersion, "PSU3600-V3.1-V2"},
        {column::Ssh, "开"},
        {column::WebPool, "开"},
        {column::AccountPermission, "user1=0,user2=2,user3=1"},
        {column::Power, "3640"},
        {column::Efficiency, "28.89"},
        {column::PowerFee, "34.94"},
        {column::NetEarn, "51.47"},
        {column::RejectRate, "0.097"},
        // Replaced by the extra measurements.
        {column::UpTime, "1d 01:05"},
        {column::Volt, "12.45"},
        {column::PowerVIn, "221.8"},
        {column::PowerIIn, "16.6"},
        {column::SpdIn, "5020"},
        {column::SpdOut, "5100"},
        {column::PowerSpd, "5600"},
        {column::Temp2, "26.5"},
        {column::Temp1, "66_68_67"},
    });
    expectCells(record, expected, "type 22");
    EXPECT_EQ(*status, "正常运行");
}

TEST(ReplyFixtures, TypedReplyEdges) {
    const ParseContext context;
    struct Case {
        const char* name;
        int type;
        std::string text;
        bool read;
        const char* status;  // the word the reply gave (empty: none)
        const char* mac;
    };
    // An unknown type returns UnknownType and leaves the MAC cell empty. Empty texts still run the
    // MAC parser and give all-zero MACs. An empty type 19 status section, and the type 22 text cut
    // at its zero byte, give the fault word of the default Chinese context; type 1 has no such
    // word. The explicit length 14 keeps the zero byte and the # after it inside the string.
    const Case cases[] = {
        {"unknown type", 2, reply("type19.txt"), false, "", ""},
        {"empty type 19: status section faults", 19, "", true, "故障", "00:00:00:00:00:00"},
        {"empty type 1", 1, "", true, "", "00:00:00:00:00:00"},
        {"text ends at a zero byte", 22, std::string("#a:b:c:d:e:f\0#", 14), true, "故障", "0A:0B:0C:0D:0E:0F"},
        {"more sections than expected", 1, "a|1:2:3:4:5:6|p|s|u|x|y|z", true, "", "01:02:03:04:05:06"},
    };
    for (const Case& c : cases) {
        MinerRecord record;
        const auto status = parseTypedReply(c.type, c.text, record, context);
        ASSERT_EQ(status.has_value(), c.read) << c.name;
        if (status) EXPECT_EQ(*status, c.status) << c.name;
        else EXPECT_EQ(status.error(), ReplyFailure::UnknownType) << c.name;
        EXPECT_EQ(record.get(column::MacAddr), c.mac) << c.name;
    }
}

// Every input kept by the fuzzers goes through every entry point again.
TEST(FuzzRegressions, ReplayEveryKeptInput) {
    const std::filesystem::path folder = std::filesystem::path(TARNIX_TEST_DATA) / "fuzz-regressions";
    // Without the folder the test is skipped rather than passed.
    if (!std::filesystem::exists(folder)) GTEST_SKIP() << "no kept inputs";
    testing::TempDir data;
    // A one-row t3_v20 table, so inputs also reach the table lookup.
    testing::writeFile(data.file("t3_v20.tsv"), "x\t1360\t600\t3352\t96000\n");
    PowerTables tables(data.path());
    // A list entry, so MAC parsing also runs the position lookup.
    PositionList positions = {{"00:00:00:00:00:00", "P"}};
    ParseContext context;
    context.powerTables = &tables;
    context.positions = &positions;
    size_t replayed = 0;
    // Recursive, so inputs in subfolders are replayed too; the README is not an input.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().filename() == "README.md") continue;
        const std::string input = testing::readFile(entry.path().string());
        MinerRecord record;
        std::string status;
        double measured = 0.0;
        // The record and status are shared across all calls, so each parser also meets cells left
        // by the earlier ones. Results are discarded because only completion is checked.
        for (int type : {1, 19, 22}) (void)parseTypedReply(type, input, record, context);
        parseSummary(input, record, "t3_v20", 0.0, context);
        // Empty model text and a nonzero measured power take the other branches of the power
        // estimate.
        parseSummary(input, record, "", 1.0, context);
        parseBoardList(input, record);
        parsePoolList(input, record);
        parseStatusSection(input, record, status, context);
        parseIdentityDashForm(input, record);
        parseIdentityKeyList(input, record, Language::English);
        parseMac(input, record, &positions);
        parsePowerSupplyMt17(input, record, measured, status, Language::English);
        parseExtraMeasurements(input, record);
        (void)chipTypeText(input);
        (void)modelVersionText(input);
        (void)PowerTables::parseRow(input);
        ++replayed;
    }
    // The message shows how many inputs actually ran.
    SUCCEED() << replayed << " inputs replayed";
}

}  // namespace
}  // namespace tarnix
