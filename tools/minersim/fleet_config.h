#pragma once
// The simulated fleet: from a JSON file and/or --miner flags.
//
// JSON file:
//   { "defaults": { <miner fields> },
//     "miners": [ { "address": "127.3.1.1", "count": 3, <miner fields> }, ... ] }
//     "generate": {"count": 1000, "first": "127.20.0.1", "mix": {"typed": 70, "legacy": 20, "v4": 10},
//                  "states": {"running": 95, "fault": 2, "off": 2, "noEdevs": 1}} (or a list of them)
// Miner fields: "version", "aux" (hex text), "firmwareDate", "mt00Byte", "accounts"
// ({"name": "password"}), "results" ({"11": 6, "13.4": 6, "MT01": 0}: the reply code of a
// command type, of a configuration item of type 13, or byte 6 of a legacy code; the command then
// changes nothing), "fault" (none, refuse, silent,
// garbage, wrongType, slow, pieces, oversize, trickle), "delayMs", "model", "hashBoard" ("HB20"),
// "hashRate" (TH/s), "mac", "state" (running, fault, off, noEdevs), "pools"
// ([{"url": ..., "user": ...}]), "voltage", "frequency", "boards", "psuPower" (W, legacy MT17),
// "queryPort" (true, false, auto: legacy and version 4 listen on 4028), "coin" (BTC),
// "performanceMode" (0 normal, 1 low, 2 high), "rebootMs" (unreachable this long after a
// reboot; 0, the default, reboots at once), "logBytes" (log file size in the exported archive, 65536), "logFault"
// (none, cut, stall), "platform" (P0, P1: the firmware platform the miner takes), "installMs" (unreachable this long
// after accepting an image, 3000), "upgradeResult" (what the upgrade-result query reports after an installation:
// success, failed, none for never, or a progress word), "firmwareFault" (none, drop: the connection closes halfway
// through the image), "chipData" (the reported chip data), "hashRatePercent" (the share of the tagged rate it delivers,
// 100: a sagging miner below), "lostChips" (working chips its first board lacks), "overheat" (degrees its last board
// runs above the others), "wattsPerTh" (the power it reports per TH/s, 30). A configured result of type 7 ("results":
// {"7": 6}) answers the transfer at once without reading the image; one of "MT03" replaces byte 6 after the image.
// "count" repeats the entry on the following addresses. Generated miners take "defaults" first.
//
// Flag: --miner ADDRESS[,field=value...] with the scalar fields above and result.KEY=CODE for
// one configured result, e.g.
//   --miner 127.3.1.1,version=14,aux=1a2b,fault=silent
//   --miner 127.3.1.2,version=12,result.8=7,result.13.4=6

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
