#pragma once
// "/metrics": the snapshot and the tool's own health in the Prometheus text exposition format
// (version 0.0.4). Pure functions over the records and the health figures, so they are tested
// and measured without a running tool.
//
// Per miner (labels ip, position, model, status; a sample only where the cell holds a number that
// is finite, and not negative where it is a rate):
// the status gauge, hash rate RT and average, temperatures, fan speeds, power, efficiency,
// uptime and mining time, the pool reject ratio. Fleet: miners, miners by status, total hash
// rate and the average, maximum and minimum per running miner (the status line's figures, taken
// from the same records as "/datatable"). Tool: build info, monitoring, address list, addresses
// scanned, miners answering, last cycle duration and end time, cycles completed.

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/miner_record.h"

namespace tarnix {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4";

// The tool's own figures at the moment of a scrape.
struct ToolHealth {
    std::string version;
    bool monitoring = false;
    uint64_t addresses = 0;         // the address list
    uint64_t addressesScanned = 0;  // dispatched in the current (or last) cycle
    uint64_t minersAnswering = 0;   // the record list
    uint64_t cyclesCompleted = 0;
    double lastCycleSeconds = 0;    // meaningful once a cycle completed
    std::time_t lastCycleEnd = 0;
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

// The number a cell starts with (locale-proof); none when it does not start with one.
std::optional<double> cellNumber(std::string_view cell);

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
