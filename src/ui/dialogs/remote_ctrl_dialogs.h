#pragma once
// The dialogs of the Remote Ctrl path: the operation chooser and the parameter dialogs some
// operations open next (two-way switch, performance mode, web-pools switch, frequency). Each only
// collects a choice; the objects live as long as the window, and the parameter dialogs show the
// last accepted choice again at their next opening.

#include <QDialog>

#include <array>
#include <optional>
#include <vector>

#include "common/text_table.h"
#include "operations/operation_checks.h"
#include "ui/dialogs/operation_dialogs.h"

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace tarnix::ui {

class Prompts;

inline constexpr int kRemoteCommandCount = 12;

// The chooser: twelve options, none selected at each opening.
class CRemoteCtrlDlg : public QDialog {
    Q_OBJECT
public:
    explicit CRemoteCtrlDlg(Prompts& prompts, QWidget* parent = nullptr);

    // Texts for the language; no option selected.
    void prepare(Language lang);
    // The selected option, if any.
    std::optional<RemoteCommand> selected() const;
    // OK: with no option selected, "Please select an operation." and the chooser stays open.
    void confirmChoice();

    QRadioButton* option(RemoteCommand command) const;
    QPushButton* okButton() const { return ok_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    Prompts& prompts_;
    Language lang_ = Language::English;
    QButtonGroup* group_ = nullptr;
    std::array<QRadioButton*, kRemoteCommandCount> options_{};
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// A dialog of a few exclusive options that hands back the code of the chosen one and shows the
// last accepted choice at its next opening.
class ChoiceDialog : public QDialog {
    Q_OBJECT
public:
    // The code handed back when the last accepted choice was the option of that index.
    int value() const { return codes_[static_cast<size_t>(choice_)]; }
    QRadioButton* option(int index) const { return options_[static_cast<size_t>(index)]; }
    int optionCount() const { return static_cast<int>(options_.size()); }
    QPushButton* okButton() const { return ok_; }
    QPushButton* cancelButton() const { return cancel_; }

protected:
    // `codes`: the value of each option, in display order; `initial`: the option chosen before
    // the first OK.
    ChoiceDialog(std::vector<int> codes, int initial, QWidget* parent);
    // Caption and option labels for the language, the buttons, the remembered choice shown.
    void fill(Language lang, TextId caption, const std::vector<TextId>& labels);

private:
    void take();

    std::vector<int> codes_;
    int choice_ = 0;
    std::vector<QRadioButton*> options_;
    QButtonGroup* group_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// The caption and the two option labels of one use of the two-way switch.
struct SwitchTexts {
    TextId caption;
    TextId first;
    TextId second;
};
// The texts for MiningControl, MinerApiSwitch and FastBootSwitch; nothing for other commands.
std::optional<SwitchTexts> switchTextsFor(RemoteCommand command);

// The two-way switch: one object for all its uses; 1 for the first option, 0 for the second.
// The very first opening has the second option selected.
class CMinerSettingSwitch : public ChoiceDialog {
    Q_OBJECT
public:
    explicit CMinerSettingSwitch(QWidget* parent = nullptr);
    void prepare(Language lang, const SwitchTexts& texts);
};

// Performance mode: High (2), Normal (0), Low (1); High at the first opening.
class CPowerModesDlg : public ChoiceDialog {
    Q_OBJECT
public:
    explicit CPowerModesDlg(QWidget* parent = nullptr);
    void prepare(Language lang);
};

// Web-pools switch: Enable (1), Disable (0); Enable at the first opening.
class CWebPoolsConfig : public ChoiceDialog {
    Q_OBJECT
public:
    explicit CWebPoolsConfig(QWidget* parent = nullptr);
    void prepare(Language lang);
};

// The frequency dialog: a direction, a percentage and the allowed range.
class CAdjustFreq : public QDialog {
    Q_OBJECT
public:
    explicit CAdjustFreq(Prompts& prompts, QWidget* parent = nullptr);

    // Texts for the language and the bounds; "Up(+)" selected; the percentage keeps the previous
    // entry and takes the focus.
    void prepare(Language lang, const FrequencyBounds& bounds);
    // The signed percentage of the last OK.
    int percent() const { return percent_; }
    // OK: an empty field does nothing; a value outside the bounds is refused with a message and
    // the focus back on the field; otherwise the dialog closes with OK.
    void confirmValue();

    QComboBox* directionBox() const { return direction_; }
    QLineEdit* percentEdit() const { return percentEdit_; }
    QLabel* explanation() const { return explanation_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    Prompts& prompts_;
    Language lang_ = Language::English;
    FrequencyBounds bounds_;
    int percent_ = 0;
    QComboBox* direction_ = nullptr;
    QLineEdit* percentEdit_ = nullptr;
    QLabel* explanation_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

}  // namespace tarnix::ui
