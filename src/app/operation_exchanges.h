#pragma once
// The per-miner exchanges of the protocol layer, as the operations call them.

#include "operations/operation_jobs.h"

namespace tarnix {

OperationExchanges minerExchanges();

}  // namespace tarnix
