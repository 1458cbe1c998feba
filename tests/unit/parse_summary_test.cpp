// Summary parsing: cells from the value lookup, the power estimate (measured power, fans,
// power tables) and the daily economics.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "record/miner_record.h"
#include "settings/tool_settings.h"
#include "status/board_pool_parse.h"
#include "status/power_table.h"
#include "status/summary_parse.h"
#include "support/temp_dir.h"
#include "tarnix_source_dir.h"

namespace tarnix {
namespace {

using Cells = std::map<int, std::string>;

// Checks parseSummary cell by cell, the fan-current interpolation, how ParseContext is built from
// ToolSettings, and PowerTables lookup with its file choice and cache. Power comes from a reported
// Power field, else from measured power plus fan power divided by supply efficiency, else from a
// table row chosen by model text, voltage and frequency. Efficiency and the daily fee, earnings
// and net figures follow from that power and the hash rate. parsed() and PowerTableTest::estimate
// each run parseSummary on a fresh record; the fixture points its context at tables in a temporary
// folder.
struct SummaryCase {
    const char* name;
    const char* text;
    Cells expected;
};

// Empty model text, and by default no measured power and a default context.
MinerRecord parsed(std::string_view text, double measuredPower = 0.0, const ParseContext& context = {}) {
    MinerRecord record;
    parseSummary(text, record, "", measuredPower, context);
    return record;
}

void expectCells(const MinerRecord& record, const Cells& expected, const std::string& label) {
    for (const auto& [id, value] : expected) EXPECT_EQ(record.get(id), value) << label << ", cell " << id;
}

TEST(SummaryParse, CellsFromSummaryFields) {
    // Keys are found with a leading comma, and a value ends at a comma or bar. MH/s show as TH/s
    // with three decimals, so 45678901.5 gives 45.679, and an absent or empty HS RT copies the
    // average. Efficiency from G: 3200 × 1000 / 100000 = 32.00. Power Rate, when sent, is copied
    // as written, trailing blank included. A negative Power counts as none.
    const std::vector<SummaryCase> cases = {
        {"average hash rate in TH/s, real-time falls back to it",
         ",MHS av=45678901.5,",
         {{column::ThsAvg, "45.679"}, {column::ThsRt, "45.679"}}},
        // G = 45678 (truncated): 45678 W × 1000 / 45678 GH/s is exactly 1000.
        {"G is the integer part of MH/s divided by 1000",
         ",MHS av=45678901.5,Power=45678,",
         {{column::Efficiency, "1000.00"}, {column::Power, "45678"}}},
        {"empty real-time value uses the average",
         ",MHS av=12345678,HS RT=,Uptime=1",
         {{column::ThsRt, "12.346"}, {column::ThsAvg, "12.346"}}},
        {"real-time value of its own",
         ",MHS av=12345678,HS RT=13000000.4|",
         {{column::ThsRt, "13.000"}, {column::ThsAvg, "12.346"}}},
        {"reported power and efficiency from G",
         ",MHS av=100000000,Power=3200",
         {{column::Power, "3200"}, {column::Efficiency, "32.00"}}},
        {"reported efficiency copied even when 0",
         ",MHS av=100000000,Power=3200,Power Rate=0",
         {{column::Efficiency, "0"}}},
        {"reported efficiency copied as sent", ",Power Rate=31.50 ,Power=3200", {{column::Efficiency, "31.50 "}}},
        {"nothing reported",
         "STATUS=S|SUMMARY",
         {{column::Power, "0"},
          {column::Efficiency, "0"},
          {column::ThsAvg, "0.000"},
          {column::ThsRt, "0.000"},
          {column::RejectRate, "0.000"},
          {column::PowerFee, "0.00"},
          {column::TotalEarn, "0.00"},
          {column::NetEarn, "0.00"},
          {column::Temp1, ""},
          {column::Temp2, ""},
          {column::Temp3, ""},
          {column::ErrorCode, ""},
          {column::UpTime, "00s"},
          {column::Elapsed, "00s"},
          {column::Volt, ""}}},
        {"negative reported power counts as none",
         ",Power=-20,MHS av=1000000",
         {{column::Power, "0"}, {column::Efficiency, "0"}}},
        {"two error codes",
         ",Error Code Count=2,Error Code 0=510,Error Code 1=2010,",
         {{column::ErrorCode, "510-2010"}}},
        {"one error code", ",Error Code Count=1,Error Code 0=510,Error Code 1=2010", {{column::ErrorCode, "510"}}},
        {"count larger than the codes sent",
         ",Error Code Count=3,Error Code 0=510,Error Code 1=2010",
         {{column::ErrorCode, "510-2010-"}}},
        {"zero and negative counts", ",Error Code Count=-2,Error Code 0=510", {{column::ErrorCode, ""}}},
        {"only the maximum chip temperature", ",Chip Temp Max=80,", {{column::Temp3, "80__"}}},
        {"all chip temperatures",
         ",Chip Temp Min=61,Chip Temp Avg=72,Chip Temp Max=82|",
         {{column::Temp3, "82_61_72"}}},
        {"board and environment temperatures",
         ",Temperature=68.46,Env Temp=27",
         {{column::Temp1, "68.5"}, {column::Temp2, "27.0"}}},
        {"durations", ",Uptime=59,Elapsed=60", {{column::UpTime, "59s"}, {column::Elapsed, "00:01"}}},
        {"hours and days", ",Uptime=3600,Elapsed=90061", {{column::UpTime, "01:00"}, {column::Elapsed, "1d 01:01"}}},
        {"negative uptime", ",Uptime=-5", {{column::UpTime, ""}}},
        {"keys need their leading comma", "Uptime=59|Voltage=1360", {{column::UpTime, "00s"}, {column::Volt, ""}}},
        {"values end at a bar", ",Voltage=1360|,freq_avg=600", {{column::Volt, "1360"}, {column::FreqAvg, "600"}}},
        {"values as reported",
         ",Fan Speed In=4620,Fan Speed Out= 4680,Power Fanspeed=5200,"
         "Power Voltage Input=220.50,Power Current Input=14.80,freq_avg=600.5",
         {{column::SpdIn, "4620"},
          {column::SpdOut, " 4680"},
          {column::PowerSpd, "5200"},
          {column::PowerVIn, "220.50"},
          {column::PowerIIn, "14.80"},
          {column::FreqAvg, "600.5"}}},
        {"reject rate", ",Device Rejected%=5,Pool Rejected%=0.0968", {{column::RejectRate, "0.097"}}},
        // 3200 W a day at 0.4 per kWh; 100 TH/s of 100000000 earns 12.5 × 144 × 50000 × 1e-6.
        {"daily economics",
         ",MHS av=100000000,Power=3200",
         {{column::PowerFee, "30.72"}, {column::TotalEarn, "90.00"}, {column::NetEarn, "59.28"}}},
        {"a net loss is shown negative",
         ",MHS av=1000000,Power=3200",
         {{column::TotalEarn, "0.90"}, {column::NetEarn, "-29.82"}}},
    };
    // Error codes join the first Count codes with dashes; an absent code leaves an empty piece and
    // a negative count gives nothing. Chip temperatures read max_min_avg, and Temp1 and Temp2 take
    // one decimal. Durations show seconds below a minute, then hh:mm, so 90061 = 86400 + 3661
    // gives 1d 01:01. Pool Rejected%, not Device Rejected%, gives the reject rate. At 1 TH/s the
    // net is 0.90 − 30.72 = −29.82.
    for (const SummaryCase& c : cases) expectCells(parsed(c.text), c.expected, c.name);
}

TEST(SummaryParse, ChipDataAndChipType) {
    struct Case {
        const char* name;
        const char* text;
        const char* chipTypeBefore;
        const char* chipData;
        const char* chipTypeAfter;
    };
    // Chip Data is copied as sent and is empty when absent. ChipType0 is derived from it only
    // while empty, so the lower-case text still gives the upper-case F8K0-315-042.
    const Case cases[] = {
        {"empty chip data leaves the chip type alone", ",Chip Data=,", "KEEP", "", "KEEP"},
        {"missing chip data", ",Voltage=1", "", "", ""},
        {"chip type filled when empty", ",Chip Data=ch3203a-binv12-tx2315-f8k042", "", "ch3203a-binv12-tx2315-f8k042",
         "F8K0-315-042"},
        {"chip type kept when already set", ",Chip Data=CH3203A-BINV12-TX2315-F8K042", "SET",
         "CH3203A-BINV12-TX2315-F8K042", "SET"},
    };
    for (const Case& c : cases) {
        MinerRecord record;
        record.set(column::ChipType0, c.chipTypeBefore);
        parseSummary(c.text, record, "", 0.0, {});
        EXPECT_EQ(record.get(column::ChipData), c.chipData) << c.name;
        EXPECT_EQ(record.get(column::ChipType0), c.chipTypeAfter) << c.name;
    }
}

TEST(SummaryParse, ErrorCountIsBounded) {
    // 2147483647 is the largest int: the cell must start with the one code sent, go on with empty
    // pieces and stay under 200 characters.
    const MinerRecord record = parsed(",Error Code Count=2147483647,Error Code 0=510");
    EXPECT_TRUE(record.get(column::ErrorCode).starts_with("510--"));
    EXPECT_LT(record.get(column::ErrorCode).size(), 200u);
}

TEST(FanPower, InterpolatesTheCurrentTable) {
    const double v = 12.25;
    struct Case {
        int rpm;
        double amperes;
    };
    // The rows imply at least these points: 3210 rpm at 0.41 A, 3690 at 0.63, 4410 at 1.05, 5100
    // at 1.63, 7110 at 4.76 and 7260 at 5.4. Current is linear between points and proportional to
    // rpm below 3210, so 1605 gives half of 0.41. Zero or negative speed gives 0, and anything
    // past 7260 stays at 5.4 A. Fan power is current times voltage.
    const Case cases[] = {
        {-100, 0.0},
        {0, 0.0},
        {1605, 0.205},  // proportional below the first point
        {3210, 0.41},
        {4000, 0.63 + (1.05 - 0.63) * 310 / 720},
        {5100, 1.63},  // a table point is the lower end of its interval
        {7200, 4.76 + (5.4 - 4.76) * 90 / 150},
        {7260, 5.4},
        {20000, 5.4},
    };
    for (const Case& c : cases) EXPECT_NEAR(fanPower(c.rpm, v), c.amperes * v, 1e-9) << c.rpm;
    // The same current at 24 V, so fan power scales with the voltage.
    EXPECT_NEAR(fanPower(4000, 24.0), (0.63 + (1.05 - 0.63) * 310 / 720) * 24.0, 1e-9);
}

TEST(SummaryParse, MeasuredPowerWithFansAndSupplyEfficiency) {
    struct Case {
        const char* name;
        const char* text;
        double measured;
        double efficiency;
        const char* power;
    };
    // Power is (measured + fans) × 100 / efficiency: 3000 × 100 / 93 = 3225.8, shown 3226. Fans at
    // 3210 and 7260 rpm add (0.41 + 5.4) × 12.25 = 71.17 W, giving 3071 at 100 %. Efficiency 0 is
    // taken as 93 and anything above 100 as 100. Absent fan keys add nothing.
    const Case cases[] = {
        {"3000 W at 93 %", ",Fan Speed In=0,Fan Speed Out=0", 3000.0, 93.0, "3226"},
        {"fans add their power", ",Fan Speed In=3210,Fan Speed Out=7260", 3000.0, 100.0, "3071"},
        {"efficiency 0 becomes 93", "", 3000.0, 0.0, "3226"},
        {"efficiency above 100 becomes 100", "", 3000.0, 250.0, "3000"},
        {"reported power wins", ",Power=2500", 3000.0, 93.0, "2500"},
        {"no measurement, no table", "", 0.0, 93.0, "0"},
    };
    for (const Case& c : cases) {
        ParseContext context;
        context.settings.powerEfficiency = c.efficiency;
        EXPECT_EQ(parsed(c.text, c.measured, context).get(column::Power), c.power) << c.name;
    }
}

TEST(SummaryParse, ContextFromToolSettings) {
    // langTypeSel 1 selects English and the default settings select Chinese. A negative supply
    // efficiency becomes 93, and the network hash rate keeps its default of 100000000.
    ToolSettings settings;
    settings.langTypeSel = 1;
    settings.powerEfficiency = -5;
    settings.fanInputVoltage = 24;
    settings.powerRate = 0.1;
    PowerTables tables("/nonexistent");
    const ParseContext context = ParseContext::from(settings, &tables);
    EXPECT_EQ(context.language, Language::English);
    EXPECT_EQ(context.settings.powerEfficiency, 93.0);
    EXPECT_EQ(context.settings.fanInputVoltage, 24.0);
    EXPECT_EQ(context.settings.powerRate, 0.1);
    EXPECT_EQ(context.settings.netHashRate, 100000000.0);
    EXPECT_EQ(context.powerTables, &tables);
    EXPECT_EQ(context.positions, nullptr);
    EXPECT_EQ(ParseContext::from(ToolSettings{}).language, Language::Chinese);
}

TEST(SummaryParse, EconomicsWithoutNetworkHashRate) {
    ParseContext context;
    context.settings.netHashRate = 0.0;
    // With network hash rate 0 earnings are 0.00 and the net is minus the 30.72 daily fee.
    const MinerRecord record = parsed(",MHS av=100000000,Power=3200", 0.0, context);
    EXPECT_EQ(record.get(column::TotalEarn), "0.00");
    EXPECT_EQ(record.get(column::NetEarn), "-30.72");
}

// Power tables in a temporary data folder.
class PowerTableTest : public ::testing::Test {
protected:
    void write(const std::string& name, const std::string& content) { testing::writeFile(dir.file(name), content); }
    // Moves a file's modification time into the past, so the cache may trust it.
    void age(const std::string& name, int secondsAgo) {
        namespace fs = std::filesystem;
        fs::last_write_time(dir.file(name), fs::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
    }
    // Measured power 0 and the fixture's tables, so parseSummary reaches the table estimate.
    MinerRecord estimate(const std::string& model, std::string_view summary) {
        ParseContext context;
        context.powerTables = &tables;
        MinerRecord record;
        parseSummary(summary, record, model, 0.0, context);
        return record;
    }

    testing::TempDir dir;
    // Declared after dir, so the folder exists when the tables are built on its path.
    PowerTables tables{dir.path()};
};

TEST_F(PowerTableTest, EstimateFromTheRowOfTheVoltage) {
    // Tab-separated rows: a leading field, voltage, frequency, power in W and hash rate in GH/s.
    // Blanks and a CR around fields are tolerated, and of the two 1360 rows the first is used.
    write("t3_v20.tsv",
          "T3_V20\t1350\t590\t3250\t94400\n"
          "T3_V20 \t 1360 \t 600\t3352\t96000 \r\n"
          "T3_V20\t1360\t999\t9999\t1\n");
    struct Case {
        const char* name;
        const char* model;
        const char* summary;
        const char* power;
        const char* efficiency;
    };
    // Without hash rate Power is 0, but efficiency is the row's 3352 × 1000 / 96000 = 34.92. The
    // model text matches any file name containing it, such as 3_v2 in t3_v20.tsv. A reported
    // Power=10 gives 10 × 1000 / 96000 = 0.10.
    const Case cases[] = {
        // 3352 W × 540 / 600; 3016.8 W × 1000 / 96000 GH/s.
        {"row power scaled by frequency", "t3_v20", ",MHS av=96000000,Voltage=1360,freq_avg=540", "3017", "31.42"},
        {"model text found inside the file name", "3_v2", ",MHS av=96000000,Voltage=1360,freq_avg=600", "3352",
         "34.92"},
        {"no hash rate: table efficiency", "t3_v20", ",Voltage=1360,freq_avg=600", "0", "34.92"},
        {"no frequency: no estimate", "t3_v20", ",MHS av=96000000,Voltage=1360", "0", "0"},
        {"voltage without a row", "t3_v20", ",MHS av=96000000,Voltage=1370,freq_avg=600", "0", "0"},
        {"model without a file", "t9_v90", ",MHS av=96000000,Voltage=1360,freq_avg=600", "0", "0"},
        {"reported power skips the table", "t3_v20", ",MHS av=96000000,Voltage=1360,freq_avg=600,Power=10", "10",
         "0.10"},
    };
    for (const Case& c : cases) {
        const MinerRecord record = estimate(c.model, c.summary);
        EXPECT_EQ(record.get(column::Power), c.power) << c.name;
        EXPECT_EQ(record.get(column::Efficiency), c.efficiency) << c.name;
    }
}

TEST_F(PowerTableTest, FileChoice) {
    write("b_t3_v20.tsv", "x\t1360\t600\t2000\t100000\n");
    write("a_t3_v20.tsv", "x\t1360\t600\t1000\t100000\n");
    std::filesystem::create_directory(dir.file("0_t3_v20"));  // a folder is never a table
    // Matching files are tried in name order, so a_t3_v20.tsv wins. 1000 W × 1000 / 100000 GH/s
    // gives efficiency 10.0, and equal frequency and hash rate give divisor 1.0.
    EXPECT_EQ(tables.lookup("t3_v20", 1360, 600, 100000), (PowerTableMatch{true, 10.0, 1.0}));
    // The empty model text takes the first file.
    EXPECT_EQ(tables.lookup("", 1360, 600, 100000).efficiency, 10.0);
    // A miner without a voltage matches a line without one.
    write("a_t3_v20.tsv", "header line\nx\t1360\t600\t1000\t100000\n");
    // The header line has no voltage field, so it matches voltage 0, and with no power or hash
    // rate it gives efficiency and divisor 0.
    EXPECT_EQ(tables.lookup("t3_v20", 0, 600, 100000), (PowerTableMatch{true, 0.0, 0.0}));
}

TEST_F(PowerTableTest, DegenerateRowsGiveNoEstimate) {
    // A row with frequency 0 and one with hash rate 0: both are found, neither gives a positive
    // divisor, the second gives efficiency 0, and no Power is estimated.
    write("t2_v10.tsv", "x\t1300\t0\t2000\t50000\nx\t1310\t525\t2000\t0\n");
    for (int voltage : {1300, 1310}) {
        const PowerTableMatch match = tables.lookup("t2_v10", voltage, 525, 50000);
        EXPECT_TRUE(match.found);
        EXPECT_FALSE(match.divisor > 0) << voltage;
    }
    EXPECT_EQ(tables.lookup("t2_v10", 1310, 525, 50000).efficiency, 0.0);
    EXPECT_EQ(estimate("t2_v10", ",MHS av=50000000,Voltage=1300,freq_avg=525").get(column::Power), "0");
}

TEST_F(PowerTableTest, FrequencyIsReadUnsigned) {
    write("t2_v10.tsv", "x\t1300\t525\t2000\t50000\n");
    // Frequency -1 is read as 4294967295, so the divisor is a tiny positive number rather than
    // negative.
    const PowerTableMatch match = tables.lookup("t2_v10", 1300, -1, 50000);
    EXPECT_NEAR(match.divisor, 50000.0 * 525 / (4294967295.0 * 50000), 1e-15);
}

TEST_F(PowerTableTest, CacheFollowsChangesOfFolderAndFiles) {
    write("t3_v20.tsv", "x\t1360\t600\t3000\t100000\n");
    age("t3_v20.tsv", 60);
    // lookupFresh reads the folder anew, so a stale cache entry shows as a mismatch. Efficiency is
    // power × 1000 / 100000, so 3000 W gives 30.
    auto both = [this](std::string_view model) {
        const PowerTableMatch cached = tables.lookup(model, 1360, 600, 100000);
        EXPECT_EQ(cached, PowerTables::lookupFresh(dir.path(), model, 1360, 600, 100000)) << model;
        return cached.efficiency;
    };
    EXPECT_EQ(both("t3_v20"), 30.0);
    // The repeated call may come from the cache and must still agree.
    EXPECT_EQ(both("t3_v20"), 30.0);

    // Rewritten in place with the same size, dated in the past.
    write("t3_v20.tsv", "x\t1360\t600\t4000\t100000\n");
    age("t3_v20.tsv", 30);
    EXPECT_EQ(both("t3_v20"), 40.0);

    // A new file earlier by name takes over, also when the folder was dated in the past.
    std::filesystem::last_write_time(dir.path(),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::seconds(60));
    EXPECT_EQ(both("t3_v20"), 40.0);
    // Creating a file updates the folder's time again, and a_ sorts first, so 5000 W gives 50.
    write("a_t3_v20.tsv", "x\t1360\t600\t5000\t100000\n");
    EXPECT_EQ(both("t3_v20"), 50.0);

    std::filesystem::remove(dir.file("a_t3_v20.tsv"));
    // Removing files falls back to the remaining table, then to no match.
    EXPECT_EQ(both("t3_v20"), 40.0);
    std::filesystem::remove(dir.file("t3_v20.tsv"));
    EXPECT_FALSE(tables.lookup("t3_v20", 1360, 600, 100000).found);
    // A folder that does not exist gives no match.
    EXPECT_FALSE(PowerTables("/nonexistent/tarnix-data").lookup("", 0, 0, 0).found);
}

TEST(PowerTableData, ShippedTablesAnswerTheirVoltages) {
    PowerTables tables(TARNIX_SOURCE_DIR "/data");
    struct Case {
        const char* model;
        int voltage;
    };
    const Case cases[] = {{"t2_v10", 1200}, {"t2_v20", 1420}, {"t3_v20", 1360}, {"t3_v30", 1280}, {"t3s_v30", 1500}};
    for (const Case& c : cases) {
        // Shipped efficiencies must lie between 20 and 45 W per TH/s, with a positive divisor.
        const PowerTableMatch match = tables.lookup(c.model, c.voltage, 600, 100000);
        EXPECT_TRUE(match.found) << c.model;
        EXPECT_GT(match.efficiency, 20.0) << c.model;
        EXPECT_LT(match.efficiency, 45.0) << c.model;
        EXPECT_GT(match.divisor, 0.0) << c.model;
    }
    // "t3_v20" is not a part of "t3s_v30" and neither matches the other's file.
    EXPECT_FALSE(tables.lookup("t3_v20", 1500, 600, 100000).found);
}

}  // namespace
}  // namespace tarnix
