#pragma once
// The permissions dialog: a permission level for each of the three user accounts of a miner. The
// super account's level is shown but cannot be changed. The dialog object lives as long as the
// window; every opening shows the stored levels again.

#include <QDialog>

#include <array>

#include "common/text_table.h"
#include "protocol/operation_params.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tarnix::ui {

class Prompts;

// The level labels in list order; the list index is the level's code. The last one is offered
// for super only.
inline constexpr const char* kPermissionLevelLabels[] = {"LEVEL_0", "LEVEL_1", "LEVEL_2", "LEVEL_255"};
// The four login accounts of a miner, in the dialog's order.
inline constexpr const char* kPermissionAccounts[] = {"super", "user1", "user2", "user3"};

class CPermManager : public QDialog {
    Q_OBJECT
public:
    explicit CPermManager(Prompts& prompts, QWidget* parent = nullptr);

    // Fills the texts for the language and selects the stored levels ([PERM] SuperSel and
    // User1Sel..User3Sel); an index outside a list leaves that list without a selection.
    void prepare(Language lang, int superLevel, const PermissionLevels& levels);

    // The chosen level indexes of the three users (-1 for a list without a selection).
    PermissionLevels levels() const;
    // The chosen labels of the four accounts (empty for a list without a selection).
    std::array<QString, 4> levelLabels() const;

    // Configure: every user list must have a level; a list without one is named, focused, and
    // the dialog stays open. Otherwise the dialog closes with OK.
    void configure();

    QLineEdit* accountEdit(int account) const { return accounts_[static_cast<size_t>(account)]; }
    QComboBox* levelBox(int account) const { return levels_[static_cast<size_t>(account)]; }
    QLabel* description() const { return description_; }
    QLabel* accountHeader() const { return accountHeader_; }
    QLabel* levelHeader() const { return levelHeader_; }
    QPushButton* configureButton() const { return configure_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    Prompts& prompts_;
    Language lang_ = Language::English;
    std::array<QLineEdit*, 4> accounts_{};
    std::array<QComboBox*, 4> levels_{};
    QLabel* accountHeader_ = nullptr;
    QLabel* levelHeader_ = nullptr;
    QLabel* description_ = nullptr;
    QPushButton* configure_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// A text of the table whose line breaks are carriage returns, as a label shows it.
QString multilineText(QString text);

}  // namespace tarnix::ui
