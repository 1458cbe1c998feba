/*
 * Builds the OperationExchanges table that the operation verbs receive, filling its four slots
 * with lambdas that forward to the protocol layer's functions of the same names.
 * runOperationCommandLine takes this table as a parameter, so the operations reach miners only
 * through these slots.
 */
#include "app/operation_exchanges.h"

#include "protocol/account_commands.h"
#include "protocol/device_commands.h"
#include "protocol/pool_commands.h"

namespace tarnix {

// The one place where the operations meet the per-miner exchanges.
OperationExchanges minerExchanges() {
    OperationExchanges e;
    e.configurePools = [](CMinerInterface& client, const std::string& address, const PoolSnapshot& pools) {
        return configurePools(client, address, pools);
    };
    e.changePassword = [](CMinerInterface& client, const std::string& address, const PasswordChange& change) {
        return changePassword(client, address, change);
    };
    e.setPermissions = [](CMinerInterface& client, const std::string& address, const PermissionLevels& levels) {
        return setPermissions(client, address, levels);
    };
    e.runRemoteCommand = [](CMinerInterface& client, const std::string& address, const RemoteRequest& request) {
        return runRemoteCommand(client, address, request);
    };
    return e;
}

}  // namespace tarnix
