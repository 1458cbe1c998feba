// Identity, MAC and position, power supply, switch, permission and extra-measurement parsers.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "record/miner_record.h"
#include "settings/ini_file.h"
#include "status/identity_parse.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

using Cells = std::map<int, std::string>;

// Unit tests for the parsers that fill a MinerRecord's identity, network and power-supply cells
// from reply text, and for the word tables those parsers share. Each case builds a fresh
// MinerRecord and sometimes pre-fills cells, so that a kept value shows which cells a parser left
// alone. It then runs one parser and compares only the listed cells through expectCells, which
// tags each failure with the case label and cell id. The MAC tests also compare lookupPosition
// over a PositionList with the PositionIndex a ParseContext builds, and they load binding rows
// from a temporary ini file.
void expectCells(const MinerRecord& record, const Cells& expected, const std::string& label) {
    for (const auto& [id, value] : expected) EXPECT_EQ(record.get(id), value) << label << ", cell " << id;
}

// Each row feeds one input to all three tables: powerModeWord maps 0, 1 and 2 to Low, Normal and
// High, lowPowerWord maps 0 and 1 to Normal and Low, and onOffWord gives ON or OFF, or the Chinese
// word, for the same input.
TEST(ReplyWords, ModeAndSwitchTables) {
    struct Case {
        const char* input;
        const char* powerMode;
        const char* lowPower;
        const char* onEnglish;
        const char* onChinese;
    };
    // Edge rows: empty and non-numeric text behave like 0, blanks around the digit are ignored,
    // and a value outside a table gives an empty word. onOffWord still says ON for 2 and 5 but OFF
    // for -1.
    const Case cases[] = {
        {"0", "Low", "Normal", "OFF", "关"}, {"1", "Normal", "Low", "ON", "开"},   {"2", "High", "", "ON", "开"},
        {"5", "", "", "ON", "开"},           {"-1", "", "", "OFF", "关"},          {"", "Low", "Normal", "OFF", "关"},
        {"x", "Low", "Normal", "OFF", "关"}, {" 1 ", "Normal", "Low", "ON", "开"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(powerModeWord(c.input), c.powerMode) << c.input;
        EXPECT_EQ(lowPowerWord(c.input), c.lowPower) << c.input;
        EXPECT_EQ(onOffWord(c.input, Language::English), c.onEnglish) << c.input;
        EXPECT_EQ(onOffWord(c.input, Language::Chinese), c.onChinese) << c.input;
    }
}

TEST(IdentityParse, DashForm) {
    struct Case {
        const char* text;
        Cells expected;
    };
    // The dash form is read by position: type, control board, its version, hash-board tag, a field
    // that lands in none of the checked cells, firmware, tagged hash rate, coin and power mode.
    // The hash-board digits become the type suffix: HB20 gives T3_V20, 21HBHB gives T3_V21, and a
    // bare HB gives plain T3. VersionInfo joins board, version and firmware with dashes, so a text
    // that stops early gives "--". The last field goes through powerModeWord, so a missing one
    // reads as 0, Normal.
    const std::vector<Case> cases = {
        {"Tarnix-T3-CB3-V2.1-HB20-C12-20230515.1.7-110T-BTC-0",
         {{column::MinerType, "T3_V20"},
          {column::VersionInfo, "CB3-V2.1-20230515.1.7"},
          {column::TaggedHashRate, "110T"},
          {column::CoinType, "BTC"},
          {column::Performance, "Normal"}}},
        {"Tarnix-T3-CB3-V2.1-HB-C12-20230515.1.7-110T-BTC-1",
         {{column::MinerType, "T3"}, {column::Performance, "Low"}}},
        {"Tarnix-T3-CB3-V2.1-21HBHB-C12-x-110T-BTC-3", {{column::MinerType, "T3_V21"}, {column::Performance, ""}}},
        {"Tarnix-T1",
         {{column::MinerType, "T1"},
          {column::VersionInfo, "--"},
          {column::TaggedHashRate, ""},
          {column::CoinType, ""},
          {column::Performance, "Normal"}}},
        {"", {{column::MinerType, ""}, {column::VersionInfo, "--"}}},
    };
    for (const Case& c : cases) {
        MinerRecord record;
        parseIdentityDashForm(c.text, record);
        expectCells(record, c.expected, c.text);
    }
}

TEST(IdentityParse, KeyList) {
    struct Case {
        const char* name;
        const char* text;
        Language lang;
        Cells expected;
    };
    // Pairs split at commas or at line breaks (CRLF or LF), blanks around key and value are
    // trimmed, and a value stops at a second =, so 126T=extra gives 126T. An empty PowerMode falls
    // back to lowPowerWord of LowPowerMode, while an out-of-range PowerMode stays empty.
    // Lower-case true and 1 turn fast boot ON, while TRUE and 2 leave it OFF. Whenever the name
    // HxminerFastBoot occurs anywhere in the text, that key is the one read, so a Note holding the
    // name hides CgminerFastBoot=1.
    const std::vector<Case> cases = {
        {"blanks around = and line breaks",
         " MinerType = T3 \r\nHashBoardVersion= HB30\r\nControlBoardType =CB5\nControlBoardVersion=V3.2\n"
         "FirmwareVersion=20240611.3.2\nDetectedHashRate=126T=extra\nCoinType=BTC",
         Language::English,
         {{column::MinerType, "T3_V30"},
          {column::VersionInfo, "CB5-V3.2-20240611.3.2"},
          {column::TaggedHashRate, "126T"},
          {column::CoinType, "BTC"}}},
        {"no hash-board version",
         "MinerType=T3",
         Language::English,
         {{column::MinerType, "T3"}, {column::VersionInfo, "--"}}},
        {"power mode 2", "PowerMode=2,LowPowerMode=1", Language::English, {{column::Performance, "High"}}},
        {"empty power mode uses low-power mode",
         "PowerMode=,LowPowerMode=1",
         Language::English,
         {{column::Performance, "Low"}}},
        {"power mode out of range", "PowerMode=5,LowPowerMode=1", Language::English, {{column::Performance, ""}}},
        {"fast boot TRUE is not true", "HxminerFastBoot=TRUE", Language::English, {{column::FastBoot, "OFF"}}},
        {"fast boot true", "HxminerFastBoot=true", Language::English, {{column::FastBoot, "ON"}}},
        {"fast boot 1 in Chinese", "HxminerFastBoot=1", Language::Chinese, {{column::FastBoot, "开"}}},
        {"fast boot 2 is neither", "HxminerFastBoot=2", Language::English, {{column::FastBoot, "OFF"}}},
        {"fast boot missing", "MinerType=T3", Language::English, {{column::FastBoot, "OFF"}}},
        {"the other miner program's fast boot", "CgminerFastBoot=1", Language::English, {{column::FastBoot, "ON"}}},
        {"the word anywhere chooses the name",
         "CgminerFastBoot=1,Note=HxminerFastBoot",
         Language::English,
         {{column::FastBoot, "OFF"}}},
        {"API switch", "MinerApiSwitch=1", Language::Chinese, {{column::Api, "开"}}},
        {"API switch off", "MinerApiSwitch=0", Language::English, {{column::Api, "OFF"}}},
        {"serial numbers written even empty",
         "PcbSn0=A1,PcbSn2=C3",
         Language::English,
         {{column::PcbSn0, "A1"}, {column::PcbSn1, ""}, {column::PcbSn2, "C3"}, {column::PcbSn3, ""}}},
        {"chip data", "ChipData=CH3301B-BINV21", Language::English, {{column::ChipData, "CH3301B-BINV21"}}},
        {"no chip data keeps the cell", "ChipData=", Language::English, {{column::ChipData, "OLD"}}},
    };
    for (const Case& c : cases) {
        MinerRecord record;
        // OLD shows which cells the parser writes: the serial-number cells are overwritten even
        // when their key is absent, while an empty ChipData leaves the old value.
        for (int id : {column::PcbSn0, column::PcbSn1, column::PcbSn2, column::PcbSn3, column::ChipData})
            record.set(id, "OLD");
        parseIdentityKeyList(c.text, record, c.lang);
        expectCells(record, c.expected, c.name);
    }
}

TEST(MacParse, NormalisesSixGroups) {
    // Each colon group is read as hex and written as two upper-case digits, six groups in all.
    // Missing groups and non-hex groups such as zz become 00, groups past the sixth are dropped,
    // and a trailing newline is ignored. A dash is no separator, so a dash-separated MAC keeps
    // only its leading A4.
    const std::pair<const char*, const char*> cases[] = {
        {"a:b:c:d:e:f", "0A:0B:0C:0D:0E:0F"},
        {"a4:bf:01:22:3c:5e\n", "A4:BF:01:22:3C:5E"},
        {"", "00:00:00:00:00:00"},
        {"1:2:3", "01:02:03:00:00:00"},
        {"zz:1:2:3:4:5:6:7", "00:01:02:03:04:05"},
        {"A4-BF-01-22-3C-5E", "A4:00:00:00:00:00"},
    };
    for (const auto& [input, mac] : cases) {
        MinerRecord record;
        parseMac(input, record, nullptr);
        EXPECT_EQ(record.get(column::MacAddr), mac) << input;
        EXPECT_EQ(record.get(column::Position), "") << input;
    }
}

TEST(MacParse, PositionFromTheBindingList) {
    // The last two entries share a MAC, so the first case shows that the earlier entry wins.
    const PositionList list = {
        {"A4:BF:01:22:3C:5D", "R01-S01-L01-P01"},
        {"A4:BF:01:22:3C:5E", "R01-S02-L03-P04"},
        {"A4:BF:01:22:3C:5E", "R09-S09-L09-P09"},
    };
    struct Case {
        const char* reply;
        const char* position;
    };
    const Case cases[] = {
        {"a4:bf:01:22:3c:5e", "R01-S02-L03-P04"},  // the first matching entry
        {"a4:bf:01:22:3c:5d", "R01-S01-L01-P01"},
        {"a4:bf:01:22:3c:5", "KEEP"},  // no entry: the cell is not written
    };
    for (const Case& c : cases) {
        MinerRecord record;
        // KEEP survives when nothing matches: the third reply normalises to A4:BF:01:22:3C:05,
        // which no entry holds.
        record.set(column::Position, "KEEP");
        parseMac(c.reply, record, &list);
        EXPECT_EQ(record.get(column::Position), c.position) << c.reply;
    }
    // An empty list gives nullopt, which differs from a found but empty place.
    EXPECT_EQ(lookupPosition({}, "A4:BF:01:22:3C:5E"), std::nullopt);
}

TEST(MacParse, PositionEntriesAreSearchedAsMacCommaPlace) {
    // The entry text "mac,place" contains the address and a comma somewhere; the place is
    // the entry without its first 18 characters.
    struct Case {
        PositionEntry entry;
        std::optional<std::string> position;
    };
    // Worked cases, with the entry joined as mac,place. XXA4:BF:01:22:3C:5E,P1 contains the MAC,
    // and dropping 18 characters leaves E,P1. ,A4:BF:01:22:3C:5E,P1 leaves ,P1, and
    // A4:BF:01:22:3C:5E,R1,P1 leaves R1,P1. A4:BF:01:22:3C:5,E,P1 never holds the whole MAC, so
    // nothing is found. The search is case-sensitive.
    const Case cases[] = {
        {{"A4:BF:01:22:3C:5E", "P1"}, "P1"},
        {{"a4:bf:01:22:3c:5e", "P1"}, std::nullopt},  // saved MACs are upper case
        {{"XXA4:BF:01:22:3C:5E", "P1"}, "E,P1"},
        {{"", "A4:BF:01:22:3C:5E,P1"}, ",P1"},
        {{"A4:BF:01:22:3C:5E,R1", "P1"}, "R1,P1"},
        {{"A4:BF:01:22:3C:5E", ""}, ""},
        {{"A4:BF:01:22:3C:5", "E,P1"}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lookupPosition({c.entry}, "A4:BF:01:22:3C:5E"), c.position) << c.entry.mac << "," << c.entry.place;
}

// The index a cycle makes of its position list finds what the reading entry by entry finds,
// whatever the entries hold (duplicates, commas, longer or shorter MACs, groups above 0xFF).
TEST(MacParse, PositionIndexFindsWhatTheListGives) {
    // The pools mix exact, prefixed, truncated, empty and comma-carrying MACs, a first group above
    // 0xFF, and places holding commas, MACs or non-ASCII text. One wanted MAC is held by no entry.
    static const char* const kMacs[] = {
        "A4:BF:01:22:3C:5E",    "A4:BF:01:22:3C:5F",  "XXA4:BF:01:22:3C:5E", "A4:BF:01:22:3C:5", "",
        "A4:BF:01:22:3C:5E,R1", "1FF:00:00:00:00:00", "00:00:00:00:00:00"};
    static const char* const kPlaces[] = {"P1",    "", "R01-S02", "A4:BF:01:22:3C:5F,P2", "1FF:00:00:00:00:00,x",
                                          "机房一"};
    static const char* const kWanted[] = {"A4:BF:01:22:3C:5E", "A4:BF:01:22:3C:5F", "1FF:00:00:00:00:00",
                                          "00:00:00:00:00:00", "A4:BF:01:22:3C:60"};
    // A fixed seed draws the same 3000 lists on every run, so a failure reproduces.
    std::mt19937 random(11);
    for (int round = 0; round < 3000; ++round) {
        PositionList list;
        // Zero to eleven entries per list, so empty lists are drawn too.
        for (int n = static_cast<int>(random() % 12); n > 0; --n)
            list.push_back({kMacs[random() % std::size(kMacs)], kPlaces[random() % std::size(kPlaces)]});
        const PositionIndex index(list);
        for (const char* mac : kWanted) ASSERT_EQ(index.lookup(mac), lookupPosition(list, mac)) << mac;
    }

    // A context's index is used by the typed replies; a list without one is read entry by entry.
    const PositionList list = {{"A4:BF:01:22:3C:5E", "R01"}, {"A4:BF:01:22:3C:5E", "R02"}};
    ParseContext indexed;
    indexed.setPositions(&list);
    ParseContext plain;
    plain.positions = &list;
    // Both contexts must give the first of the duplicate entries, R01, and normalise the
    // single-digit group 1 to 01.
    for (const ParseContext* context : {&indexed, &plain}) {
        MinerRecord record;
        parseMac("a4:bf:1:22:3c:5e", record, *context);
        EXPECT_EQ(record.get(column::Position), "R01");
        EXPECT_EQ(record.get(column::MacAddr), "A4:BF:01:22:3C:5E");
    }
}

TEST(MacParse, BindingRowsGiveMacAndPlace) {
    // A binding row is comma-separated, with the MAC in the third field and the place in the
    // fourth; a row too short to reach the MAC gives an empty one.
    EXPECT_EQ(positionEntryFromBindingRow("3,192.168.2.13,A4:BF:01:22:3C:5E,R01-S02-L03-P04,Alive,x,y,").place,
              "R01-S02-L03-P04");
    EXPECT_EQ(positionEntryFromBindingRow("3,192.168.2.13,A4:BF:01:22:3C:5E").mac, "A4:BF:01:22:3C:5E");
    EXPECT_EQ(positionEntryFromBindingRow("3").mac, "");

    testing::TempDir dir;
    // The [IP] section holds rows IP0, IP1 and so on with Count=2; the IP2 row lies past that
    // count and does not reach the list, as the size check pins.
    testing::writeFile(dir.file("ip-binding.ini"),
                       "[IP]\nRoom=1\nCount=2\nIP0=0,192.168.2.10,A4:BF:01:22:3C:5E,R01-S01-L01-P01,,,,\n"
                       "IP1=1,192.168.2.11,A4:BF:01:22:3C:5F,R01-S01-L01-P02,,,,\nIP2=ignored,,X,Y\n");
    const PositionList list = loadPositionList(IniFile(dir.file("ip-binding.ini")));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(lookupPosition(list, "A4:BF:01:22:3C:5F"), "R01-S01-L01-P02");
}

TEST(PowerSupplyParse, LegacyMt17) {
    struct Case {
        const char* text;
        const char* version;
        double power;  // -1: left alone
        const char* status;
    };
    // The version joins the first two dash fields. Power is the last field times the sixth over
    // 100: 214.6 × 1235 / 100 = 2650.31 W. A lower-case off in the seventh field sets Shutdown,
    // while on leaves the status. With an empty sixth field and upper-case OFF, neither power nor
    // status changes. A single field becomes the version with no dash.
    const Case cases[] = {
        {"PSU2800-V1.2-0-221.0-13.1-1235-on-214.6", "PSU2800-V1.2", 214.6 * 1235 / 100, "before"},
        {"PSU2800--0-221.0-13.1-1235-off-214.6", "PSU2800", 214.6 * 1235 / 100, "Shutdown"},
        {"-V1.2-0-221.0-13.1--OFF-214.6", "-V1.2", -1, "before"},
        {"PSU2800", "PSU2800", -1, "before"},
        {"", "", -1, "before"},
    };
    for (const Case& c : cases) {
        MinerRecord record;
        // -1 and before are markers: a case expecting them shows the parser did not write that
        // output.
        double power = -1;
        std::string status = "before";
        parsePowerSupplyMt17(c.text, record, power, status, Language::English);
        EXPECT_EQ(record.get(column::PowerVersion), c.version) << c.text;
        EXPECT_NEAR(power, c.power, 1e-9) << c.text;
        EXPECT_EQ(status, c.status) << c.text;
    }
}

TEST(PowerSupplyParse, TypedSections) {
    struct Case {
        const char* text;
        bool keyList;
        Language lang;
        const char* version;
        const char* status;
    };
    // The dash-form version joins name, revision and a trailing field; it is TWN in both long
    // texts, although their on/off word sits at different places. A three-field text leaves that
    // part empty, and an empty text gives "--". Lower-case off sets the shutdown word in the
    // chosen language; on and capital Off leave it. The key-list form prefixes PowerVender with V,
    // so a missing vendor still leaves a bare V.
    const Case cases[] = {
        {"PSU3300-V2.3--STM8_REV:V1.0--STM8-on-12.40-250.1-221.5-14.6-92-TWN", false, Language::English,
         "PSU3300-V2.3-TWN", "before"},
        {"PSU3300-V2.3-off-12.40-250.1-221.5-14.6-92-TWN", false, Language::Chinese, "PSU3300-V2.3-TWN", "关机"},
        {"PSU3300-V2.3-Off", false, Language::English, "PSU3300-V2.3-", "before"},
        {"", false, Language::English, "--", "before"},
        {"PowerName=PSU3600\r\nPowerRevision=V3.1\r\nPowerVender=2\r\nPowerOnOff=off\r\n", true, Language::Chinese,
         "PSU3600-V3.1-V2", "关机"},
        {"PowerName = PSU3600, PowerOnOff = off ", true, Language::English, "PSU3600--V", "Shutdown"},
        {"PowerOnOff=on", true, Language::English, "--V", "before"},
    };
    for (const Case& c : cases) {
        MinerRecord record;
        std::string status = "before";
        if (c.keyList) parsePowerSupplyKeyList(c.text, record, status, c.lang);
        else parsePowerSupplyDashForm(c.text, record, status, c.lang);
        EXPECT_EQ(record.get(column::PowerVersion), c.version) << c.text;
        EXPECT_EQ(status, c.status) << c.text;
    }
}

TEST(SwitchStatesParse, FirstTwoItemsOnly) {
    struct Case {
        const char* text;
        const char* ssh;
        const char* webPool;
    };
    // sshd counts as the first item and web_pool as the first or second; an item past the second
    // is ignored. A leading blank hides sshd, and web_pool=2 reads as ON. Cells start at - so
    // untouched ones are visible.
    const Case cases[] = {
        {"sshd=1,web_pool=0,api=1", "ON", "OFF"},
        {"web_pool=1", "-", "ON"},
        {"api=1,led=0,sshd=1", "-", "-"},
        {" sshd=1,web_pool=2", "-", "ON"},
        {"", "-", "-"},
    };
    for (const Case& c : cases) {
        MinerRecord record;
        record.set(column::Ssh, "-");
        record.set(column::WebPool, "-");
        parseSwitchStates(c.text, record, Language::English);
        EXPECT_EQ(record.get(column::Ssh), c.ssh) << c.text;
        EXPECT_EQ(record.get(column::WebPool), c.webPool) << c.text;
    }
}

TEST(PermissionsParse, KeepsTheText) {
    MinerRecord record;
    // The text is stored exactly as sent, without splitting the pairs.
    parsePermissions("user1=0,user2=2,user3=1", record);
    EXPECT_EQ(record.get(column::AccountPermission), "user1=0,user2=2,user3=1");
}

TEST(ExtraMeasurementsParse, ReplacesSummaryCells) {
    struct Case {
        const char* name;
        const char* text;
        Cells expected;
    };
    // Uptime 90321 s is 86400 + 3921, so it shows 1d 01:05 with seconds dropped. BoardNum sets how
    // many BoardTemp values are joined, so BoardTemp3 is ignored. An empty middle value keeps its
    // place (70__72), while an empty first one adds no separator (70_72). Without BoardNum Temp1
    // is empty, and keys other than Uptime need a leading comma.
    const std::vector<Case> cases = {
        {"full section",
         "Uptime=90321,PowerVOut=12.45,PowerVIn=221.8,PowerIIn=16.6,FanSpeedIn=5020,FanSpeedOut=5100,"
         "PowerFanSpeed=5600,EnvTemp=26.5,BoardNum=3,BoardTemp0=66,BoardTemp1=68,BoardTemp2=67,BoardTemp3=0",
         {{column::UpTime, "1d 01:05"},
          {column::Volt, "12.45"},
          {column::PowerVIn, "221.8"},
          {column::PowerIIn, "16.6"},
          {column::SpdIn, "5020"},
          {column::SpdOut, "5100"},
          {column::PowerSpd, "5600"},
          {column::Temp2, "26.5"},
          {column::Temp1, "66_68_67"}}},
        {"a board without temperature in the middle",
         "Uptime=1,BoardNum=3,BoardTemp0=70,BoardTemp1=,BoardTemp2=72",
         {{column::Temp1, "70__72"}}},
        {"the first board without temperature",
         "Uptime=1,BoardNum=3,BoardTemp0=,BoardTemp1=70,BoardTemp2=72",
         {{column::Temp1, "70_72"}}},
        {"no board count", "Uptime=1,BoardTemp0=70", {{column::Temp1, ""}}},
        {"uptime without comma, others need theirs",
         "Uptime=59|PowerVOut=12.45",
         {{column::UpTime, "59s"}, {column::Volt, ""}, {column::Temp2, ""}}},
    };
    for (const Case& c : cases) {
        MinerRecord record;
        // Volt starts as summary so a case can show that the extra section overwrites it, even
        // with an empty value.
        record.set(column::Volt, "summary");
        parseExtraMeasurements(c.text, record);
        expectCells(record, c.expected, c.name);
    }
    MinerRecord record;
    // A board count of two billion must still give a Temp1 under 200 characters, so the join
    // cannot emit one separator per claimed board.
    parseExtraMeasurements("Uptime=1,BoardNum=2000000000,BoardTemp0=70", record);
    EXPECT_LT(record.get(column::Temp1).size(), 200u);
}

TEST(ModelVersionText, FromTheIdentityText) {
    // The lower-cased type is followed by _v and the hash-board digits; HB20 and a plain 10 give
    // v20 and v10. With no digits or no such field the suffix is v0, a control byte shows as ?,
    // and an empty text gives _v0.
    const std::pair<const char*, const char*> cases[] = {
        {"Tarnix-T3-CB3-V2.1-HB20-C12-20230515.1.7-110T-BTC-0", "t3_v20"},
        {"Tarnix-T3S-CB5-V3.2-HB30-C12-20240611.3.2-126T-BTC-0", "t3s_v30"},
        {"Tarnix-T2-CB2-V1.8-10-C10-20210322.2.4-56T-BTC-0", "t2_v10"},
        {"Tarnix-T3-CB3-V2.1-HB-C12", "t3_v0"},
        {"Tarnix-T3-CB3", "t3_v0"},
        {"Tarnix-T\x01"
         "3-CB3-V2.1-HB20",
         "t?3_v20"},
        {"", "_v0"},
    };
    for (const auto& [text, model] : cases) EXPECT_EQ(modelVersionText(text), model) << text;
}

}  // namespace
}  // namespace tarnix
