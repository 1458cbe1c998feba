#pragma once
// The summary reply of the query port: uptime, hash rates, temperatures, fans, power and its
// estimate, daily economics, efficiency, error codes, chip temperatures and chip data.

#include <string_view>

#include "record/miner_record.h"
#include "status/reply_context.h"

namespace tarnix {

// Electrical power of one fan at a speed (rpm), from the fan current table and the fan supply
// voltage. Speeds of 0 or less draw nothing.
double fanPower(int rpm, double fanInputVoltage);

// Parses a summary text into its cells. modelVersion names the power table of a legacy miner
// (empty for miners that speak typed frames); measuredPower is the power supply's output
// reported by MT17 (0 when unknown). Parsing never fails: missing keys give empty cells.
void parseSummary(std::string_view text, MinerRecord& record, std::string_view modelVersion, double measuredPower,
                  const ParseContext& context);

}  // namespace tarnix
