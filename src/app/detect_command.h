#pragma once
// `tarnixtool detect ADDRESS...`: the API version and auxiliary number of each address.

#include <cstdio>
#include <string>
#include <vector>

namespace tarnix {

class CMinerInterface;

struct DetectedMiner {
    std::string address;
    int version = 0;
    uint32_t auxiliary = 0;
};

// Runs Get API version for every address at once (at most `parallel` at a time); results in the
// order of the addresses.
std::vector<DetectedMiner> detectAll(const CMinerInterface& client, const std::vector<std::string>& addresses,
                                     size_t parallel = 256);

// The verb: loads the settings of the program folder and prints "ADDRESS VERSION AUX" lines.
int runDetectCommand(const std::string& home, const std::string& workingFolder,
                     const std::vector<std::string>& addresses, FILE* out);

}  // namespace tarnix
