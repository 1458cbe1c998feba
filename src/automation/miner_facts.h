#pragma once
// What the automation needs to know of one miner, read from its record of the cycle's snapshot.

#include <optional>
#include <string_view>
#include <vector>

#include "record/miner_record.h"

namespace tarnix {

enum class PowerModeWord { Unknown, Low, Normal, High };

struct MinerFacts {
    enum class State { Running, Fault, Shutdown, Other };

    std::string_view address;  // a view into the record: valid while the record lives
    State state = State::Other;
    std::optional<double> hashRate;                    // "THS Avg", TH/s
    std::optional<double> realTimeRate;                // "THS RT", TH/s
    double ratedRate = 0;                              // "Tagged Hash Rate" in TH/s; 0 unknown
    std::optional<double> hottestBoard;                // highest of the board temperatures in "Temp1", °C
    std::optional<int> fewestChips;                    // fewest working chips of a board ("ChipsSM0".."ChipsSM3")
    double powerWatts = 0;                             // "Power(W)"; 0 unknown
    double efficiency = 0;                             // "Efficiency(W/T)"; 0 unknown
    PowerModeWord powerMode = PowerModeWord::Unknown;  // "Performance"
    bool busy = false;                                 // being upgraded: left alone
    // What miners may share as a cause of trips at once (empty: not known): the fleet guard holds
    // a group whose share of trips is too high.
    std::string_view section;  // its IP section (the caller knows the sections)
    std::string_view pool;     // "Pool1"
    std::string_view model;    // "Type"

    // Mining is known to be stopped: the current rate (real time, else average) is about zero.
    std::optional<bool> miningStopped() const;
};

MinerFacts factsOf(const MinerRecord& record);
std::vector<MinerFacts> factsOf(const std::vector<MinerRecord>& records);

// A rated rate as miners report it ("110T", "110", "95000G", "1.2P") in TH/s; 0 when unknown.
double ratedRateTh(std::string_view text);

}  // namespace tarnix
