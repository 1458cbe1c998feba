/*
 * Builds the modal dialogs that collect a remote command and its parameter without sending
 * anything. CRemoteCtrlDlg maps its radio buttons to RemoteCommand values through button ids.
 * ChoiceDialog is a base for short exclusive option lists: it stores the chosen index and
 * translates it into a code through codes_, and three subclasses fix those codes and labels.
 * CAdjustFreq reads a direction and a digits-only percentage and checks them against bounds given
 * to prepare. Each dialog's prepare sets its texts, since the constructors leave them empty, so it
 * has to run before the dialog is shown; the results are read after the dialog accepts.
 */
#include "ui/dialogs/remote_ctrl_dialogs.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "common/strings.h"
#include "ui/common/prompts.h"
#include "ui/common/ui_text.h"
#include "ui/dialogs/perm_manager.h"

namespace tarnix::ui {

namespace {

// The chooser's options in the order of RemoteCommand (which starts at 1).
constexpr TextId kCommandLabels[kRemoteCommandCount] = {
    TextId::UiRemoteReboot,          TextId::UiRemoteMiningControl,  TextId::UiRemoteRestoreDhcp,
    TextId::UiRemoteRestoreFactory,  TextId::UiRemoteLedsFlash,      TextId::UiRemoteLedsNormal,
    TextId::UiRemotePerformanceMode, TextId::UiRemoteWebPoolsSwitch, TextId::UiRemoteAdjustFreq,
    TextId::UiRemoteExportLog,       TextId::UiRemoteApiSwitch,      TextId::UiRemoteFastBootSwitch};

// Gives the zero-based slot of a command in options_ and kCommandLabels: Reboot, the first value,
// gives 0, and the command one past it gives 1.
int commandIndex(RemoteCommand command) { return static_cast<int>(command) - static_cast<int>(RemoteCommand::Reboot); }

// The stretch takes the free space on the left, so OK and Cancel sit at the right edge; the
// caller's layout takes ownership when it adds the row.
QHBoxLayout* buttonRow(QPushButton* ok, QPushButton* cancel) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(ok);
    row->addWidget(cancel);
    return row;
}

}  // namespace

// --- The chooser ---

CRemoteCtrlDlg::CRemoteCtrlDlg(Prompts& prompts, QWidget* parent) : QDialog(parent), prompts_(prompts) {
    group_ = new QButtonGroup(this);
    auto* grid = new QGridLayout;
    for (int i = 0; i < kRemoteCommandCount; ++i) {
        options_[static_cast<size_t>(i)] = new QRadioButton(this);
        // Button ids are the RemoteCommand values themselves (index plus Reboot), so selected()
        // can turn checkedId straight back into a command.
        group_->addButton(options_[static_cast<size_t>(i)], i + static_cast<int>(RemoteCommand::Reboot));
        // Option i goes to row i/2 and column i%2, so the twelve options fill six rows of two.
        grid->addWidget(options_[static_cast<size_t>(i)], i / 2, i % 2);
    }
    ok_ = new QPushButton(this);
    cancel_ = new QPushButton(this);
    ok_->setDefault(true);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(buttonRow(ok_, cancel_));
    connect(ok_, &QPushButton::clicked, this, &CRemoteCtrlDlg::confirmChoice);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

// Stores lang_ for the message in confirmChoice, and clears the previous selection, so it is
// called before each opening.
void CRemoteCtrlDlg::prepare(Language lang) {
    lang_ = lang;
    setFont(windowFont(lang));
    setWindowTitle(uiText(TextId::UiRemoteCaption, lang));
    for (int i = 0; i < kRemoteCommandCount; ++i)
        options_[static_cast<size_t>(i)]->setText(uiText(kCommandLabels[i], lang));
    ok_->setText(uiText(TextId::UiOk, lang));
    cancel_->setText(uiText(TextId::UiCancel, lang));
    // An exclusive group keeps one button checked: lift that while clearing.
    group_->setExclusive(false);
    for (QRadioButton* option : options_) option->setChecked(false);
    group_->setExclusive(true);
}

std::optional<RemoteCommand> CRemoteCtrlDlg::selected() const {
    const int id = group_->checkedId();
    // checkedId is -1 when nothing is checked; that is below Reboot's id, so the result is no
    // command.
    if (id < static_cast<int>(RemoteCommand::Reboot)) return std::nullopt;
    return static_cast<RemoteCommand>(id);
}

void CRemoteCtrlDlg::confirmChoice() {
    if (!selected()) {
        prompts_.message(this, uiText(TextId::OpSelectOperation, lang_));
        return;
    }
    accept();
}

QRadioButton* CRemoteCtrlDlg::option(RemoteCommand command) const {
    // A command outside the twelve gives nullptr instead of an index past the array.
    const int index = commandIndex(command);
    return index >= 0 && index < kRemoteCommandCount ? options_[static_cast<size_t>(index)] : nullptr;
}

// --- Dialogs of a few options ---

ChoiceDialog::ChoiceDialog(std::vector<int> codes, int initial, QWidget* parent)
    : QDialog(parent), codes_(std::move(codes)), choice_(initial) {
    // Button ids are positions 0 to n-1 in codes_, so take() stores an index and value() maps it
    // through codes_.
    group_ = new QButtonGroup(this);
    auto* options = new QVBoxLayout;
    for (size_t i = 0; i < codes_.size(); ++i) {
        auto* option = new QRadioButton(this);
        group_->addButton(option, static_cast<int>(i));
        options->addWidget(option);
        options_.push_back(option);
    }
    ok_ = new QPushButton(this);
    cancel_ = new QPushButton(this);
    ok_->setDefault(true);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(options);
    layout->addLayout(buttonRow(ok_, cancel_));
    connect(ok_, &QPushButton::clicked, this, &ChoiceDialog::take);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

void ChoiceDialog::fill(Language lang, TextId caption, const std::vector<TextId>& labels) {
    setFont(windowFont(lang));
    setWindowTitle(uiText(caption, lang));
    // Labels beyond the option count are ignored, and options without a label keep their old text.
    for (size_t i = 0; i < options_.size() && i < labels.size(); ++i) options_[i]->setText(uiText(labels[i], lang));
    ok_->setText(uiText(TextId::UiOk, lang));
    cancel_->setText(uiText(TextId::UiCancel, lang));
    // This checks the remembered index: the initial one before any OK, then the last accepted one.
    // In the exclusive group it also replaces a selection left by a cancelled opening; choice_
    // must index an existing option.
    options_[static_cast<size_t>(choice_)]->setChecked(true);
}

void ChoiceDialog::take() {
    const int id = group_->checkedId();
    // With nothing checked (id -1) the old choice stays, and the dialog still closes with OK.
    if (id >= 0) choice_ = id;
    accept();
}

// Only the three two-way commands have texts; every other command gets nothing.
std::optional<SwitchTexts> switchTextsFor(RemoteCommand command) {
    switch (command) {
        case RemoteCommand::MiningControl:
            return SwitchTexts{TextId::UiRemoteMiningControl, TextId::UiSwitchResumeMining,
                               TextId::UiSwitchSuspendMining};
        case RemoteCommand::MinerApiSwitch:
            return SwitchTexts{TextId::UiRemoteApiSwitch, TextId::UiSwitchEnable, TextId::UiSwitchDisable};
        case RemoteCommand::FastBootSwitch:
            return SwitchTexts{TextId::UiRemoteFastBootSwitch, TextId::UiSwitchEnable, TextId::UiSwitchDisable};
        default:
            return std::nullopt;
    }
}

// With codes {1, 0} and initial index 1, the first opening has the second option checked, and
// value() reads 0 until an OK.
CMinerSettingSwitch::CMinerSettingSwitch(QWidget* parent) : ChoiceDialog({1, 0}, 1, parent) {}

void CMinerSettingSwitch::prepare(Language lang, const SwitchTexts& texts) {
    fill(lang, texts.caption, {texts.first, texts.second});
}

// Index i maps through {2, 0, 1}: the third label, Low, gives value() 1, and the initial index 0
// gives 2.
CPowerModesDlg::CPowerModesDlg(QWidget* parent) : ChoiceDialog({2, 0, 1}, 0, parent) {}

void CPowerModesDlg::prepare(Language lang) {
    fill(lang, TextId::UiPowerModeCaption, {TextId::UiPowerHigh, TextId::UiPowerNormal, TextId::UiPowerLow});
}

CWebPoolsConfig::CWebPoolsConfig(QWidget* parent) : ChoiceDialog({1, 0}, 0, parent) {}

void CWebPoolsConfig::prepare(Language lang) {
    fill(lang, TextId::UiWebPoolsCaption, {TextId::UiWebPoolsEnable, TextId::UiWebPoolsDisable});
}

// --- Frequency ---

CAdjustFreq::CAdjustFreq(Prompts& prompts, QWidget* parent) : QDialog(parent), prompts_(prompts) {
    direction_ = new QComboBox(this);
    // There are two empty items whose texts prepare fills; index 0 is up and index 1 is down,
    // which confirmValue reads as the direction.
    direction_->addItems({QString(), QString()});
    percentEdit_ = new QLineEdit(this);
    // Only digits can be typed, so the sign comes from the direction box alone; an empty field is
    // still possible.
    percentEdit_->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), percentEdit_));
    auto* percentSign = new QLabel(QStringLiteral("%"), this);
    explanation_ = new QLabel(this);
    // Plain-text format keeps the explanation's characters from being read as rich text.
    explanation_->setTextFormat(Qt::PlainText);
    ok_ = new QPushButton(this);
    cancel_ = new QPushButton(this);
    ok_->setDefault(true);

    auto* input = new QHBoxLayout;
    input->addWidget(direction_);
    input->addWidget(percentEdit_, 1);
    input->addWidget(percentSign);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(explanation_);
    layout->addLayout(input);
    layout->addLayout(buttonRow(ok_, cancel_));
    connect(ok_, &QPushButton::clicked, this, &CAdjustFreq::confirmValue);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

void CAdjustFreq::prepare(Language lang, const FrequencyBounds& bounds) {
    lang_ = lang;
    bounds_ = bounds;
    setFont(windowFont(lang));
    setWindowTitle(uiText(TextId::UiFreqCaption, lang));
    direction_->setItemText(0, uiText(TextId::UiFreqUp, lang));
    direction_->setItemText(1, uiText(TextId::UiFreqDown, lang));
    direction_->setCurrentIndex(0);
    // The language's explanation is used as a format string filled with the bounds' minimum and
    // maximum; the format warning is silenced because that string is not a literal.
    const std::string explanation(text(TextId::UiFreqExplanation, lang));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    explanation_->setText(multilineText(fromStd(format(explanation.c_str(), bounds.minimum, bounds.maximum))));
#pragma GCC diagnostic pop
    ok_->setText(uiText(TextId::UiOk, lang));
    cancel_->setText(uiText(TextId::UiCancel, lang));
    // Wide enough for the caption in this language: its "liquid cooling miners only" is the point.
    setMinimumWidth(captionFitWidth(font(), windowTitle()));
    // With the focus on the field and its text selected, typing a new number replaces the entry
    // kept from last time.
    percentEdit_->setFocus();
    percentEdit_->selectAll();
}

void CAdjustFreq::confirmValue() {
    // The second argument is true when the second direction item is chosen.
    const auto percent = frequencyFromField(toStd(percentEdit_->text()), direction_->currentIndex() == 1);
    if (!percent) return;  // an empty field: nothing happens
    // A failure keeps the dialog open and percent_ unchanged; only a value that passes the bounds
    // check is stored.
    if (const auto failure = checkFrequencyPercent(*percent, bounds_)) {
        prompts_.message(this, fromStd(failure->message(lang_)));
        percentEdit_->setFocus();
        return;
    }
    percent_ = *percent;
    accept();
}

}  // namespace tarnix::ui
