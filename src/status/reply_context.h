#pragma once
// What the reply parsers need besides the reply text: calculator and power values, the
// language of the words they write, the power tables and the position list.

#include <string>
#include <vector>

#include "common/text_table.h"

namespace tarnix {

struct ToolSettings;
class PowerTables;

// Inputs of the power estimate and the daily economics (sections POWER and CALCULATOR).
struct SummarySettings {
    double powerEfficiency = 93.0;  // percent; clamped again when used
    double fanInputVoltage = 12.25; // volts
    double bitcoinPrice = 50000.0;  // price per coin
    double powerRate = 0.4;         // price per kWh
    double netHashRate = 100000000.0;  // TH/s
    double coinbaseValue = 12.5;    // coins per block

    static SummarySettings from(const ToolSettings& settings);
};

// One bound miner of the position-binding list: its MAC address and its place.
struct PositionEntry {
    std::string mac;
    std::string place;
};
using PositionList = std::vector<PositionEntry>;

struct ParseContext {
    SummarySettings settings;
    Language language = Language::Chinese;  // of status and on/off words
    PowerTables* powerTables = nullptr;     // none: no power table estimate
    const PositionList* positions = nullptr;  // none: "Position" is never written

    // Settings values and language taken from the tool settings.
    static ParseContext from(const ToolSettings& settings, PowerTables* powerTables = nullptr,
                             const PositionList* positions = nullptr);
};

}  // namespace tarnix
