/*
 * Shows the automation's rules with their problems and its recent actions, and lets two check
 * boxes override the enabled and dry-run switches for the current run. A one-second timer calls
 * refresh, which reads the rules back from the automation and sets both boxes from them, so the
 * boxes show the state in force and not merely the last click. Each list is rebuilt only when its
 * text differs from what it shows, which keeps the operator's scroll position between ticks.
 */
#include "ui/dialogs/automation_dlg.h"

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include "automation/automation.h"
#include "ui/common/ui_text.h"

namespace tarnix::ui {

namespace {

// Replaces the list's lines only when they changed (keeps the scroll position otherwise).
void showLines(QListWidget* list, const std::vector<std::string>& lines) {
    // Compared line by line; any difference rebuilds the whole list and scrolls to the newest line
    // at the bottom.
    bool same = list->count() == int(lines.size());
    for (int i = 0; same && i < list->count(); ++i) same = list->item(i)->text() == fromStd(lines[size_t(i)]);
    if (same) return;
    list->clear();
    for (const std::string& line : lines) list->addItem(fromStd(line));
    list->scrollToBottom();
}

}  // namespace

CAutomationDlg::CAutomationDlg(Automation& automation, Language lang, QWidget* parent)
    : QDialog(parent), automation_(automation) {
    setWindowTitle(uiText(TextId::UiAutomationTitle, lang));
    setFont(windowFont(lang));
    auto* layout = new QVBoxLayout(this);
    enabled_ = new QCheckBox(uiText(TextId::UiAutomationEnabled, lang), this);
    enabled_->setObjectName(QStringLiteral("automationEnabled"));
    dryRun_ = new QCheckBox(uiText(TextId::UiAutomationDryRun, lang), this);
    dryRun_->setObjectName(QStringLiteral("automationDryRun"));
    rules_ = new QListWidget(this);
    rules_->setObjectName(QStringLiteral("automationRules"));
    rules_->setSelectionMode(QAbstractItemView::NoSelection);
    actions_ = new QListWidget(this);
    actions_->setObjectName(QStringLiteral("automationActions"));
    layout->addWidget(enabled_);
    layout->addWidget(dryRun_);
    layout->addWidget(new QLabel(uiText(TextId::UiAutomationRules, lang), this));
    layout->addWidget(rules_, 1);
    layout->addWidget(new QLabel(uiText(TextId::UiAutomationLastActions, lang), this));
    layout->addWidget(actions_, 1);

    // The switches hold for this run; the file stays as the operator wrote it.
    connect(enabled_, &QCheckBox::toggled, this, [this](bool on) {
        // Refreshed at once so the lists and boxes show the override without waiting for the next
        // tick.
        automation_.setEnabledOverride(on);
        refresh();
    });
    connect(dryRun_, &QCheckBox::toggled, this, [this](bool on) {
        automation_.setDryRunOverride(on);
        refresh();
    });
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &CAutomationDlg::refresh);
    timer_->start(1000);
    // The first fill happens here, before the dialog is shown.
    refresh();
    resize(760, 560);
}

void CAutomationDlg::refresh() {
    const AutomationRules rules = automation_.rules();
    {
        // Signals are blocked while the boxes are set from the rules; otherwise setChecked would
        // fire toggled and store the value just read as an override.
        const QSignalBlocker a(enabled_), b(dryRun_);
        enabled_->setChecked(rules.enabled);
        dryRun_->setChecked(rules.dryRun);
    }
    std::vector<std::string> lines = ruleLines(rules);
    // Problems follow the rule lines, each marked with "! ".
    for (const std::string& problem : rules.problems) lines.push_back("! " + problem);
    showLines(rules_, lines);
    showLines(actions_, automation_.recentLines());
}

}  // namespace tarnix::ui
