#include "protocol/account_commands.h"

#include "common/strings.h"
#include "protocol/command_set.h"
#include "protocol/operation_exchange.h"

namespace tarnix {

std::string passwordText(const PasswordChange& change) {
    return format("%zu,%zu,%zu,", change.account.size(), change.oldPassword.size(), change.newPassword.size()) +
           change.account + change.oldPassword + change.newPassword;
}

std::string permissionText(const PermissionLevels& levels) {
    return format("user1=%d,user2=%d,user3=%d", levels.user1, levels.user2, levels.user3);
}

OperationResult changePassword(CMinerInterface& client, const std::string& address, const PasswordChange& change) {
    const DetectedApi api = detectApi(client, address);
    if (api.speaksTypedFrames())
        return typedCommand(client, address, api, command::ChangePassword, passwordText(change));
    // Legacy firmware of API version 1 has no password command.
    if (api.version == 1) return notSent();
    return legacyCommand(client, address, LegacyForm::Version2, legacy::ChangePassword, client.administratorAccount(),
                         change.newPassword);
}

OperationResult setPermissions(CMinerInterface& client, const std::string& address, const PermissionLevels& levels) {
    const DetectedApi api = detectApi(client, address);
    if (!api.speaksTypedFrames()) return notSent();
    return typedCommand(client, address, api, command::PermissionLevels, permissionText(levels));
}

}  // namespace tarnix
