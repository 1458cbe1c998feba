// The one-pass readers of status texts give exactly what one lookup per key gives, and numbers
// are written exactly as printf writes them, whatever the text or the value.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/strings.h"
#include "common/time_text.h"
#include "status/reply_keys.h"

namespace tarnix {
namespace {

// Texts built from the pieces that make lookups differ: separators, keys that are the end of
// other names, keys inside values, repeated keys, "=" inside values.
std::string randomText(std::mt19937& random) {
    static const char* const kPieces[] = {
        ",",
        "|",
        "=",
        "Uptime=",
        "SysUptime=",
        "MHS av=",
        "XMHS av=",
        "Slot=",
        "7",
        "-3.5",
        "abc",
        ",Uptime=",
        "Error Code ",
        "Error Code 1=",
        "Error Code 01=",
        "Error Code 63=",
        "Error Code 64=",
        "BoardTemp0=",
        "BoardTemp10=",
        " ",
        "Power=",
        "Power Rate=",
        "|Power=",
        "x=y=z",
        "URL=",
        "User=",
        "\r\n",
        "#",
        "矿机",
        "\xFF",
    };
    // Any piece may be picked, and a text has zero to 40 pieces, so the empty text is among the
    // inputs.
    std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1);
    std::uniform_int_distribution<int> length(0, 40);
    std::string text;
    for (int n = length(random); n > 0; --n) text += kPieces[piece(random)];
    return text;
}

TEST(ReplyKeys, OnePassGivesWhatOneLookupPerKeyGives) {
    // The same key with and without its comma cannot be in one set (their values differ).
    const ReplyKeys withComma({",Uptime=", ",MHS av=", ",Power=", ",Power Rate=", ",x="}, "Error Code ");
    // Each set also takes a family prefix, whose numbered keys are read through values.indexed
    // below.
    const ReplyKeys plain({"Uptime=", "MHS av=", "Slot=", "URL=", "User="}, "BoardTemp");
    const ReplyKeys* sets[] = {&withComma, &plain};
    const std::vector<std::vector<std::string_view>> setKeys = {
        {",Uptime=", ",MHS av=", ",Power=", ",Power Rate=", ",x="}, {"Uptime=", "MHS av=", "Slot=", "URL=", "User="}};
    // Both families are probed with a leading comma, so the plain set's BoardTemp keys are
    // compared in the form ",BoardTempN=".
    const char* const families[] = {",Error Code %d=", ",BoardTemp%d="};

    // A fixed seed makes the 20000 texts the same on every run, so a failure can be reproduced
    // from its message.
    std::mt19937 random(20261213);
    for (int round = 0; round < 20000; ++round) {
        const std::string text = randomText(random);
        for (size_t s = 0; s < 2; ++s) {
            // find reads all keys of a set in one pass. Its values are indexed in the order the
            // keys were given to the constructor, which setKeys repeats.
            const ReplyKeys::Values values = sets[s]->find(text);
            for (size_t k = 0; k < setKeys[s].size(); ++k)
                ASSERT_EQ(values[k], lookupValue(text, setKeys[s][k])) << setKeys[s][k] << " in \"" << text << '"';
            // Indices -1, 64 and 65 lie outside the family's range of 0 to 63 and must give an
            // empty view, whatever the text holds.
            for (int i = -1; i <= 65; ++i) {
                char key[40];
                std::snprintf(key, sizeof key, families[s], i);
                const std::string_view expected = i >= 0 && i < 64 ? lookupValue(text, key) : std::string_view{};
                ASSERT_EQ(values.indexed(i), expected) << key << " in \"" << text << '"';
            }
        }
    }
}

TEST(ReplyKeys, KeyListInOnePass) {
    const KeyListNames names({"MinerType", "PowerMode", "x", "PcbSn0"});
    const std::vector<std::string_view> wanted = {"MinerType", "PowerMode", "x", "PcbSn0"};
    // The pieces mix the names with longer forms (PcbSn01), spaces, tabs and repeated '=', so the
    // one-pass reader must match lookupKeyList at every boundary.
    static const char* const kPieces[] = {",",       "=",  " ",  "MinerType", "PowerMode", "x",  "PcbSn0",
                                          "PcbSn01", "T3", "\t", "a=b",       " x = 1 ",   "==", "矿机"};
    std::mt19937 random(7);
    std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1);
    std::uniform_int_distribution<int> length(0, 30);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (int n = length(random); n > 0; --n) text += kPieces[piece(random)];
        const KeyListNames::Values values = names.find(text);
        for (size_t k = 0; k < wanted.size(); ++k)
            ASSERT_EQ(values[k], lookupKeyList(text, wanted[k])) << wanted[k] << " in \"" << text << '"';
    }
}

TEST(ReplyKeys, BadKeysAreRefused) {
    // Construction refuses a key with no trailing '=', a key with an empty name, or a key with a
    // comma inside. KeyListNames refuses '=' in a name and an empty name.
    EXPECT_THROW(ReplyKeys({"Uptime"}), std::logic_error);
    EXPECT_THROW(ReplyKeys({",="}), std::logic_error);
    EXPECT_THROW(ReplyKeys({"a,b="}), std::logic_error);
    EXPECT_THROW(KeyListNames({"a=b"}), std::logic_error);
    EXPECT_THROW(KeyListNames({""}), std::logic_error);
}

TEST(NumberTexts, FixedTextIsWhatPrintfWrites) {
    // The fixed cases cover signed zero, halfway values such as 2.5 and 0.9995, the largest and
    // smallest doubles, infinities and NaNs; random bit patterns and three-decimal values are
    // added below.
    std::vector<double> values = {0.0,      -0.0,      0.125,  0.0005, 2.5,  3.5,         -2.5,
                                  0.9995,   1e308,     -1e308, 5e-324, 1e22, 96012.34567, 45678901.5 / 1000000.0,
                                  INFINITY, -INFINITY, NAN,    -NAN};
    std::mt19937_64 random(3);
    for (int i = 0; i < 20000; ++i) {
        uint64_t bits = random();
        double v;
        // Copying random bits into a double reaches every exponent, including subnormals and NaN
        // payloads.
        std::memcpy(&v, &bits, sizeof v);
        values.push_back(v);
        values.push_back(static_cast<double>(random() % 1000000000) / 1000.0);
    }
    for (double v : values) {
        for (int precision : {0, 1, 2, 3}) {
            // 400 bytes hold the longest case, -1e308 at precision 3: a sign, 309 digits, a point
            // and three decimals make 314 characters, plus the terminator.
            char expected[400];
            std::snprintf(expected, sizeof expected, "%.*f", precision, v);
            ASSERT_EQ(fixedText(v, precision), expected) << precision;
        }
    }
    // integerText must match std::to_string from zero up to the largest 64-bit value and down to
    // the smallest 32-bit value.
    for (long long v : {0LL, 7LL, -7LL, 2147483647LL, -2147483648LL, 9223372036854775807LL})
        EXPECT_EQ(integerText(v), std::to_string(v));
}

TEST(NumberTexts, DurationsAsTheFormatsWriteThem) {
    // The expected texts follow the formats directly: a negative count gives an empty text, under
    // a minute gives "SSs", under an hour "00:MM", under a day "HH:MM", and otherwise days then
    // "HH:MM". For example, 90061 s gives m = 1501, h = 25 and d = 1, so "1d 01:01".
    for (long long s : {-1LL, 0LL, 5LL, 59LL, 60LL, 61LL, 3599LL, 3600LL, 86399LL, 86400LL, 90061LL, 8640000000LL}) {
        const long long m = s / 60, h = m / 60, d = h / 24;
        char expected[64] = "";
        if (s < 0) expected[0] = '\0';
        else if (m == 0) std::snprintf(expected, sizeof expected, "%02llds", s % 60);
        else if (h == 0) std::snprintf(expected, sizeof expected, "00:%02lld", m % 60);
        else if (d == 0) std::snprintf(expected, sizeof expected, "%02lld:%02lld", h % 24, m % 60);
        else std::snprintf(expected, sizeof expected, "%lldd %02lld:%02lld", d, h % 24, m % 60);
        EXPECT_EQ(durationText(s), expected) << s;
    }
}

}  // namespace
}  // namespace tarnix
