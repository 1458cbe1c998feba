#pragma once
// What the reply parsers need besides the reply text: calculator and power values, the
// language of the words they write, the power tables and the position list.

#include <memory>
#include <string>
#include <vector>

#include "common/text_table.h"

namespace tarnix {

struct ToolSettings;
class PowerTables;

// Inputs of the power estimate and the daily economics (sections POWER and CALCULATOR).
struct SummarySettings {
    double powerEfficiency = 93.0;     // percent; clamped again when used
    double fanInputVoltage = 12.25;    // volts
    double bitcoinPrice = 50000.0;     // price per coin
    double powerRate = 0.4;            // price per kWh
    double netHashRate = 100000000.0;  // TH/s
    double coinbaseValue = 12.5;       // coins per block

    static SummarySettings from(const ToolSettings& settings);
};

// One bound miner of the position-binding list: its MAC address and its place.
struct PositionEntry {
    std::string mac;
    std::string place;
};
using PositionList = std::vector<PositionEntry>;

class PositionIndex;  // identity_parse.h

struct ParseContext {
    SummarySettings settings;
    Language language = Language::Chinese;    // of status and on/off words
    PowerTables* powerTables = nullptr;       // none: no power table estimate
    const PositionList* positions = nullptr;  // none: "Position" is never written
    // `positions` indexed by MAC address (setPositions makes it); without it, or when it indexes
    // another list, a lookup reads the list entry by entry.
    std::shared_ptr<const PositionIndex> positionIndex;

    // The position list and its index, made once here for every reply parsed with this context.
    void setPositions(const PositionList* list);

    // Settings values and language taken from the tool settings.
    static ParseContext from(const ToolSettings& settings, PowerTables* powerTables = nullptr,
                             const PositionList* positions = nullptr);
};

}  // namespace tarnix
