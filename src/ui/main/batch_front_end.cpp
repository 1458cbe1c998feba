// The core's headers come before the toolkit's: the toolkit's keyword macros collide with names
// in them.
#include "app/tool_core.h"
#include "operations/operation_checks.h"
#include "operations/operation_dispatch.h"
#include "operations/operation_jobs.h"

#include "ui/main/batch_front_end.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include "ui/common/prompts.h"
#include "ui/common/ui_text.h"
#include "ui/dialogs/operation_dialogs.h"

namespace tarnix::ui {

// Keeps references to the core, prompts, dialogs and exchanges and the parent pointer; none of
// them is owned, and every message and question is shown over `parent`.
BatchFrontEnd::BatchFrontEnd(ToolCore& core, Prompts& prompts, OperationDialogs& dialogs,
                             const OperationExchanges& exchanges, QWidget* parent)
    : core_(core), prompts_(prompts), dialogs_(dialogs), exchanges_(exchanges), parent_(parent) {}

// Shows the failure's message in the core's current language, then hands the failure back in a
// Refused outcome so that the window can focus the failing field.
BatchFrontEnd::Outcome BatchFrontEnd::refuse(const CheckFailure& failure) {
    prompts_.message(parent_, fromStd(failure.message(core_.language())));
    Outcome out;
    out.press = Press::Refused;
    out.failure = failure;
    return out;
}

// True only when the operator accepts the question, shown in the core's current language.
bool BatchFrontEnd::ask(TextId question) { return prompts_.confirm(parent_, uiText(question, core_.language())); }

// Checks the core's total row count against its checked count; an empty result means the selection
// passes.
std::optional<CheckFailure> BatchFrontEnd::selectionFailure() const {
    return checkSelection(core_.rowCount(), core_.checkedCount());
}

// A gate: it ends the press as Refused, with the message shown, when the selection check fails.
std::optional<BatchFrontEnd::Outcome> BatchFrontEnd::selectionRefused() {
    if (auto failure = selectionFailure()) return refuse(*failure);
    return std::nullopt;
}

// Writes `kind` into the operation before handing it over, so the kind the press names is the one
// the core runs. The core's answer is then mapped onto Press.
BatchFrontEnd::Outcome BatchFrontEnd::start(OperationKind kind, Operation operation) {
    operation.kind = kind;
    const ToolCore::OperationStart started = core_.startOperation(std::move(operation));
    Outcome out;
    switch (started.outcome) {
        case ToolCore::OperationStart::Outcome::Started:
            out.press = Press::Started;
            break;
        case ToolCore::OperationStart::Outcome::Refused:
            // The rows changed while the confirmation was open.
            if (started.failure) return refuse(*started.failure);
            // Refused with no failure attached: no message is shown and there is no field to
            // focus.
            out.press = Press::Refused;
            break;
        case ToolCore::OperationStart::Outcome::Busy:
            out.press = Press::Busy;
            break;
    }
    return out;
}

// Both conditions must hold; being the core's current operation alone does not show the running
// caption.
bool BatchFrontEnd::showsRunning(OperationKind kind) const {
    return core_.currentOperation() == kind && core_.operationRunning(kind);
}

// Looks only at this kind's run flag. When it is set, the press ends right after stopOperation as
// Stopped, and no check, dialog or confirmation follows.
std::optional<BatchFrontEnd::Outcome> BatchFrontEnd::stopRunning(OperationKind kind) {
    if (!core_.operationRunning(kind)) return std::nullopt;
    core_.stopOperation(kind);
    Outcome stopped;
    stopped.press = Press::Stopped;
    return stopped;
}

// Asks whether any operation is busy, not only this kind. A Busy outcome shows no message.
std::optional<BatchFrontEnd::Outcome> BatchFrontEnd::anotherRuns() {
    if (!core_.operationBusy()) return std::nullopt;
    Outcome busy;
    busy.press = Press::Busy;
    return busy;
}

BatchFrontEnd::Outcome BatchFrontEnd::pressPools(const PoolSnapshot& pools) {
    // The default outcome is Cancelled; it is returned when the confirmation is declined.
    Outcome out;
    // Flag A is shared: any running upgrade, pool or password operation is stopped.
    if (auto ended = stopRunning(OperationKind::Pools)) return *ended;
    if (auto ended = anotherRuns()) return *ended;
    // The gates run in a fixed order, and each stops at its first failure, so a press shows at
    // most one message.
    if (auto ended = selectionRefused()) return *ended;
    if (auto failure = checkPoolPanel(pools)) return refuse(*failure);
    if (!ask(TextId::OpConfirmPools)) return out;
    // The workers use this copy; later edits of the panel do not reach them.
    return start(OperationKind::Pools, core_.poolsOperation(exchanges_, pools));
}

// Uses the same gates as the pools press. The panel check compares the old and new passwords with
// the retyped one before the account is checked, so only the first failing field is reported.
BatchFrontEnd::Outcome BatchFrontEnd::pressPassword(const PasswordChange& change, const std::string& confirmation) {
    Outcome out;
    if (auto ended = stopRunning(OperationKind::Password)) return *ended;
    if (auto ended = anotherRuns()) return *ended;
    if (auto ended = selectionRefused()) return *ended;
    if (auto failure = checkPasswordPanel(change.oldPassword, change.newPassword, confirmation))
        return refuse(*failure);
    if (auto failure = checkPasswordAccount(change.account)) return refuse(*failure);
    if (!ask(TextId::OpConfirmPassword)) return out;
    return start(OperationKind::Password, core_.passwordOperation(exchanges_, change));
}

BatchFrontEnd::Outcome BatchFrontEnd::pressPermissions() {
    Outcome out;
    if (auto ended = stopRunning(OperationKind::Permissions)) return *ended;
    // The levels dialog opens before the busy and selection gates. A cancelled dialog therefore
    // gives Cancelled even while another operation runs or nothing is checked.
    const std::optional<PermissionLevels> levels = dialogs_.askPermissions();
    if (!levels) return out;
    if (auto ended = anotherRuns()) return *ended;
    if (auto ended = selectionRefused()) return *ended;
    if (!ask(TextId::OpConfirmPermissions)) return out;
    return start(OperationKind::Permissions, core_.permissionsOperation(exchanges_, *levels));
}

BatchFrontEnd::Outcome BatchFrontEnd::pressRemoteControl() {
    Outcome out;
    if (auto ended = stopRunning(OperationKind::RemoteControl)) return *ended;
    // One operation at a time: while another runs the chooser does not open.
    if (auto ended = anotherRuns()) return *ended;
    const std::optional<RemoteCommand> chosen = dialogs_.askRemoteCommand();
    if (!chosen) return out;
    if (auto ended = selectionRefused()) return *ended;
    // `out` goes in by reference: remoteRequest may turn it into a Refused outcome or set
    // exportLog on it.
    std::optional<RemoteRequest> request = remoteRequest(static_cast<int>(*chosen), out);
    // With no request, `out` holds what remoteRequest left in it: Refused with its message shown,
    // or still the default Cancelled.
    if (!request) return out;
    // start builds a fresh Outcome, so the export flag is saved first and restored on the result.
    const bool exportLog = out.exportLog;
    out = start(OperationKind::RemoteControl, core_.remoteOperation(exchanges_, std::move(*request)));
    out.exportLog = exportLog;
    return out;
}

// Fills one request for the chosen command. `go` becomes true only when every dialog for that
// command returns a value and its confirmation, where it has one, is accepted.
std::optional<RemoteRequest> BatchFrontEnd::remoteRequest(int chosen, Outcome& out) {
    using Command = ui::RemoteCommand;
    RemoteRequest request;
    // A two-way choice and the question for each way (first choice 1, second 0).
    const auto twoWay = [&](Command command, tarnix::RemoteCommand operation, TextId yes, TextId no) -> bool {
        const std::optional<int> value = dialogs_.askSwitch(command);
        if (!value) return false;
        request.command = operation;
        // Any nonzero answer from the switch dialog becomes 1, so the parameter is always 0 or 1.
        request.parameter = *value != 0 ? 1 : 0;
        return ask(request.parameter == 1 ? yes : no);
    };
    // With no question the command goes ahead at once, as for the two LED commands.
    const auto plain = [&](tarnix::RemoteCommand operation, std::optional<TextId> question) -> bool {
        request.command = operation;
        return !question || ask(*question);
    };
    // `go` stays false when a dialog is cancelled or returns an unusable value. The request is
    // then dropped and `out` is left untouched, so the press reads as Cancelled.
    bool go = false;
    switch (static_cast<Command>(chosen)) {
        case Command::Reboot:
            go = plain(tarnix::RemoteCommand::Reboot, TextId::OpConfirmReboot);
            break;
        case Command::MiningControl:
            go = twoWay(Command::MiningControl, tarnix::RemoteCommand::MiningControl, TextId::OpConfirmResumeMining,
                        TextId::OpConfirmSuspendMining);
            break;
        case Command::RestoreDhcp:
            go = plain(tarnix::RemoteCommand::RestoreDhcp, TextId::OpConfirmDhcp);
            break;
        case Command::RestoreFactorySetting:
            go = plain(tarnix::RemoteCommand::RestoreFactory, TextId::OpConfirmFactory);
            break;
        case Command::LedsFlash:
            go = plain(tarnix::RemoteCommand::LedsFlash, std::nullopt);
            break;
        case Command::LedsNormal:
            go = plain(tarnix::RemoteCommand::LedsNormal, std::nullopt);
            break;
        case Command::PerformanceMode: {
            const std::optional<int> mode = dialogs_.askPowerMode();
            // A mode outside 0 to 2 is handled like a cancel: no message and no request.
            if (!mode || *mode < 0 || *mode > 2) break;
            request.command = tarnix::RemoteCommand::PerformanceMode;
            request.parameter = *mode;
            // Mode 2 asks the high-performance question, 1 the low-power one and 0 the normal-mode
            // one.
            go = ask(*mode == 2   ? TextId::OpConfirmHighPerformance
                     : *mode == 1 ? TextId::OpConfirmLowPower
                                  : TextId::OpConfirmNormalMode);
            break;
        }
        case Command::WebPoolsSwitch: {
            const std::optional<int> on = dialogs_.askWebPools();
            if (!on) break;
            request.command = tarnix::RemoteCommand::WebPoolsSwitch;
            request.parameter = *on != 0 ? 1 : 0;
            go = ask(request.parameter == 1 ? TextId::OpConfirmEnableWebPools : TextId::OpConfirmDisableWebPools);
            break;
        }
        case Command::AdjustFreq: {
            const std::optional<int> percent = dialogs_.askFrequency();
            if (!percent) break;
            request.command = tarnix::RemoteCommand::AdjustFrequency;
            // The percentage is passed on as the dialog gave it; no range is checked here.
            request.parameter = *percent;
            go = ask(TextId::OpConfirmFrequency);
            break;
        }
        case Command::ExportLog: {
            const std::optional<std::string> folder = dialogs_.askExportFolder();
            // An empty folder counts as a cancel, not as a failed check.
            if (!folder || folder->empty()) break;
            if (auto failure = checkExportFolder(*folder)) {
                out = refuse(*failure);
                return std::nullopt;
            }
            request.command = tarnix::RemoteCommand::ExportLog;
            request.exportFolder = *folder;
            // The log export asks no confirmation; the flag tells the window that the run was an
            // export.
            out.exportLog = true;
            go = true;
            break;
        }
        case Command::MinerApiSwitch:
            go = twoWay(Command::MinerApiSwitch, tarnix::RemoteCommand::ApiSwitch, TextId::OpConfirmEnableApi,
                        TextId::OpConfirmDisableApi);
            break;
        case Command::FastBootSwitch:
            go = twoWay(Command::FastBootSwitch, tarnix::RemoteCommand::FastBootSwitch, TextId::OpConfirmEnableFastBoot,
                        TextId::OpConfirmDisableFastBoot);
            break;
        // A value outside the known commands shows a message and ends as Refused with no failure
        // attached.
        default:
            prompts_.message(parent_, uiText(TextId::OpUnknownOperation, core_.language()));
            out.press = Press::Refused;
            return std::nullopt;
    }
    if (!go) return std::nullopt;
    return request;
}

// On the context object's own thread the question runs directly. Any other thread queues it to
// that thread and blocks until it is answered or close() is called.
bool WindowThreadCalls::ask(std::function<bool()> question) {
    if (QThread::currentThread() == context_->thread()) return question();
    struct Answer {
        bool given = false;
        bool value = false;
    };
    // The answer lives in shared storage, so the queued call can still write it after ask has
    // returned because of close().
    auto answer = std::make_shared<Answer>();
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
    }
    QMetaObject::invokeMethod(
        context_,
        [this, answer, question = std::move(question)] {
            // Checks again on the window thread: if close() came between queueing and running, the
            // question is never shown and the answer is false.
            bool closed;
            {
                std::lock_guard lock(mutex_);
                closed = closed_;
            }
            // The question runs without the mutex held, so a dialog left open does not block
            // close() or other callers.
            const bool value = !closed && question();
            std::lock_guard lock(mutex_);
            answer->value = value;
            answer->given = true;
            answered_.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(mutex_);
    // Wakes on an answer or on close. After close() the result is false even if the question later
    // gets an answer.
    answered_.wait(lock, [&] { return answer->given || closed_; });
    return answer->given && answer->value;
}

// Messages are dropped once closed, and the caller never waits for them.
void WindowThreadCalls::post(std::function<void()> call) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
    }
    // Queued even when the caller is on the window thread, so the call runs later, from that
    // thread's event loop.
    QMetaObject::invokeMethod(context_, std::move(call), Qt::QueuedConnection);
}

// Wakes every waiting ask so that each one returns false.
void WindowThreadCalls::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    answered_.notify_all();
}

}  // namespace tarnix::ui
