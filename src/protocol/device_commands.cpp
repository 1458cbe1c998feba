/*
 * Turns each remote-control option into one miner operation that detects the API version once,
 * then sends a typed command, a configuration item or a legacy MT frame. Every public entry point
 * runs through detectedThen. It stops at a refusal (no answer, unsupported version) before any
 * command goes out and otherwise hands the detected API to a private helper. The second
 * runRemoteCommand reuses the same helpers for a miner that has already been detected. Legacy
 * branches that need a login block, and the LED value, first ask the miner for its firmware date
 * and send nothing when the date cannot be learned.
 */
#include "protocol/device_commands.h"

#include <optional>

#include "common/strings.h"
#include "protocol/command_set.h"
#include "protocol/log_export.h"
#include "protocol/operation_exchange.h"

namespace tarnix {
namespace {

// Mining is switched by configuration item 8 from this API version on.
constexpr int kMiningItemVersion = 12;
// Legacy miners change their performance mode from this API version on.
constexpr int kLegacyPerformanceVersion = 3;
// Legacy miners take a login block with the maintenance command from this API version on.
constexpr int kLegacyMaintenanceLoginVersion = 2;
// Payload of the legacy MT99 maintenance frame for a factory restore.
constexpr std::string_view kRestoreFactoryCommandLine = "/usr/bin/restore-factory-settings";

// Any nonzero choice becomes 1, so 5 and -1 both switch on; only 0 switches off.
int switchValue(int choice) { return choice != 0 ? 1 : 0; }

// The one detection of an operation, and the refusal of a miner no command may reach.
std::optional<OperationResult> detectFor(CMinerInterface& client, const std::string& address, DetectedApi& api) {
    // Overwrites the caller's api before the refusal is judged, so detectedThen's step always sees
    // this detection's result.
    api = detectApi(client, address);
    return refusalOf(api);
}

// A command of the typed generation only.
OperationResult typedOnly(CMinerInterface& client, const std::string& address, const DetectedApi& api, uint32_t type,
                          std::string_view data = {}) {
    // Legacy miners get notSupported without a connection being made.
    if (!api.speaksTypedFrames()) return notSupported(api);
    return typedCommand(client, address, api, type, data);
}

OperationResult reboot(CMinerInterface& client, const std::string& address, const DetectedApi& api) {
    // The operation's own detection has just renewed the version and number the frame carries.
    if (api.speaksTypedFrames()) return typedCommand(client, address, api, command::Reboot);
    // Legacy miners of every version get the bare short MT01 frame, with no login block.
    return legacyCommand(client, address, LegacyForm::Short, legacy::Reboot, {});
}

OperationResult mining(CMinerInterface& client, const std::string& address, const DetectedApi& api, int resume) {
    // From version 12, mining is a configuration item in both directions: resume 1 sends value 1,
    // resume 0 sends value 0.
    if (api.version >= kMiningItemVersion)
        return configurationItem(client, address, api, config_item::Mining, switchValue(resume));
    // Older firmware can only suspend.
    if (resume != 0) return failedBecause(format("resume not supported on API %d", api.version));
    // Versions 4 to 11 suspend with type 9, which the catalogue bounds at 11.
    if (api.speaksTypedFrames()) return typedCommand(client, address, api, command::SuspendMining);
    // The catalogue frames MT18 by firmware date alone (whatever the API version).
    const auto date = firmwareDate(client, address, api);
    if (!date) return failedBecause(kReasonFirmwareDateUnknown);
    // The API version argument is 0 because the MT18 framing depends only on the date.
    const auto framing = legacyFraming(legacy::SuspendMining, 0, *date);
    if (!framing) return failedBecause("no legacy suspend command");
    return legacyCommand(client, address, framing->form, legacy::SuspendMining,
                         client.legacyCredentialText(framing->credential));
}

OperationResult restoreFactory(CMinerInterface& client, const std::string& address, const DetectedApi& api) {
    if (api.speaksTypedFrames()) return typedCommand(client, address, api, command::RestoreFactory);
    const auto date = firmwareDate(client, address, api);
    // From legacy version 2, MT99 needs a login block with the date's credential, so an unknown
    // date stops the restore. Version 1 sends MT99 without a login block.
    if (api.version >= kLegacyMaintenanceLoginVersion) {
        if (!date) return failedBecause(kReasonFirmwareDateUnknown);
        return legacyCommand(client, address, LegacyForm::Version2, legacy::Maintenance,
                             client.standardLegacyCredential(*date), kRestoreFactoryCommandLine);
    }
    return legacyCommand(client, address, LegacyForm::Version1, legacy::Maintenance, {}, kRestoreFactoryCommandLine);
}

OperationResult leds(CMinerInterface& client, const std::string& address, const DetectedApi& api, bool flash) {
    if (!api.speaksTypedFrames()) return notSupported(api);
    // The value depends on the firmware's age: without the date nothing is sent.
    const auto date = firmwareDate(client, address, api);
    if (!date) return failedBecause(kReasonFirmwareDateUnknown);
    // For example, flash on firmware dated kLedTextFirmwareDate or later sends the LED pattern
    // text; on older firmware it sends the value 1.
    return configurationItem(client, address, api, config_item::Leds, ledItemValue(flash, *date));
}

OperationResult performanceMode(CMinerInterface& client, const std::string& address, const DetectedApi& api, int mode) {
    // The mode is sent as decimal text in both the typed and the legacy frame, so mode 2 goes as
    // "2".
    const std::string text = format("%d", mode);
    if (api.speaksTypedFrames()) return typedCommand(client, address, api, command::PerformanceMode, text);
    // Only legacy version 3 reaches MT25: versions 1 and 2 are refused here, and 4 and up have
    // taken the typed branch.
    if (api.version < kLegacyPerformanceVersion) return notSupported(api);
    const auto date = firmwareDate(client, address, api);
    if (!date) return failedBecause(kReasonFirmwareDateUnknown);
    return legacyCommand(client, address, LegacyForm::Version2, legacy::PerformanceMode,
                         client.standardLegacyCredential(*date), text);
}

// Runs one detection and returns its refusal unchanged; only a miner that may be reached is passed
// to step.
template <typename Step>
OperationResult detectedThen(CMinerInterface& client, const std::string& address, Step step) {
    DetectedApi api;
    if (auto refused = detectFor(client, address, api)) return *refused;
    return step(api);
}

}  // namespace

OperationResult rebootMiner(CMinerInterface& client, const std::string& address) {
    return detectedThen(client, address, [&](const DetectedApi& api) { return reboot(client, address, api); });
}

OperationResult miningControl(CMinerInterface& client, const std::string& address, int resume) {
    return detectedThen(client, address, [&](const DetectedApi& api) { return mining(client, address, api, resume); });
}

OperationResult restoreDhcp(CMinerInterface& client, const std::string& address) {
    return detectedThen(client, address,
                        [&](const DetectedApi& api) { return typedOnly(client, address, api, command::RestoreDhcp); });
}

OperationResult restoreFactorySettings(CMinerInterface& client, const std::string& address) {
    return detectedThen(client, address, [&](const DetectedApi& api) { return restoreFactory(client, address, api); });
}

std::string ledItemValue(bool flash, int firmwareDate) {
    // The date decides the form: the text pair from kLedTextFirmwareDate on, the digits 1 and 0
    // before it, date 0 included.
    if (firmwareDate >= kLedTextFirmwareDate) return std::string(flash ? kLedFlash : kLedNormal);
    return flash ? "1" : "0";
}

OperationResult setLeds(CMinerInterface& client, const std::string& address, bool flash) {
    return detectedThen(client, address, [&](const DetectedApi& api) { return leds(client, address, api, flash); });
}

OperationResult setPerformanceMode(CMinerInterface& client, const std::string& address, int mode) {
    return detectedThen(client, address,
                        [&](const DetectedApi& api) { return performanceMode(client, address, api, mode); });
}

OperationResult switchWebPools(CMinerInterface& client, const std::string& address, int enable) {
    return detectedThen(client, address, [&](const DetectedApi& api) {
        // switchValue folds enable to 0 or 1, so any nonzero enable sends "1".
        return typedOnly(client, address, api, command::WebPoolsSwitch, switchValue(enable) != 0 ? "1" : "0");
    });
}

OperationResult adjustFrequency(CMinerInterface& client, const std::string& address, int percentage) {
    // The item's own version condition (9) refuses older miners, legacy ones included.
    return detectedThen(client, address, [&](const DetectedApi& api) {
        return configurationItem(client, address, api, config_item::FrequencyAdjust, percentage);
    });
}

OperationResult switchMinerApi(CMinerInterface& client, const std::string& address, int enable) {
    return detectedThen(client, address, [&](const DetectedApi& api) {
        return configurationItem(client, address, api, config_item::MinerApi, switchValue(enable));
    });
}

OperationResult switchFastBoot(CMinerInterface& client, const std::string& address, int enable) {
    return detectedThen(client, address, [&](const DetectedApi& api) {
        return configurationItem(client, address, api, config_item::FastBoot, switchValue(enable));
    });
}

OperationResult runRemoteCommand(CMinerInterface& client, const std::string& address, const RemoteRequest& request) {
    // Without a folder the operator abandoned the export: the miner is not contacted at all.
    if (request.command == RemoteCommand::ExportLog && request.exportFolder.empty())
        return failedBecause("no export folder");
    // Dispatches through the same helpers as the pre-detected overload, so both routes send
    // identical frames for a request.
    return detectedThen(client, address,
                        [&](const DetectedApi& api) { return runRemoteCommand(client, address, api, request); });
}

OperationResult runRemoteCommand(CMinerInterface& client, const std::string& address, const DetectedApi& api,
                                 const RemoteRequest& request) {
    // Each option maps to the helper its standalone operation uses. The ExportLog case here does
    // not check the folder; only the overload above does.
    switch (request.command) {
        case RemoteCommand::Reboot:
            return reboot(client, address, api);
        case RemoteCommand::MiningControl:
            return mining(client, address, api, request.parameter);
        case RemoteCommand::RestoreDhcp:
            return typedOnly(client, address, api, command::RestoreDhcp);
        case RemoteCommand::RestoreFactory:
            return restoreFactory(client, address, api);
        case RemoteCommand::LedsFlash:
            return leds(client, address, api, true);
        case RemoteCommand::LedsNormal:
            return leds(client, address, api, false);
        case RemoteCommand::PerformanceMode:
            return performanceMode(client, address, api, request.parameter);
        case RemoteCommand::WebPoolsSwitch:
            return typedOnly(client, address, api, command::WebPoolsSwitch,
                             switchValue(request.parameter) != 0 ? "1" : "0");
        case RemoteCommand::AdjustFrequency:
            return configurationItem(client, address, api, config_item::FrequencyAdjust, request.parameter);
        case RemoteCommand::ExportLog:
            return exportLog(client, address, api, request.exportFolder);
        case RemoteCommand::ApiSwitch:
            return configurationItem(client, address, api, config_item::MinerApi, switchValue(request.parameter));
        case RemoteCommand::FastBootSwitch:
            return configurationItem(client, address, api, config_item::FastBoot, switchValue(request.parameter));
    }
    // Reached only for a command value outside the listed enumerators, since every listed case
    // returns.
    return failedBecause("unknown command");
}

}  // namespace tarnix
