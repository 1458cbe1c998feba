// The automation window: the rules listed read-only as the file holds them (an edit shows at the
// next refresh, a bad value is named), the on/off and dry-run switches acting on the running
// automation without writing the file, the last actions of the audit log; the toolbar button only
// in a window whose core runs the automation.

#include <QAction>
#include <QCheckBox>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "automation/automation.h"
#include "gui_support.h"
#include "ui/dialogs/automation_dlg.h"
#include "ui/main/tarnix_tool_dlg.h"

namespace tarnix::guitest {

namespace {

QStringList lines(const QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
    return out;
}

}  // namespace

class AutomationDialogTest : public QObject {
    Q_OBJECT
private slots:
    void listsTheRulesAndSwitchesTheAutomationForThisRun() {
        testing::TempDir dir;
        const std::string ini = dir.file("automation.ini");
        testing::writeFile(ini,
                           "[AUTOMATION]\nEnabled=1\n[WATCHDOG]\nEnabled=1\nHashRatePercent=80\n"
                           "[CURTAILMENT]\nMonday=17:00-21:00\n");
        FakeClock clock(1000000);
        Automation automation({ini, dir.file("automation.log"), &clock});
        ui::CAutomationDlg dialog(automation, Language::English);
        const QStringList rules = lines(dialog.rulesList());
        QVERIFY(rules.contains(QStringLiteral("[WATCHDOG] HashRatePercent=80")));
        QVERIFY(rules.contains(QStringLiteral("[CURTAILMENT] Monday=17:00-21:00")));
        QVERIFY(dialog.enabledBox()->isChecked());
        QVERIFY(!dialog.dryRunBox()->isChecked());

        dialog.enabledBox()->click();
        QVERIFY(!automation.rules().enabled);
        dialog.dryRunBox()->click();
        QVERIFY(automation.rules().dryRun);
        QCOMPARE(testing::readFile(ini).find("DryRun"), std::string::npos);  // the file stays as written
        dialog.enabledBox()->click();
        QVERIFY(automation.rules().enabled);

        // An edit of the file and a bad value show at the next refresh; the switches still hold.
        testing::writeFile(ini, "[AUTOMATION]\nEnabled=1\n[WATCHDOG]\nEnabled=1\nHashRatePercent=90\nCycles=often\n");
        dialog.refresh();
        const QStringList edited = lines(dialog.rulesList());
        QVERIFY(edited.contains(QStringLiteral("[WATCHDOG] HashRatePercent=90")));
        QVERIFY(edited.contains(QStringLiteral("[AUTOMATION] DryRun=1")));
        bool named = false;
        for (const QString& line : edited) named = named || line.contains(QStringLiteral("Cycles=often"));
        QVERIFY(named);
    }

    void showsTheLastActions() {
        testing::TempDir dir;
        FakeClock clock(1000000);
        Automation automation({dir.file("automation.ini"), dir.file("automation.log"), &clock});
        ui::CAutomationDlg dialog(automation, Language::Chinese);
        QCOMPARE(dialog.actionsList()->count(), 1);  // the automation's start
        QVERIFY(dialog.actionsList()->item(0)->text().contains(QStringLiteral("* automation start")));
        automation.reportResult(
            {"10.2.0.7", AutomationRule::Heat, AutomationAction::PowerLow, HeldReason::None, "hottest board 91.0 °C"},
            true, "Success");
        dialog.refresh();
        QCOMPARE(dialog.actionsList()->count(), 2);
        QVERIFY(dialog.actionsList()->item(1)->text().contains(
            QStringLiteral("10.2.0.7 heat power-mode-low Success (hottest board 91.0 °C)")));
    }

    void theToolbarButtonOnlyWithTheAutomation() {
        for (const bool withAutomation : {false, true}) {
            testing::TempDir home;
            RecordingPrompts prompts;
            ui::WindowOptions options;
            options.core.home = home.path();
            options.core.automation = withAutomation;
            options.core.automationLogPath = home.file("log/automation.log");
            options.withHttp = false;
            options.prompts = &prompts;
            ui::CTarnixToolDlg window(options);
            auto* button = window.findChild<QPushButton*>(QStringLiteral("automationButton"));
            QVERIFY(button != nullptr);
            // Offered as its button, or in the toolbar's overflow menu when the window is too narrow.
            bool inOverflow = false;
            if (auto* overflow = window.findChild<QToolButton*>(QStringLiteral("toolbarOverflowButton"));
                overflow != nullptr && overflow->menu() != nullptr)
                for (QAction* action : overflow->menu()->actions())
                    inOverflow = inOverflow || action->text() == button->text();
            QCOMPARE(button->isVisibleTo(&window) || inOverflow, withAutomation);
        }
    }
};

TARNIX_GUI_TEST(AutomationDialogTest);

}  // namespace tarnix::guitest

#include "automation_dialog_test.moc"
