#pragma once
// Accounts of one miner: changing an account's password and setting the permission levels of
// the three user accounts.

#include <string>

#include "protocol/miner_interface.h"
#include "protocol/operation_exchange.h"
#include "protocol/operation_params.h"

namespace tarnix {

// "%d,%d,%d,%s%s%s": the byte lengths of account, old and new password, then the three texts
// without separators ("super", "old12", "newpass1" give 5,5,8,superold12newpass1).
std::string passwordText(const PasswordChange& change);

// "user1=%d,user2=%d,user3=%d" with the three level indexes.
std::string permissionText(const PermissionLevels& levels);

// Typed: command type 4 with the password text. Legacy (any API version but 1): "MT16" with the
// credential "admin" and the new password alone, which changes the admin account's password, so
// it is sent only for a change of that account; any other account fails with nothing sent.
// Miners refused by refusalOf (no answer, unsupported API version) get nothing.
OperationResult changePassword(CMinerInterface& client, const std::string& address, const PasswordChange& change);
OperationResult changePassword(CMinerInterface& client, const std::string& address, const DetectedApi& api,
                               const PasswordChange& change);

// Typed only: command type 14 with the permission text; legacy miners are not asked.
OperationResult setPermissions(CMinerInterface& client, const std::string& address, const PermissionLevels& levels);
OperationResult setPermissions(CMinerInterface& client, const std::string& address, const DetectedApi& api,
                               const PermissionLevels& levels);

}  // namespace tarnix
