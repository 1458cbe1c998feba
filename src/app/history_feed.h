#pragma once
// What the history keeps of a cycle's records: per miner its address, MAC, status, hash rates,
// hottest board, fastest fan, power, reject rate and rated hash rate, read from the cells the
// table shows (a cell that holds no number gives no figure).

#include <cstdint>
#include <vector>

#include "history/sample.h"
#include "record/miner_record.h"

namespace tarnix {

history::MinerReading historyReadingOf(const MinerRecord& record);
history::CycleReading historyCycleOf(const std::vector<MinerRecord>& records, int64_t time);

}  // namespace tarnix
