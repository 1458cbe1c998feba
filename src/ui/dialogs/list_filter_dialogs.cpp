/*
 * Builds the two right-click pop-ups and moves their state in and out. CListCheck turns the
 * table's five status filters into check boxes, and its All box shows whether every one of them is
 * checked. The caller reads flags() after OK and writes them back with applyFlags.
 * CSelectMinerTypeDlg puts an all-types row first and the split type list after it. The chosen row
 * is recorded only when OK or a double click runs take.
 */
#include "ui/dialogs/list_filter_dialogs.h"

#include <QCheckBox>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/common/ui_text.h"
#include "ui/dialogs/filter_lists.h"

namespace tarnix::ui {

// The array order matches the boxes and captions built in the constructor: normal is index 0,
// failed index 4.
CListCheck::Flags CListCheck::flagsOf(const TableFilters& f) {
    return {f.normal, f.fault, f.shutdown, f.success, f.failed};
}

// The inverse of flagsOf; only the five status fields are written, the other filters stay as they
// were.
void CListCheck::applyFlags(const Flags& flags, TableFilters& f) {
    f.normal = flags[0];
    f.fault = flags[1];
    f.shutdown = flags[2];
    f.success = flags[3];
    f.failed = flags[4];
}

CListCheck::CListCheck(Language lang, const Flags& flags, const QPoint& position, QWidget* parent) : QDialog(parent) {
    setWindowTitle(uiText(TextId::UiStatusFilterCaption, lang));
    setFont(windowFont(lang));
    auto* layout = new QVBoxLayout(this);
    all_ = new QCheckBox(uiText(TextId::UiFilterAll, lang), this);
    layout->addWidget(all_);
    const TextId captions[] = {TextId::UiFilterRunning, TextId::UiFilterFault, TextId::UiFilterShutdown,
                               TextId::UiFilterSuccess, TextId::UiFilterFailed};
    // All starts checked only when every passed flag is set; for example {1,1,0,1,1} leaves it
    // clear.
    bool every = true;
    for (size_t i = 0; i < boxes_.size(); ++i) {
        boxes_[i] = new QCheckBox(uiText(captions[i], lang), this);
        boxes_[i]->setChecked(flags[i]);
        every = every && flags[i];
        layout->addWidget(boxes_[i]);
        connect(boxes_[i], &QCheckBox::clicked, this, [this] { flagClicked(); });
    }
    all_->setChecked(every);
    connect(all_, &QCheckBox::clicked, this, [this](bool checked) { allClicked(checked); });
    ok_ = new QPushButton(uiText(TextId::UiFilterOk, lang), this);
    ok_->setDefault(true);
    layout->addWidget(ok_);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    // The listed size, widened so that the title bar shows the caption whole.
    resize(std::max(lang == Language::Chinese ? 110 : 120, captionFitWidth(font(), windowTitle())), 285);
    move(position);
}

CListCheck::Flags CListCheck::flags() const {
    Flags f{};
    for (size_t i = 0; i < boxes_.size(); ++i) f[i] = boxes_[i]->isChecked();
    return f;
}

// Sets every status box to the All box's new state; setChecked emits no clicked signal, so
// flagClicked does not run for these changes.
void CListCheck::allClicked(bool checked) {
    for (QCheckBox* box : boxes_) box->setChecked(checked);
}

// Keeps All in step after one box is clicked: it is checked exactly when all five are.
void CListCheck::flagClicked() {
    bool every = true;
    for (QCheckBox* box : boxes_) every = every && box->isChecked();
    all_->setChecked(every);
}

CSelectMinerTypeDlg::CSelectMinerTypeDlg(Language lang, const std::string& typeList, int currentIndex,
                                         const QPoint& position, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(uiText(TextId::UiMinerTypeCaption, lang));
    setFont(windowFont(lang));
    auto* layout = new QVBoxLayout(this);
    list_ = new QListWidget(this);
    list_->addItem(uiText(TextId::UiAllMinerTypes, lang));
    for (const std::string& type : splitMinerTypes(typeList)) list_->addItem(fromStd(type));
    // Row 0 is the all-types entry, so an index outside the rows falls back to it; for example
    // index 7 with three types (four rows) selects row 0.
    list_->setCurrentRow(currentIndex >= 0 && currentIndex < list_->count() ? currentIndex : 0);
    layout->addWidget(list_);
    ok_ = new QPushButton(uiText(TextId::UiFilterOk, lang), this);
    ok_->setDefault(true);
    layout->addWidget(ok_);
    connect(ok_, &QPushButton::clicked, this, [this] { take(); });
    connect(list_, &QListWidget::itemDoubleClicked, this, [this] { take(); });
    // Until OK or a double click, index() reports the index passed in, even when it was out of
    // range.
    index_ = currentIndex;
    resize(std::max(140, captionFitWidth(font(), windowTitle())), 180);
    move(position);
}

void CSelectMinerTypeDlg::take() {
    // currentRow is -1 when no row is current; clamping to 0 then reports all types.
    index_ = std::max(0, list_->currentRow());
    // Row 0 gives the fixed all-types text rather than its translated caption.
    typeText_ = index_ == 0 ? std::string(kAllMinerTypes) : toStd(list_->item(index_)->text());
    accept();
}

}  // namespace tarnix::ui
