#pragma once
// The dialogs a batch operation opens before it starts: the permissions dialog, the remote-control
// chooser and its parameter dialogs, and the log-export folder chooser. The window calls them
// through OperationDialogs so that tests can answer them with a scripted object.

#include <memory>
#include <optional>
#include <string>

#include "protocol/operation_params.h"  // PermissionLevels

class QWidget;

namespace tarnix {
class ToolCore;
}

namespace tarnix::ui {

class Prompts;

// The commands of the remote-control chooser, in the order the caller tests them.
enum class RemoteCommand : int {
    Reboot = 1,
    MiningControl,
    RestoreDhcp,
    RestoreFactorySetting,
    LedsFlash,
    LedsNormal,
    PerformanceMode,
    WebPoolsSwitch,
    AdjustFreq,
    ExportLog,
    MinerApiSwitch,
    FastBootSwitch
};

// The dialogs a batch operation opens before it starts. The window owns one object for its whole
// life (the dialogs remember their last choice); tests give the window a scripted one instead.
class OperationDialogs {
public:
    virtual ~OperationDialogs() = default;
    // The permissions dialog: on Configure the four [PERM] keys are stored and the levels handed
    // back.
    virtual std::optional<PermissionLevels> askPermissions() = 0;
    // The chooser: one command, or nothing on Cancel.
    virtual std::optional<RemoteCommand> askRemoteCommand() = 0;
    // The two-way switch for MiningControl, MinerApiSwitch or FastBootSwitch: 1 first choice,
    // 0 second.
    virtual std::optional<int> askSwitch(RemoteCommand command) = 0;
    virtual std::optional<int> askPowerMode() = 0;  // 2 high, 0 normal, 1 low
    virtual std::optional<int> askWebPools() = 0;   // 1 enable, 0 disable
    virtual std::optional<int> askFrequency() = 0;  // signed percent within the settings' bounds
    // "Choose a Directory"; an empty choice gives nothing.
    virtual std::optional<std::string> askExportFolder() = 0;
};

// The real dialogs, in the core's current language, their messages through prompts.
std::unique_ptr<OperationDialogs> makeOperationDialogs(ToolCore& core, Prompts& prompts, QWidget* parent);

}  // namespace tarnix::ui
