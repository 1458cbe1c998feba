/*
 * Renders the "/metrics" body in the Prometheus text format, and the HTTP response around it, from
 * the miner records and the tool's health figures. The cell parsers turn table text into numbers.
 * These are cellNumber, leadingNumber, boardEntry, boardTemperatures, hottestTemperature and
 * ratedHashRate. figureValue then drops values that are not finite, negative rates and values
 * outside isPlausibleColumnValue's bounds. renderMetrics writes the families in a fixed order: the
 * tool, the fleet, the handed families, then the per-miner families. Each family has its HELP/TYPE
 * header once, followed by all of its samples. The `ip` label text is built once per record and
 * reused by every per-miner family.
 */
#include "export/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/strings.h"
#include "common/text_table.h"
#include "common/time_text.h"
#include "export/json_api.h"
#include "record/columns.h"
#include "record/status_words.h"

namespace tarnix {

// Trims both before and after the translation, so a padded cell such as " Running " compares equal
// to the plain words "Running", "Fault" and "Shutdown" used below.
std::string_view englishStatus(std::string_view statusCell) {
    return trim(statusDisplayText(trim(statusCell), Language::English));
}

// Trims first, then requires a digit after an optional sign and an optional single dot: "+7",
// "-.5" and ".5" pass, while "", "-", "N/A", "inf" and "nan" give none before any parsing happens.
std::optional<double> cellNumber(std::string_view cell) {
    cell = trim(cell);
    size_t i = 0;
    if (i < cell.size() && (cell[i] == '-' || cell[i] == '+')) ++i;
    if (i < cell.size() && cell[i] == '.') ++i;
    if (i >= cell.size() || cell[i] < '0' || cell[i] > '9') return std::nullopt;
    // Decimal only: a hexadecimal number is no figure of a miner's.
    if (cell.find_first_of("xX") != std::string_view::npos) return std::nullopt;
    // The hexadecimal check above looks at the whole cell, so an 'x' anywhere, not just after "0",
    // makes the cell unknown.
    return parseLeadingReal(cell);
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A plain decimal number at the start of `s` ("66", "-3", "71.5"; no exponent): its value and
// its length in bytes; none when `s` does not start with one.
std::optional<std::pair<double, size_t>> leadingNumber(std::string_view s) {
    // Digits of the integer and fraction parts are counted together, so "5." and ".5" are numbers
    // but "." and "-" alone are not. The length covers the sign and the dot.
    size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t digits = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) ++digits;
    if (i < s.size() && s[i] == '.')
        for (++i; i < s.size() && isDigit(s[i]); ++i) ++digits;
    if (digits == 0) return std::nullopt;
    // Only the exact number text is parsed. For "58-71" the digit loop stops at '-', giving {58,
    // 2}, so the '-' is never read as the sign of a following number.
    return std::pair{parseLeadingReal(s.substr(0, i)), i};
}

// One board's entry of a "Temp1" list: "66", or inlet and outlet "58-71" / "58/71".
std::optional<BoardTemperature> boardEntry(std::string_view entry, int board) {
    // Traces: "66" gives one value, count 1. "58-71" gives first {58, 2}, rest "-71", then "71"
    // after the separator, so count 2 with inlet 58 and outlet 71. "66C" gives none, because the
    // rest starts with neither separator.
    entry = trim(entry);
    const auto first = leadingNumber(entry);
    if (!first) return std::nullopt;
    BoardTemperature t;
    t.board = board;
    t.values[0] = first->first;
    t.count = 1;
    std::string_view rest = trim(entry.substr(first->second));
    if (rest.empty()) return t;
    if (rest.front() != '-' && rest.front() != '/') return std::nullopt;
    rest = trim(rest.substr(1));
    const auto second = leadingNumber(rest);
    // The second number must end the entry: for "58-71x" the second length is 2, but the rest is 3
    // bytes long, so the entry is rejected.
    if (!second || second->second != rest.size()) return std::nullopt;
    t.values[1] = second->first;
    t.count = 2;
    return t;
}

}  // namespace

std::vector<BoardTemperature> boardTemperatures(std::string_view temp1Cell) {
    std::vector<BoardTemperature> boards;
    const std::string_view cell = trim(temp1Cell);
    // Without '_' the cell holds a single entry. "66" yields no boards, while "58-71" yields board
    // 0 with inlet and outlet.
    if (cell.find('_') == std::string_view::npos) {
        // One value is the miner's own temperature (the summary's); only a pair is a board's.
        if (const auto entry = boardEntry(cell, 0); entry && entry->count == 2) boards.push_back(*entry);
        return boards;
    }
    // Board numbers follow position: an empty or unreadable piece still advances the index, which
    // is how "70__72" yields boards 0 and 2.
    int board = 0;
    for (std::string_view entry : split(cell, '_')) {
        if (const auto t = boardEntry(entry, board)) boards.push_back(*t);
        ++board;
    }
    return boards;
}

std::optional<double> hottestTemperature(std::string_view temp1Cell) {
    const std::vector<BoardTemperature> boards = boardTemperatures(temp1Cell);
    // When no board was found, a list (with '_') whose entries are all unreadable is unknown
    // rather than reread as one number. A cell without '_' falls back to its leading number, as
    // for "66".
    if (boards.empty()) {
        const std::string_view cell = trim(temp1Cell);
        if (cell.find('_') != std::string_view::npos) return std::nullopt;
        return cellNumber(cell);
    }
    // Seeded from the first board's first value, then raised over every value of every board,
    // outlets included: "58-71_66" gives 71.
    double hottest = boards.front().values[0];
    for (const BoardTemperature& b : boards)
        for (int i = 0; i < b.count; ++i) hottest = std::max(hottest, b.values[i]);
    return hottest;
}

// Traces: "110 TH/s" has number 110 and unit "TH/s"; 'T' gives scale 1 and "H/s" is accepted, so
// 110. "95000G" gives 95, and "0.126P" gives 126. "1e3T" gives none, since leadingNumber takes no
// exponent and 'e' is no known prefix.
std::optional<double> ratedHashRate(std::string_view taggedCell) {
    const std::string_view cell = trim(taggedCell);
    const auto number = leadingNumber(cell);
    if (!number) return std::nullopt;
    std::string_view unit = trim(cell.substr(number->second));
    double scale = 1.0;  // a bare number is TH/s
    if (!unit.empty()) {
        switch (unit.front()) {
            case 'M':
            case 'm':
                scale = 1e-6;
                break;
            case 'G':
            case 'g':
                scale = 1e-3;
                break;
            case 'T':
            case 't':
                scale = 1.0;
                break;
            case 'P':
            case 'p':
                scale = 1e3;
                break;
            default:
                return std::nullopt;
        }
        unit.remove_prefix(1);
        // After the prefix letter only nothing, "H", "H/s" or "Hs" (any case) may follow, so
        // "126TB" or "126 T H" is rejected.
        if (!unit.empty() && !equalsIgnoreCase(unit, "H") && !equalsIgnoreCase(unit, "H/s") &&
            !equalsIgnoreCase(unit, "Hs"))
            return std::nullopt;
    }
    const double rate = number->first * scale;
    // A zero, negative or overflowing rate is none: "0T" and "-5T" both give no rated rate.
    if (!std::isfinite(rate) || rate <= 0) return std::nullopt;
    return rate;
}

// ASCII bytes other than backslash, double quote and line feed are copied as they are. A byte of
// 0x80 or above must start a complete UTF-8 character as utf8CharacterLength measures it,
// otherwise it alone is replaced and the next byte is examined on its own.
void appendLabelValue(std::string& out, std::string_view value) {
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            // The format is UTF-8: a byte that starts no character would void the whole scrape.
            const size_t length = utf8CharacterLength(value, i);
            if (length == 0) {
                out += "\xEF\xBF\xBD";
            } else {
                out.append(value.substr(i, length));
                // The loop's own increment adds the last byte of the character, hence length - 1.
                i += length - 1;
            }
            continue;
        }
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
}

// std::to_chars without a format writes the shortest text that reads back to the same double, and
// 32 bytes hold the longest such text. The special values use the spellings the format expects.
void appendSampleValue(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
    } else {
        char buffer[32];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        out.append(buffer, result.ptr);
    }
}

// Every record counts in miners and byStatus, and every known, plausible "THS Avg" adds to the
// total whatever the status. Average divides that total by all running miners, even those without
// a rate. Example: running A at 100, running B empty and shutdown C at 50 give a total of 150,
// running 2 and an average of 75.
FleetFigures fleetFigures(const std::vector<MinerRecord>& records) {
    FleetFigures f;
    bool haveRate = false;
    for (const MinerRecord& r : records) {
        ++f.miners;
        const std::string_view status = englishStatus(r.get(column::Status));
        ++f.byStatus[std::string(status)];
        // A rate that is not finite or negative is unknown, like an empty cell.
        std::optional<double> value = knownRate(trim(r.get(column::ThsAvg)));
        // A rate outside the column's bounds is dropped like an unknown one, so it touches neither
        // the total nor the maximum and minimum.
        if (value && !isPlausibleColumnValue(column::ThsAvg, *value)) value.reset();
        if (value) f.totalRate += *value;
        if (status == "Running") {
            ++f.running;
            if (value) {
                // haveRate makes the first running rate seed both extremes. Otherwise the initial
                // 0 would always be the minimum. When no running miner has a rate, both stay 0.
                f.maximum = haveRate ? std::max(f.maximum, *value) : *value;
                f.minimum = haveRate ? std::min(f.minimum, *value) : *value;
                haveRate = true;
            }
        } else if (status == "Shutdown") {
            ++f.shutdown;
        } else if (status == "Fault") {
            ++f.fault;
        }
    }
    // With no running miner the average is 0 rather than a division by zero.
    f.average = f.running > 0 ? f.totalRate / static_cast<double>(f.running) : 0.0;
    return f;
}

namespace {

// The help text is written raw, so callers pass one-line text; appendHandedFamilies escapes handed
// help before calling this.
void appendFamily(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// One sample without labels.
void appendSample(std::string& out, std::string_view name, double value) {
    out += name;
    out += ' ';
    appendSampleValue(out, value);
    out += '\n';
}

// One sample with one label.
void appendSample(std::string& out, std::string_view name, std::string_view label, std::string_view labelValue,
                  double value) {
    out += name;
    out += '{';
    out += label;
    out += "=\"";
    appendLabelValue(out, labelValue);
    out += "\"} ";
    appendSampleValue(out, value);
    out += '\n';
}

// A per-miner figure: where it comes from, and the extra label that tells the figures of one
// family apart (a sensor, a fan, a board).
struct MinerFigure {
    // The column read, and the column whose plausibility bounds figureValue applies.
    int column;
    // Written verbatim after the `ip` label, so it must already be well-formed label text.
    std::string_view extraLabel;  // e.g. `sensor="environment"`, or empty
    // Applied only by the Number and PositiveNumber reads; the other reads ignore it. Example: a
    // Reject Rate cell of 2.5 becomes 0.025.
    double scale = 1.0;
    // PositiveNumber: 0 means unknown (a power nobody reported or estimated) and gives no sample.
    // Hottest: the hottest board of "Temp1". Rated: the "Tagged Hash Rate" in TH/s.
    enum class Read { Number, Duration, ChipTemperature, PositiveNumber, Hottest, Rated } read = Read::Number;
    // Index into the '_'-separated pieces of the Temp3 cell; a cell with fewer pieces gives no
    // sample for that part.
    int part = 0;  // ChipTemperature: 0 max, 1 min, 2 average ("max_min_avg")
    // A rate (hash rate, power, speed, ratio): a negative value is unknown, as a value that is
    // not finite is for every figure. Temperatures may be below zero.
    bool rate = true;
};

// One HELP/TYPE header per family. Its figures are rendered one after another, each over every
// miner, so all samples of the family stay contiguous.
struct MinerFamily {
    std::string_view name;
    std::string_view help;
    std::vector<MinerFigure> figures;
};

// Built once on first use, as a function-local static. A figure written as {column, label} keeps
// scale 1, Read::Number and rate true. Only the temperature figures set rate false, so readings
// below zero stay samples.
const std::vector<MinerFamily>& minerFamilies() {
    using R = MinerFigure::Read;
    static const std::vector<MinerFamily> families = {
        {"tarnix_miner_hashrate_rt_ths", "Real-time hash rate (THS RT), TH/s.", {{column::ThsRt, {}}}},
        {"tarnix_miner_hashrate_avg_ths", "Average hash rate (THS Avg), TH/s.", {{column::ThsAvg, {}}}},
        {"tarnix_miner_rated_hashrate_ths",
         "Rated hash rate the miner reports (Tagged Hash Rate), TH/s.",
         {{column::TaggedHashRate, {}, 1.0, R::Rated}}},
        {"tarnix_miner_temperature_celsius",
         "Temperatures: the hottest board (Temp1), environment (Temp2), chips maximum/minimum/average (Temp3).",
         {{column::Temp1, "sensor=\"board\"", 1.0, R::Hottest, 0, false},
          {column::Temp2, "sensor=\"environment\"", 1.0, R::Number, 0, false},
          {column::Temp3, "sensor=\"chip_max\"", 1.0, R::ChipTemperature, 0, false},
          {column::Temp3, "sensor=\"chip_min\"", 1.0, R::ChipTemperature, 1, false},
          {column::Temp3, "sensor=\"chip_avg\"", 1.0, R::ChipTemperature, 2, false}}},
        {"tarnix_miner_fan_speed_rpm",
         "Fan speeds: intake (SpdIn), outlet (SpdOut), power supply (PowerSpd), RPM.",
         {{column::SpdIn, "fan=\"in\""}, {column::SpdOut, "fan=\"out\""}, {column::PowerSpd, "fan=\"power\""}}},
        {"tarnix_miner_power_watts",
         "Power (W); a miner whose power is unknown has no sample (see tarnix_miner_power_unknown).",
         {{column::Power, {}, 1.0, R::PositiveNumber}}},
        {"tarnix_miner_efficiency_watts_per_ths", "Efficiency (W/T).", {{column::Efficiency, {}}}},
        {"tarnix_miner_uptime_seconds",
         "Time since the miner started (UpTime).",
         {{column::UpTime, {}, 1.0, R::Duration}}},
        {"tarnix_miner_mining_seconds",
         "Time the miner has been mining (Elapsed).",
         {{column::Elapsed, {}, 1.0, R::Duration}}},
        {"tarnix_miner_pool_rejected_ratio",
         "Share of the pool's submissions rejected (Reject Rate / 100).",
         {{column::RejectRate, {}, 0.01}}},
        {"tarnix_miner_board_hashrate_ths",
         "Hash rate per board (THSSM0 to THSSM3), TH/s.",
         {{column::ThsSm0, "board=\"0\""},
          {column::ThsSm1, "board=\"1\""},
          {column::ThsSm2, "board=\"2\""},
          {column::ThsSm3, "board=\"3\""}}},
        {"tarnix_miner_board_chips",
         "Working chips per board (ChipsSM0 to ChipsSM3).",
         {{column::ChipsSm0, "board=\"0\""},
          {column::ChipsSm1, "board=\"1\""},
          {column::ChipsSm2, "board=\"2\""},
          {column::ChipsSm3, "board=\"3\""}}},
    };
    return families;
}

std::optional<double> readFigure(const MinerRecord& r, const MinerFigure& f) {
    const std::string_view cell = trim(r.get(f.column));
    // An empty cell is unknown for every read kind.
    if (cell.empty()) return std::nullopt;
    switch (f.read) {
        case MinerFigure::Read::Number: {
            const auto v = cellNumber(cell);
            return v ? std::optional<double>(*v * f.scale) : std::nullopt;
        }
        case MinerFigure::Read::PositiveNumber: {
            const auto v = cellNumber(cell);
            return v && *v > 0 ? std::optional<double>(*v * f.scale) : std::nullopt;
        }
        case MinerFigure::Read::Duration:
            // A duration must start with a digit before durationTextSeconds converts it; text such
            // as "N/A" gives no sample.
            if (cell.front() < '0' || cell.front() > '9') return std::nullopt;
            return static_cast<double>(durationTextSeconds(cell));
        case MinerFigure::Read::ChipTemperature: {
            // "80_70_75" with part 1 gives 70, and "80" with part 2 gives none.
            const auto parts = split(cell, '_');
            if (static_cast<size_t>(f.part) >= parts.size()) return std::nullopt;
            return cellNumber(parts[static_cast<size_t>(f.part)]);
        }
        case MinerFigure::Read::Hottest:
            return hottestTemperature(cell);
        case MinerFigure::Read::Rated:
            return ratedHashRate(cell);
    }
    // Reached only if f.read holds a value outside the enumerators.
    return std::nullopt;
}

// A figure's sample: none where the value is unknown (not finite, or a negative rate).
std::optional<double> figureValue(const MinerRecord& r, const MinerFigure& f) {
    const std::optional<double> value = readFigure(r, f);
    if (!value || !std::isfinite(*value) || (f.rate && *value < 0)) return std::nullopt;
    // A figure no machine reports (a rate of 1e300) is unknown, as in the JSON API.
    if (!isPlausibleColumnValue(f.column, f.scale != 0 ? *value / f.scale : *value)) return std::nullopt;
    return value;
}

// The "Power(W)" cell when it holds a power: "0" (or nothing) is a power the miner did not report and
// no power table estimated.
std::optional<double> knownPower(const MinerRecord& r) {
    // Shared by the fleet total, the unknown count and tarnix_miner_power_unknown, so each miner
    // is counted in exactly one of them. "", "0" and an implausible value are all unknown.
    const auto v = cellNumber(r.get(column::Power));
    return v && *v > 0 && isPlausibleColumnValue(column::Power, *v) ? v : std::nullopt;
}

// `ip="…"`: the one label of every per-miner series.
std::string minerLabels(const MinerRecord& r) {
    std::string out;
    // Room for `ip="` plus a dotted IPv4 address and the closing quote, so the usual label fits
    // without regrowth.
    out.reserve(24);
    out += "ip=\"";
    appendLabelValue(out, trim(r.get(column::Ip)));
    out += '"';
    return out;
}

// The labels of `tarnix_miner_info`: what may change while the miner stays the same one.
void appendInfoLabels(std::string& out, const MinerRecord& r, const std::string& ipLabel) {
    // Values are trimmed, and the status is translated to its English word, the same word
    // tarnix_miner_running tests.
    const struct {
        std::string_view name;
        std::string_view value;
    } labels[] = {
        {"mac", trim(r.get(column::MacAddr))},          {"model", trim(r.get(column::MinerType))},
        {"position", trim(r.get(column::Position))},    {"status", englishStatus(r.get(column::Status))},
        {"firmware", trim(r.get(column::VersionInfo))},
    };
    // The `ip` label comes first, then each further label after a comma, so the info series
    // carries the same `ip` key as every other per-miner series.
    out += ipLabel;
    for (const auto& l : labels) {
        out += ',';
        out += l.name;
        out += "=\"";
        appendLabelValue(out, l.value);
        out += '"';
    }
}

// `labels` is the prebuilt `ip` text. extraLabel, when present, is appended after a comma inside
// the same braces.
void appendMinerSample(std::string& out, std::string_view name, const std::string& labels, std::string_view extraLabel,
                       double value) {
    out += name;
    out += '{';
    out += labels;
    if (!extraLabel.empty()) {
        out += ',';
        out += extraLabel;
    }
    out += "} ";
    appendSampleValue(out, value);
    out += '\n';
}

// Metric names may contain ':' and label names may not (pass colonAllowed false). An empty name or
// a leading digit is rejected: "a:b" is a valid metric name but not a valid label name.
bool isMetricName(std::string_view name, bool colonAllowed) {
    if (name.empty() || isDigit(name.front())) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || (colonAllowed && c == ':')))
            return false;
    return true;
}

// The families other parts of the tool hand over. Left out: a name the format does not allow, a
// name of the tool's own families (a family may appear once in a scrape), a name handed twice.
void appendHandedFamilies(std::string& out, const std::vector<MetricFamily>& families) {
    // Any handed name starting with one of these prefixes is dropped unless it matches
    // kHandedMinerFamilies exactly. "tarnix_miner_held" passes, but "tarnix_miner_held2" and
    // "tarnix_build_info_x" are dropped.
    static constexpr std::string_view kOwn[] = {"tarnix_miner_", "tarnix_fleet_", "tarnix_scan_", "tarnix_build_info",
                                                "tarnix_monitoring"};
    // Per-miner families another part owns (the automation's holds).
    static constexpr std::string_view kHandedMinerFamilies[] = {"tarnix_miner_held"};
    // Views into the handed families' names, which outlive this loop.
    std::vector<std::string_view> written;
    for (const MetricFamily& family : families) {
        if (!isMetricName(family.name, true)) continue;
        const std::string_view name = family.name;
        const bool handed = std::find(std::begin(kHandedMinerFamilies), std::end(kHandedMinerFamilies), name) !=
                            std::end(kHandedMinerFamilies);
        if ((!handed && std::any_of(std::begin(kOwn), std::end(kOwn),
                                    [&](std::string_view own) { return name.starts_with(own); })) ||
            std::find(written.begin(), written.end(), name) != written.end())
            continue;
        // Recorded before the samples are checked, so a second family of the same name is dropped
        // even if the first had no valid sample.
        written.push_back(name);
        // The help text is one line; a backslash and a line feed are escaped as the format wants.
        std::string help;
        for (char c : family.help) {
            if (c == '\\') help += "\\\\";
            else if (c == '\n') help += "\\n";
            else help += c;
        }
        // Any type other than Counter is written as gauge.
        appendFamily(out, family.name, family.type == MetricFamily::Type::Counter ? "counter" : "gauge", help);
        for (const MetricSample& sample : family.samples) {
            // One bad label name, or a name starting with the reserved "__", drops the whole
            // sample, while the family header is still written.
            bool valid = true;
            for (const auto& [name, value] : sample.labels)
                valid = valid && isMetricName(name, false) && !name.starts_with("__");
            if (!valid) continue;
            out += family.name;
            if (!sample.labels.empty()) {
                out += '{';
                bool first = true;
                for (const auto& [name, value] : sample.labels) {
                    if (!first) out += ',';
                    first = false;
                    out += name;
                    out += "=\"";
                    appendLabelValue(out, value);
                    out += '"';
                }
                out += '}';
            }
            out += ' ';
            appendSampleValue(out, sample.value);
            out += '\n';
        }
    }
}

}  // namespace

std::string renderMetrics(const std::vector<MinerRecord>& records, const ToolHealth& health) {
    std::string out;
    // Only a capacity estimate of about 2 KiB per miner; the output may grow past it.
    out.reserve(4096 + records.size() * 2048);

    // The tool.
    appendFamily(out, "tarnix_build_info", "gauge", "Version of the tool serving these metrics (always 1).");
    // The value is always 1; the version travels as a label.
    appendSample(out, "tarnix_build_info", "version", health.version, 1);
    appendFamily(out, "tarnix_monitoring", "gauge", "1 while monitoring is on.");
    appendSample(out, "tarnix_monitoring", health.monitoring ? 1 : 0);
    appendFamily(out, "tarnix_scan_addresses", "gauge", "Addresses of the address list (the checked IP sections).");
    appendSample(out, "tarnix_scan_addresses", static_cast<double>(health.addresses));
    appendFamily(out, "tarnix_scan_addresses_scanned", "gauge", "Addresses dispatched in the current or last cycle.");
    appendSample(out, "tarnix_scan_addresses_scanned", static_cast<double>(health.addressesScanned));
    appendFamily(out, "tarnix_scan_miners_answering", "gauge", "Miners that answered their last scan step.");
    appendSample(out, "tarnix_scan_miners_answering", static_cast<double>(health.minersAnswering));
    appendFamily(out, "tarnix_scan_cycles_total", "counter", "Scan cycles completed since the tool started.");
    appendSample(out, "tarnix_scan_cycles_total", static_cast<double>(health.cyclesCompleted));
    // Both cycle families are left out until a cycle completes, since the duration and end time
    // mean nothing before.
    if (health.cyclesCompleted > 0) {
        appendFamily(out, "tarnix_scan_cycle_duration_seconds", "gauge", "Duration of the last complete scan cycle.");
        appendSample(out, "tarnix_scan_cycle_duration_seconds", health.lastCycleSeconds);
        appendFamily(out, "tarnix_scan_last_cycle_end_timestamp_seconds", "gauge",
                     "When the last complete scan cycle ended (Unix time).");
        appendSample(out, "tarnix_scan_last_cycle_end_timestamp_seconds", static_cast<double>(health.lastCycleEnd));
    }

    // The fleet: the status line's figures over the records served.
    const FleetFigures fleet = fleetFigures(records);
    appendFamily(out, "tarnix_fleet_miners", "gauge", "Miners in the data table.");
    appendSample(out, "tarnix_fleet_miners", static_cast<double>(fleet.miners));
    appendFamily(out, "tarnix_fleet_miners_by_status", "gauge", "Miners in the data table by status word.");
    // The three usual words always get a series, 0 when no miner has them, written before the
    // map's entries in the map's sorted order. With byStatus {"Running": 3} the output is Fault 0,
    // Shutdown 0, Running 3.
    for (std::string_view word : {"Running", "Fault", "Shutdown"})
        if (!fleet.byStatus.contains(word)) appendSample(out, "tarnix_fleet_miners_by_status", "status", word, 0);
    for (const auto& [word, count] : fleet.byStatus)
        appendSample(out, "tarnix_fleet_miners_by_status", "status", word, static_cast<double>(count));
    appendFamily(out, "tarnix_fleet_hashrate_ths", "gauge", "Total of the miners' average hash rates (THS Avg), TH/s.");
    appendSample(out, "tarnix_fleet_hashrate_ths", fleet.totalRate);
    appendFamily(out, "tarnix_fleet_hashrate_average_ths", "gauge", "Total hash rate per running miner, TH/s.");
    appendSample(out, "tarnix_fleet_hashrate_average_ths", fleet.average);
    appendFamily(out, "tarnix_fleet_hashrate_maximum_ths", "gauge",
                 "Highest average hash rate of a running miner, TH/s.");
    appendSample(out, "tarnix_fleet_hashrate_maximum_ths", fleet.maximum);
    appendFamily(out, "tarnix_fleet_hashrate_minimum_ths", "gauge",
                 "Lowest average hash rate of a running miner, TH/s.");
    appendSample(out, "tarnix_fleet_hashrate_minimum_ths", fleet.minimum);
    // Every record falls into exactly one of the two sums, so known plus unknown equals
    // tarnix_fleet_miners.
    double totalPower = 0;
    size_t unknownPower = 0;
    for (const MinerRecord& r : records) {
        if (const auto watts = knownPower(r)) totalPower += *watts;
        else ++unknownPower;
    }
    appendFamily(out, "tarnix_fleet_power_watts", "gauge", "Total power of the miners whose power is known, W.");
    appendSample(out, "tarnix_fleet_power_watts", totalPower);
    appendFamily(out, "tarnix_fleet_miners_power_unknown", "gauge",
                 "Miners whose power is unknown (not reported, no power table), left out of tarnix_fleet_power_watts.");
    appendSample(out, "tarnix_fleet_miners_power_unknown", static_cast<double>(unknownPower));

    // Placed between the tool's fleet families and its per-miner families. The prefix filter keeps
    // a handed name from repeating one of the tool's families.
    appendHandedFamilies(out, health.families);

    // Per miner: the labels once, then each family over every miner (a family's samples must
    // stay together).
    std::vector<std::string> labels;
    // One label text per record, indexed in parallel with records by every loop below.
    labels.reserve(records.size());
    for (const MinerRecord& r : records) labels.push_back(minerLabels(r));
    appendFamily(out, "tarnix_miner_info", "gauge",
                 "1 for every miner in the data table; its MAC address, model, position, status word and firmware "
                 "(Version Info) as labels.");
    // Every record gets an info series, whatever its cells hold.
    for (size_t i = 0; i < records.size(); ++i) {
        out += "tarnix_miner_info{";
        appendInfoLabels(out, records[i], labels[i]);
        out += "} 1\n";
    }
    appendFamily(out, "tarnix_miner_running", "gauge", "1 while the miner's status is Running, otherwise 0.");
    for (size_t i = 0; i < records.size(); ++i)
        appendMinerSample(out, "tarnix_miner_running", labels[i], {},
                          englishStatus(records[i].get(column::Status)) == "Running" ? 1 : 0);
    appendFamily(out, "tarnix_miner_low_power", "gauge",
                 "1 while the miner runs in low power mode (Performance \"Low\"), 0 in another mode; no sample where "
                 "it reports none. Its hash rate is then below the rated one by design.");
    for (size_t i = 0; i < records.size(); ++i) {
        const std::string_view mode = trim(records[i].get(column::Performance));
        // Only a trimmed, exact "Low" is 1: "low" or "Normal" gives 0, and an empty cell gives no
        // sample.
        if (!mode.empty()) appendMinerSample(out, "tarnix_miner_low_power", labels[i], {}, mode == "Low" ? 1 : 0);
    }
    // Order is family, then figure, then miner: the temperature family lists every miner's board
    // reading, then every environment reading, and so on.
    for (const MinerFamily& family : minerFamilies()) {
        appendFamily(out, family.name, "gauge", family.help);
        for (const MinerFigure& figure : family.figures)
            for (size_t i = 0; i < records.size(); ++i)
                if (const auto value = figureValue(records[i], figure))
                    appendMinerSample(out, family.name, labels[i], figure.extraLabel, *value);
    }
    appendFamily(out, "tarnix_miner_board_temperature_celsius", "gauge",
                 "Temperature per board where the miner lists its boards (Temp1): sensor board, or inlet and "
                 "outlet where a board reports both.");
    // Reused across samples so its buffer is not reallocated each time.
    std::string extra;
    for (size_t i = 0; i < records.size(); ++i) {
        for (const BoardTemperature& b : boardTemperatures(records[i].get(column::Temp1))) {
            static constexpr std::string_view kSingle[] = {"board"};
            static constexpr std::string_view kPair[] = {"inlet", "outlet"};
            // A single-value board is labelled sensor "board", and a pair inlet and outlet by
            // position. "66_63" gives board 0 at 66 and board 1 at 63. These readings are checked
            // only for finiteness, not against the column's bounds.
            for (int k = 0; k < b.count; ++k) {
                if (!std::isfinite(b.values[k])) continue;
                extra = "board=\"";
                extra += integerText(b.board);
                extra += "\",sensor=\"";
                extra += b.count == 1 ? kSingle[0] : kPair[k];
                extra += '"';
                appendMinerSample(out, "tarnix_miner_board_temperature_celsius", labels[i], extra, b.values[k]);
            }
        }
    }
    appendFamily(out, "tarnix_miner_power_unknown", "gauge",
                 "1 for a miner whose power is unknown: it does not report it and no power table estimates it.");
    // Only miners whose power is unknown get a sample; a miner with a known power has none rather
    // than 0.
    for (size_t i = 0; i < records.size(); ++i)
        if (!knownPower(records[i])) appendMinerSample(out, "tarnix_miner_power_unknown", labels[i], {}, 1);
    return out;
}

// Always 200, and Content-Length is the body's size in bytes. "no-store" keeps a cache from
// serving an older scrape, and "Connection: close" says the connection ends after this response.
std::string metricsResponse(std::string_view body) {
    std::string out;
    out.reserve(body.size() + 160);
    out += "HTTP/1.1 200 OK\r\nContent-Type: ";
    out += kMetricsContentType;
    out += "\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

}  // namespace tarnix
