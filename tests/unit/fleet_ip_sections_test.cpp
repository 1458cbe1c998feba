#include <gtest/gtest.h>

#include "fleet/ip_sections.h"
#include "settings/ini_file.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(IpAddress, ValidAddressRule) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"192.168.1.1", true},   {"0.0.0.0", true},       {"255.255.255.255", true}, {"192.168.1.256", false},
        {"192.168.1", false},    {"192.168.1.1.1", false}, {" 192.168.1.1", false},  {"192.168.1.x", false},
        {"192.168..1", false},   {"+1.2.3.4", false},     {"1.2.3.0004", false},     {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isValidAddress(c.text), c.valid) << c.text;
}

TEST(IpAddress, RangeCheck) {
    EXPECT_FALSE(checkRange("10.0.0.1", "10.0.0.1"));
    auto bad = checkRange("10.0.0.x", "10.0.0.1");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->message, TextId::InvalidIpAddress);
    EXPECT_EQ(bad->field, RangeCheckFailure::Field::Start);
    bad = checkRange("10.0.0.1", "10.0.0");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->field, RangeCheckFailure::Field::End);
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
    EXPECT_FALSE(e.truncated);
}

TEST(IpSections, ExpansionEdgesOfTheAddressSpace) {
    Expansion top = expandSections({IpSection::range("255.255.255.254", "255.255.255.255", "")}, "");
    EXPECT_EQ(top.addresses, (std::vector<std::string>{"255.255.255.254", "255.255.255.255"}));
    Expansion cross = expandSections({IpSection::range("127.255.255.255", "128.0.0.1", "")}, "");
    EXPECT_EQ(cross.addresses.size(), 3u);
    EXPECT_EQ(cross.addresses.back(), "128.0.0.1");
}

TEST(IpSections, ExpansionIsBounded) {
    const Expansion e = expandSections({IpSection::range("10.0.0.0", "10.255.255.255", "huge"),
                                        IpSection::range("11.0.0.1", "11.0.0.1", "after")},
                                       "", 1000);
    EXPECT_EQ(e.addresses.size(), 1000u);
    EXPECT_TRUE(e.truncated);
    EXPECT_EQ(e.addresses.back(), "10.0.3.231");
    // The default limit is a million addresses; a /8 is cut, not expanded whole.
    EXPECT_EQ(kMaxScanAddresses, 1048576u);
}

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
    EXPECT_EQ(IniFile(path).readString("IP", "CheckState0", ""), "0");
    EXPECT_FALSE(IniFile(path).hasKey("IP", "IPSection2"));

    const auto back = loadIpSections(path);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_FALSE(back[0].isFile);
    EXPECT_EQ(back[0].startIp, "192.168.2.1");
    EXPECT_EQ(back[0].endIp, "192.168.2.255");
    EXPECT_EQ(back[0].remark, "矿场1");
    EXPECT_FALSE(back[0].checked);
    EXPECT_TRUE(back[1].isFile);
    EXPECT_EQ(back[1].fileName, "list.txt");
    EXPECT_TRUE(loadIpSections(dir.file("none.ini")).empty());
}

}  // namespace
}  // namespace tarnix
