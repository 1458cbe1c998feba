// Board list, pool list, status section and chip-type text.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/time_text.h"
#include "record/miner_record.h"
#include "status/board_pool_parse.h"

namespace tarnix {
namespace {

using Cells = std::map<int, std::string>;
// Filler put in every cell first, so a cell still holding it proves the parser did not write
// there.
constexpr const char* kUntouched = "-";

// Only the listed cells are checked; the others may hold anything.
void expectCells(const MinerRecord& record, const Cells& expected, const std::string& label) {
    for (const auto& [id, value] : expected) EXPECT_EQ(record.get(id), value) << label << ", cell " << id;
}

MinerRecord untouchedRecord() {
    MinerRecord record;
    // Covers every column from 0 to kColumnCount - 1.
    for (int id = 0; id < kColumnCount; ++id) record.set(id, kUntouched);
    return record;
}

// Builds one board section ending in "|", with a fixed temperature, frequency 600 and 126 chips;
// extra goes in just before the bar.
std::string board(const char* slot, const char* mhs, const char* extra = "") {
    return std::string("ASC=0,Name=HXB,Enabled=Y,Status=Alive,Temperature=66.00,MHS av=") + mhs +
           ",Accepted=13700,Slot=" + slot + ",Chip Frequency=600,Effective Chips=126" + extra + "|";
}

TEST(PerBoardPlacement, ByCountAndSlot) {
    struct Case {
        const char* name;
        int count;
        std::array<int, 4> slots;
        std::array<const char*, 4> cells;  // THSSM0..3 afterwards
    };
    // Traced from the cases: with 3 or 4 boards the values fill the cells in order and slots are
    // ignored; with 1 or 2 each value goes to the cell of its slot, slots outside 0 to 3 are
    // dropped and a repeated slot keeps the later value; a count of 0, 5 or below zero writes
    // nothing.
    const Case cases[] = {
        {"four boards in order", 4, {3, 2, 1, 0}, {"a", "b", "c", "d"}},
        {"three boards in order whatever the slots", 3, {3, 3, 3, 3}, {"a", "b", "c", kUntouched}},
        {"two boards at slots 1 and 3", 2, {1, 3, 0, 0}, {kUntouched, "a", kUntouched, "b"}},
        {"two boards, one at slot 7", 2, {7, 2, 0, 0}, {kUntouched, kUntouched, "b", kUntouched}},
        {"two boards at the same slot: the second wins", 2, {0, 0, 1, 1}, {"b", kUntouched, kUntouched, kUntouched}},
        {"one board at slot 2", 1, {2, 0, 0, 0}, {kUntouched, kUntouched, "a", kUntouched}},
        {"one board at a negative slot", 1, {-1, 0, 0, 0}, {kUntouched, kUntouched, kUntouched, kUntouched}},
        {"no boards", 0, {0, 1, 2, 3}, {kUntouched, kUntouched, kUntouched, kUntouched}},
        {"five boards", 5, {0, 1, 2, 3}, {kUntouched, kUntouched, kUntouched, kUntouched}},
        {"negative count", -2, {0, 1, 2, 3}, {kUntouched, kUntouched, kUntouched, kUntouched}},
    };
    for (const Case& c : cases) {
        MinerRecord record = untouchedRecord();
        // Writes at most the four cells starting at ThsSm0.
        placePerBoard(record, column::ThsSm0, c.count, c.slots, {"a", "b", "c", "d"});
        for (int k = 0; k < 4; ++k) EXPECT_EQ(record.get(column::ThsSm0 + k), c.cells[k]) << c.name << " " << k;
        // A cell outside the four must stay untouched in every case.
        EXPECT_EQ(record.get(column::FreqAvg), kUntouched) << c.name;
    }
    // Cells past the last column are never written.
    MinerRecord record = untouchedRecord();
    // Starting at the last column, only the first value can land, in ApiVer itself.
    placePerBoard(record, column::ApiVer, 4, {0, 1, 2, 3}, {"a", "b", "c", "d"});
    EXPECT_EQ(record.get(column::ApiVer), "a");
}

TEST(BoardListParse, CountSlotsAndValues) {
    // The board count is read from the "N ASC(s)" text that follows; without it no board cell is
    // written.
    const std::string header = "STATUS=S,When=1700000123,Code=9,Msg=";
    struct Case {
        const char* name;
        std::string text;
        Cells expected;
    };
    // MHS av is divided by a million and shown rounded to three decimals: 32012345.67 gives 32.012
    // and 31987654.32 gives 31.988.
    const std::vector<Case> cases = {
        {"three boards fill three cells in section order",
         header + "3 ASC(s),Description=x|" + board("2", "32012345.67") + board("0", "31987654.32") +
             board("1", "30000000"),
         {{column::ThsSm0, "32.012"},
          {column::ThsSm1, "31.988"},
          {column::ThsSm2, "30.000"},
          {column::ThsSm3, kUntouched},
          {column::FreqSm0, "600"},
          {column::FreqSm2, "600"},
          {column::FreqSm3, kUntouched},
          {column::ChipsSm1, "126"},
          {column::ChipsSm3, kUntouched}}},
        {"two boards at slots 1 and 3",
         header + "2 ASC(s)|" + board("1", "32000000") + board("3", "31000000"),
         {{column::ThsSm0, kUntouched},
          {column::ThsSm1, "32.000"},
          {column::ThsSm2, kUntouched},
          {column::ThsSm3, "31.000"},
          {column::FreqSm1, "600"},
          {column::ChipsSm3, "126"}}},
        {"a slot 7 writes only the other board",
         header + "2 ASC(s)|" + board("7", "32000000") + board("0", "31000000"),
         {{column::ThsSm0, "31.000"},
          {column::ThsSm1, kUntouched},
          {column::ThsSm2, kUntouched},
          {column::ThsSm3, kUntouched}}},
        {"missing values show zero",
         header + "4 ASC(s)|ASC=0,Slot=0|ASC=1,MHS av=,Chip Frequency=,Effective Chips=|",
         {{column::ThsSm0, "0.000"},
          {column::ThsSm1, "0.000"},
          {column::ThsSm2, "0.000"},
          {column::ThsSm3, "0.000"},
          {column::FreqSm1, "0"},
          {column::ChipsSm3, "0"}}},
        {"no count writes no board cells",
         "STATUS=S,Code=9,Description=x|" + board("0", "32000000"),
         {{column::ThsSm0, kUntouched}, {column::FreqSm0, kUntouched}, {column::ChipsSm0, kUntouched}}},
    };
    // In the zero case the count is 4 but only two board sections follow, yet all four rate cells
    // read 0.000, so the count decides how many cells are written.
    for (const Case& c : cases) {
        MinerRecord record = untouchedRecord();
        parseBoardList(c.text, record);
        expectCells(record, c.expected, c.name);
    }
}

// Last Valid Work is the largest value among the first three board sections, starting from 0,
// written as local date and minute text.
TEST(BoardListParse, LatestValidWorkOfTheFirstThreeBoards) {
    struct Case {
        const char* name;
        const char* text;
        long long expected;
    };
    // The board 3 case puts the later time in the fourth section and expects 0; an empty text
    // still writes the cell with time 0, and a negative time leaves 0.
    const Case cases[] = {
        {"largest of boards 0 to 2",
         "Msg=3|Last Valid Work=1700000101|Last Valid Work=1700000119|"
         "Last Valid Work=1700000110|",
         1700000119},
        {"board 3 is not consulted", "Msg=4|Last Valid Work=0|||Last Valid Work=1700000119|", 0},
        {"written even without boards", "", 0},
        {"negative times are not later than 0", "Msg=1|Last Valid Work=-5|", 0},
    };
    for (const Case& c : cases) {
        MinerRecord record;
        parseBoardList(c.text, record);
        // The expected text comes from the same formatter, so the result does not depend on the
        // machine's time zone.
        EXPECT_EQ(record.get(column::LastValidWork), localDateMinuteText(static_cast<std::time_t>(c.expected)))
            << c.name;
    }
}

TEST(BoardListParse, SerialNumbersAndChipTypesOnlyWhenReported) {
    struct Case {
        const char* name;
        std::string text;
        Cells expected;
    };
    // Serial and chip cells are written only when some board reports a serial number; then each
    // placed board gets its value or an empty text, while a cell with no board, slot 1 or 3 here,
    // stays untouched.
    const std::vector<Case> cases = {
        {"no board reports a serial number or chip data",
         "Msg=2|" + board("0", "1") + board("1", "1"),
         {{column::PcbSn0, kUntouched}, {column::PcbSn1, kUntouched}, {column::ChipType0, kUntouched}}},
        {"one serial number places all of them",
         "Msg=2|" + board("0", "1") + board("2", "1", ",PCB SN=HB20A2305120188,Chip Data=ch3203a-binv12-tx2315-f8k042"),
         {{column::PcbSn0, ""},
          {column::PcbSn1, kUntouched},
          {column::PcbSn2, "HB20A2305120188"},
          {column::ChipType0, ""},
          {column::ChipType2, "F8K0-315-042"},
          {column::ChipType3, kUntouched}}},
    };
    for (const Case& c : cases) {
        MinerRecord record = untouchedRecord();
        parseBoardList(c.text, record);
        expectCells(record, c.expected, c.name);
    }
}

// The first section holding exactly "Stratum Active=true" names the active pool; "True" and a
// trailing blank do not count.
TEST(PoolListParse, ActivePoolAndWorkers) {
    struct Case {
        const char* name;
        const char* text;
        Cells expected;
    };
    // Pool and worker cells for rows 1 to 3 come from the sections in order, and rows without a
    // section are set to empty text.
    const std::vector<Case> cases = {
        {"pools 1 and 3 active: pool 1 wins",
         "STATUS=S,Msg=3 Pool(s)|POOL=0,URL=stratum+tcp://a:3333,Status=Alive,User=w.a,Stratum Active=true,"
         "Stratum URL=a|POOL=1,URL=stratum+tcp://b:443,User=w.b,Stratum Active=false|POOL=2,URL=stratum+tcp://c:25,"
         "User=w.c,Stratum Active=true|",
         {{column::ActivePool, "stratum+tcp://a:3333"},
          {column::Pool1, "stratum+tcp://a:3333"},
          {column::Worker1, "w.a"},
          {column::Pool2, "stratum+tcp://b:443"},
          {column::Worker2, "w.b"},
          {column::Pool3, "stratum+tcp://c:25"},
          {column::Worker3, "w.c"}}},
        {"True is not true",
         "x|URL=a,Stratum Active=True|URL=b,Stratum Active=true |URL=c,Stratum Active=true|",
         {{column::ActivePool, "c"}}},
        {"none active, two pools",
         "x|URL=a,User=u,Stratum Active=false|URL=b,User=v|",
         {{column::ActivePool, ""},
          {column::Pool1, "a"},
          {column::Pool2, "b"},
          {column::Pool3, ""},
          {column::Worker3, ""}}},
        {"no sections",
         "STATUS=E,Msg=No Pools",
         {{column::ActivePool, ""}, {column::Pool1, ""}, {column::Worker1, ""}, {column::Pool3, ""}}},
    };
    for (const Case& c : cases) {
        MinerRecord record = untouchedRecord();
        parsePoolList(c.text, record);
        expectCells(record, c.expected, c.name);
    }
}

// Without BINV the text is upper-cased, with BINV at the start it is kept, and with BINV later but
// no "-" the result is empty; the other cases fix how the dash-separated fields are rebuilt.
TEST(ChipTypeText, Rules) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"ch3203a-tx2315", "CH3203A-TX2315"},              // no BINV: upper case
        {"BINV12-TX2315-F8K042", "BINV12-TX2315-F8K042"},  // BINV at the start
        {"CH3203ABINV12", ""},                             // BINV later, no "-"
        {"CH3203A-BINV12-TX2315-F8K042", "F8K0-315-042"},
        {"ch-binv-ab-c", "C-AB-C"},  // short fields give what they have
        {"CHBINV-", "-INV-"},
        {"x\tbinv-y\x01", "Y?-INV-Y?"},
    };
    // Control characters in the input come out as '?' in the result, as the last case shows.
    for (const auto& [input, expected] : cases) EXPECT_EQ(chipTypeText(input), expected) << input;
}

TEST(StatusSectionParse, CompleteAndMissingParts) {
    // A full reply has SUMMARY, EDEVS and POOLS parts in that order; Elapsed=60 shows as 00:01.
    const std::string summary = "SUMMARY,STATUS=S|SUMMARY,Elapsed=60,MHS av=96000000,Power=3200|";
    const std::string boards = "EDEVS,STATUS=S,Msg=1 ASC(s)|ASC=0,MHS av=32000000,Slot=2|";
    const std::string pools = "POOLS,STATUS=S|POOL=0,URL=stratum+tcp://a:3333,User=w,Stratum Active=true|";
    struct Case {
        const char* name;
        std::string text;
        Language lang;
        const char* status;
        Cells expected;
    };
    // Each missing part appends its error text, joined with "_", and the status becomes the fault
    // text of the chosen language; with EDEVS missing the whole text is read as summary and the
    // board and pool cells stay untouched, while POOLS placed before EDEVS is not found yet raises
    // no error.
    const std::vector<Case> cases = {
        {"all three parts",
         summary + boards + pools,
         Language::English,
         "Running",
         {{column::Elapsed, "00:01"},
          {column::Power, "3200"},
          {column::ThsSm2, "32.000"},
          {column::ActivePool, "stratum+tcp://a:3333"},
          {column::StatusDescription, ""}}},
        {"all three parts, Chinese", summary + boards + pools, Language::Chinese, "正常运行", {}},
        {"no EDEVS: fault, whole text as summary",
         summary + pools,
         Language::English,
         "Fault",
         {{column::StatusDescription, "HXMiner Edevs API Error"},
          {column::Elapsed, "00:01"},
          {column::ThsSm2, kUntouched},
          {column::ActivePool, kUntouched}}},
        {"only SUMMARY",
         summary,
         Language::Chinese,
         "故障",
         {{column::StatusDescription, "HXMiner Edevs API Error_HXMiner Pools API Error"}, {column::Power, "3200"}}},
        {"nothing",
         "",
         Language::English,
         "Fault",
         {{column::StatusDescription, "HXMiner Summary API Error_HXMiner Edevs API Error_HXMiner Pools API Error"},
          {column::Power, kUntouched}}},
        {"pools before boards: no pool part",
         summary + pools + boards,
         Language::English,
         "Running",
         {{column::ThsSm2, "32.000"}, {column::Pool1, ""}, {column::ActivePool, ""}}},
    };
    for (const Case& c : cases) {
        MinerRecord record = untouchedRecord();
        // Cleared because messages are appended to the cell, not written over it.
        record.set(column::StatusDescription, "");
        // Starts from a different status text so each case shows the parser replaced it.
        std::string status = "失败";
        ParseContext context;
        context.language = c.lang;
        parseStatusSection(c.text, record, status, context);
        EXPECT_EQ(status, c.status) << c.name;
        expectCells(record, c.expected, c.name);
    }
    // Messages are appended to what the cell holds.
    MinerRecord record;
    record.set(column::StatusDescription, "earlier");
    std::string status;
    // Both the SUMMARY and EDEVS words appear, so only the pools message is added after "earlier".
    parseStatusSection("SUMMARY EDEVS", record, status, {});
    EXPECT_EQ(record.get(column::StatusDescription), "earlier_HXMiner Pools API Error");
}

}  // namespace
}  // namespace tarnix
