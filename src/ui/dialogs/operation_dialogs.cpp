/*
 * Implements OperationDialogs with real Qt dialogs. Each ask method builds its dialog on first use
 * through made() and keeps it in a QPointer. It then calls the dialog's prepare() with the core's
 * current language, runs it modally and turns Cancel into std::nullopt. Permission levels and
 * frequency bounds come from ToolCore, and the permissions result is also stored back through it.
 * makeOperationDialogs hands out one such object.
 */
#include "ui/dialogs/operation_dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QPointer>

#include "app/tool_core.h"
#include "operations/operation_checks.h"
#include "ui/common/prompts.h"
#include "ui/common/ui_text.h"
#include "ui/dialogs/perm_manager.h"
#include "ui/dialogs/remote_ctrl_dialogs.h"

namespace tarnix::ui {

namespace {

// The window's dialogs, made at their first use and kept (with their last choices) for the
// window's life. Each opening takes the core's language at that moment.
class WindowOperationDialogs : public OperationDialogs {
public:
    WindowOperationDialogs(ToolCore& core, Prompts& prompts, QWidget* parent)
        : core_(core), prompts_(prompts), parent_(parent) {}

    ~WindowOperationDialogs() override {
        // Dialogs still alive (their parent may have deleted them already) go with this object.
        delete perm_.data();
        delete chooser_.data();
        delete switch_.data();
        delete powerModes_.data();
        delete webPools_.data();
        delete frequency_.data();
    }

    std::optional<PermissionLevels> askPermissions() override {
        // Super's level comes from the settings, and the three user levels come from the core.
        CPermManager& dialog = made(perm_, [this] { return new CPermManager(prompts_, parent_); });
        const Language lang = core_.language();
        dialog.prepare(lang, core_.settings().superSel, core_.permissionLevels());
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        const PermissionLevels levels = dialog.levels();
        // A failed store only shows a message; the chosen levels are still returned.
        if (!core_.storePermissionLevels(levels)) prompts_.message(parent_, uiText(TextId::SettingsWriteFailed, lang));
        return levels;
    }

    std::optional<RemoteCommand> askRemoteCommand() override {
        CRemoteCtrlDlg& dialog = made(chooser_, [this] { return new CRemoteCtrlDlg(prompts_, parent_); });
        dialog.prepare(core_.language());
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.selected();
    }

    std::optional<int> askSwitch(RemoteCommand command) override {
        const auto texts = switchTextsFor(command);
        // Commands without switch texts open no dialog and give nothing.
        if (!texts) return std::nullopt;
        CMinerSettingSwitch& dialog = made(switch_, [this] { return new CMinerSettingSwitch(parent_); });
        dialog.prepare(core_.language(), *texts);
        return answer(dialog);
    }

    std::optional<int> askPowerMode() override {
        CPowerModesDlg& dialog = made(powerModes_, [this] { return new CPowerModesDlg(parent_); });
        dialog.prepare(core_.language());
        return answer(dialog);
    }

    std::optional<int> askWebPools() override {
        CWebPoolsConfig& dialog = made(webPools_, [this] { return new CWebPoolsConfig(parent_); });
        dialog.prepare(core_.language());
        return answer(dialog);
    }

    std::optional<int> askFrequency() override {
        CAdjustFreq& dialog = made(frequency_, [this] { return new CAdjustFreq(prompts_, parent_); });
        // The bounds are read again at each opening, so changed settings reach the dialog.
        dialog.prepare(core_.language(), core_.frequencyBounds());
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.percent();
    }

    std::optional<std::string> askExportFolder() override {
        // Qt's own dialog: it has the edit box, and its texts follow the toolkit's translations.
        QFileDialog dialog(parent_, uiText(TextId::OpChooseDirectory, core_.language()));
        dialog.setOption(QFileDialog::DontUseNativeDialog, true);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFont(windowFont(core_.language()));
        // Starts in the home folder until a folder has been chosen once; later openings start in
        // the last chosen one.
        dialog.setDirectory(lastFolder_.isEmpty() ? QDir::homePath() : lastFolder_);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        // value(0) gives an empty string when nothing is selected, which the next check turns into
        // nothing.
        const QString folder = dialog.selectedFiles().value(0);
        if (folder.isEmpty()) return std::nullopt;
        lastFolder_ = folder;
        // lastFolder_ keeps Qt's form; the caller gets native separators, e.g. backslashes on
        // Windows.
        return toStd(QDir::toNativeSeparators(folder));
    }

private:
    template <class Dialog, class Make>
    static Dialog& made(QPointer<Dialog>& dialog, Make make) {
        // isNull is also true after the parent deleted the dialog, so a new one is made then.
        if (dialog.isNull()) dialog = make();
        return *dialog;
    }

    // Shared exit for the dialogs whose answer is ChoiceDialog::value().
    static std::optional<int> answer(ChoiceDialog& dialog) {
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.value();
    }

    ToolCore& core_;
    Prompts& prompts_;
    QWidget* parent_;
    QPointer<CPermManager> perm_;
    QPointer<CRemoteCtrlDlg> chooser_;
    QPointer<CMinerSettingSwitch> switch_;
    QPointer<CPowerModesDlg> powerModes_;
    QPointer<CWebPoolsConfig> webPools_;
    QPointer<CAdjustFreq> frequency_;
    QString lastFolder_;
};

}  // namespace

std::unique_ptr<OperationDialogs> makeOperationDialogs(ToolCore& core, Prompts& prompts, QWidget* parent) {
    return std::make_unique<WindowOperationDialogs>(core, prompts, parent);
}

}  // namespace tarnix::ui
