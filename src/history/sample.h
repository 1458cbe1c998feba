#pragma once
// What the history keeps of a cycle: per miner (keyed by its address, with its MAC) the status
// and six figures, and the fleet's totals; and what a query gives back.
//
// Figures are stored as integers in fixed units (hash rates in GH/s, temperatures in tenths of a
// degree, fan speeds in RPM, power in watts, reject rates in hundredths of a percent): a value
// reads back rounded to that unit.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnix::history {

enum class MinerStatus : uint8_t { Other = 0, Running = 1, Fault = 2, Shutdown = 3 };

enum Figure : int {
    HashRateRt = 0,  // TH/s ("THS RT")
    HashRateAvg,     // TH/s ("THS Avg")
    HottestBoard,    // °C, the hottest of the board temperatures ("Temp1")
    FanSpeed,        // RPM, the faster of the intake and outlet fans
    Power,           // W
    RejectRate,      // % of the pool's submissions
    kFigureCount
};
using Figures = std::array<std::optional<double>, kFigureCount>;

// Units per figure: value × scale is the stored integer.
inline constexpr std::array<double, kFigureCount> kFigureScale = {1000.0, 1000.0, 10.0, 1.0, 1.0, 100.0};
// Names on the wire (API, verb, charts).
inline constexpr std::array<const char*, kFigureCount> kFigureNames = {
    "hashrate_rt_ths", "hashrate_avg_ths", "hottest_board_celsius", "fan_rpm", "power_watts", "reject_percent"};

const char* statusName(MinerStatus status);  // "running", "fault", "shutdown", "other"
// The status a bucket of several cycles shows: the least healthy one of them (fault, then other,
// then shutdown, then running), so that a miner that flaps never looks healthy in a mean.
MinerStatus worseStatus(MinerStatus a, MinerStatus b);

// One miner in one cycle, as the cycle hands it in.
struct MinerReading {
    std::string address;  // dotted quad, the key
    std::string mac;
    MinerStatus status = MinerStatus::Other;
    Figures figures{};
    std::optional<double> ratedHashRate;  // TH/s; kept per miner (latest), not per cycle
};

struct CycleReading {
    int64_t time = 0;  // seconds since the epoch, UTC
    std::vector<MinerReading> miners;
};

// The fleet's totals of one cycle (or the means of a bucket of cycles).
struct FleetTotals {
    double hashRate = 0;  // TH/s: the sum of the known average hash rates
    double power = 0;     // W: the sum of the known powers
    double miners = 0;
    double running = 0, fault = 0, shutdown = 0, other = 0;
};
FleetTotals fleetTotalsOf(const std::vector<MinerReading>& miners);

// --- Query results ---

struct FleetPoint {
    int64_t time = 0;      // start of the bucket (or the cycle's time at full resolution)
    uint32_t samples = 0;  // cycles behind it
    FleetTotals totals;
};

struct MinerPoint {
    int64_t time = 0;
    uint32_t samples = 0;
    MinerStatus status = MinerStatus::Other;  // the least healthy status of the bucket
    Figures figures{};
    // Per figure, the cycles in which it was known (its mean weighs only those); 0 when unknown.
    std::array<uint32_t, kFigureCount> known{};
};

struct MinerInfo {
    std::string address;
    std::string mac;
    std::optional<double> ratedHashRate;
};

}  // namespace tarnix::history
