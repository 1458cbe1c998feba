#pragma once
// The management command catalogue: typed command types with their API version conditions,
// configuration items, legacy command codes with their frame forms and credentials, the error
// texts of typed replies.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/text_table.h"
#include "protocol/frame.h"

namespace tarnix {

namespace command {
enum : uint32_t {
    ApiVersion = 0,
    MinerInformation = 1,
    SetPools = 2,
    SetStaticAddress = 3,
    ChangePassword = 4,
    PerformanceMode = 5,
    CoinType = 6,
    FirmwareTransfer = 7,
    Reboot = 8,
    SuspendMining = 9,
    RestoreFactory = 10,
    RestoreDhcp = 11,
    WebPoolsSwitch = 12,
    ConfigurationItem = 13,
    PermissionLevels = 14,
    MinerStatusOld = 19,
    ExportLog = 20,
    UpgradeResult = 21,
    MinerStatus = 22,
};
}  // namespace command

struct TypedCommandInfo {
    uint32_t type;
    const char* name;
    int minimumVersion;  // typed frames need 4, some commands more
    int maximumVersion;  // inclusive; INT_MAX when open
    bool renewVersion;   // API version detected afresh just before sending
    int replyPolls;      // polls of the until-complete reader
};
// Empty for a type that is not in the catalogue.
std::optional<TypedCommandInfo> typedCommandInfo(uint32_t type);
// True when a miner of this API version may be sent the command (a type outside the catalogue
// is never sent).
bool typedCommandAllowed(uint32_t type, int apiVersion);

// Configuration items of type 13.
namespace config_item {
enum : int {
    Leds = 1,
    BrandOption = 3,
    FrequencyAdjust = 4,
    BeforeLogExport = 5,
    MinerApi = 6,
    FastBoot = 7,
    Mining = 8,
};
}  // namespace config_item
// The API version an item needs; empty for an unknown item.
std::optional<int> configurationItemMinimumVersion(int item);
inline constexpr std::string_view kLedFlash = "red 200 100 0|green 200 100 0";
inline constexpr std::string_view kLedNormal = "auto";
constexpr int kLedTextFirmwareDate = 20190802;

// Legacy commands.
// The credential of a version 2 login block, resolved by the firmware date.
enum class LegacyCredential {
    None,          // short or version 1 frame: no login block
    Root,          // "root"
    Maintenance,   // the maintenance credential
    Administrator  // the administrator account, "admin"
};
inline constexpr std::string_view kRootCredential = "root";
// Firmware from this date answers MT18 in the version 2 form and takes pools from "admin".
constexpr int kAdministratorFirmwareDate = 20190626;
// The standard legacy credential: the maintenance credential from 20181121, "root" before and
// for an unknown date (0).
LegacyCredential standardCredentialFor(int firmwareDate);
// The pool command's credential: "admin" from 20190626; the maintenance credential from 20181121
// and for an unknown date (0); "root" for older firmware.
LegacyCredential poolsCredentialFor(int firmwareDate);
struct LegacyCommandInfo {
    std::string_view code;
    const char* name;
};
namespace legacy {
inline constexpr std::string_view ApiVersionProbe = "MT00";
inline constexpr std::string_view Reboot = "MT01";
inline constexpr std::string_view FirmwareTransfer = "MT03";
inline constexpr std::string_view SetPools = "MT09";
inline constexpr std::string_view SetStaticAddress = "MT11";
inline constexpr std::string_view Identity = "MT14";
inline constexpr std::string_view MacAddress = "MT15";
inline constexpr std::string_view ChangePassword = "MT16";
inline constexpr std::string_view PowerSupply = "MT17";
inline constexpr std::string_view SuspendMining = "MT18";
inline constexpr std::string_view PerformanceMode = "MT25";
inline constexpr std::string_view CoinType = "MT26";
inline constexpr std::string_view Maintenance = "MT99";
}  // namespace legacy

// How a legacy command is framed for a miner of this API version and firmware date (yyyymmdd, 0
// unknown), and which credential its login block carries. Empty when the code is not in the
// catalogue.
struct LegacyFraming {
    LegacyForm form;
    LegacyCredential credential;
};
std::optional<LegacyFraming> legacyFraming(std::string_view code, int apiVersion, int firmwareDate);
// The legacy API version condition of a code (MT16: any version but 1; MT25, MT26: version 3).
bool legacyCommandAllowed(std::string_view code, int apiVersion);

// Text of an error code of a typed reply (2 to 7); empty for every other code.
std::string_view errorCodeText(int code, Language language);

}  // namespace tarnix
