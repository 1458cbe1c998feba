/*
 * Tests address validation, range checks, the expansion of IP sections into an ordered list of
 * addresses, and loading and saving sections in an ini file. Expansion walks the sections in
 * order, turning each checked range or list file into addresses and keeping duplicates. It stops
 * at a limit while counting what it cut. Loading and saving go through the IP section's count key
 * and the per-index keys IPSectionN, CheckStateN and RemarkN. Each test writes its inputs into a
 * fresh TempDir, so no state is shared between them.
 */
#include <gtest/gtest.h>

#include "fleet/ip_sections.h"
#include "settings/ini_file.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

using testing::TempDir;
using testing::writeFile;

// Valid means exactly four dot-separated decimal fields of 0 to 255. Blanks, signs, empty fields,
// letters or a field of four digits such as "0004" make the text invalid.
TEST(IpAddress, ValidAddressRule) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"192.168.1.1", true}, {"0.0.0.0", true},        {"255.255.255.255", true}, {"192.168.1.256", false},
        {"192.168.1", false},  {"192.168.1.1.1", false}, {" 192.168.1.1", false},   {"192.168.1.x", false},
        {"192.168..1", false}, {"+1.2.3.4", false},      {"1.2.3.0004", false},     {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isValidAddress(c.text), c.valid) << c.text;
}

TEST(IpAddress, RangeCheck) {
    // checkRange returns nothing on success. A failure carries a message and the field that caused
    // it.
    EXPECT_FALSE(checkRange("10.0.0.1", "10.0.0.1"));
    auto bad = checkRange("10.0.0.x", "10.0.0.1");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->message, TextId::InvalidIpAddress);
    EXPECT_EQ(bad->field, RangeCheckFailure::Field::Start);
    bad = checkRange("10.0.0.1", "10.0.0");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->field, RangeCheckFailure::Field::End);
    // An end below the start is reported as EndIpLessThanStart; only the message is asserted here.
    bad = checkRange("10.0.1.0", "10.0.0.255");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->message, TextId::EndIpLessThanStart);
    // Unsigned comparison across 128.0.0.0.
    EXPECT_FALSE(checkRange("127.255.255.255", "128.0.0.1"));
}

TEST(IpSections, ExpansionInOrderWithDuplicates) {
    TempDir dir;
    writeFile(dir.file("IP/list.txt"), "10.0.0.5;rack a\r\nrack b;10.0.0.6\nfree word\n\n10.0.0.7\n10.0.0.300\n");
    const std::vector<IpSection> sections = {
        IpSection::range("192.168.2.1", "192.168.2.1", "one"),
        IpSection::range("10.0.0.255", "10.0.1.1", "across"),
        IpSection::range("1.1.1.1", "1.1.1.9", "unchecked", false),
        IpSection::file("list.txt"),
        IpSection::range("10.0.1.0", "10.0.1.1", "overlap"),
        IpSection::file("missing.txt"),
        IpSection::range("10.0.0.9", "10.0.0.8", "reversed"),
    };
    const Expansion e = expandSections(sections, dir.file("IP"));
    const std::vector<std::string> expected = {"192.168.2.1", "10.0.0.255", "10.0.1.0", "10.0.1.1", "10.0.0.5",
                                               "10.0.0.6",    "10.0.0.7",   "10.0.1.0", "10.0.1.1"};
    EXPECT_EQ(e.addresses, expected);
    EXPECT_FALSE(e.truncated());
}

TEST(IpSections, ExpansionEdgesOfTheAddressSpace) {
    Expansion top = expandSections({IpSection::range("255.255.255.254", "255.255.255.255", "")}, "");
    EXPECT_EQ(top.addresses, (std::vector<std::string>{"255.255.255.254", "255.255.255.255"}));
    Expansion cross = expandSections({IpSection::range("127.255.255.255", "128.0.0.1", "")}, "");
    EXPECT_EQ(cross.addresses.size(), 3u);
    EXPECT_EQ(cross.addresses.back(), "128.0.0.1");
}

TEST(IpSections, RangeEndsAreComposedArithmetically) {
    // A field above 255 carries into the fields before it: a·2^24 + b·2^16 + c·2^8 + d in
    // unsigned 32-bit values.
    struct Case {
        const char* start;
        const char* end;
        size_t count;
        const char* first;
        const char* last;
    };
    const Case cases[] = {
        {"10.2.0.250", "10.2.0.300", 51, "10.2.0.250", "10.2.1.44"},
        {"10.2.0.256", "10.2.0.257", 2, "10.2.1.0", "10.2.1.1"},
        {"10.2.300.0", "10.2.300.1", 2, "10.3.44.0", "10.3.44.1"},
        {"10.2.0.0", "10.1.256.0", 1, "10.2.0.0", "10.2.0.0"},  // both ends the same number
        {"9.255.255.255", "9.255.255.257", 3, "9.255.255.255", "10.0.0.1"},
        {"255.255.255.250", "255.255.255.300", 0, "", ""},  // the end wraps below the start
        {"10.2.0.300", "10.2.0.250", 0, "", ""},
    };
    for (const Case& c : cases) {
        const Expansion e = expandSections({IpSection::range(c.start, c.end, "")}, "");
        ASSERT_EQ(e.addresses.size(), c.count) << c.start << " ~ " << c.end;
        if (c.count == 0) continue;
        EXPECT_EQ(e.addresses.front(), c.first) << c.start << " ~ " << c.end;
        EXPECT_EQ(e.addresses.back(), c.last) << c.start << " ~ " << c.end;
    }
    const Expansion wide = expandSections({IpSection::range("10.2.0.250", "10.2.0.300", "")}, "");
    // Index 5 is 250 + 5 = 255, and index 6 carries into the third field as 10.2.1.0.
    EXPECT_EQ(wide.addresses[5], "10.2.0.255");
    EXPECT_EQ(wide.addresses[6], "10.2.1.0");
    EXPECT_EQ(addressNumber("10.2.0.300"), addressNumber("10.2.1.44"));
}

// A CheckState value is checked when it reads as a non-zero leading integer, such as "2", "-1",
// "007" or " 3". "0", "00", "x", an empty value and a missing key all leave the section unchecked.
TEST(IpSections, AnyNonZeroCheckStateIsChecked) {
    TempDir dir;
    struct Case {
        const char* value;  // nullptr: the key is missing
        bool checked;
    };
    const Case cases[] = {{"1", true},   {"0", false}, {"2", true}, {"-1", true}, {"007", true},
                          {"00", false}, {"x", false}, {"", false}, {" 3", true}, {nullptr, false}};
    // Section i covers the single address 10.9.i.1, so each case can be traced to its own address.
    std::string ini = "[IP]\nIPSectionCount=" + std::to_string(std::size(cases)) + "\n";
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string n = std::to_string(i);
        if (cases[i].value != nullptr) ini += "CheckState" + n + "=" + cases[i].value + "\n";
        ini += "IPSection" + n + "=10.9." + n + ".1 ~ 10.9." + n + ".1\nRemark" + n + "=r\n";
    }
    writeFile(dir.file("ip.ini"), ini);
    const auto sections = loadIpSections(dir.file("ip.ini"));
    ASSERT_EQ(sections.size(), std::size(cases));
    std::vector<std::string> expected;
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(sections[i].checked, cases[i].checked)
            << "CheckState=" << (cases[i].value ? cases[i].value : "(none)");
        if (cases[i].checked) expected.push_back("10.9." + std::to_string(i) + ".1");
    }
    // Only checked sections expand, in index order.
    EXPECT_EQ(expandSections(sections, dir.file("IP")).addresses, expected);
}

TEST(IpSections, ExpansionIsBoundedAndCountsWhatItCuts) {
    TempDir dir;
    writeFile(dir.file("IP/list.txt"), "10.0.0.5\n10.0.0.6\nno address\n10.0.0.7\n");
    struct Case {
        const char* name;
        std::vector<IpSection> sections;
        size_t limit;
        size_t kept;
        uint64_t cut;
        const char* last;
    };
    const Case cases[] = {
        {"a /8 and one more",
         {IpSection::range("10.0.0.0", "10.255.255.255", "huge"), IpSection::range("11.0.0.1", "11.0.0.1", "after")},
         1000,
         1000,
         16777217u - 1000u,
         "10.0.3.231"},
        {"exactly at the limit", {IpSection::range("10.0.0.1", "10.0.0.10", "")}, 10, 10, 0, "10.0.0.10"},
        {"one over", {IpSection::range("10.0.0.1", "10.0.0.11", "")}, 10, 10, 1, "10.0.0.10"},
        {"a file across the limit",
         {IpSection::range("10.0.0.1", "10.0.0.8", ""), IpSection::file("list.txt")},
         10,
         10,
         1,
         "10.0.0.6"},
        {"unchecked sections do not count",
         {IpSection::range("10.0.0.1", "10.0.0.10", ""), IpSection::range("10.1.0.0", "10.1.255.255", "", false),
          IpSection::file("list.txt", false)},
         10,
         10,
         0,
         "10.0.0.10"},
        {"the whole address space",
         {IpSection::range("0.0.0.0", "255.255.255.255", "")},
         3,
         3,
         4294967296u - 3u,
         "0.0.0.2"},
    };
    for (const Case& c : cases) {
        const Expansion e = expandSections(c.sections, dir.file("IP"), c.limit);
        EXPECT_EQ(e.addresses.size(), c.kept) << c.name;
        EXPECT_EQ(e.cut, c.cut) << c.name;
        EXPECT_EQ(e.truncated(), c.cut != 0) << c.name;
        EXPECT_EQ(e.wanted(), c.kept + c.cut) << c.name;
        if (!e.addresses.empty()) {
            EXPECT_EQ(e.addresses.back(), c.last) << c.name;
        }
    }
    // The default limit is a million addresses; a /8 is cut, not expanded whole.
    EXPECT_EQ(kMaxScanAddresses, 1048576u);
}

// Saving five sections and then two must leave only the second set. Seven keys remain and
// IPSection2 is absent, which shows the keys of indexes 2 to 4 were removed.
TEST(IpSections, SaveRemovesStaleKeysAndRoundTrips) {
    TempDir dir;
    const std::string path = dir.file("ip.ini");
    std::vector<IpSection> five;
    for (int i = 0; i < 5; ++i)
        five.push_back(IpSection::range("10.0." + std::to_string(i) + ".1", "10.0." + std::to_string(i) + ".9",
                                        "矿场" + std::to_string(i)));
    ASSERT_TRUE(saveIpSections(path, five));
    const std::vector<IpSection> two = {IpSection::range("192.168.2.1", "192.168.2.255", "矿场1", false),
                                        IpSection::file("list.txt")};
    ASSERT_TRUE(saveIpSections(path, two));

    const auto keys = IniFile(path).readSection("IP");
    ASSERT_EQ(keys.size(), 7u);
    EXPECT_EQ(IniFile(path).readString("IP", "IPSectionCount", ""), "2");
    EXPECT_EQ(IniFile(path).readString("IP", "IPSection0", ""), "192.168.2.1 ~ 192.168.2.255");
    // An unchecked section is written as "0".
    EXPECT_EQ(IniFile(path).readString("IP", "CheckState0", ""), "0");
    EXPECT_FALSE(IniFile(path).hasKey("IP", "IPSection2"));

    const auto back = loadIpSections(path);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_FALSE(back[0].isFile);
    EXPECT_EQ(back[0].startIp, "192.168.2.1");
    EXPECT_EQ(back[0].endIp, "192.168.2.255");
    // The non-ASCII remark must survive the save and the load unchanged.
    EXPECT_EQ(back[0].remark, "矿场1");
    EXPECT_FALSE(back[0].checked);
    EXPECT_TRUE(back[1].isFile);
    EXPECT_EQ(back[1].fileName, "list.txt");
    // A missing ini file gives an empty list rather than a failure.
    EXPECT_TRUE(loadIpSections(dir.file("none.ini")).empty());
}

}  // namespace
}  // namespace tarnix
