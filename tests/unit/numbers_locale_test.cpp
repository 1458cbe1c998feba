// Numbers under a decimal-comma locale: the window's toolkit sets LC_NUMERIC from the environment,
// yet settings, replies, cells, the data table, the metrics, the JSON API, the status line and the
// log keep "." as the decimal point.

#include <gtest/gtest.h>
#include <locale.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/strings.h"
#include "export/data_table.h"
#include "export/json_api.h"
#include "export/metrics.h"
#include "fleet/miner_table.h"
#include "record/columns.h"
#include "record/miner_record.h"
#include "settings/ini_file.h"
#include "settings/tool_settings.h"
#include "status/summary_parse.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

// Chosen because its decimal separator is a comma; the fixture compiles it on demand when the
// system lacks it.
constexpr const char* kCommaLocale = "de_DE.UTF-8";

// Switches the whole process to a real decimal-comma locale; when the machine has none compiled,
// compiles one into a private folder (localedef needs no privileges for that).
class DecimalCommaLocale : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // newlocale returns null when the locale cannot be loaded, and only then is it compiled;
        // this runs once for the whole suite.
        if (::newlocale(LC_ALL_MASK, kCommaLocale, static_cast<locale_t>(nullptr)) == nullptr) {
            const std::string command =
                "localedef -i de_DE -f UTF-8 " + folder().path() + "/" + kCommaLocale + " >/dev/null 2>&1";
            // A failing localedef stops the suite here rather than leaving every test to fail on
            // setlocale; after success LOCPATH points the C library at the private folder.
            ASSERT_EQ(std::system(command.c_str()), 0) << "cannot compile the locale " << kCommaLocale;
            ::setenv("LOCPATH", folder().path().c_str(), 1);
        }
    }
    // A function-local static keeps the folder alive until the program exits, since LOCPATH keeps
    // naming it for every later setlocale call.
    static testing::TempDir& folder() {
        static testing::TempDir dir;
        return dir;
    }

    // Runs before every test because TearDown puts the process back to the C locale; a failed
    // assertion here skips the test body.
    void SetUp() override {
        ASSERT_NE(std::setlocale(LC_ALL, kCommaLocale), nullptr) << kCommaLocale << " is not available";
        // Proof that the locale is in force: the C library itself now writes a comma.
        char text[16];
        // With the comma locale in force, 1.5 printed with one decimal must read "1,5"; if it read
        // "1.5" the checks below would pass without proving anything.
        std::snprintf(text, sizeof text, "%.1f", 1.5);
        ASSERT_STREQ(text, "1,5");
    }
    // Going back to C keeps the comma locale from leaking into other suites in the same test
    // binary.
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(DecimalCommaLocale, TextHelpersKeepTheDecimalPoint) {
    // Under this locale plain snprintf would give "108,394"; 3200.4 at %.0f rounds to "3200".
    EXPECT_EQ(format("%.3f|%.2f|%.0f", 108.394, -30.72, 3200.4), "108.394|-30.72|3200");
    struct Case {
        const char* text;
        double value;
    } cases[] = {{"0.4", 0.4}, {"  -12.25x", -12.25}, {"1,5", 1.0}, {"+3.5e2", 350.0}, {"abc", 0.0}};
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(parseLeadingReal(c.text), c.value) << c.text;
}

// A reader that follows the locale would stop at the point and read "0.4" as 0, so each of these
// four values shows that the settings reader uses a point.
TEST_F(DecimalCommaLocale, SettingsRealsAreReadWithAPoint) {
    testing::TempDir dir;
    testing::writeFile(dir.file("system.ini"),
                       "[CALCULATOR]\nPowerRate=0.4\nCoinbaseValue=6.25\n[POWER]\nPowerEfficiency=85.5\n"
                       "FanInputVoltage=12.25\n");
    const ToolSettings s = loadAllSettings(IniFile(dir.file("system.ini")));
    EXPECT_DOUBLE_EQ(s.powerRate, 0.4);
    EXPECT_DOUBLE_EQ(s.coinbaseValue, 6.25);
    EXPECT_DOUBLE_EQ(s.powerEfficiency, 85.5);
    EXPECT_DOUBLE_EQ(s.fanInputVoltage, 12.25);
}

TEST_F(DecimalCommaLocale, CellsDataTableAndStatusLineUseAPoint) {
    MinerRecord record;
    record.set(column::Ip, "10.9.0.1");
    record.set(column::Status, "Running");
    // An MHS av of 108394000 becomes 108.394 in the ThsAvg and ThsRt cells, written with three
    // decimals.
    parseSummary(",MHS av=108394000,MHS 5s=108394000,Temperature=71.5,Power=3200", record, "", 0.0, {});
    EXPECT_EQ(record.get(column::ThsAvg), "108.394");
    EXPECT_EQ(record.get(column::ThsRt), "108.394");
    EXPECT_EQ(record.get(column::Temp1), "71.5");
    EXPECT_EQ(record.get(column::PowerFee), "30.72");

    const std::string json = buildDataTableJson({record}, "2026-12-13 10:00:00");
    // Both the presence of the point form and the absence of the comma form are checked, so output
    // that is only partly localized still fails.
    EXPECT_NE(json.find("108.394"), std::string::npos) << json;
    EXPECT_EQ(json.find("108,394"), std::string::npos) << json;

    MinerTable table;
    table.showRecord(record);
    // The status line shows the table's total rate with two decimals, so 108.394 appears as
    // 108.39.
    const std::string line = formatStatusLine({1, 1, 1, ""}, table.statusCounts(), Language::English);
    EXPECT_NE(line.find("Total Hash Rate:108.39"), std::string::npos) << line;
}

TEST_F(DecimalCommaLocale, MetricsAndMinersApiKeepTheDecimalPoint) {
    MinerRecord record;
    record.set(column::Ip, "10.9.0.2");
    record.set(column::Status, "Running");
    record.set(column::ThsAvg, "108.394");
    record.set(column::Temp1, "71.5");
    record.set(column::TaggedHashRate, "112.5T");
    ToolHealth health;
    health.cyclesCompleted = 1;
    health.lastCycleSeconds = 2.25;
    const std::string metrics = renderMetrics({record}, health);
    // Each pattern is wrapped in newlines, so it must match a whole metric line and not the start
    // of a longer number.
    EXPECT_NE(metrics.find("\ntarnix_miner_hashrate_avg_ths{ip=\"10.9.0.2\"} 108.394\n"), std::string::npos) << metrics;
    // The tagged rate "112.5T" is exported without its trailing T.
    EXPECT_NE(metrics.find("\ntarnix_miner_rated_hashrate_ths{ip=\"10.9.0.2\"} 112.5\n"), std::string::npos) << metrics;
    // With one record the fleet total equals that miner's 108.394.
    EXPECT_NE(metrics.find("\ntarnix_fleet_hashrate_ths 108.394\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\ntarnix_scan_cycle_duration_seconds 2.25\n"), std::string::npos) << metrics;
    EXPECT_EQ(metrics.find("108,394"), std::string::npos) << metrics;
    const std::string json = buildMinersJson({record}, "2026-12-13 10:00:00");
    // Numbers go into the JSON unquoted and followed by a comma, so they must be in point form to
    // stay valid JSON.
    EXPECT_NE(json.find("\"THS Avg\":108.394,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"Temp1\":71.5,"), std::string::npos) << json;
}

}  // namespace
}  // namespace tarnix
