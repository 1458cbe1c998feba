#pragma once
// The simulated fleet: from a JSON file and/or --miner flags.
//
// JSON file:
//   { "defaults": { <miner fields> },
//     "miners": [ { "address": "127.3.1.1", "count": 3, <miner fields> }, ... ] }
//     "generate": {"count": 1000, "first": "127.20.0.1", "mix": {"typed": 70, "legacy": 20, "v4": 10},
//                  "states": {"running": 95, "fault": 2, "off": 2, "noEdevs": 1}} (or a list of them)
// Miner fields: "version", "aux" (hex text), "firmwareDate", "mt00Byte", "accounts"
// ({"name": "password"}), "results" ({"11": 6, "MT01": 0}), "fault" (none, refuse, silent,
// garbage, wrongType, slow, pieces, oversize, trickle), "delayMs", "model", "hashBoard" ("HB20"),
// "hashRate" (TH/s), "mac", "state" (running, fault, off, noEdevs), "pools"
// ([{"url": ..., "user": ...}]), "voltage", "frequency", "boards", "psuPower" (W, legacy MT17),
// "queryPort" (true, false, auto: legacy and version 4 listen on 4028). "count" repeats the
// entry on the following addresses. Generated miners take "defaults" first.
//
// Flag: --miner ADDRESS[,field=value...] with the scalar fields above, e.g.
//   --miner 127.3.1.1,version=14,aux=1a2b,fault=silent

#include <string>
#include <vector>

#include "json.h"
#include "sim_miner.h"

namespace minersim {

// A generated fleet: `count` miners on consecutive addresses from `first`, the API
// generations and conditions spread by weight.
//   generations: legacy (versions 1-3), v4, type19 (5-7), type22 (8-14), typed (5-14), v15
//   conditions:  running, fault, off, noEdevs, zeroMac, silent, refuse
struct FleetPlan {
    int count = 0;
    std::string first;
    std::vector<std::pair<std::string, int>> mix;     // generation → weight; empty: all typed
    std::vector<std::pair<std::string, int>> states;  // condition → weight; empty: all running
};
std::vector<SimMinerConfig> generateFleet(const FleetPlan& plan, const SimMinerConfig& defaults = {});
// "typed=70,legacy=20,v4=10"
std::vector<std::pair<std::string, int>> parseWeights(const std::string& text);

// Throw std::runtime_error with a message on a malformed description.
std::vector<SimMinerConfig> loadFleetFile(const std::string& path);
std::vector<SimMinerConfig> fleetFromJson(const json::Value& document);
SimMinerConfig minerFromFlag(const std::string& text);

// Applies one field to a miner; false for an unknown field.
bool applyField(SimMinerConfig& miner, const std::string& key, const json::Value& value);

}  // namespace minersim
