#pragma once
// The automation window: the rules in force (read-only: they are edited in
// setting/automation.ini), switches that turn the automation and its dry run on or off for this
// run, and the last actions of the audit log. Refreshed once a second while open.

#include <QDialog>

#include "common/text_table.h"

class QCheckBox;
class QListWidget;
class QTimer;

namespace tarnix {
class Automation;
}

namespace tarnix::ui {

class CAutomationDlg : public QDialog {
    Q_OBJECT
public:
    CAutomationDlg(Automation& automation, Language lang, QWidget* parent = nullptr);

    QCheckBox* enabledBox() const { return enabled_; }
    QCheckBox* dryRunBox() const { return dryRun_; }
    QListWidget* rulesList() const { return rules_; }
    QListWidget* actionsList() const { return actions_; }
    // Reads the rules and the last actions again (the timer does it every second).
    void refresh();

private:
    Automation& automation_;
    QCheckBox* enabled_ = nullptr;
    QCheckBox* dryRun_ = nullptr;
    QListWidget* rules_ = nullptr;
    QListWidget* actions_ = nullptr;
    QTimer* timer_ = nullptr;
};

}  // namespace tarnix::ui
