#pragma once
// The operations of the window's panels and of the command-line verbs, put together from the
// per-miner exchanges and the values checked by the front-end: what each worker does for one
// miner. The exchanges are given as functions so that the dispatch can be exercised without a
// network.

#include <functional>
#include <string>

#include "operations/operation_dispatch.h"
#include "protocol/operation_params.h"

namespace tarnix {

class CMinerInterface;

// The per-miner exchanges of the protocol layer (see app/operation_exchanges.cpp for the real ones).
// Each detects the miner once (a host that is unreachable or silent once, not ten times), refuses
// a miner that gave no usable answer or speaks an unsupported API version, and says why a miner
// failed in OperationResult::reason.
struct OperationExchanges {
    // The coin (when one is chosen), then the pools, after one detection.
    std::function<OperationResult(CMinerInterface&, const std::string& address, const PoolSnapshot&)> configurePools;
    std::function<OperationResult(CMinerInterface&, const std::string& address, const PasswordChange&)> changePassword;
    std::function<OperationResult(CMinerInterface&, const std::string& address, const PermissionLevels&)>
        setPermissions;
    std::function<OperationResult(CMinerInterface&, const std::string& address, const RemoteRequest&)> runRemoteCommand;
};

// Each operation keeps a copy of `exchanges` (a temporary set may be given); `client` must outlive
// the operation (the core's one CMinerInterface does).

// Pools: the coin type, then the pool configuration; the row shows the pool configuration's result.
Operation poolsOperation(const OperationExchanges& exchanges, CMinerInterface& client, PoolSnapshot pools);
Operation passwordOperation(const OperationExchanges& exchanges, CMinerInterface& client, PasswordChange change);
Operation permissionsOperation(const OperationExchanges& exchanges, CMinerInterface& client, PermissionLevels levels);
// Remote control; the log export shows "Starting" in the row before its exchange.
Operation remoteOperation(const OperationExchanges& exchanges, CMinerInterface& client, RemoteRequest request);

}  // namespace tarnix
