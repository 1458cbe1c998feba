#include "protocol/device_commands.h"

#include "common/strings.h"
#include "protocol/command_set.h"
#include "protocol/log_export.h"
#include "protocol/operation_exchange.h"
#include "status/status_queries.h"

namespace tarnix {
namespace {

// Mining is switched by configuration item 8 from this API version on.
constexpr int kMiningItemVersion = 12;
// Legacy miners change their performance mode from this API version on.
constexpr int kLegacyPerformanceVersion = 3;
// Legacy miners take a login block with the maintenance command from this API version on.
constexpr int kLegacyMaintenanceLoginVersion = 2;
constexpr std::string_view kRestoreFactoryCommandLine = "/usr/bin/restore-factory-settings";

int switchValue(int choice) { return choice != 0 ? 1 : 0; }

// A command of the typed generation only.
OperationResult typedOnly(CMinerInterface& client, const std::string& address, uint32_t type,
                          std::string_view data = {}) {
    const DetectedApi api = detectApi(client, address);
    if (!api.speaksTypedFrames()) return notSent();
    return typedCommand(client, address, api, type, data);
}

OperationResult typedOnlyItem(CMinerInterface& client, const std::string& address, int item, int value) {
    const DetectedApi api = detectApi(client, address);
    return configurationItem(client, address, api, item, value);
}

}  // namespace

OperationResult rebootMiner(CMinerInterface& client, const std::string& address) {
    const DetectedApi api = detectApi(client, address);
    if (api.speaksTypedFrames()) return typedCommandRenewed(client, address, command::Reboot);
    return legacyCommand(client, address, LegacyForm::Short, legacy::Reboot, {});
}

OperationResult miningControl(CMinerInterface& client, const std::string& address, int resume) {
    const DetectedApi api = detectApi(client, address);
    if (api.version >= kMiningItemVersion)
        return configurationItem(client, address, api, config_item::Mining, switchValue(resume));
    // Older firmware can only suspend.
    if (resume != 0) return notSent();
    if (api.speaksTypedFrames()) return typedCommand(client, address, api, command::SuspendMining);
    OperationResult result;
    StatusQueries queries(client, nullptr, nullptr);
    result.status = queries.suspendMiningLegacy(address, result.resultText);
    return result;
}

OperationResult restoreDhcp(CMinerInterface& client, const std::string& address) {
    return typedOnly(client, address, command::RestoreDhcp);
}

OperationResult restoreFactorySettings(CMinerInterface& client, const std::string& address) {
    const DetectedApi api = detectApi(client, address);
    if (api.speaksTypedFrames()) return typedCommand(client, address, api, command::RestoreFactory);
    const int date = firmwareDate(client, address, api);
    if (api.version >= kLegacyMaintenanceLoginVersion)
        return legacyCommand(client, address, LegacyForm::Version2, legacy::Maintenance,
                             client.standardLegacyCredential(date), kRestoreFactoryCommandLine);
    return legacyCommand(client, address, LegacyForm::Version1, legacy::Maintenance, {}, kRestoreFactoryCommandLine);
}

std::string ledItemValue(bool flash, int firmwareDate) {
    if (firmwareDate >= kLedTextFirmwareDate) return std::string(flash ? kLedFlash : kLedNormal);
    return flash ? "1" : "0";
}

OperationResult setLeds(CMinerInterface& client, const std::string& address, bool flash) {
    const DetectedApi api = detectApi(client, address);
    if (!api.speaksTypedFrames()) return notSent();
    const int date = firmwareDate(client, address, api);
    return configurationItem(client, address, api, config_item::Leds, ledItemValue(flash, date));
}

OperationResult setPerformanceMode(CMinerInterface& client, const std::string& address, int mode) {
    const DetectedApi api = detectApi(client, address);
    const std::string text = format("%d", mode);
    if (api.speaksTypedFrames()) return typedCommand(client, address, api, command::PerformanceMode, text);
    if (api.version < kLegacyPerformanceVersion) return notSent();
    const int date = firmwareDate(client, address, api);
    return legacyCommand(client, address, LegacyForm::Version2, legacy::PerformanceMode,
                         client.standardLegacyCredential(date), text);
}

OperationResult switchWebPools(CMinerInterface& client, const std::string& address, int enable) {
    return typedOnly(client, address, command::WebPoolsSwitch, switchValue(enable) != 0 ? "1" : "0");
}

OperationResult adjustFrequency(CMinerInterface& client, const std::string& address, int percentage) {
    // The item's own version condition (9) refuses older miners, legacy ones included.
    return typedOnlyItem(client, address, config_item::FrequencyAdjust, percentage);
}

OperationResult switchMinerApi(CMinerInterface& client, const std::string& address, int enable) {
    return typedOnlyItem(client, address, config_item::MinerApi, switchValue(enable));
}

OperationResult switchFastBoot(CMinerInterface& client, const std::string& address, int enable) {
    return typedOnlyItem(client, address, config_item::FastBoot, switchValue(enable));
}

OperationResult runRemoteCommand(CMinerInterface& client, const std::string& address, const RemoteRequest& request) {
    switch (request.command) {
        case RemoteCommand::Reboot:
            return rebootMiner(client, address);
        case RemoteCommand::MiningControl:
            return miningControl(client, address, request.parameter);
        case RemoteCommand::RestoreDhcp:
            return restoreDhcp(client, address);
        case RemoteCommand::RestoreFactory:
            return restoreFactorySettings(client, address);
        case RemoteCommand::LedsFlash:
            return setLeds(client, address, true);
        case RemoteCommand::LedsNormal:
            return setLeds(client, address, false);
        case RemoteCommand::PerformanceMode:
            return setPerformanceMode(client, address, request.parameter);
        case RemoteCommand::WebPoolsSwitch:
            return switchWebPools(client, address, request.parameter);
        case RemoteCommand::AdjustFrequency:
            return adjustFrequency(client, address, request.parameter);
        case RemoteCommand::ExportLog:
            return exportLog(client, address, request.exportFolder);
        case RemoteCommand::ApiSwitch:
            return switchMinerApi(client, address, request.parameter);
        case RemoteCommand::FastBootSwitch:
            return switchFastBoot(client, address, request.parameter);
    }
    return notSent();
}

}  // namespace tarnix
