#pragma once
// The texts a simulated miner reports about itself: identity, MAC, power supply, the port-4028
// status texts ("summary", "edevs", "pools") and the miner-information replies of typed frames
// (types 1, 19, 22), laid out as the miners send them and filled from the miner's
// configuration. Hash rate, temperatures, fans and uptime drift from one status reply to the
// next.

#include <cstdint>
#include <string>

#include "sim_miner.h"

namespace minersim {

// The measured values of one status reply.
struct Readings {
    double mhsAverage = 0;    // MH/s
    double mhsRealTime = 0;   // MH/s
    double boardMhs[4] = {};  // MH/s per board
    double temperature = 0;   // hottest board, °C
    double environment = 0;   // °C
    int boardTemperature[4] = {};
    int chipMax = 0, chipMin = 0, chipAverage = 0;
    int fanIn = 0, fanOut = 0;
    long long uptime = 0;   // seconds
    long long elapsed = 0;  // seconds of mining
    long long now = 0;      // seconds since 1970
    int power = 0;          // watts (typed generations report it)
};

// While this file exists, every miner's pool refuses its work: the hash rates of the whole fleet
// drop to a few percent (empty: never).
void setPoolOutageFile(const std::string& path);

// Values of drift step `step` (deterministic for a miner and step; consecutive steps differ).
Readings readingsOf(const SimMiner& miner, uint64_t step);

std::string macText(const SimMinerConfig& miner);
std::vector<SimPool> poolsOf(const SimMinerConfig& miner);

// MT14 and section 0 of types 1 and 19: Tarnix-model-CB3-V2.1-HBxx-C12-date.1.7-110T-BTC-0
std::string identityDashText(const SimMinerConfig& miner);
// MT17: name-revision-x-input V-input A-output V×100-on/off-output A
std::string powerSupplyMt17Text(const SimMinerConfig& miner);

// Port 4028 replies (without the terminating zero byte).
std::string summaryText(const SimMiner& miner, const Readings& r);
std::string edevsText(const SimMiner& miner, const Readings& r);
std::string poolsText(const SimMiner& miner, const Readings& r);

// Miner-information reply texts of typed frames (from byte 16 of the reply). Each is one
// status reply: the miner's drift step advances.
std::string minerInformationText(SimMiner& miner, uint32_t type);

}  // namespace minersim
