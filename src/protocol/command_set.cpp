/*
 * Holds the management command catalogue as constant tables and switch statements and answers
 * lookups from it. typedCommandInfo and typedCommandAllowed search the typed table, and
 * configurationItemMinimumVersion maps configuration items to API versions. legacyFraming picks a
 * legacy code's frame form and credential from the API version and firmware date, and
 * errorCodeText maps typed error codes to texts. Nothing here changes after startup.
 */
#include "protocol/command_set.h"

#include <array>
#include <climits>

namespace tarnix {
namespace {

// Upper bound of commands that no newer API version drops; the inclusive <= check in
// typedCommandAllowed lets every version through.
constexpr int kOpen = INT_MAX;

// Each entry is type, name, lowest and highest API version, renew flag and reply polls. Only the
// firmware transfer waits 100 polls. Suspend stops at 11, where configuration item 8 takes over,
// and the old status query covers only versions 5 to 7.
constexpr std::array<TypedCommandInfo, 19> kTypedCommands{{
    {command::ApiVersion, "API version detection", 0, kOpen, false, 10},
    {command::MinerInformation, "miner information query", 4, kOpen, false, 10},
    {command::SetPools, "set pools", 4, kOpen, false, 10},
    {command::SetStaticAddress, "set static network address", 4, kOpen, true, 10},
    {command::ChangePassword, "change account password", 4, kOpen, false, 10},
    {command::PerformanceMode, "set performance mode", 4, kOpen, false, 10},
    {command::CoinType, "set coin type", 4, kOpen, false, 10},
    {command::FirmwareTransfer, "firmware transfer", 4, kOpen, false, 100},
    {command::Reboot, "reboot", 4, kOpen, true, 10},
    {command::SuspendMining, "suspend mining", 4, 11, false, 10},
    {command::RestoreFactory, "restore factory settings", 4, kOpen, false, 10},
    {command::RestoreDhcp, "restore DHCP", 4, kOpen, false, 10},
    {command::WebPoolsSwitch, "web pools switch", 4, kOpen, false, 10},
    {command::ConfigurationItem, "set configuration item", 4, kOpen, false, 10},
    {command::PermissionLevels, "set user permission levels", 4, kOpen, false, 10},
    {command::MinerStatusOld, "miner status query", 5, 7, false, 10},
    {command::ExportLog, "export log", 7, kOpen, false, 10},
    {command::UpgradeResult, "query upgrade result", 7, kOpen, false, 10},
    {command::MinerStatus, "miner status query", 8, kOpen, false, 10},
}};

}  // namespace

std::optional<TypedCommandInfo> typedCommandInfo(uint32_t type) {
    // Linear search in which the first entry of a matching type wins; types 15 to 18 are absent
    // and give empty.
    for (const auto& info : kTypedCommands)
        if (info.type == type) return info;
    return std::nullopt;
}

bool typedCommandAllowed(uint32_t type, int apiVersion) {
    auto info = typedCommandInfo(type);
    // Both bounds are inclusive: type 19 passes for versions 5, 6 and 7 and fails for 8, where
    // type 22 answers instead.
    return info && apiVersion >= info->minimumVersion && apiVersion <= info->maximumVersion;
}

std::optional<int> configurationItemMinimumVersion(int item) {
    // Item 2 and any other unlisted number give empty.
    switch (item) {
        case config_item::Leds:
        case config_item::BrandOption:
        case config_item::MinerApi:
        case config_item::FastBoot:
            return 4;
        case config_item::FrequencyAdjust:
            return 9;
        case config_item::BeforeLogExport:
            return 7;
        case config_item::Mining:
            return 12;
        default:
            return std::nullopt;
    }
}

LegacyCredential standardCredentialFor(int firmwareDate) {
    return firmwareDate >= kMaintenanceCredentialDate ? LegacyCredential::Maintenance : LegacyCredential::Root;
}

LegacyCredential poolsCredentialFor(int firmwareDate) {
    // The administrator date is tested first, so newer firmware gets admin even though it is also
    // past the maintenance date; 0 then goes to Maintenance, unlike standardCredentialFor, which
    // gives Root for 0.
    if (firmwareDate >= kAdministratorFirmwareDate) return LegacyCredential::Administrator;
    if (firmwareDate == 0 || firmwareDate >= kMaintenanceCredentialDate) return LegacyCredential::Maintenance;
    return LegacyCredential::Root;
}

std::optional<LegacyFraming> legacyFraming(std::string_view code, int apiVersion, int firmwareDate) {
    using enum LegacyForm;
    if (code == legacy::ApiVersionProbe || code == legacy::Reboot || code == legacy::FirmwareTransfer ||
        code == legacy::Identity || code == legacy::MacAddress || code == legacy::PowerSupply)
        return LegacyFraming{Short, LegacyCredential::None};
    if (code == legacy::SetStaticAddress) return LegacyFraming{Version1, LegacyCredential::None};
    if (code == legacy::SetPools)
        return apiVersion >= 2 ? LegacyFraming{Version2, poolsCredentialFor(firmwareDate)}
                               : LegacyFraming{Version1, LegacyCredential::None};
    if (code == legacy::Maintenance)
        return apiVersion >= 2 ? LegacyFraming{Version2, standardCredentialFor(firmwareDate)}
                               : LegacyFraming{Version1, LegacyCredential::None};
    if (code == legacy::ChangePassword) return LegacyFraming{Version2, LegacyCredential::Administrator};
    // The only code framed by firmware date alone: from kAdministratorFirmwareDate a version 2
    // frame with admin, before that a short frame without a login block.
    if (code == legacy::SuspendMining)
        return firmwareDate >= kAdministratorFirmwareDate ? LegacyFraming{Version2, LegacyCredential::Administrator}
                                                          : LegacyFraming{Short, LegacyCredential::None};
    if (code == legacy::PerformanceMode || code == legacy::CoinType)
        return LegacyFraming{Version2, standardCredentialFor(firmwareDate)};
    return std::nullopt;
}

bool legacyCommandAllowed(std::string_view code, int apiVersion) {
    // MT16, MT25 and MT26 have version rules of their own. Every other code is allowed whenever
    // the catalogue frames it; date 0 is enough, because for these codes the date changes only the
    // credential, never whether a framing exists.
    if (code == legacy::ChangePassword) return apiVersion != 1;
    if (code == legacy::PerformanceMode || code == legacy::CoinType) return apiVersion == 3;
    return legacyFraming(code, apiVersion, 0).has_value();
}

std::string_view errorCodeText(int code, Language language) {
    // Codes 0, 1 and anything above 7 give an empty view, which interpretUpgradeReply tests to
    // fall back to a numeric message.
    switch (code) {
        case 2:
            return text(TextId::ProtocolNetPacketError, language);
        case 3:
            return text(TextId::ProtocolInvalidCommand, language);
        case 4:
            return text(TextId::ProtocolDataError, language);
        case 5:
            return text(TextId::ProtocolIncorrectPassword, language);
        case 6:
            return text(TextId::ProtocolNoPermission, language);
        case 7:
            return text(TextId::ProtocolMinerSysError, language);
        default:
            return {};
    }
}

}  // namespace tarnix
