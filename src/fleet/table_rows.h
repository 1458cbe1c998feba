#pragma once
// The window's and the headless mode's adapter between the operation dispatch and the miner table:
// the dispatcher takes its targets from the checked rows and writes each miner's status word into
// its row through these, and knows nothing else of the table.

#include "fleet/miner_table.h"
#include "operations/operation_dispatch.h"

namespace tarnix {

// `options` with its rows taken from, and written into, `table` (which outlives the dispatcher).
inline OperationDispatcher::Options withTableRows(OperationDispatcher::Options options, MinerTable& table) {
    options.takeCheckedRows = [&table](const std::unordered_set<std::string>& keepStatus) {
        return table.takeCheckedTargets(keepStatus);
    };
    options.rowStatus = [&table](const std::string& address, std::string_view statusText, std::string_view reason) {
        table.setStatus(address, statusText, reason);
    };
    return options;
}

}  // namespace tarnix
