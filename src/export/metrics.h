#pragma once
// "/metrics": the snapshot and the tool's own health in the Prometheus text exposition format
// (version 0.0.4). Pure functions over the records and the health figures, so they are tested
// and measured without a running tool.
//
// Per miner, every series is keyed by `ip` alone (the scrape adds job, instance and site), so a
// miner's series stay one series whatever happens to it. What changes (MAC, model, position,
// status word, firmware) is in one `tarnix_miner_info` series of value 1; `tarnix_miner_running`
// and `tarnix_miner_low_power` say 1 or 0. A figure has a sample only where its cell holds a number that is finite, and
// not negative where it is a rate: hash rate RT and average, the rated hash rate ("Tagged Hash Rate"), temperatures
// (the hottest board, environment, chips), fan speeds, power, efficiency, uptime and mining time, the pool reject
// ratio; per board (label `board`) hash rate, working chips and temperature (`sensor` board, or inlet and outlet where
// a board reports both). Fleet: miners, miners by status, total hash rate and the average, maximum and minimum per
// running miner (the status line's figures, taken from the same records as "/datatable"). Tool: build info, monitoring,
// address list, addresses scanned, miners answering, last cycle duration and end time, cycles completed, and the
// families other parts of the tool hand over
// (`ToolHealth::families`).

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record/miner_record.h"

namespace tarnix {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4";

// A family of figures that another part of the tool hands to the scrape (the automation's
// actions and held-back actions, for one): rendered after the tool's own figures, in the order
// given. A family or label whose name the format does not allow is left out, and so is a family
// named like the tool's own (`tarnix_miner_…`, `tarnix_fleet_…`, `tarnix_scan_…`, …) or handed
// twice; label values are escaped like every other. Counters should be named `..._total`.
struct MetricSample {
    std::vector<std::pair<std::string, std::string>> labels;  // name, value
    double value = 0;
};
struct MetricFamily {
    enum class Type { Counter, Gauge };
    std::string name;
    std::string help;
    Type type = Type::Counter;
    std::vector<MetricSample> samples;
};

// The tool's own figures at the moment of a scrape.
struct ToolHealth {
    std::string version;
    bool monitoring = false;
    uint64_t addresses = 0;         // the address list
    uint64_t addressesScanned = 0;  // dispatched in the current (or last) cycle
    uint64_t minersAnswering = 0;   // the record list
    uint64_t cyclesCompleted = 0;
    double lastCycleSeconds = 0;  // meaningful once a cycle completed
    std::time_t lastCycleEnd = 0;
    // Figures of other parts of the tool (filled by the HTTP route's toolHealth(); empty when
    // none of them has anything to tell).
    std::vector<MetricFamily> families;
};

// The fleet's figures over a set of records, by the status line's rules: the total adds every
// known "THS Avg" (knownRate: not empty, finite, not negative); average, maximum and minimum are
// over running miners with a known rate.
struct FleetFigures {
    uint64_t miners = 0;
    uint64_t running = 0, fault = 0, shutdown = 0;
    double totalRate = 0, average = 0, maximum = 0, minimum = 0;
    std::map<std::string, uint64_t, std::less<>> byStatus;  // English status word -> miners
};
FleetFigures fleetFigures(const std::vector<MinerRecord>& records);

// The English word of a Status cell (internal words translated, other texts unchanged).
std::string_view englishStatus(std::string_view statusCell);

// The number a cell starts with (locale-proof, decimal only); none when it does not start with
// one, or is written in hexadecimal.
std::optional<double> cellNumber(std::string_view cell);

// One board's temperature as a miner reports it in "Temp1": one value, or two (inlet, outlet).
struct BoardTemperature {
    int board = 0;
    double values[2] = {0, 0};
    int count = 0;  // 1: values[0] is the board's; 2: values[0] inlet, values[1] outlet
};
// The boards of a "Temp1" cell that lists them ("66_63_67": boards 0 to 2; "70__72": boards 0
// and 2; a board of "58-71" or "58/71" reports inlet 58 and outlet 71). A single plain value is
// the miner's temperature, not a board's: no boards. An entry that is no temperature is skipped.
std::vector<BoardTemperature> boardTemperatures(std::string_view temp1Cell);
// The hottest reading of a "Temp1" cell: the highest of every board's values, or the single
// value; none when the cell holds no temperature.
std::optional<double> hottestTemperature(std::string_view temp1Cell);
// The rated hash rate in TH/s of a "Tagged Hash Rate" cell ("126T", "110 TH/s", "95000G",
// "0.126P", a bare number is TH/s); none when it holds no positive rate of a known unit.
std::optional<double> ratedHashRate(std::string_view taggedCell);

// Appends a label value escaped as the format requires: backslash, double quote, line feed; a
// byte that is not part of a valid UTF-8 character becomes U+FFFD.
void appendLabelValue(std::string& out, std::string_view value);

// Appends a sample value: shortest text that reads back the same, "+Inf"/"-Inf"/"NaN".
void appendSampleValue(std::string& out, double value);

// The body of "/metrics".
std::string renderMetrics(const std::vector<MinerRecord>& records, const ToolHealth& health);

// The whole response around a body (status line, Content-Type, Content-Length).
std::string metricsResponse(std::string_view body);

}  // namespace tarnix
