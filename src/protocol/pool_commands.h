#pragma once
// Pool configuration of one miner: the coin type and up to three pools, each with a worker name
// that may carry a suffix made from the miner's address. The pool worker calls Set coin type and
// then Set pools for every miner; the row shows the outcome of Set pools.

#include <string>
#include <string_view>

#include "protocol/miner_interface.h"
#include "protocol/operation_exchange.h"
#include "protocol/operation_params.h"

namespace tarnix {

// The address with its first 3 - ipSuffixSel groups dropped and every remaining "." turned
// into "x": 192.168.1.20 gives 20, 1x20, 168x1x20, 192x168x1x20 for 0 to 3.
std::string ipSuffix(std::string_view address, int ipSuffixSel);

// The worker name a slot sends: the worker text, then "." and the suffix its rule gives
// (the IP suffix, the custom suffix, or the custom suffix, "x" and the IP suffix).
std::string workerName(const PoolSlot& slot, std::string_view ipSuffixText);

// The pool text of miners below API version 11 (typed and legacy), one segment per enabled slot:
// pool1::URL::worker1::NAME::ipadd1::F::pwd1::PWD::endpool1, later slots starting "::pool%d::".
std::string keyValuePoolText(const PoolSnapshot& snapshot, std::string_view address);
// The pool text of API version 11 and higher: "n-1,URL,NAME,FAILOVER,|" per enabled slot; the
// pool passwords are not sent.
std::string listPoolText(const PoolSnapshot& snapshot, std::string_view address);

// Typed: command type 6 with the coin name. Legacy: "MT26" with the standard legacy credential,
// for API version 3 only, and never with an empty coin.
OperationResult setCoinType(CMinerInterface& client, const std::string& address, const std::string& coin);
OperationResult setCoinType(CMinerInterface& client, const std::string& address, const DetectedApi& api,
                            const std::string& coin);

// Typed: command type 2 with the list text (version 11 and higher) or the key/value text.
// Legacy: "MT09" with the key/value text, a login block by firmware date from API version 2,
// without one below (where any reply counts as success).
OperationResult setPools(CMinerInterface& client, const std::string& address, const PoolSnapshot& snapshot);
OperationResult setPools(CMinerInterface& client, const std::string& address, const DetectedApi& api,
                         const PoolSnapshot& snapshot);

// The pool operation of one miner after its one detection: the coin (when one is chosen), then
// the pools; the result is the pools' result. What was not applied is said in the reason
// ("pools set; coin not set: not supported on API 2"); a coin the operator asked for
// explicitly (PoolSnapshot::coinRequested) and did not get makes the miner Failed even though
// its pools were set. Miners refused by refusalOf get nothing.
OperationResult configurePools(CMinerInterface& client, const std::string& address, const PoolSnapshot& snapshot);
OperationResult configurePools(CMinerInterface& client, const std::string& address, const DetectedApi& api,
                               const PoolSnapshot& snapshot);

// The credential of the legacy pool command by firmware date: 20190626 or later the
// administrator account ("admin"); 0 or from 20181121 the maintenance credential; earlier "root".
std::string legacyPoolCredential(int firmwareDate, std::string_view maintenanceCredential,
                                 std::string_view administratorAccount);

}  // namespace tarnix
