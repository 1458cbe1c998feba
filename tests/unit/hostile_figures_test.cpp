// Figures a miner may send that no machine can report: absurd but finite numbers, NaN,
// infinity, hexadecimal and exponent forms. Each is unknown wherever it would be a number: the
// JSON API writes null, /metrics leaves the sample out, fleet totals leave the miner out.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <string>

#include "common/log.h"
#include "common/strings.h"
#include "export/json_api.h"
#include "export/metrics.h"
#include "record/columns.h"
#include "support/strict_json.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

MinerRecord minerWith(int column, const std::string& cell) {
    MinerRecord r;
    r.set(column::Ip, "127.134.4.1");
    r.set(column::Status, "Running");
    r.set(column, cell);
    return r;
}

TEST(HostileFigures, NumbersNoMachineReportsAreUnknownEverywhere) {
    const std::string huge = "1" + std::string(302, '0') + ".00";  // MHS av=1.7e308 as TH/s with %.2f
    struct Case {
        const char* name;
        int column;
        std::string cell;
        bool known;          // a number in the API and a sample in /metrics
        const char* sample;  // the start of the miner's sample of this figure in /metrics
    };
    const char* avg = "tarnix_miner_hashrate_avg_ths{";
    const char* rt = "tarnix_miner_hashrate_rt_ths{";
    const char* power = "tarnix_miner_power_watts{";
    const char* environment = "tarnix_miner_temperature_celsius{ip=\"127.134.4.1\",sensor=\"environment\"}";
    const char* fan = "tarnix_miner_fan_speed_rpm{ip=\"127.134.4.1\",fan=\"in\"}";
    const Case cases[] = {
        {"an ordinary rate", column::ThsAvg, "110.52", true, avg},
        {"a rate of 300 digits", column::ThsAvg, huge, false, avg},
        {"above 10 EH/s", column::ThsAvg, "10000001", false, avg},
        {"exponent", column::ThsAvg, "1.7e+302", false, avg},
        {"NaN", column::ThsAvg, "nan", false, avg},
        {"infinity", column::ThsRt, "inf", false, rt},
        {"minus infinity", column::ThsRt, "-inf", false, rt},
        {"hexadecimal", column::ThsRt, "0x1p10", false, rt},
        {"a power of 3 kW", column::Power, "3250", true, power},
        {"a power of 2 GW", column::Power, "2000000000", false, power},
        {"a room at 31 degrees", column::Temp2, "31", true, environment},
        {"a room at 5000 degrees", column::Temp2, "5000", false, environment},
        {"a fan at 6000 RPM", column::SpdIn, "6000", true, fan},
        {"a fan at 1e12 RPM", column::SpdIn, "1000000000000", false, fan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MinerRecord record = minerWith(c.column, c.cell);
        // The JSON API: well formed, the cell a number or null.
        const std::string json = buildMinersJson({record}, "2026-12-13 20:00:00");
        ASSERT_EQ(testing::StrictJson::check(json), "") << json.substr(0, 300);
        const auto document = minersim::json::parse(json);
        const auto& value = document["miners"].array.at(0)[std::string(trim(columnTitle(c.column, Language::English)))];
        if (c.known) {
            EXPECT_EQ(value.kind, minersim::json::Value::Kind::Number) << json.substr(0, 400);
        } else {
            EXPECT_TRUE(value.isNull()) << json.substr(0, 400);
        }
        // /metrics: a sample of this miner's figure only when it is known; the fleet total
        // (of THS Avg) never takes an unknown one.
        const std::string metrics = renderMetrics({record}, ToolHealth{});
        EXPECT_EQ(metrics.find("\n" + std::string(c.sample)) != std::string::npos, c.known) << metrics;
        if (c.column == column::Power) {
            EXPECT_EQ(metrics.find("\ntarnix_miner_power_unknown{") != std::string::npos, !c.known) << metrics;
        }
        if (c.column == column::ThsAvg) {
            const FleetFigures fleet = fleetFigures({record, record});
            EXPECT_EQ(fleet.totalRate, c.known ? 2 * 110.52 : 0.0);
        }
    }
}

TEST(HostileFigures, NumbersAreReadAsDecimalsOnly) {
    struct Case {
        const char* text;
        double value;
    };
    for (const Case c :
         {Case{"0x10", 0.0}, Case{"-0X1p4", -0.0}, Case{" 12.5x", 12.5}, Case{"1e3", 1000.0}, Case{"+7", 7.0}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseLeadingReal(c.text), c.value);
    }
    EXPECT_FALSE(knownRate("0x10").has_value());
    EXPECT_FALSE(knownRate("1e300").has_value());
    EXPECT_FALSE(knownRate("nan").has_value());
    EXPECT_EQ(knownRate("95.5"), 95.5);
}

// Miner text in the protocol log lines (DebugLogLevel 3) reaches the debug stream escaped: no
// escape sequence, bell, C1 control, line separator or direction override of a miner's.
TEST(HostileFigures, MinerTextInLogLinesIsEscaped) {
    testing::TempDir dir;
    const std::string path = dir.file("stderr.txt");
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, 2);
    setLogGate(3, kLogToDebugger);
    Log(3, "<%s> %s", "127.134.4.9",
        "a\x1b[2Jb\x07"
        "c\xc2\x9b"
        "31md\xe2\x80\xae"
        "e\xe2\x80\xa8"
        "f\x9b");
    setLogGate(0, 0);
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    const std::string written = testing::readFile(path);
    EXPECT_EQ(written, "<127.134.4.9> a\\x1b[2Jb\\x07c\\xc2\\x9b31md\\xe2\\x80\\xaee\\xe2\\x80\\xa8f\\x9b\n");
}

}  // namespace
}  // namespace tarnix
