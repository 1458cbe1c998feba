/*
 * Builds the dispatcher's operations for pools, password, permissions and remote control. Each
 * factory sets the kind and a job lambda that takes a miner's address and forwards it to one
 * exchange, along with the client and the checked parameters. The exchanges are copied into the
 * lambda and the client is held by reference.
 */
#include "operations/operation_jobs.h"

namespace tarnix {

Operation poolsOperation(const OperationExchanges& exchanges, CMinerInterface& client, PoolSnapshot pools) {
    Operation op;
    op.kind = OperationKind::Pools;
    // The snapshot is moved into the capture, so every run of the job passes the same stored copy
    // by const reference.
    op.job = [exchanges, &client, pools = std::move(pools)](const std::string& address) {
        return exchanges.configurePools(client, address, pools);
    };
    return op;
}

Operation passwordOperation(const OperationExchanges& exchanges, CMinerInterface& client, PasswordChange change) {
    Operation op;
    op.kind = OperationKind::Password;
    op.job = [exchanges, &client, change = std::move(change)](const std::string& address) {
        return exchanges.changePassword(client, address, change);
    };
    return op;
}

Operation permissionsOperation(const OperationExchanges& exchanges, CMinerInterface& client, PermissionLevels levels) {
    Operation op;
    op.kind = OperationKind::Permissions;
    op.job = [exchanges, &client, levels](const std::string& address) {
        return exchanges.setPermissions(client, address, levels);
    };
    return op;
}

Operation remoteOperation(const OperationExchanges& exchanges, CMinerInterface& client, RemoteRequest request) {
    Operation op;
    op.kind = OperationKind::RemoteControl;
    // Only the log export gets a starting text; the other remote commands leave op.startingText as
    // the Operation default.
    if (request.command == RemoteCommand::ExportLog) op.startingText = TextId::OpExportStarting;
    op.job = [exchanges, &client, request = std::move(request)](const std::string& address) {
        return exchanges.runRemoteCommand(client, address, request);
    };
    return op;
}

}  // namespace tarnix
