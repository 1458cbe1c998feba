/*
 * Encodes password and permission changes as command text and sends them in the form the miner's
 * detected API accepts. Each exchange has an overload that detects the miner once and returns its
 * refusal before anything is sent.
 */
#include "protocol/account_commands.h"

#include "common/strings.h"
#include "protocol/command_set.h"
#include "protocol/operation_exchange.h"

namespace tarnix {

// For example, account "admin", old "ab" and new "xyz" give "5,2,3,adminabxyz". The length prefix
// lets the fields be split even when they contain commas.
std::string passwordText(const PasswordChange& change) {
    return format("%zu,%zu,%zu,", change.account.size(), change.oldPassword.size(), change.newPassword.size()) +
           change.account + change.oldPassword + change.newPassword;
}

// For example, levels 1, 0 and 2 give "user1=1,user2=0,user3=2".
std::string permissionText(const PermissionLevels& levels) {
    return format("user1=%d,user2=%d,user3=%d", levels.user1, levels.user2, levels.user3);
}

OperationResult changePassword(CMinerInterface& client, const std::string& address, const DetectedApi& api,
                               const PasswordChange& change) {
    // The typed form is chosen whenever the API supports it, before any version check.
    if (api.speaksTypedFrames())
        return typedCommand(client, address, api, command::ChangePassword, passwordText(change));
    // Legacy firmware of API version 1 has no password command.
    if (api.version == 1) return notSupported(api);
    // The legacy command carries the new password alone and changes the administrator account's:
    // a change asked for any other account would change the wrong one.
    if (change.account != client.administratorAccount())
        return failedBecause(
            format("API %d changes only the %s password", api.version, client.administratorAccount().c_str()));
    // The legacy form sends only the administrator account and the new password; the old password
    // is not sent.
    return legacyCommand(client, address, LegacyForm::Version2, legacy::ChangePassword, client.administratorAccount(),
                         change.newPassword);
}

OperationResult changePassword(CMinerInterface& client, const std::string& address, const PasswordChange& change) {
    const DetectedApi api = detectApi(client, address);
    if (auto refused = refusalOf(api)) return *refused;
    return changePassword(client, address, api, change);
}

OperationResult setPermissions(CMinerInterface& client, const std::string& address, const DetectedApi& api,
                               const PermissionLevels& levels) {
    // There is no legacy command for permissions, so any API without typed frames is not
    // supported.
    if (!api.speaksTypedFrames()) return notSupported(api);
    return typedCommand(client, address, api, command::PermissionLevels, permissionText(levels));
}

OperationResult setPermissions(CMinerInterface& client, const std::string& address, const PermissionLevels& levels) {
    const DetectedApi api = detectApi(client, address);
    if (auto refused = refusalOf(api)) return *refused;
    return setPermissions(client, address, api, levels);
}

}  // namespace tarnix
