/*
 * Dialog that shows, for each account, one read-only account name and one level list. The widgets
 * are built once in the constructor, and prepare() refreshes their texts and stored selections at
 * each opening. levels() reads the three user lists, whose indexes are the level codes, and
 * configure() runs checkPermissionLevels on them before accepting.
 */
#include "ui/dialogs/perm_manager.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "operations/operation_checks.h"
#include "ui/common/prompts.h"
#include "ui/common/ui_text.h"

namespace tarnix::ui {

QString multilineText(QString text) {
    // CRLF is replaced first so it becomes one line break, not two: "a\r\nb\rc" gives "a\nb\nc".
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

CPermManager::CPermManager(Prompts& prompts, QWidget* parent) : QDialog(parent), prompts_(prompts) {
    auto* grid = new QGridLayout;
    accountHeader_ = new QLabel(this);
    levelHeader_ = new QLabel(this);
    accountHeader_->setAlignment(Qt::AlignCenter);
    levelHeader_->setAlignment(Qt::AlignCenter);
    grid->addWidget(accountHeader_, 0, 0);
    grid->addWidget(levelHeader_, 0, 1);
    // Four accounts, matching the four names in kPermissionAccounts.
    for (size_t i = 0; i < accounts_.size(); ++i) {
        accounts_[i] = new QLineEdit(QString::fromLatin1(kPermissionAccounts[i]), this);
        accounts_[i]->setReadOnly(true);
        accounts_[i]->setAlignment(Qt::AlignCenter);
        accounts_[i]->setFocusPolicy(Qt::NoFocus);
        levels_[i] = new QComboBox(this);
        // super is offered LEVEL_255 too; its list cannot be changed.
        const size_t count = i == 0 ? 4 : 3;
        for (size_t level = 0; level < count; ++level)
            levels_[i]->addItem(QString::fromLatin1(kPermissionLevelLabels[level]));
        const int row = static_cast<int>(i) + 1;
        grid->addWidget(accounts_[i], row, 0);
        grid->addWidget(levels_[i], row, 1);
    }
    levels_[0]->setEnabled(false);

    description_ = new QLabel(this);
    description_->setWordWrap(true);
    // Plain text, so markup-like characters in the description are shown as written.
    description_->setTextFormat(Qt::PlainText);

    configure_ = new QPushButton(this);
    cancel_ = new QPushButton(this);
    // Pressing Enter in the dialog triggers Configure.
    configure_->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(configure_);
    buttons->addWidget(cancel_);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(description_);
    layout->addLayout(buttons);

    connect(configure_, &QPushButton::clicked, this, &CPermManager::configure);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

void CPermManager::prepare(Language lang, int superLevel, const PermissionLevels& levels) {
    lang_ = lang;
    setFont(windowFont(lang));
    setWindowTitle(uiText(TextId::UiPermCaption, lang));
    accountHeader_->setText(uiText(TextId::UiPermAccount, lang));
    levelHeader_->setText(uiText(TextId::UiPermLevel, lang));
    description_->setText(multilineText(uiText(TextId::UiPermDescription, lang)));
    configure_->setText(uiText(TextId::UiPermConfigure, lang));
    cancel_->setText(uiText(TextId::UiCancel, lang));
    // Same order as levels_: super, then user1 to user3.
    const int stored[] = {superLevel, levels.user1, levels.user2, levels.user3};
    for (size_t i = 0; i < levels_.size(); ++i) {
        QComboBox* box = levels_[i];
        // An index outside the list clears the selection: user1 stored as 3 gets -1 in its
        // three-item list, while super accepts 3 for LEVEL_255.
        box->setCurrentIndex(stored[i] >= 0 && stored[i] < box->count() ? stored[i] : -1);
    }
    // Focus goes to user1 because super's list is disabled and cannot take it.
    levels_[1]->setFocus();
}

PermissionLevels CPermManager::levels() const {
    // Super's list is left out; its level is not part of the result.
    return {levels_[1]->currentIndex(), levels_[2]->currentIndex(), levels_[3]->currentIndex()};
}

std::array<QString, 4> CPermManager::levelLabels() const {
    std::array<QString, 4> labels;
    // Includes super, unlike levels().
    for (size_t i = 0; i < levels_.size(); ++i) labels[i] = levels_[i]->currentText();
    return labels;
}

void CPermManager::configure() {
    if (const auto failure = checkPermissionLevels(levels())) {
        prompts_.message(this, fromStd(failure->message(lang_)));
        // The failure's slot indexes levels_ directly to focus the list it names.
        levels_[static_cast<size_t>(failure->slot)]->setFocus();
        return;
    }
    accept();
}

}  // namespace tarnix::ui
