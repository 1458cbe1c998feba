/*
 * Shows the settings in a form and hands them back only through a checked Save. Three copies are
 * kept: opening_ holds the values at construction, values_ is the working copy that account and
 * list-mode changes write at once, and the widgets themselves are what values() reads over
 * values_. filling_ marks programmatic filling, so the change handlers neither prompt nor open the
 * column window. Cancel restores both the widgets and values_ from opening_; Save runs
 * checkSettingValues and keeps the widget values.
 */
#include "ui/dialogs/setting_dlg.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "ui/common/prompts.h"
#include "ui/common/ui_text.h"

namespace tarnix::ui {

namespace {
// A stored selection out of range falls back to the first item; for example, 7 in a four-item box
// gives 0.
int clampIndex(int value, int count) { return value >= 0 && value < count ? value : 0; }
}  // namespace

CSettingDlg::CSettingDlg(const SettingValues& values, Language lang, Prompts& prompts,
                         std::function<bool()> openColumnWindow, QWidget* parent)
    : QDialog(parent),
      lang_(lang),
      prompts_(prompts),
      openColumnWindow_(std::move(openColumnWindow)),
      values_(values),
      opening_(values) {
    setWindowTitle(uiText(TextId::UiSettingCaption, lang));
    setFont(windowFont(lang));
    // This is set before any widget exists and cleared only after showValues, so no signal during
    // construction reaches the handlers.
    filling_ = true;

    auto* form = new QFormLayout;
    auto digitsOnly = [this](QLineEdit* edit) {
        // Only digits can be typed, so no sign reaches the checks from these fields, though empty
        // text can.
        edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
    };

    account_ = new QComboBox(this);
    for (const char* name : kSettingAccounts) account_->addItem(QString::fromLatin1(name));
    form->addRow(uiText(TextId::UiCurrentAccount, lang), account_);

    password_ = new QLineEdit(this);
    password_->setEchoMode(QLineEdit::Password);
    form->addRow(uiText(TextId::UiAccountPassword, lang), password_);

    interval_ = new QLineEdit(this);
    digitsOnly(interval_);
    form->addRow(uiText(TextId::UiMonitorInterval, lang), interval_);
    timeout_ = new QLineEdit(this);
    digitsOnly(timeout_);
    form->addRow(uiText(TextId::UiScanTimeout, lang), timeout_);
    threads_ = new QLineEdit(this);
    digitsOnly(threads_);
    form->addRow(uiText(TextId::UiScanThreads, lang), threads_);

    upgradeThreads_ = new QComboBox(this);
    // The item index is the count minus one: index 2 shows 3.
    for (int i = 1; i <= 20; ++i) upgradeThreads_->addItem(QString::number(i));
    form->addRow(uiText(TextId::UiUpgradeThreads, lang), upgradeThreads_);

    suffixCount_ = new QComboBox(this);
    for (int i = 1; i <= 4; ++i) suffixCount_->addItem(QString::number(i));
    form->addRow(uiText(TextId::UiIpSuffixCount, lang), suffixCount_);

    language_ = new QComboBox(this);
    // The language names are not translated, so both read the same in either interface language.
    language_->addItems({QStringLiteral("中文"), QStringLiteral("English")});
    form->addRow(uiText(TextId::UiLanguageLabel, lang), language_);

    minimize_ = new QComboBox(this);
    minimize_->addItems({uiText(TextId::UiTaskBar, lang), uiText(TextId::UiSystemTray, lang)});
    form->addRow(uiText(TextId::UiMinimizeLabel, lang), minimize_);

    startup_ = new QComboBox(this);
    startup_->addItems({uiText(TextId::UiDisableMonitor, lang), uiText(TextId::UiStartMonitor, lang),
                        uiText(TextId::UiStartMonitorToTray, lang)});
    form->addRow(uiText(TextId::UiStartupLabel, lang), startup_);

    listMode_ = new QComboBox(this);
    listMode_->addItems({uiText(TextId::UiCompactMode, lang), uiText(TextId::UiCompleteMode, lang),
                         uiText(TextId::UiCustomMode, lang)});
    form->addRow(uiText(TextId::UiListDisplayMode, lang), listMode_);

    // Stored and edited only; hidden like its label.
    onlineUpdate_ = new QComboBox(this);
    onlineUpdate_->addItems({uiText(TextId::UiDisable, lang), uiText(TextId::UiEnable, lang)});
    onlineUpdateLabel_ = new QLabel(uiText(TextId::UiToolOnlineUpdate, lang), this);
    form->addRow(onlineUpdateLabel_, onlineUpdate_);
    onlineUpdate_->setVisible(false);
    onlineUpdateLabel_->setVisible(false);

    save_ = new QPushButton(uiText(TextId::UiSave, lang), this);
    cancel_ = new QPushButton(uiText(TextId::UiCancel, lang), this);
    save_->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(save_);
    buttons->addWidget(cancel_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);

    connect(save_, &QPushButton::clicked, this, &CSettingDlg::save);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    // These are connected before showValues runs, which is why filling_ must already be true at
    // that point.
    connect(account_, &QComboBox::currentIndexChanged, this, &CSettingDlg::accountChanged);
    connect(listMode_, &QComboBox::currentIndexChanged, this, &CSettingDlg::listModeChanged);
    showValues(values);
    filling_ = false;
}

void CSettingDlg::showValues(const SettingValues& values) {
    // filling_ is saved and restored rather than cleared, so the constructor's true survives this
    // call.
    const bool wasFilling = filling_;
    filling_ = true;  // no account message, no column window
    account_->setCurrentIndex(clampIndex(values.accountSel, account_->count()));
    password_->setText(fromStd(values.password));
    interval_->setText(fromStd(values.monitorInterval));
    timeout_->setText(fromStd(values.scanTimeout));
    threads_->setText(fromStd(values.scanThreads));
    upgradeThreads_->setCurrentIndex(clampIndex(values.upgradeThreadsSel, upgradeThreads_->count()));
    suffixCount_->setCurrentIndex(clampIndex(values.ipSuffixSel, suffixCount_->count()));
    // Any non-zero language selection shows the second entry.
    language_->setCurrentIndex(values.langTypeSel == 0 ? 0 : 1);
    minimize_->setCurrentIndex(clampIndex(values.minimizeTypeSel, minimize_->count()));
    startup_->setCurrentIndex(clampIndex(values.onStartupSel, startup_->count()));
    listMode_->setCurrentIndex(clampIndex(values.listColumnDisplaySel, listMode_->count()));
    onlineUpdate_->setCurrentIndex(clampIndex(values.toolOnlineUpdateSel, onlineUpdate_->count()));
    filling_ = wasFilling;
}

void CSettingDlg::reject() {
    // values_ also returns to the opening values, which undoes the password that an account change
    // wrote.
    values_ = opening_;
    showValues(opening_);
    QDialog::reject();
}

void CSettingDlg::accountChanged(int index) {
    // An index of -1 comes from an emptied box and is ignored.
    if (filling_ || index < 0) return;
    const QString name = account_->itemText(index);
    values_.accountSel = index;
    values_.accountName = toStd(name);
    // Switching account resets the password to the account name in both values_ and the field; the
    // message takes the name as both of its format arguments.
    values_.password = values_.accountName;
    password_->setText(name);
    prompts_.message(this, formatText(TextId::UiAccountChanged, lang_, name, name));
}

void CSettingDlg::listModeChanged(int index) {
    if (filling_ || index < 0) return;
    values_.listColumnDisplaySel = index;
    // Only Custom Mode (index 2) opens the column window. The flag is set when the window reports
    // a saved layout and stays set even if the dialog is then cancelled.
    if (index == 2 && openColumnWindow_ && openColumnWindow_()) columnLayoutChanged_ = true;
}

SettingValues CSettingDlg::values() const {
    // Every field is read fresh from its widget, so edits typed into the fields count even though
    // only the handlers update values_.
    SettingValues v = values_;
    v.accountSel = account_->currentIndex();
    v.accountName = toStd(account_->currentText());
    v.password = toStd(password_->text());
    v.monitorInterval = toStd(interval_->text());
    v.scanTimeout = toStd(timeout_->text());
    v.scanThreads = toStd(threads_->text());
    v.upgradeThreadsSel = upgradeThreads_->currentIndex();
    v.ipSuffixSel = suffixCount_->currentIndex();
    v.langTypeSel = language_->currentIndex();
    v.minimizeTypeSel = minimize_->currentIndex();
    v.onStartupSel = startup_->currentIndex();
    v.listColumnDisplaySel = listMode_->currentIndex();
    v.toolOnlineUpdateSel = onlineUpdate_->currentIndex();
    return v;
}

QWidget* CSettingDlg::fieldWidget(SettingField field) const {
    switch (field) {
        case SettingField::Password:
            return password_;
        case SettingField::MonitorInterval:
            return interval_;
        case SettingField::ScanTimeout:
            return timeout_;
        case SettingField::ScanThreads:
            return threads_;
    }
    // This is reached only for a SettingField value outside the four listed ones.
    return nullptr;
}

void CSettingDlg::save() {
    const SettingValues v = values();
    if (const auto failure = checkSettingValues(v)) {
        // Messages that name a number, such as the 32-byte or 5000-thread limits, get it formatted
        // in; the others use the plain text.
        const QString message = failure->argument != 0 ? formatText(failure->message, lang_, failure->argument)
                                                       : uiText(failure->message, lang_);
        prompts_.message(this, message);
        if (QWidget* field = fieldWidget(failure->field)) field->setFocus();
        return;
    }
    // values_ takes the checked values only here; a failed Save leaves it as it was.
    values_ = v;
    accept();
}

}  // namespace tarnix::ui
