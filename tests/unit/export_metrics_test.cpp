// "/metrics" and "/api/v1/miners": the exposition text read back by a strict reader of the
// format, label escaping, the figures per miner and for the fleet, the tool's health, and the
// JSON documents read back by the simulator's JSON reader.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "export/data_table.h"
#include "export/json_api.h"
#include "export/metrics.h"
#include "fleet/miner_table.h"
#include "record/columns.h"
#include "support/strict_json.h"

namespace tarnix {
namespace {

// ---- A strict reader of the text format (version 0.0.4) -----------------------------------------

struct Sample {
    // The labels are kept in a map sorted by name, so the order they were written in does not
    // matter when they are compared.
    std::map<std::string, std::string> labels;
    // The value is NaN, +Inf or -Inf when the text says so.
    double value = 0;
};
// HELP and TYPE are stored as the raw text after the family name.
struct Family {
    std::string type;
    std::string help;
    std::vector<Sample> samples;
};
// Families are keyed by metric name. All samples of one family land in one Family, because a
// family split in two is an error anyway.
struct Exposition {
    std::map<std::string, Family> families;
    // Only the first fault is kept, so the message points at the earliest bad line.
    std::string error;  // empty when the text is well formed

    // The value of the one sample of `name` whose labels include `match`; NaN when none.
    double value(const std::string& name, const std::map<std::string, std::string>& match = {}) const {
        // This returns the first sample whose labels include every pair of `match`; extra labels
        // are allowed. With an empty `match` it is the first sample. NaN also stands for "no such
        // sample", which is why tests check absence with isnan.
        const auto it = families.find(name);
        if (it == families.end()) return std::nan("");
        for (const Sample& s : it->second.samples) {
            bool all = true;
            for (const auto& [k, v] : match) {
                const auto l = s.labels.find(k);
                all = all && l != s.labels.end() && l->second == v;
            }
            if (all) return s.value;
        }
        return std::nan("");
    }
    // A missing family counts as zero samples.
    size_t count(const std::string& name) const {
        const auto it = families.find(name);
        return it == families.end() ? 0 : it->second.samples.size();
    }
};

// Reads label values with their escapes undone; any departure from the format is an error:
// a sample before its family's TYPE, a family split in two, a repeated series, a bad escape.
Exposition readExposition(const std::string& text) {
    // The reader checks the strict rules as it goes and keeps reading after a fault, but only the
    // first fault is recorded.
    Exposition e;
    // The same pattern is used for metric names and label names.
    static const std::regex kName("[a-zA-Z_:][a-zA-Z0-9_:]*");
    // `current` is the family whose HELP, TYPE or sample lines are being read.
    std::string current;
    // `closed` holds families already left behind; meeting one again is a split. `series` holds
    // name plus sorted labels, to catch repeats.
    std::set<std::string> closed, series;
    size_t at = 0;
    auto fail = [&](const std::string& why, const std::string& line) {
        if (e.error.empty()) e.error = why + ": " + line;
    };
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // The format requires a line feed after the last line too.
        if (end == std::string::npos) {
            fail("last line without a line feed", text.substr(at));
            break;
        }
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        // The family name runs from column 7 to the next space.
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
            const size_t space = line.find(' ', 7);
            const std::string name = line.substr(7, space - 7);
            if (!std::regex_match(name, kName)) fail("bad family name", line);
            // Moving to another name closes the family before it, so that family may not reappear
            // later.
            if (name != current) {
                if (closed.count(name)) fail("family split", line);
                if (!current.empty()) closed.insert(current);
                current = name;
            }
            (line[2] == 'H' ? e.families[name].help : e.families[name].type) = line.substr(space + 1);
            continue;
        }
        // Other comment lines and blank lines carry nothing to check.
        if (line.empty() || line[0] == '#') continue;
        size_t i = 0;
        while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
        const std::string name = line.substr(0, i);
        if (!std::regex_match(name, kName)) fail("bad metric name", line);
        // A sample must follow its own family's TYPE line without another family in between.
        if (name != current || e.families[name].type.empty()) fail("sample outside its family", line);
        Sample s;
        if (i < line.size() && line[i] == '{') {
            ++i;
            while (i < line.size() && line[i] != '}') {
                // Each label is `name="value"`; the name is everything from `i` up to `="`.
                const size_t eq = line.find("=\"", i);
                if (eq == std::string::npos) {
                    fail("bad label", line);
                    break;
                }
                const std::string key = line.substr(i, eq - i);
                if (!std::regex_match(key, kName)) fail("bad label name", line);
                std::string value;
                // Escapes are consumed inside the loop, so an escaped quote does not end the
                // value.
                for (i = eq + 2; i < line.size() && line[i] != '"'; ++i) {
                    if (line[i] != '\\') {
                        value += line[i];
                        continue;
                    }
                    // A backslash at the end of the line yields '\0', which falls through to "bad
                    // escape".
                    const char next = i + 1 < line.size() ? line[++i] : '\0';
                    if (next == 'n') value += '\n';
                    else if (next == '\\' || next == '"') value += next;
                    else fail("bad escape", line);
                }
                // The line ran out before the closing quote.
                if (i >= line.size()) {
                    fail("unterminated label value", line);
                    break;
                }
                ++i;  // the closing quote
                if (s.labels.count(key)) fail("repeated label", line);
                s.labels[key] = value;
                // The comma between labels is optional here, so a trailing comma before '}'
                // passes.
                if (i < line.size() && line[i] == ',') ++i;
            }
            // This skips '}'. If the line ended inside the block, `i` passes the end and the next
            // check reports "no value".
            ++i;  // '}'
        }
        // Exactly one space must separate the sample from its value.
        if (i >= line.size() || line[i] != ' ') {
            fail("no value", line);
            continue;
        }
        // Everything after that space is the value, so a trailing timestamp such as "1 1700000000"
        // is a bad value.
        const std::string valueText = line.substr(i + 1);
        if (valueText == "NaN") {
            s.value = std::nan("");
        } else if (valueText == "+Inf" || valueText == "-Inf") {
            s.value = valueText[0] == '+' ? INFINITY : -INFINITY;
        } else {
            size_t used = 0;
            // stod throws on text that does not start with a number, and `used` then stays 0.
            try {
                s.value = std::stod(valueText, &used);
            } catch (...) {
            }
            if (used != valueText.size()) fail("bad value", line);
        }
        // The series key is the name and the labels in key order. For example
        // "m|ip=1|sensor=board" is one series.
        std::string key = name;
        for (const auto& [k, v] : s.labels) key += "|" + k + "=" + v;
        if (!series.insert(key).second) fail("repeated series", line);
        e.families[name].samples.push_back(std::move(s));
    }
    // A family needs both lines, even one that has no samples.
    for (const auto& [name, family] : e.families)
        if (family.help.empty() || family.type.empty()) fail("family without HELP or TYPE", name);
    return e;
}

// ---- Records -------------------------------------------------------------------------------------

MinerRecord miner(const std::string& ip, const std::string& status, const std::string& rateAvg,
                  const std::string& position = "", const std::string& model = "T3S") {
    // The other cells stay empty, which the tests use to check that an empty cell gives no sample.
    MinerRecord r;
    r.set(column::Ip, ip);
    r.set(column::Status, status);
    r.set(column::ThsAvg, rateAvg);
    r.set(column::Position, position);
    r.set(column::MinerType, model);
    return r;
}

// A miner as the summary parser leaves one.
MinerRecord fullMiner() {
    // The status "正常运行" shows up as the label "Running" in the info series.
    MinerRecord r = miner("10.1.2.3", "正常运行", "96.012", "R01-S02-L3-P4");
    r.set(column::ThsRt, "95.988");
    r.set(column::Temp1, "68.5");
    r.set(column::Temp2, "27.3");
    // "75_60_68" gives the chip readings max 75, min 60 and average 68 in the exposition.
    r.set(column::Temp3, "75_60_68");
    r.set(column::SpdIn, "4620");
    r.set(column::SpdOut, "4680");
    r.set(column::PowerSpd, "5200");
    r.set(column::Power, "3640");
    r.set(column::Efficiency, "28.89");
    // "1d 01:01" becomes 86400 + 3600 + 60 = 90060 uptime seconds.
    r.set(column::UpTime, "1d 01:01");
    r.set(column::Elapsed, "59s");
    // "0.097" is a percentage; the exposition gives the ratio 0.00097.
    r.set(column::RejectRate, "0.097");
    r.set(column::MacAddr, "A4:BF:01:2D:41:9E");
    r.set(column::VersionInfo, "CB5-V3.2-20230515.3.2");
    // "104T" gives a rated hash rate of 104 TH/s.
    r.set(column::TaggedHashRate, "104T");
    r.set(column::Performance, "Normal");
    // Three boards in slots 0, 1 and 3 (slot 2 empty), as the board list places them.
    r.set(column::ThsSm0, "32.012");
    // ThsSm2 and ChipsSm2 are never set, so board 2 has no sample.
    r.set(column::ThsSm1, "31.998");
    r.set(column::ThsSm3, "32.002");
    r.set(column::ChipsSm0, "76");
    r.set(column::ChipsSm1, "75");
    r.set(column::ChipsSm3, "76");
    return r;
}

// The cycle fields are left at their defaults, so no cycle has completed yet.
ToolHealth someHealth() {
    ToolHealth h;
    h.version = "1.2.3";
    h.monitoring = true;
    h.addresses = 254;
    h.addressesScanned = 200;
    h.minersAnswering = 2;
    return h;
}

// ---- Pieces ------------------------------------------------------------------------------------

TEST(MetricsText, LabelValuesAreEscapedAsTheFormatRequires) {
    // Only backslash, double quote and line feed are escaped. Non-ASCII text, tab and carriage
    // return pass unchanged.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"R01-S02", "R01-S02"},
        {R"(back\slash)", R"(back\\slash)"},
        {R"(say "hi")", R"(say \"hi\")"},
        {"two\nlines", R"(two\nlines)"},
        {"\\\"\n", R"(\\\"\n)"},
        {"机架一", "机架一"},
        {"tab\tand\rreturn", "tab\tand\rreturn"},  // only the three characters are escaped
    };
    for (const auto& c : cases) {
        std::string out;
        // appendLabelValue writes into the caller's buffer, so `out` starts empty for each case.
        appendLabelValue(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(MetricsText, SampleValuesAndCellNumbers) {
    const struct {
        double value;
        const char* text;
    } values[] = {{0, "0"},        {1.5, "1.5"},       {96.012, "96.012"},  {-3, "-3"},
                  {1e21, "1e+21"}, {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {std::nan(""), "NaN"}};
    // Values take their shortest form: 96.012 stays 96.012, 1e21 takes exponent form, and
    // infinities and NaN use the format's own words.
    for (const auto& v : values) {
        std::string out;
        appendSampleValue(out, v.value);
        EXPECT_EQ(out, v.text);
    }
    const struct {
        const char* cell;
        std::optional<double> number;
    } cells[] = {{"68.5", 68.5},     {"  4620 ", 4620},     {"-3.25", -3.25},    {".5", 0.5},         {"75_60_68", 75},
                 {"", std::nullopt}, {"N/A", std::nullopt}, {"-", std::nullopt}, {"x1", std::nullopt}};
    // cellNumber reads the leading number of a trimmed cell, so "75_60_68" gives 75 and ".5" gives
    // 0.5. A cell that does not start with a number, such as "-", "N/A" or "x1", gives none.
    for (const auto& c : cells) EXPECT_EQ(cellNumber(c.cell), c.number) << c.cell;
}

// ---- /metrics ----------------------------------------------------------------------------------

TEST(Metrics, PerMinerSeriesAreKeyedByIpAlone) {
    // The position holds a quote, a backslash and a line feed, and the model holds a quote, which
    // forces every escape. The status "故障" is expected back as "Fault".
    MinerRecord odd = miner("10.1.2.4", "故障", "", "Row \"A\"\\rack\nbottom", "T2\"X");
    const Exposition e = readExposition(renderMetrics({fullMiner(), odd}, someHealth()));
    // A text that reads back without error proves the odd labels were escaped where the format
    // needs it.
    ASSERT_EQ(e.error, "");

    const struct {
        const char* name;
        const char* extraLabel;
        const char* extraValue;
        double value;
    } figures[] = {
        {"tarnix_miner_running", nullptr, nullptr, 1},
        {"tarnix_miner_low_power", nullptr, nullptr, 0},
        {"tarnix_miner_hashrate_rt_ths", nullptr, nullptr, 95.988},
        {"tarnix_miner_hashrate_avg_ths", nullptr, nullptr, 96.012},
        {"tarnix_miner_rated_hashrate_ths", nullptr, nullptr, 104},
        {"tarnix_miner_temperature_celsius", "sensor", "board", 68.5},
        {"tarnix_miner_temperature_celsius", "sensor", "environment", 27.3},
        {"tarnix_miner_temperature_celsius", "sensor", "chip_max", 75},
        {"tarnix_miner_temperature_celsius", "sensor", "chip_min", 60},
        {"tarnix_miner_temperature_celsius", "sensor", "chip_avg", 68},
        {"tarnix_miner_fan_speed_rpm", "fan", "in", 4620},
        {"tarnix_miner_fan_speed_rpm", "fan", "out", 4680},
        {"tarnix_miner_fan_speed_rpm", "fan", "power", 5200},
        {"tarnix_miner_power_watts", nullptr, nullptr, 3640},
        {"tarnix_miner_efficiency_watts_per_ths", nullptr, nullptr, 28.89},
        {"tarnix_miner_uptime_seconds", nullptr, nullptr, 90060},
        {"tarnix_miner_mining_seconds", nullptr, nullptr, 59},
        {"tarnix_miner_pool_rejected_ratio", nullptr, nullptr, 0.00097},
        {"tarnix_miner_board_hashrate_ths", "board", "0", 32.012},
        {"tarnix_miner_board_hashrate_ths", "board", "1", 31.998},
        {"tarnix_miner_board_hashrate_ths", "board", "3", 32.002},
        {"tarnix_miner_board_chips", "board", "0", 76},
        {"tarnix_miner_board_chips", "board", "1", 75},
        {"tarnix_miner_board_chips", "board", "3", 76},
    };
    // Every figure of the first miner is looked up by its ip, plus the family's one extra label
    // where it has one.
    for (const auto& f : figures) {
        std::map<std::string, std::string> labels{{"ip", "10.1.2.3"}};
        if (f.extraLabel) labels[f.extraLabel] = f.extraValue;
        EXPECT_DOUBLE_EQ(e.value(f.name, labels), f.value) << f.name << " " << (f.extraValue ? f.extraValue : "");
        EXPECT_EQ(e.families.at(f.name).type, "gauge") << f.name;
    }
    // An empty board slot gives no sample.
    EXPECT_EQ(e.count("tarnix_miner_board_hashrate_ths"), 3u);
    EXPECT_EQ(e.count("tarnix_miner_board_chips"), 3u);

    // Every per-miner sample carries `ip` and at most the label of its family, nothing that changes.
    const std::map<std::string, std::set<std::string>> familyLabel{
        {"tarnix_miner_temperature_celsius", {"sensor"}},
        {"tarnix_miner_fan_speed_rpm", {"fan"}},
        {"tarnix_miner_board_hashrate_ths", {"board"}},
        {"tarnix_miner_board_chips", {"board"}},
        {"tarnix_miner_board_temperature_celsius", {"board", "sensor"}}};
    // Every per-miner family except info must carry exactly `ip` plus its own extra labels, so no
    // changing fact splits a series.
    for (const auto& [name, family] : e.families) {
        if (name.rfind("tarnix_miner_", 0) != 0 || name == "tarnix_miner_info") continue;
        const auto extra = familyLabel.find(name);
        for (const Sample& sample : family.samples) {
            std::set<std::string> keys;
            for (const auto& [key, value] : sample.labels) keys.insert(key);
            std::set<std::string> wanted{"ip"};
            if (extra != familyLabel.end()) wanted.insert(extra->second.begin(), extra->second.end());
            EXPECT_EQ(keys, wanted) << name;
        }
    }

    // The facts that change are the labels of one info series; they read back unchanged.
    EXPECT_EQ(e.value("tarnix_miner_info", {{"ip", "10.1.2.3"},
                                            {"mac", "A4:BF:01:2D:41:9E"},
                                            {"model", "T3S"},
                                            {"position", "R01-S02-L3-P4"},
                                            {"status", "Running"},
                                            {"firmware", "CB5-V3.2-20230515.3.2"}}),
              1);
    // The odd miner's escaped labels come back as written. Its empty mac and firmware still
    // appear, as empty labels.
    EXPECT_EQ(e.value("tarnix_miner_info", {{"ip", "10.1.2.4"},
                                            {"mac", ""},
                                            {"position", "Row \"A\"\\rack\nbottom"},
                                            {"model", "T2\"X"},
                                            {"status", "Fault"},
                                            {"firmware", ""}}),
              1);
    // The "Fault" miner gets a running sample of 0 rather than none.
    EXPECT_EQ(e.value("tarnix_miner_running", {{"ip", "10.1.2.4"}}), 0);
    EXPECT_EQ(e.count("tarnix_miner_info"), 2u);
    EXPECT_EQ(e.count("tarnix_miner_running"), 2u);
    // A miner that reports no power mode has no low-power sample.
    EXPECT_EQ(e.count("tarnix_miner_low_power"), 1u);
    // The second miner's empty cells give no sample.
    EXPECT_EQ(e.count("tarnix_miner_hashrate_avg_ths"), 1u);
    // The second miner's average cell is empty and it has no tagged rate, so each family has only
    // the first miner's sample.
    EXPECT_EQ(e.count("tarnix_miner_rated_hashrate_ths"), 1u);
    // Five temperature samples, all from the first miner: board, environment, and chip max, min
    // and average.
    EXPECT_EQ(e.count("tarnix_miner_temperature_celsius"), 5u);
}

TEST(Metrics, OnlyTheInfoSeriesChangesWithAMinersFacts) {
    // A binding changes the position, a fault the status word, an upgrade the firmware: the
    // miner's other series must stay the same series (same name and labels), or a chart breaks
    // and a rule that compares before and after sees a miner gone.
    const auto seriesOf = [](const MinerRecord& r) {
        const Exposition e = readExposition(renderMetrics({r}, someHealth()));
        EXPECT_EQ(e.error, "");
        std::set<std::string> series;
        for (const auto& [name, family] : e.families) {
            if (name == "tarnix_miner_info" || name.rfind("tarnix_miner_", 0) != 0) continue;
            for (const Sample& s : family.samples) {
                std::string key = name;
                for (const auto& [k, v] : s.labels) key += "|" + k + "=" + v;
                series.insert(key);
            }
        }
        return series;
    };
    const MinerRecord before = fullMiner();
    const std::set<std::string> reference = seriesOf(before);
    // More than 20 series makes sure the comparison covers most of the miner's families.
    EXPECT_GT(reference.size(), 20u);
    const struct {
        int column;
        const char* value;
    } changes[] = {{column::Position, "R09-S01-L1-P1"}, {column::Status, "故障"},
                   {column::Status, "Shutdown"},        {column::VersionInfo, "CB5-V3.2-20240101.4.0"},
                   {column::MinerType, "T3S_V30"},      {column::MacAddr, "A4:BF:01:2D:41:9F"},
                   {column::Performance, "High"}};
    // Each change copies the full miner, alters one cell, and must leave the set of series as it
    // was.
    for (const auto& c : changes) {
        MinerRecord after = before;
        after.set(c.column, c.value);
        EXPECT_EQ(seriesOf(after), reference) << c.value;
        // Performance shows up only as the low-power value, not as an info label, so it is left
        // out of the label check.
        if (c.column == column::Performance) continue;
        const Exposition e = readExposition(renderMetrics({after}, someHealth()));
        ASSERT_EQ(e.count("tarnix_miner_info"), 1u);
        // The changed fact reads back in its info label, with "故障" given as "Fault".
        EXPECT_EQ(e.families.at("tarnix_miner_info")
                      .samples[0]
                      .labels.at(c.column == column::Position      ? "position"
                                 : c.column == column::Status      ? "status"
                                 : c.column == column::VersionInfo ? "firmware"
                                 : c.column == column::MinerType   ? "model"
                                                                   : "mac"),
                  c.column == column::Status && std::string(c.value) == "故障" ? "Fault" : c.value);
    }
}

TEST(Metrics, BoardTemperaturesOfTheTemp1Cell) {
    // "Temp1" holds the summary's one temperature, or the boards' readings joined by "_" (extra
    // measurements); the miner-level "board" sensor is the hottest board, not the first one.
    const struct {
        const char* cell;
        std::vector<std::vector<double>> boards;  // per board 0..3: its values ({} = no sample)
        std::optional<double> hottest;
    } cases[] = {
        {"66_63_67", {{66}, {63}, {67}}, 67},
        {"63_66_64", {{63}, {66}, {64}}, 66},
        {"70__72", {{70}, {}, {72}}, 72},
        {"_70_72", {{}, {70}, {72}}, 72},
        {"68.5", {}, 68.5},
        {"  68.5 ", {}, 68.5},
        {"58-71_60-73", {{58, 71}, {60, 73}}, 73},
        {"58/71", {{58, 71}}, 71},
        {"58 - 71_59", {{58, 71}, {59}}, 71},
        {"-5_3", {{-5}, {3}}, 3},
        {"-5--2", {{-5, -2}}, -2},
        {"66_x_67", {{66}, {}, {67}}, 67},
        {"66C_67", {{}, {67}}, 67},
        {"66-_67", {{}, {67}}, 67},
        {"", {}, std::nullopt},
        {"N/A", {}, std::nullopt},
        {"__", {}, std::nullopt},
        {"0_0_0", {{0}, {0}, {0}}, 0},
    };
    // `got` is sized to the expected board count, so a reading for a board beyond it fails the
    // ASSERT. A single summary value such as "68.5" gives no board at all, while
    // hottestTemperature still gives 68.5.
    for (const auto& c : cases) {
        std::vector<std::vector<double>> got(c.boards.size());
        // Each board's values come as an array and a count. A pair such as "58-71" is split at its
        // dash; in "-5--2" the leading minus is a sign. "70__72" leaves board 1 without readings
        // and keeps board 2's index.
        for (const BoardTemperature& b : boardTemperatures(c.cell)) {
            ASSERT_LT(size_t(b.board), got.size()) << c.cell;
            // A board left without readings keeps an empty entry, matching `{}` in the table.
            got[size_t(b.board)].assign(b.values, b.values + b.count);
        }
        EXPECT_EQ(got, c.boards) << c.cell;
        EXPECT_EQ(hottestTemperature(c.cell), c.hottest) << c.cell;
    }

    // In the exposition: one sample per board, inlet and outlet where both are reported.
    MinerRecord threeBoards = miner("10.0.0.1", "正常运行", "90");
    threeBoards.set(column::Temp1, "66_63_67");
    MinerRecord pairs = miner("10.0.0.2", "正常运行", "90");
    pairs.set(column::Temp1, "58-71_60-73");
    MinerRecord summary = miner("10.0.0.3", "正常运行", "90");
    summary.set(column::Temp1, "68.5");
    const Exposition e = readExposition(renderMetrics({threeBoards, pairs, summary}, someHealth()));
    ASSERT_EQ(e.error, "");
    const std::string board = "tarnix_miner_board_temperature_celsius";
    EXPECT_EQ(e.value(board, {{"ip", "10.0.0.1"}, {"board", "2"}, {"sensor", "board"}}), 67);
    EXPECT_EQ(e.value(board, {{"ip", "10.0.0.2"}, {"board", "1"}, {"sensor", "inlet"}}), 60);
    EXPECT_EQ(e.value(board, {{"ip", "10.0.0.2"}, {"board", "1"}, {"sensor", "outlet"}}), 73);
    // Seven samples: three single readings, plus two boards each with inlet and outlet. The
    // summary miner gives no board sample.
    EXPECT_EQ(e.count(board), 7u);
    const std::string miner = "tarnix_miner_temperature_celsius";
    EXPECT_EQ(e.value(miner, {{"ip", "10.0.0.1"}, {"sensor", "board"}}), 67);
    // The hottest of 58, 71, 60 and 73 is 73, and that becomes the miner's board sensor.
    EXPECT_EQ(e.value(miner, {{"ip", "10.0.0.2"}, {"sensor", "board"}}), 73);
    EXPECT_EQ(e.value(miner, {{"ip", "10.0.0.3"}, {"sensor", "board"}}), 68.5);
}

TEST(Metrics, LowPowerMode) {
    const struct {
        const char* cell;
        double value;  // NaN: no sample
    } cases[] = {{"Low", 1}, {"Normal", 0}, {"High", 0}, {" Low ", 1}, {"", std::nan("")}};
    std::vector<MinerRecord> records;
    for (const auto& c : cases) {
        // Each address is numbered from records.size() + 1 before the push, so record i has the
        // address ending in i + 1.
        records.push_back(miner("10.0.0." + std::to_string(records.size() + 1), "正常运行", "90"));
        records.back().set(column::Performance, c.cell);
    }
    // The five cells are "Low", "Normal", "High", " Low " and "". Trimmed "Low" gives 1, other
    // words give 0, and the empty cell gives no sample.
    const Exposition e = readExposition(renderMetrics(records, someHealth()));
    ASSERT_EQ(e.error, "");
    for (size_t i = 0; i < records.size(); ++i) {
        const double got = e.value("tarnix_miner_low_power", {{"ip", "10.0.0." + std::to_string(i + 1)}});
        if (std::isnan(cases[i].value)) {
            EXPECT_TRUE(std::isnan(got)) << cases[i].cell;
        } else {
            EXPECT_EQ(got, cases[i].value) << cases[i].cell;
        }
    }
}

// The rated rate is read in TH/s. "95000G" is divided by 1000 to give 95, and "0.126P" is
// multiplied by 1000 to give 126. A bare number counts as TH/s. Zero, a negative value, a unit in
// front, or an unknown or extended unit gives none.
TEST(Metrics, RatedHashRateOfTheTaggedCell) {
    const struct {
        const char* cell;
        std::optional<double> ths;
    } cases[] = {
        {"126T", 126},          {"104", 104},
        {"110 TH/s", 110},      {"110TH", 110},
        {"110 ths", 110},       {"95000G", 95},
        {"0.126P", 126},        {"  96.5T ", 96.5},
        {"", std::nullopt},     {"0T", std::nullopt},
        {"-5T", std::nullopt},  {"abc", std::nullopt},
        {"12X", std::nullopt},  {"126TB", std::nullopt},
        {"T126", std::nullopt},
    };
    for (const auto& c : cases) {
        // EXPECT_DOUBLE_EQ allows for the rounding that comes from converting G and P.
        const auto got = ratedHashRate(c.cell);
        ASSERT_EQ(got.has_value(), c.ths.has_value()) << c.cell;
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.ths) << c.cell;
        }
    }
}

TEST(Metrics, NoOtherCellReachesTheText) {
    // Every cell but the labels' and the figures' holds a marker; none may appear.
    MinerRecord r = fullMiner();
    // These are the cells that may reach labels or figures; ThsSm2 and ChipsSm2 are listed even
    // though fullMiner leaves them empty.
    const std::set<int> used{
        column::Ip,          column::Position,    column::MinerType,  column::Status,  column::MacAddr,
        column::VersionInfo, column::Performance, column::ThsRt,      column::ThsAvg,  column::TaggedHashRate,
        column::Temp1,       column::Temp2,       column::Temp3,      column::SpdIn,   column::SpdOut,
        column::PowerSpd,    column::Power,       column::Efficiency, column::UpTime,  column::Elapsed,
        column::RejectRate,  column::ThsSm0,      column::ThsSm1,     column::ThsSm2,  column::ThsSm3,
        column::ChipsSm0,    column::ChipsSm1,    column::ChipsSm2,   column::ChipsSm3};
    // Every other column gets a unique marker, so any cell that leaks into the text shows up.
    for (int id = 0; id < kColumnCount; ++id)
        if (!used.count(id)) r.set(id, "marker" + std::to_string(id) + "x");
    const std::string text = renderMetrics({r}, someHealth());
    EXPECT_EQ(text.find("marker"), std::string::npos) << text;
}

TEST(Metrics, FamiliesHandedOverByOtherParts) {
    ToolHealth h = someHealth();
    // A family is kept only with a valid name that the tool does not already use and that has not
    // come earlier. A sample is kept only if every label name is valid and none starts with "__".
    h.families = {
        {"tarnix_automation_actions_total",
         "Actions taken, by rule and action.",
         MetricFamily::Type::Counter,
         {{{{"rule", "hashrate"}, {"action", "reboot"}}, 3}, {{{"rule", "temp \"hot\"\n"}, {"action", "low"}}, 1}}},
        {"tarnix_automation_enabled", "1 while the automation\\runs\nhere.", MetricFamily::Type::Gauge, {{{}, 1}}},
        {"bad name", "dropped", MetricFamily::Type::Gauge, {{{}, 1}}},
        {"tarnix_miner_info", "the tool's own: dropped", MetricFamily::Type::Gauge, {{{}, 7777}}},
        {"tarnix_scan_cycles_total", "the tool's own: dropped", MetricFamily::Type::Counter, {{{}, 7777}}},
        {"tarnix_automation_enabled", "twice: dropped", MetricFamily::Type::Gauge, {{{}, 7777}}},
        {"tarnix_automation_held_back_total",
         "Actions held back.",
         MetricFamily::Type::Counter,
         {{{{"bad-label", "x"}}, 9}, {{{"__reserved", "x"}}, 9}, {{{"reason", "cool-down"}}, 2}}},
    };
    const std::string text = renderMetrics({fullMiner()}, h);
    const Exposition e = readExposition(text);
    // The text must read back even with label values holding quotes and line feeds.
    ASSERT_EQ(e.error, "") << text;
    EXPECT_EQ(e.families.at("tarnix_automation_actions_total").type, "counter");
    EXPECT_EQ(e.value("tarnix_automation_actions_total", {{"rule", "hashrate"}, {"action", "reboot"}}), 3);
    EXPECT_EQ(e.value("tarnix_automation_actions_total", {{"rule", "temp \"hot\"\n"}, {"action", "low"}}), 1);
    EXPECT_EQ(e.families.at("tarnix_automation_enabled").type, "gauge");
    // The help text is escaped for backslash and line feed. The reader stores HELP raw, so the
    // escaped form is compared.
    EXPECT_EQ(e.families.at("tarnix_automation_enabled").help, "1 while the automation\\\\runs\\nhere.");
    EXPECT_EQ(e.value("tarnix_automation_enabled"), 1);
    EXPECT_EQ(text.find("bad name"), std::string::npos);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    // None of the dropped families' 7777 samples appears, which also shows the first
    // "tarnix_automation_enabled" won over the second.
    EXPECT_EQ(text.find(" 7777\n"), std::string::npos);
    // Of the three held-back samples, only "reason" survives; "bad-label" and "__reserved" are
    // dropped.
    EXPECT_EQ(e.count("tarnix_automation_held_back_total"), 1u);
    EXPECT_EQ(e.value("tarnix_automation_held_back_total", {{"reason", "cool-down"}}), 2);
    // Without any, nothing of them.
    EXPECT_EQ(renderMetrics({}, someHealth()).find("automation"), std::string::npos);
}

TEST(Metrics, FleetFiguresAreTheStatusLineFigures) {
    const std::vector<MinerRecord> records{
        miner("10.0.0.1", "正常运行", "100.5"), miner("10.0.0.2", "Running", "90.25"),
        miner("10.0.0.3", "正常运行", ""),      miner("10.0.0.4", "故障", "12"),
        miner("10.0.0.5", "关机", ""),          miner("10.0.0.6", "Shutdown", "0"),
        miner("10.0.0.7", "升级失败", "3"),     miner("10.0.0.8", "Version Err", "")};
    // The table's status line is the reference, and fleetFigures must give the same counts and
    // rates.
    MinerTable table;
    for (const MinerRecord& r : records) table.showRecord(r);
    const StatusCounts line = table.statusCounts();
    const FleetFigures fleet = fleetFigures(records);
    EXPECT_EQ(fleet.miners, records.size());
    EXPECT_EQ(fleet.running, line.running);
    EXPECT_EQ(fleet.fault, line.fault);
    EXPECT_EQ(fleet.shutdown, line.shutdown);
    EXPECT_DOUBLE_EQ(fleet.totalRate, line.totalRate);
    EXPECT_DOUBLE_EQ(fleet.average, line.average);
    EXPECT_DOUBLE_EQ(fleet.maximum, line.maximum);
    EXPECT_DOUBLE_EQ(fleet.minimum, line.minimum);

    const Exposition e = readExposition(renderMetrics(records, someHealth()));
    ASSERT_EQ(e.error, "");
    // Only running miners' rates are summed: 100.5 + 90.25 = 205.75. The 12 of the "故障" miner and
    // the 3 of the "升级失败" miner are left out.
    EXPECT_DOUBLE_EQ(e.value("tarnix_fleet_hashrate_ths"), 205.75);
    // The average divides by all three running miners, including the one with an empty rate.
    EXPECT_DOUBLE_EQ(e.value("tarnix_fleet_hashrate_average_ths"), 205.75 / 3);
    EXPECT_DOUBLE_EQ(e.value("tarnix_fleet_hashrate_maximum_ths"), 100.5);
    // The minimum ignores the empty rate instead of taking it as 0.
    EXPECT_DOUBLE_EQ(e.value("tarnix_fleet_hashrate_minimum_ths"), 90.25);
    EXPECT_EQ(e.value("tarnix_fleet_miners"), 8);
    const struct {
        const char* status;
        double miners;
    } byStatus[] = {{"Running", 3}, {"Fault", 1}, {"Shutdown", 2}, {"Failed", 1}, {"Version Err", 1}};
    double total = 0;
    for (const auto& s : byStatus) {
        EXPECT_EQ(e.value("tarnix_fleet_miners_by_status", {{"status", s.status}}), s.miners) << s.status;
        total += s.miners;
    }
    EXPECT_EQ(e.count("tarnix_fleet_miners_by_status"), std::size(byStatus));
    EXPECT_EQ(total, 8);
}

TEST(Metrics, UnknownPowerIsLabelledAndLeftOutOfTheTotal) {
    // "0" is what the table shows for a power neither reported nor estimated (no power table).
    const struct {
        const char* ip;
        const char* powerCell;
        bool known;
    } cases[] = {{"10.0.0.1", "3200", true},
                 {"10.0.0.2", "1450", true},
                 {"10.0.0.3", "0", false},
                 {"10.0.0.4", "", false},
                 {"10.0.0.5", "n/a", false}};
    std::vector<MinerRecord> records;
    for (const auto& c : cases) {
        records.push_back(miner(c.ip, "正常运行", "90"));
        records.back().set(column::Power, c.powerCell);
    }
    const Exposition e = readExposition(renderMetrics(records, someHealth()));
    ASSERT_EQ(e.error, "");
    // Only the known powers are summed: 3200 + 1450 = 4650.
    EXPECT_DOUBLE_EQ(e.value("tarnix_fleet_power_watts"), 4650);
    // "0", "" and "n/a" all count as unknown power.
    EXPECT_EQ(e.value("tarnix_fleet_miners_power_unknown"), 3);
    for (const auto& c : cases) {
        const std::map<std::string, std::string> labels{{"ip", c.ip}};
        // A miner has either a power sample or an unknown-power sample, never both.
        EXPECT_EQ(std::isnan(e.value("tarnix_miner_power_watts", labels)), !c.known) << c.ip;
        EXPECT_EQ(std::isnan(e.value("tarnix_miner_power_unknown", labels)), c.known) << c.ip;
    }
    EXPECT_EQ(e.count("tarnix_miner_power_unknown"), 3u);
    // The data table keeps the cell as the parser wrote it.
    const std::string table = buildDataTableJson(records, "2026-12-13 10:00:00");
    // The exposition treats "0" as unknown, but the data table passes the cell through as the
    // parser wrote it.
    EXPECT_NE(table.find("\"Power(W)\" : \"0\""), std::string::npos) << table.substr(0, 400);
}

TEST(Metrics, ToolHealthAndAnEmptySnapshot) {
    ToolHealth h = someHealth();
    Exposition e = readExposition(renderMetrics({}, h));
    ASSERT_EQ(e.error, "");
    EXPECT_EQ(e.value("tarnix_build_info", {{"version", "1.2.3"}}), 1);
    EXPECT_EQ(e.value("tarnix_monitoring"), 1);
    EXPECT_EQ(e.value("tarnix_scan_addresses"), 254);
    EXPECT_EQ(e.value("tarnix_scan_addresses_scanned"), 200);
    EXPECT_EQ(e.value("tarnix_scan_miners_answering"), 2);
    // The cycle counter is 0 from the start, unlike the duration and end time, which stay absent
    // until the first cycle.
    EXPECT_EQ(e.value("tarnix_scan_cycles_total"), 0);
    EXPECT_EQ(e.families.at("tarnix_scan_cycles_total").type, "counter");
    // Before the first cycle there is no duration or end time to tell.
    EXPECT_EQ(e.count("tarnix_scan_cycle_duration_seconds"), 0u);
    EXPECT_EQ(e.count("tarnix_scan_last_cycle_end_timestamp_seconds"), 0u);
    // The status line's three words are there even at zero; no miner series.
    for (const char* word : {"Running", "Fault", "Shutdown"})
        EXPECT_EQ(e.value("tarnix_fleet_miners_by_status", {{"status", word}}), 0) << word;
    EXPECT_EQ(e.value("tarnix_fleet_hashrate_ths"), 0);
    // With no records there are no per-miner series.
    EXPECT_EQ(e.count("tarnix_miner_status"), 0u);

    h.cyclesCompleted = 7;
    h.lastCycleSeconds = 12.5;
    // The end of the last cycle is reported as a timestamp in Unix seconds.
    h.lastCycleEnd = 1765600000;
    h.monitoring = false;
    e = readExposition(renderMetrics({}, h));
    ASSERT_EQ(e.error, "");
    EXPECT_EQ(e.value("tarnix_scan_cycles_total"), 7);
    EXPECT_EQ(e.value("tarnix_scan_cycle_duration_seconds"), 12.5);
    EXPECT_EQ(e.value("tarnix_scan_last_cycle_end_timestamp_seconds"), 1765600000);
    EXPECT_EQ(e.value("tarnix_monitoring"), 0);
}

TEST(Metrics, ResponseHeaders) {
    const std::string body = "tarnix_monitoring 1\n";
    // Content-Length 20 is the body's byte count: 17 for the name, a space, "1" and the line feed.
    EXPECT_EQ(metricsResponse(body),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: 20\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\ntarnix_monitoring 1\n");
}

// ---- /api/v1/miners ----------------------------------------------------------------------------

TEST(MinersApi, EveryCellPresentNumbersAsNumbers) {
    MinerRecord r = fullMiner();
    // A numeric cell with a leading zero is written as the number 600.
    r.set(column::FreqAvg, "0600");   // leading zero: the number it stands for
    // A numeric column holding text is kept as a string instead of being dropped or set to null.
    r.set(column::Volt, "N/A");       // a numeric column with a text: kept as text
    r.set(column::Worker1, "12345");  // a text column with digits: stays a string
    // The quotes and the backslash must come back unchanged through JSON escaping.
    r.set(column::ActivePool, "stratum+tcp://\"p\"\\1");
    const std::string json = buildMinersJson({r, miner("10.1.2.9", "关机", "")}, "2026-12-13 05:00:00");
    const auto document = minersim::json::parse(json);
    EXPECT_EQ(document["time"].asString(), "2026-12-13 05:00:00");
    EXPECT_EQ(document["count"].kind, minersim::json::Value::Kind::Number);
    EXPECT_EQ(document["count"].asInt(), 2);
    ASSERT_EQ(document["miners"].array.size(), 2u);
    const auto& first = document["miners"].array[0];
    // Each record has exactly one member per data-table key, none missing and none extra.
    EXPECT_EQ(first.object.size(), dataTableKeys().size());
    for (const auto& [id, key] : dataTableKeys()) EXPECT_TRUE(first.has(key)) << key;

    using Kind = minersim::json::Value::Kind;
    // Temp1 "68.5" becomes a number, while Temp3 "75_60_68" stays a string. The empty numeric
    // THSSM2 becomes null, and the empty text column "Power Version" becomes "".
    const struct {
        const char* key;
        Kind kind;
        std::string text;  // asString() of the value
    } cells[] = {
        {"IP", Kind::String, "10.1.2.3"},
        {"Status", Kind::String, "正常运行"},
        {"THS RT", Kind::Number, "95.988000000000000"},
        {"THS Avg", Kind::Number, "96.012000000000000"},
        {"Power(W)", Kind::Number, "3640"},
        {"FreqAvg", Kind::Number, "600"},
        {"Volt", Kind::String, "N/A"},
        {"Temp3", Kind::String, "75_60_68"},
        {"UpTime", Kind::String, "1d 01:01"},
        {"Worker 1", Kind::String, "12345"},
        {"Active Pool", Kind::String, "stratum+tcp://\"p\"\\1"},
        {"Temp1", Kind::Number, "68.5"},
        {"THSSM0", Kind::Number, "32.012"},
        {"THSSM2", Kind::Null, ""},
        {"MAC Addr", Kind::String, "A4:BF:01:2D:41:9E"},
        {"Power Version", Kind::String, ""},
    };
    for (const auto& c : cells) {
        const auto& v = first[c.key];
        EXPECT_EQ(v.kind, c.kind) << c.key;
        if (c.kind == Kind::Number) {
            EXPECT_DOUBLE_EQ(v.number, std::stod(c.text)) << c.key;
        } else if (c.kind == Kind::String) {
            EXPECT_EQ(v.string, c.text) << c.key;
        }
    }
    // Without a snapshot: time null, no miners.
    const auto empty = minersim::json::parse(buildMinersJson({}, ""));
    EXPECT_TRUE(empty["time"].isNull());
    EXPECT_EQ(empty["count"].asInt(), 0);
    EXPECT_EQ(empty["miners"].kind, Kind::Array);
}

TEST(MinersApi, OneMinerByAddress) {
    const std::vector<MinerRecord> records{fullMiner(), miner(" 10.1.2.9", "关机", "")};
    const struct {
        const char* address;
        const char* statusLine;
    } cases[] = {{"10.1.2.3", "HTTP/1.1 200 OK\r\n"},
                 {"10.1.2.9", "HTTP/1.1 200 OK\r\n"},
                 {"10.1.2.5", "HTTP/1.1 404 Not Found\r\n"},
                 {"", "HTTP/1.1 404 Not Found\r\n"},
                 {"10.1.2.3/x\"", "HTTP/1.1 404 Not Found\r\n"}};
    for (const auto& c : cases) {
        const std::string response = minerResponse(records, c.address);
        ASSERT_EQ(response.rfind(c.statusLine, 0), 0u) << c.address << response;
        const size_t headEnd = response.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos);
        // The head keeps the last header's "\r\n", so the Content-Length search below can require
        // the line end.
        const std::string head = response.substr(0, headEnd + 2), body = response.substr(headEnd + 4);
        EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
        // Content-Length must equal the body's byte count in both the 200 and the 404 responses.
        EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
        const auto v = minersim::json::parse(body);
        if (response.rfind("HTTP/1.1 200", 0) == 0) {
            // The record's IP comes back trimmed, equal to the address asked for.
            EXPECT_EQ(v["IP"].asString(), c.address);
        } else {
            // A 404 body is JSON that names the address and gives a non-empty error.
            EXPECT_EQ(v["address"].asString(), c.address);
            EXPECT_FALSE(v["error"].asString().empty());
        }
    }
}

}  // namespace
}  // namespace tarnix
