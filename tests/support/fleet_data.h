#pragma once
// Fleet files of tests/data/fleets for the simulated fleet, placed on a test's own address block.
// generations.json: ten miners, one of each protocol generation and the firmware dates that change
// their credentials and items (hosts 1-10), which the remote-control tests share.

#include <string>

#include "support/temp_dir.h"

namespace tarnix::testing {

// The fleet file `name` (without ".json") with "BLOCK." in its addresses replaced by `block` + "."
// ("127.64.4" puts host 1 at 127.64.4.1), and `moreMiners` (miner objects, comma-separated)
// after its own miners.
inline std::string fleetFromData(const std::string& name, const std::string& block,
                                 const std::string& moreMiners = {}) {
    std::string fleet = readFile(std::string(TARNIX_TEST_DATA) + "/fleets/" + name + ".json");
    for (size_t at = fleet.find("\"BLOCK."); at != std::string::npos; at = fleet.find("\"BLOCK.", at))
        fleet.replace(at + 1, 5, block);
    if (!moreMiners.empty()) {
        const size_t end = fleet.rfind(']');
        if (end != std::string::npos) fleet.insert(end, ",\n" + moreMiners + "\n");
    }
    return fleet;
}

}  // namespace tarnix::testing
