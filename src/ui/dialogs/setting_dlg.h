#pragma once
// The settings dialog: account and working password, monitoring and scanning parameters,
// upgrade concurrency, worker-suffix width, language, window behaviour and column mode.

#include <QDialog>

#include <functional>

#include "common/text_table.h"
#include "ui/dialogs/setting_checks.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tarnix::ui {

class Prompts;

class CSettingDlg : public QDialog {
    Q_OBJECT
public:
    // `openColumnWindow` opens the column configuration window and returns true when it saved a
    // new layout; it runs when "Custom Mode" is chosen.
    CSettingDlg(const SettingValues& values, Language lang, Prompts& prompts, std::function<bool()> openColumnWindow,
                QWidget* parent = nullptr);

    // The values as the dialog holds them (after Save: checked).
    SettingValues values() const;
    // The column window saved a layout while the dialog was open.
    bool columnLayoutChanged() const { return columnLayoutChanged_; }

    // Save: checks the values; a failure shows its message, focuses its field and stays open.
    void save();
    // Cancel (and closing): every field, the password of an account change and the list mode
    // included, goes back to what it was when the dialog opened.
    void reject() override;

    QComboBox* accountBox() const { return account_; }
    QLineEdit* passwordEdit() const { return password_; }
    QLineEdit* intervalEdit() const { return interval_; }
    QLineEdit* timeoutEdit() const { return timeout_; }
    QLineEdit* threadsEdit() const { return threads_; }
    QComboBox* upgradeThreadsBox() const { return upgradeThreads_; }
    QComboBox* suffixCountBox() const { return suffixCount_; }
    QComboBox* languageBox() const { return language_; }
    QComboBox* minimizeBox() const { return minimize_; }
    QComboBox* startupBox() const { return startup_; }
    QComboBox* listModeBox() const { return listMode_; }
    QComboBox* onlineUpdateBox() const { return onlineUpdate_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }
    QWidget* fieldWidget(SettingField field) const;

private:
    void accountChanged(int index);
    void listModeChanged(int index);
    void showValues(const SettingValues& values);

    Language lang_;
    Prompts& prompts_;
    std::function<bool()> openColumnWindow_;
    SettingValues values_;
    const SettingValues opening_;  // as the dialog was opened
    bool columnLayoutChanged_ = false;
    bool filling_ = false;

    QComboBox* account_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLineEdit* interval_ = nullptr;
    QLineEdit* timeout_ = nullptr;
    QLineEdit* threads_ = nullptr;
    QComboBox* upgradeThreads_ = nullptr;
    QComboBox* suffixCount_ = nullptr;
    QComboBox* language_ = nullptr;
    QComboBox* minimize_ = nullptr;
    QComboBox* startup_ = nullptr;
    QComboBox* listMode_ = nullptr;
    QComboBox* onlineUpdate_ = nullptr;
    QLabel* onlineUpdateLabel_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

}  // namespace tarnix::ui
