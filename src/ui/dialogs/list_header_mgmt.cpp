/*
 * Dialog that lets the user tick and reorder the table's columns, working on a ColumnListEditor
 * that it loads from the file at path_ and writes back only on Save. The QTreeWidget is only a
 * view: every edit goes to editor_ first, then fill() rebuilds all rows from it, and filling_
 * keeps the itemChanged handler quiet during the rebuild. The move buttons pass the selected row
 * and the step box's number to the editor, then reselect the row it reports. changed_ turns true
 * only after a successful save.
 */
#include "ui/dialogs/list_header_mgmt.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTreeWidget>

#include "common/strings.h"
#include "ui/common/grid_lines.h"
#include "ui/common/prompts.h"
#include "ui/common/ui_text.h"

namespace tarnix::ui {

CListHaderMgmnt::CListHaderMgmnt(Language lang, std::string listHeadersPath, Prompts& prompts, QWidget* parent)
    : QDialog(parent), lang_(lang), path_(std::move(listHeadersPath)), prompts_(prompts) {
    // With no stored configuration, editor_ keeps its default-constructed state.
    if (auto stored = readCustomColumnConfig(path_)) editor_ = ColumnListEditor(*stored);
    setWindowTitle(uiText(TextId::UiColumnsCaption, lang));
    setFont(windowFont(lang));

    list_ = new QTreeWidget(this);
    list_->setColumnCount(2);
    list_->setHeaderLabels({QString(), uiText(TextId::UiListColumnName, lang)});
    list_->setRootIsDecorated(false);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    showGridLines(list_);
    list_->setColumnWidth(0, 20);
    list_->setColumnWidth(1, 130);
    list_->setMinimumHeight(360);

    step_ = new QLineEdit(QStringLiteral("1"), this);
    // Digits only, and the empty string is allowed, so step() sees either no number or a
    // non-negative one.
    step_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), step_));
    up_ = new QPushButton(uiText(TextId::UiUp, lang), this);
    down_ = new QPushButton(uiText(TextId::UiDown, lang), this);
    reset_ = new QPushButton(uiText(TextId::UiReset, lang), this);
    all_ = new QCheckBox(uiText(TextId::UiAll, lang), this);
    save_ = new QPushButton(uiText(TextId::UiSave, lang), this);
    cancel_ = new QPushButton(uiText(TextId::UiCancel, lang), this);

    auto* layout = new QGridLayout(this);
    layout->addWidget(list_, 0, 0, 8, 1);
    layout->addWidget(new QLabel(uiText(TextId::UiStep, lang), this), 0, 1);
    layout->addWidget(step_, 1, 1);
    layout->addWidget(up_, 2, 1);
    layout->addWidget(down_, 3, 1);
    layout->addWidget(reset_, 4, 1);
    layout->addWidget(all_, 5, 1);
    // The empty, stretching row 6 keeps Save and Cancel at the bottom beside the tall list.
    layout->setRowStretch(6, 1);
    layout->addWidget(save_, 7, 1);
    layout->addWidget(cancel_, 8, 1);

    connect(up_, &QPushButton::clicked, this, &CListHaderMgmnt::moveUp);
    connect(down_, &QPushButton::clicked, this, &CListHaderMgmnt::moveDown);
    connect(reset_, &QPushButton::clicked, this, &CListHaderMgmnt::resetLayout);
    connect(save_, &QPushButton::clicked, this, &CListHaderMgmnt::save);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    // clicked fires only on user clicks, not on the setChecked in fill(), so refreshing the box
    // cannot loop back here.
    connect(all_, &QCheckBox::clicked, this, [this](bool checked) {
        editor_.setAllChecked(checked);
        fill(selectedRow());
    });
    connect(list_, &QTreeWidget::itemChanged, this, &CListHaderMgmnt::itemChanged);
    fill(-1);
}

void CListHaderMgmnt::fill(int selectRow) {
    // setCheckState below emits itemChanged; the flag makes itemChanged ignore those signals
    // instead of writing them back and refilling recursively.
    filling_ = true;
    list_->clear();
    for (const ColumnListEditor::Row& row : editor_.rows()) {
        auto* item = new QTreeWidgetItem(list_);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, row.checked ? Qt::Checked : Qt::Unchecked);
        item->setText(1, fromStd(trim(columnTitle(row.id, lang_))));
    }
    all_->setChecked(editor_.allChecked());
    // -1, or any index past the last row, leaves nothing selected.
    if (selectRow >= 0 && selectRow < list_->topLevelItemCount()) {
        QTreeWidgetItem* item = list_->topLevelItem(selectRow);
        list_->setCurrentItem(item);
        list_->scrollToItem(item);
    }
    filling_ = false;
}

void CListHaderMgmnt::itemChanged(QTreeWidgetItem* item, int column) {
    // Text changes in column 1 and signals raised by fill() itself are ignored.
    if (filling_ || column != 0) return;
    const int row = list_->indexOfTopLevelItem(item);
    editor_.setChecked(row, item->checkState(0) == Qt::Checked);
    fill(row);  // the IP and Status rows come back checked at once
}

int CListHaderMgmnt::selectedRow() const {
    QTreeWidgetItem* item = list_->currentItem();
    return item != nullptr ? list_->indexOfTopLevelItem(item) : -1;
}

int CListHaderMgmnt::step() const {
    bool ok = false;
    // An empty box, or digits too large for int such as "99999999999", fail the conversion and
    // give step 0.
    const int value = step_->text().toInt(&ok);
    return ok ? value : 0;
}

void CListHaderMgmnt::moveUp() {
    const int moved = editor_.moveUp(selectedRow(), step());
    // A negative result leaves the list and its selection as they were.
    if (moved >= 0) fill(moved);
}

void CListHaderMgmnt::moveDown() {
    const int moved = editor_.moveDown(selectedRow(), step());
    if (moved >= 0) fill(moved);
}

void CListHaderMgmnt::resetLayout() {
    if (!prompts_.confirm(this, uiText(TextId::UiConfirmReset, lang_))) return;
    editor_.reset();
    // After a reset no row is selected.
    fill(-1);
}

void CListHaderMgmnt::save() {
    // On a failed write the dialog stays open with the edits intact, and changed_ stays false.
    if (!saveCustomColumnConfig(path_, editor_.toConfig())) {
        prompts_.message(this, uiText(TextId::UiColumnsSaveFailed, lang_));
        return;
    }
    changed_ = true;
    accept();
}

}  // namespace tarnix::ui
