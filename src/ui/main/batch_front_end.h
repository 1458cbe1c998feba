#pragma once
// The front end of the batch operations: the start buttons of the pools and password panels and
// the Permissions and Remote Ctrl toolbar buttons. Each press runs the start/stop toggle, the
// checks (one message, the failing field handed back for the focus), the parameter dialogs and
// the confirmations, and hands the operation to the core. The window keeps the widgets and gives
// this class their values; Start Upgrade goes to ToolCore::startUpgrade, whose questions the
// window answers through WindowThreadCalls.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "operations/check_failure.h"
#include "operations/operation_kind.h"
#include "protocol/operation_params.h"

class QObject;
class QWidget;

namespace tarnix {
class ToolCore;
struct Operation;
struct OperationExchanges;
}  // namespace tarnix

namespace tarnix::ui {

class Prompts;
class OperationDialogs;

class BatchFrontEnd {
public:
    // `exchanges` must outlive this object.
    BatchFrontEnd(ToolCore& core, Prompts& prompts, OperationDialogs& dialogs, const OperationExchanges& exchanges,
                  QWidget* parent);

    enum class Press {
        Started,    // the operation runs
        Stopped,    // the button's own operation was running and was told to stop
        Busy,       // another operation (or a sort or rebuild) runs: nothing done, no message
        Refused,    // a check failed; its message was shown
        Cancelled,  // a dialog or confirmation was cancelled
    };
    struct Outcome {
        Press press = Press::Cancelled;
        std::optional<CheckFailure> failure;  // Refused: the field the window focuses
        bool exportLog = false;               // the remote command was the log export
    };

    Outcome pressPools(const PoolSnapshot& pools);
    // `confirmation`: the retyped new password.
    Outcome pressPassword(const PasswordChange& change, const std::string& confirmation);
    Outcome pressPermissions();
    Outcome pressRemoteControl();

    // Whether a start button shows its running caption: its operation runs and was not told to stop.
    bool showsRunning(OperationKind kind) const;

private:
    Outcome refuse(const CheckFailure& failure);
    bool ask(TextId question);
    std::optional<CheckFailure> selectionFailure() const;
    // The gates of a press: each gives the press's outcome when it ends there, none when it goes on.
    // The selection check (Refused, its message shown).
    std::optional<Outcome> selectionRefused();
    // The start/stop toggle: a press while the kind's run flag is set stops it (Stopped); a press
    // while another operation runs does nothing (Busy).
    std::optional<Outcome> stopRunning(OperationKind kind);
    std::optional<Outcome> anotherRuns();
    Outcome start(OperationKind kind, Operation operation);
    // The remote command's parameters and confirmation; nothing when cancelled or refused.
    std::optional<RemoteRequest> remoteRequest(int chosen, Outcome& outcome);

    ToolCore& core_;
    Prompts& prompts_;
    OperationDialogs& dialogs_;
    const OperationExchanges& exchanges_;
    QWidget* parent_;
};

// Calls from a worker thread onto the window's thread: questions wait for their answer, messages
// do not. After close() every question is answered "no" without being shown, so a thread that
// asks while the window goes away never waits for it.
class WindowThreadCalls {
public:
    explicit WindowThreadCalls(QObject* context) : context_(context) {}
    bool ask(std::function<bool()> question);
    void post(std::function<void()> call);
    void close();

private:
    QObject* context_;
    std::mutex mutex_;
    std::condition_variable answered_;
    bool closed_ = false;
};

}  // namespace tarnix::ui
