// The pure parts of the firmware transfer: image generations, the legacy compatibility check, the
// shape of the firmware stream and the reading of upgrade reports.

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <vector>

#include "protocol/firmware_transfer.h"
#include "support/firmware_builder.h"

namespace tarnix {
namespace {

using testing::firmware::localNoon;

// imageGeneration maps API versions 0 to 5 to generation 0, 6 to 9 to generation 1 and 10 to 15 to
// generation 2. The negative version -127 also falls to generation 0.
TEST(FirmwareTransfer, ImageGenerationByApiVersion) {
    const int expected[] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2};
    // expected is indexed by v, so the table must keep one entry for each version from 0 to 15.
    for (int v = 0; v <= 15; ++v) EXPECT_EQ(imageGeneration(v), expected[v]) << v;
    EXPECT_EQ(imageGeneration(-127), 0);
}

// The cases show a threshold day of 20190717. A miner dated on or after it needs firmware built on
// or after it. A miner dated 0 is treated as unknown and passes. Platform 1 instead compares the
// image's power major and minor with the version string. An empty string counts as 0.0, and a
// default LegacyImageFacts or platform 2 never passes.
TEST(FirmwareTransfer, LegacyCompatibility) {
    LegacyImageFacts builtJuly1;
    builtJuly1.platform = 0;
    builtJuly1.buildTime = localNoon(2019, 7, 1);
    // Copies builtJuly1 so that only the build time differs between the two facts.
    LegacyImageFacts builtJuly17 = builtJuly1;
    builtJuly17.buildTime = localNoon(2019, 7, 17);
    // buildTime stays at its default, and the case expects this kind to pass even against the late
    // miner date 20200101.
    LegacyImageFacts noBuildTime;
    noBuildTime.platform = 0;
    LegacyImageFacts power12_3;
    power12_3.platform = 1;
    power12_3.powerMajor = 12;
    power12_3.powerMinor = 3;
    LegacyImageFacts power0_0;
    power0_0.platform = 1;
    // Every field keeps its default, which the cases expect to be rejected.
    LegacyImageFacts unparsed;
    LegacyImageFacts platform2;
    platform2.platform = 2;

    struct Case {
        const char* name;
        LegacyImageFacts facts;
        int minerDate;
        const char* powerVersion;
        bool compatible;
    } cases[] = {
        {"new miner, firmware built before the threshold", builtJuly1, 20190801, "", false},
        {"new miner, firmware built on the threshold day", builtJuly17, 20190717, "", true},
        {"miner dated the day before the threshold", builtJuly1, 20190716, "", true},
        {"miner of unknown date", builtJuly1, 0, "", true},
        {"a kind without a build time", noBuildTime, 20200101, "", true},
        {"power supply 12.3", power12_3, 0, "V12-PSU-3", true},
        {"power supply minor by its lowest 4 bits", power12_3, 0, "V12-PSU-19", true},
        {"power supply of another minor", power12_3, 0, "V12-PSU-4", false},
        {"power supply of another major", power12_3, 0, "V13-PSU-3", false},
        {"no row counts as 0.0", power0_0, 0, "", true},
        {"no row against 12.3", power12_3, 0, "", false},
        {"nothing parsed", unparsed, 0, "", false},
        {"unknown platform", platform2, 0, "", false},
    };
    // The case name is streamed so that a failing expectation names its case.
    for (const Case& c : cases)
        EXPECT_EQ(legacyCompatible(c.facts, c.minerDate, c.powerVersion), c.compatible) << c.name;
}

// Every send call of a stream, as the socket would see it.
std::vector<std::vector<uint8_t>> sends;
// Holds the index of the send call that fails. -1 never matches sends.size(), so no call fails.
int failAtSend = -1;

// The socket argument is ignored. A call is refused without being recorded when the number already
// recorded equals failAtSend, so failAtSend = 2 lets two sends through and fails the third.
bool recordSend(int, const void* bytes, size_t size) {
    if (int(sends.size()) == failAtSend) return false;
    const auto* p = static_cast<const uint8_t*>(bytes);
    sends.emplace_back(p, p + size);
    return true;
}

// Without burst, the image goes in pieces of at most 1024 bytes, for example 2500 = 1024 + 1024 +
// 452. A burst sends it in one call, and an empty burst sends only the length.
TEST(FirmwareTransfer, StreamPiecesAndBurst) {
    struct Case {
        size_t length;
        bool burst;
        std::vector<size_t> sizes;  // after the 4 length bytes
    } cases[] = {
        {2500, false, {1024, 1024, 452}},
        {2048, false, {1024, 1024}},
        {1000, false, {1000}},
        {2500, true, {2500}},
        {0, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + (c.burst ? " burst" : " pieces"));
        std::vector<uint8_t> image(c.length);
        // i * 7 truncated to a byte gives a varied pattern, so the join below catches reordered or
        // lost bytes, not just a wrong total.
        for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7);
        sends.clear();
        failAtSend = -1;
        // The descriptor -1 is never used, because recordSend ignores its first argument.
        EXPECT_TRUE(sendFirmwareStream(-1, image, c.burst, recordSend));
        ASSERT_EQ(sends.size(), c.sizes.size() + 1);
        // The length prefix is little-endian with three bytes of length and a zero fourth byte.
        const uint8_t length[4] = {uint8_t(c.length), uint8_t(c.length >> 8), uint8_t(c.length >> 16), 0};
        EXPECT_EQ(sends[0], std::vector<uint8_t>(length, length + 4));
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            EXPECT_EQ(sends[i + 1].size(), c.sizes[i]);
            joined.insert(joined.end(), sends[i + 1].begin(), sends[i + 1].end());
        }
        EXPECT_EQ(joined, image);
    }
    std::vector<uint8_t> image(2500);
    sends.clear();
    EXPECT_EQ(sends.size(), 0u);
    // 2500 is 0x09C4, so little-endian order gives C4 09 00 00. This checks the byte order
    // independently of the shifts used above.
    const uint8_t expected[4] = {0xC4, 0x09, 0x00, 0x00};
    sendFirmwareStream(-1, image, false, recordSend);
    EXPECT_EQ(sends[0], std::vector<uint8_t>(expected, expected + 4));

    // A failed send ends the stream at once.
    sends.clear();
    // The length prefix and the first piece succeed and the second piece fails. Two sends are
    // recorded and the stream reports false.
    failAtSend = 2;
    EXPECT_FALSE(sendFirmwareStream(-1, image, false, recordSend));
    EXPECT_EQ(sends.size(), 2u);
    // Resets the global so that no later call to recordSend in this binary is refused.
    failAtSend = -1;
}

// A poll reply as the bytes arrive: header (magic, type, result, payload length) and payload.
std::string pollReply(const std::string& payload, uint32_t type = 21, uint16_t result = 0,
                      uint32_t magic = kFrameMagic) {
    // The header is kFrameHeaderSize bytes filled by writeTypedHeader. The payload length is the
    // payload size cut to 16 bits and the last field is 0. The defaults give type 21, result 0 and
    // kFrameMagic.
    std::string out(kFrameHeaderSize, '\0');
    writeTypedHeader(reinterpret_cast<uint8_t*>(out.data()),
                     TypedHeader{magic, type, result, uint16_t(payload.size()), 0});
    return out + payload;
}

TEST(FirmwareTransfer, UpgradePollReplies) {
    // The expected final words come from internalWord, so they follow whatever text the status
    // table gives them.
    const std::string success = std::string(internalWord(StatusWord::UpgradeSuccess));
    const std::string failed = std::string(internalWord(StatusWord::UpgradeFailed));
    struct Case {
        const char* what;
        std::string reply;
        bool complete;
        std::optional<UpgradeWait> pending;  // none: a final word
        std::string word;                    // the final word, or the word meanwhile
        std::string reason;                  // why (a failure, a rejected or report-less reply)
    } cases[] = {
        {"success", pollReply("upgrade=success"), true, std::nullopt, success, ""},
        {"failed", pollReply("upgrade=failed"), true, std::nullopt, failed, "upgrade=failed"},
        // Words, not pieces of words: "unsuccessful" holds "success" and is a failure.
        {"unsuccessful", pollReply("upgrade=unsuccessful"), true, std::nullopt, failed, "upgrade=unsuccessful"},
        {"Upgrade Failed", pollReply("upgrade=Upgrade Failed"), true, std::nullopt, failed, "upgrade=Upgrade Failed"},
        {"failure wins", pollReply("upgrade=failed-success"), true, std::nullopt, failed, "upgrade=failed-success"},
        // Negation.
        {"not successful", pollReply("upgrade=not successful"), true, std::nullopt, failed, "upgrade=not successful"},
        {"no success", pollReply("upgrade=no success"), true, std::nullopt, failed, "upgrade=no success"},
        {"not been successful", pollReply("upgrade=NOT been successful"), true, std::nullopt, failed,
         "upgrade=NOT been successful"},
        // Every success word is final.
        {"successfully", pollReply("upgrade=successfully"), true, std::nullopt, success, ""},
        {"successful", pollReply("upgrade=Successful\n"), true, std::nullopt, success, ""},
        // The value of the key "upgrade", wherever it stands.
        {"another key first", pollReply("step=2,upgrade=success"), true, std::nullopt, success, ""},
        {"another key after", pollReply("upgrade=installing,step=3"), true, UpgradeWait::Progress, "installing", ""},
        {"a key that only ends in upgrade", pollReply("noupgrade=success"), true, UpgradeWait::NoReport, failed,
         "no upgrade result"},
        // Progress: shown and asked again.
        {"installing", pollReply("upgrade=installing"), true, UpgradeWait::Progress, "installing", ""},
        {"a percentage", pollReply("upgrade=45%"), true, UpgradeWait::Progress, "45%", ""},
        {"success then rebooting", pollReply("upgrade=success rebooting"), true, UpgradeWait::Progress,
         "success rebooting", ""},
        // A word the table does not know is final: a failure, the value as its reason.
        {"successor", pollReply("upgrade=successor"), true, std::nullopt, failed, "upgrade=successor"},
        {"digits and words", pollReply("upgrade=code 7"), true, std::nullopt, failed, "upgrade=code 7"},
        // No value: no report, asked again.
        {"empty value", pollReply("upgrade="), true, UpgradeWait::NoReport, failed, "no upgrade result (empty value)"},
        {"no key", pollReply("status=idle"), true, UpgradeWait::NoReport, failed, "no upgrade result"},
        {"nothing", pollReply(""), true, UpgradeWait::NoReport, failed, "no upgrade result"},
        // Replies that are not read at all: the word shown so far stays.
        {"wrong magic", pollReply("upgrade=success", 21, 0, 0x12345678u), true, UpgradeWait::Rejected, "",
         "invalid reply"},
        {"wrong type", pollReply("upgrade=success", 99), true, UpgradeWait::Rejected, "", "invalid reply"},
        {"wrong magic and type", pollReply("upgrade=success", 99, 0, 0x5A5A7F7Fu), true, UpgradeWait::Rejected, "",
         "invalid reply"},
        {"a refusal code", pollReply("upgrade=success", 21, 6), true, UpgradeWait::Rejected, "", "No Permission"},
        {"a code without text", pollReply("upgrade=success", 21, 1), true, UpgradeWait::Rejected, "",
         "refused by the miner (error code 1)"},
        {"truncated", pollReply("upgrade=success").substr(0, 20), false, UpgradeWait::Rejected, "",
         "invalid reply (truncated)"},
        {"shorter than a header", std::string("upgrade=success"), false, UpgradeWait::Rejected, "", "invalid reply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const UpgradeReport report =
            interpretUpgradeReply(reinterpret_cast<const uint8_t*>(c.reply.data()), c.reply.size(), c.complete);
        // A report that holds an error must line up exactly with cases that set pending. Only then
        // is the matching side read below.
        ASSERT_EQ(!report, c.pending.has_value());
        if (report) {
            EXPECT_EQ(report->word, c.word);
            EXPECT_EQ(report->reason, c.reason);
        } else {
            // In the error side, why tells the caller what kind of wait it is. word is what to
            // show meanwhile, and reason explains the wait.
            EXPECT_EQ(report.error().why, *c.pending);
            EXPECT_EQ(report.error().word, c.word);
            EXPECT_EQ(report.error().reason, c.reason);
        }
    }
}

// From these cases, "upgrade" must be a whole key after the start, a comma, a semicolon or a
// blank. Its value ends at the next separator such as ',', ';' or '&' and is trimmed of blanks. An
// empty value gives "" while a missing key gives nullopt.
TEST(FirmwareTransfer, UpgradeValueOfTheKey) {
    struct Case {
        const char* payload;
        std::optional<std::string> value;
    } cases[] = {
        {"upgrade=success", "success"},
        {"step=2,upgrade=success", "success"},
        {"a=1;upgrade= installing ;b=2", "installing"},
        {"upgrade=", ""},
        {"myupgrade=x", std::nullopt},
        {"status=idle", std::nullopt},
        {"x upgrade=ok&y=2", "ok"},
    };
    for (const Case& c : cases) {
        const auto value = upgradeValueOf(c.payload);
        // Presence is compared first, so both optionals are dereferenced only when both hold a
        // value.
        ASSERT_EQ(value.has_value(), c.value.has_value()) << c.payload;
        if (value) {
            EXPECT_EQ(*value, *c.value) << c.payload;
        }
    }
}

}  // namespace
}  // namespace tarnix
