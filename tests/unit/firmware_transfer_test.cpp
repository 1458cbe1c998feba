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

TEST(FirmwareTransfer, ImageGenerationByApiVersion) {
    const int expected[] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2};
    for (int v = 0; v <= 15; ++v) EXPECT_EQ(imageGeneration(v), expected[v]) << v;
    EXPECT_EQ(imageGeneration(-127), 0);
}

TEST(FirmwareTransfer, LegacyCompatibility) {
    LegacyImageFacts builtJuly1;
    builtJuly1.platform = 0;
    builtJuly1.buildTime = localNoon(2019, 7, 1);
    LegacyImageFacts builtJuly17 = builtJuly1;
    builtJuly17.buildTime = localNoon(2019, 7, 17);
    LegacyImageFacts noBuildTime;
    noBuildTime.platform = 0;
    LegacyImageFacts power12_3;
    power12_3.platform = 1;
    power12_3.powerMajor = 12;
    power12_3.powerMinor = 3;
    LegacyImageFacts power0_0;
    power0_0.platform = 1;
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
    for (const Case& c : cases)
        EXPECT_EQ(legacyCompatible(c.facts, c.minerDate, c.powerVersion), c.compatible) << c.name;
}

// Every send call of a stream, as the socket would see it.
std::vector<std::vector<uint8_t>> sends;
int failAtSend = -1;

bool recordSend(int, const void* bytes, size_t size) {
    if (int(sends.size()) == failAtSend) return false;
    const auto* p = static_cast<const uint8_t*>(bytes);
    sends.emplace_back(p, p + size);
    return true;
}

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
        for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7);
        sends.clear();
        failAtSend = -1;
        EXPECT_TRUE(sendFirmwareStream(-1, image, c.burst, recordSend));
        ASSERT_EQ(sends.size(), c.sizes.size() + 1);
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
    const uint8_t expected[4] = {0xC4, 0x09, 0x00, 0x00};
    sendFirmwareStream(-1, image, false, recordSend);
    EXPECT_EQ(sends[0], std::vector<uint8_t>(expected, expected + 4));

    // A failed send ends the stream at once.
    sends.clear();
    failAtSend = 2;
    EXPECT_FALSE(sendFirmwareStream(-1, image, false, recordSend));
    EXPECT_EQ(sends.size(), 2u);
    failAtSend = -1;
}

TEST(FirmwareTransfer, UpgradeReports) {
    struct Case {
        const char* payload;
        std::optional<UpgradeWait> pending;  // none: a final word
        const char* word;
    } cases[] = {
        {"upgrade=success", std::nullopt, "升级成功"},
        {"upgrade=failed", std::nullopt, "升级失败"},
        // Words, not pieces of words: "unsuccessful" holds "success" and is a failure.
        {"upgrade=unsuccessful", std::nullopt, "升级失败"},
        {"upgrade=Upgrade Failed", std::nullopt, "升级失败"},
        {"upgrade=successful", std::nullopt, "升级成功"},
        {"upgrade=success\n", std::nullopt, "升级成功"},
        {"upgrade=failed-success", std::nullopt, "升级失败"},
        // A progress text is no final word: shown, and asked again.
        {"upgrade=installing", UpgradeWait::Progress, "installing"},
        {"upgrade=successor", UpgradeWait::Progress, "successor"},
        {"upgrade=", UpgradeWait::Progress, ""},
        {"step=2,upgrade=success", UpgradeWait::Progress, "2,upgrade"},
        {"status=idle", UpgradeWait::NoReport, "升级失败"},
        {"", UpgradeWait::NoReport, "升级失败"},
    };
    for (const Case& c : cases) {
        const UpgradeReport report = interpretUpgradeReport(c.payload);
        ASSERT_EQ(!report, c.pending.has_value()) << c.payload;
        if (report) {
            EXPECT_EQ(*report, c.word) << c.payload;
        } else {
            EXPECT_EQ(report.error().why, *c.pending) << c.payload;
            EXPECT_EQ(report.error().word, c.word) << c.payload;
        }
    }
}

}  // namespace
}  // namespace tarnix
