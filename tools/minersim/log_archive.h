#pragma once
// The log archive a simulated miner exports (command type 20): a tar archive built in memory
// and compressed with gzip, as a miner packs its log folder.

#include <string>
#include <utility>
#include <vector>

#include "sim_miner.h"

namespace minersim {

// The files of the archive: log/messages (about logBytes of the miner's log lines) and
// log/miner.conf (its pools, coin and switches as they stand).
std::string logArchive(const SimMinerConfig& miner);

// A tar archive (ustar) of the given files, ending with its two zero blocks.
std::string tarArchive(const std::vector<std::pair<std::string, std::string>>& files, long long mtime);
// The bytes compressed into the gzip format.
std::string gzipCompress(const std::string& bytes);

}  // namespace minersim
