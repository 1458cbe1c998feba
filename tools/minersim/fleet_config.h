#pragma once
// The simulated fleet: from a JSON file and/or --miner flags.
//
// JSON file:
//   { "defaults": { <miner fields> },
//     "miners": [ { "address": "127.3.1.1", "count": 3, <miner fields> }, ... ] }
// Miner fields: "version", "aux" (hex text), "firmwareDate", "mt00Byte", "accounts"
// ({"name": "password"}), "results" ({"11": 6, "MT01": 0}), "fault" (none, refuse, silent,
// garbage, wrongType, slow, pieces, oversize), "delayMs", "model". "count" repeats the entry
// on the following addresses.
//
// Flag: --miner ADDRESS[,field=value...] with the scalar fields above, e.g.
//   --miner 127.3.1.1,version=14,aux=1a2b,fault=silent

#include <string>
#include <vector>

#include "json.h"
#include "sim_miner.h"

namespace minersim {

// Throw std::runtime_error with a message on a malformed description.
std::vector<SimMinerConfig> loadFleetFile(const std::string& path);
std::vector<SimMinerConfig> fleetFromJson(const json::Value& document);
SimMinerConfig minerFromFlag(const std::string& text);

// Applies one field to a miner; false for an unknown field.
bool applyField(SimMinerConfig& miner, const std::string& key, const json::Value& value);

}  // namespace minersim
