#include "ui/dialogs/operation_dialogs.h"

#include "app/tool_core.h"
#include "ui/common/prompts.h"

namespace tarnix::ui {

namespace {

// Placeholder until the dialogs land: every question is cancelled.
class PendingOperationDialogs : public OperationDialogs {
public:
    std::optional<PermissionLevels> askPermissions() override { return std::nullopt; }
    std::optional<RemoteCommand> askRemoteCommand() override { return std::nullopt; }
    std::optional<int> askSwitch(RemoteCommand) override { return std::nullopt; }
    std::optional<int> askPowerMode() override { return std::nullopt; }
    std::optional<int> askWebPools() override { return std::nullopt; }
    std::optional<int> askFrequency() override { return std::nullopt; }
    std::optional<std::string> askExportFolder() override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<OperationDialogs> makeOperationDialogs(ToolCore&, Prompts&, QWidget*) {
    return std::make_unique<PendingOperationDialogs>();
}

}  // namespace tarnix::ui
