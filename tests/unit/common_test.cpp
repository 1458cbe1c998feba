/*
 * Tests the shared text helpers: duration text, the CRC-32 register, lookups in comma-separated
 * API replies and key lists, leading-number parsing, GBK-to-UTF-8 conversion and the two-language
 * text table.
 */
#include <gtest/gtest.h>

#include "common/crc32.h"
#include "common/strings.h"
#include "common/text_table.h"
#include "common/time_text.h"

namespace tarnix {
namespace {

TEST(DurationText, FormatsByLargestUnit) {
    struct Case {
        long long seconds;
        const char* text;
    };
    // Below a minute the text shows seconds; below a day it shows hours:minutes, so 61 s gives
    // "00:01". Longer spans add whole days. Negative input gives empty text.
    const Case cases[] = {
        {0, "00s"},
        {59, "59s"},
        {60, "00:01"},
        {61, "00:01"},
        {3599, "00:59"},
        {3600, "01:00"},
        {86399, "23:59"},
        {86400, "1d 00:00"},
        {86400 + 3600 + 60 + 1, "1d 01:01"},
        {40 * 86400 + 5, "40d 00:00"},
        {-1, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(durationText(c.seconds), c.text) << c.seconds;
}

TEST(Crc32Register, MatchesKnownRegisterWithoutFinalInversion) {
    EXPECT_EQ(crc32Register("abc"), 0xCADBBE3Du);
    // Empty input leaves the register at its initial value.
    EXPECT_EQ(crc32Register(""), 0xFFFFFFFFu);
    // Continuing a register over pieces equals one pass.
    uint32_t reg = crc32Update(kCrcInitial, "a", 1);
    reg = crc32Update(reg, "bc", 2);
    EXPECT_EQ(reg, 0xCADBBE3Du);
    // Complementing the register gives the standard CRC-32 check value for "123456789".
    EXPECT_EQ(~crc32Register("123456789"), 0xCBF43926u);
}

TEST(ValueLookup, TakesTextUpToCommaOrBar) {
    const std::string text = "STATUS=S,When=1|SUMMARY,Elapsed=100,MHS av=45678901.50|POOLS,URL=a,Power=3200";
    // The key carries its leading comma, and the value ends at the next ',' or '|'.
    EXPECT_EQ(lookupValue(text, ",Elapsed="), "100");
    EXPECT_EQ(lookupValue(text, ",MHS av="), "45678901.50");
    EXPECT_EQ(lookupValue(text, ",Power="), "3200");
    EXPECT_EQ(lookupValue(text, ",Missing="), "");
    EXPECT_EQ(lookupValue("A=1,B=", ",B="), "");
    // First occurrence wins; the search is case-sensitive.
    EXPECT_EQ(lookupValue(",X=1,X=2", ",X="), "1");
    EXPECT_EQ(lookupValue(",x=1", ",X="), "");
}

TEST(KeyListLookup, TrimsItemsAndStopsAtSecondEquals) {
    const std::string text = " Name = alpha ,Other=1, Last=x=y,Empty=";
    EXPECT_EQ(lookupKeyList(text, "Name"), "alpha");
    EXPECT_EQ(lookupKeyList(text, "Other"), "1");
    // Items split at commas and are trimmed, and a value ends at its next '=', so "Last=x=y" gives
    // "x".
    EXPECT_EQ(lookupKeyList(text, "Last"), "x");
    EXPECT_EQ(lookupKeyList(text, "Empty"), "");
    EXPECT_EQ(lookupKeyList(text, "name"), "");     // case-sensitive
    EXPECT_EQ(lookupKeyList("a=1,b=2", "b"), "2");  // item after the last comma
    EXPECT_EQ(lookupKeyList("", "a"), "");
}

TEST(LeadingNumbers, ReadLikeTheProfileAndCReaders) {
    EXPECT_EQ(parseLeadingInt("42abc"), 42);
    EXPECT_EQ(parseLeadingInt("  -7"), -7);
    EXPECT_EQ(parseLeadingInt("x1"), 0);
    EXPECT_EQ(parseLeadingInt(""), 0);
    // Values too large for int clamp to 2147483647.
    EXPECT_EQ(parseLeadingInt("99999999999999999999"), 2147483647);
    EXPECT_DOUBLE_EQ(parseLeadingReal(" 85.5%"), 85.5);
    EXPECT_DOUBLE_EQ(parseLeadingReal("-1e2x"), -100.0);
    EXPECT_DOUBLE_EQ(parseLeadingReal("abc"), 0.0);
}

TEST(TextEncoding, GbkFilesAreReadAsUtf8) {
    EXPECT_TRUE(isValidUtf8("状态 ok"));
    const std::string gbk = "\xBF\xF3\xBB\xFA";  // 矿机 in GBK
    EXPECT_FALSE(isValidUtf8(gbk));
    EXPECT_EQ(toUtf8(gbk), "矿机");
    // Each of these characters takes three UTF-8 bytes, so a 4-byte limit keeps only the first.
    EXPECT_EQ(cutUtf8("状态", 4), "状");  // never splits a character
}

TEST(TextTable, GivesBothLanguages) {
    EXPECT_EQ(text(TextId::IpListEmpty, Language::English), "The IP list is empty");
    EXPECT_EQ(text(TextId::IpListEmpty, Language::Chinese), "IP 列表为空");
    // Setting 0 selects Chinese; 7 selects English.
    EXPECT_EQ(languageFromSetting(0), Language::Chinese);
    EXPECT_EQ(languageFromSetting(7), Language::English);
}

}  // namespace
}  // namespace tarnix
