/*
 * Dialog for editing the list of IP ranges and imported address files, where the tree rows are the
 * only working copy until OK writes them to paths_.ipIni. A row is a file row when its remark
 * column equals kIpFileRemark; otherwise column 0 holds "start ~ end" and sections() splits it
 * back apart. rowClicked() records the row in clickedRow_ and clickedFileRow_, and the Update/Edit
 * button then acts on that row; load, delete and sort reset the record because row indexes shift.
 * Imported files are copied into paths_.ipDir, and file rows name them relative to that folder.
 */
#include "ui/dialogs/miner_ip_manager.h"

#include <QCheckBox>
#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QUrl>

#include <algorithm>

#include "common/strings.h"
#include "ui/common/prompts.h"
#include "ui/common/ui_text.h"

namespace tarnix::ui {

namespace {
// The sort state lives as long as the process.
int gLastSortedColumn = -1;
// Shared by every dialog instance in the process. The first click on any column leaves it true, so
// that sort is descending. Switching to another column keeps the current direction: column 0 sorts
// descending, column 0 again sorts ascending, then column 1 sorts ascending.
bool gSortDescending = true;

QString sectionTextOf(const QString& start, const QString& end) { return start + QStringLiteral(" ~ ") + end; }

// "a ~ b" split at "~", both parts trimmed.
std::pair<QString, QString> splitRange(const QString& text) {
    // Only the first tilde splits: "a ~ b ~ c" gives "a" and "b ~ c"; text without a tilde gives
    // the whole trimmed text and an empty end.
    const qsizetype tilde = text.indexOf(QLatin1Char('~'));
    if (tilde < 0) return {text.trimmed(), QString()};
    return {text.left(tilde).trimmed(), text.mid(tilde + 1).trimmed()};
}
}  // namespace

CMinerIpManager::CMinerIpManager(Language lang, const ProgramPaths& paths, Prompts& prompts, QWidget* parent)
    : QDialog(parent), lang_(lang), paths_(paths), prompts_(prompts) {
    // Creates the folder for imported files when it is missing, before any import copies into it.
    QDir().mkpath(QString::fromStdString(paths_.ipDir));
    setWindowTitle(uiText(TextId::UiIpManagerCaption, lang));
    setFont(windowFont(lang));

    list_ = new QTreeWidget(this);
    list_->setColumnCount(2);
    list_->setHeaderLabels({uiText(TextId::UiIpColumn, lang), uiText(TextId::UiCommentColumn, lang)});
    list_->headerItem()->setTextAlignment(0, Qt::AlignCenter);
    list_->headerItem()->setTextAlignment(1, Qt::AlignCenter);
    list_->setColumnWidth(0, 300);
    list_->setColumnWidth(1, 200);
    list_->setRootIsDecorated(false);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Header clicks reach sortByColumn through sectionClicked.
    list_->header()->setSectionsClickable(true);
    list_->setMinimumSize(520, 300);

    start_ = new QLineEdit(QStringLiteral("192.168.2.1"), this);
    end_ = new QLineEdit(QStringLiteral("192.168.2.255"), this);
    remark_ = new QLineEdit(uiText(TextId::UiDefaultRemark, lang), this);
    add_ = new QPushButton(uiText(TextId::UiAdd, lang), this);
    update_ = new QPushButton(uiText(TextId::UiUpdate, lang), this);
    delete_ = new QPushButton(uiText(TextId::UiDelete, lang), this);
    import_ = new QPushButton(uiText(TextId::UiImport, lang), this);
    ok_ = new QPushButton(uiText(TextId::UiOk, lang), this);
    all_ = new QCheckBox(uiText(TextId::UiAll, lang), this);

    auto* layout = new QGridLayout(this);
    layout->addWidget(new QLabel(uiText(TextId::UiStartIp, lang), this), 0, 0);
    layout->addWidget(start_, 0, 1);
    layout->addWidget(new QLabel(uiText(TextId::UiEndIp, lang), this), 0, 2);
    layout->addWidget(end_, 0, 3);
    layout->addWidget(new QLabel(uiText(TextId::UiComment, lang), this), 1, 0);
    layout->addWidget(remark_, 1, 1, 1, 3);
    auto* buttons = new QHBoxLayout;
    for (QPushButton* b : {add_, update_, delete_, import_}) buttons->addWidget(b);
    layout->addLayout(buttons, 2, 0, 1, 4);
    layout->addWidget(list_, 3, 0, 1, 4);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(all_);
    bottom->addStretch();
    bottom->addWidget(ok_);
    layout->addLayout(bottom, 4, 0, 1, 4);

    connect(add_, &QPushButton::clicked, this, &CMinerIpManager::addRange);
    connect(update_, &QPushButton::clicked, this, &CMinerIpManager::updateOrEdit);
    connect(delete_, &QPushButton::clicked, this, &CMinerIpManager::deleteSelected);
    connect(import_, &QPushButton::clicked, this, &CMinerIpManager::importFile);
    connect(ok_, &QPushButton::clicked, this, &CMinerIpManager::saveAndClose);
    connect(all_, &QCheckBox::clicked, this, [this](bool checked) {
        // Sets every row's check state to the box's new state.
        for (int i = 0; i < list_->topLevelItemCount(); ++i)
            list_->topLevelItem(i)->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
    });
    // Converts the clicked item to its top-level index for rowClicked.
    connect(list_, &QTreeWidget::itemClicked, this,
            [this](QTreeWidgetItem* item, int) { rowClicked(list_->indexOfTopLevelItem(item)); });
    connect(list_->header(), &QHeaderView::sectionClicked, this, &CMinerIpManager::sortByColumn);
    load();
}

void CMinerIpManager::load() {
    list_->clear();
    // The click record is cleared because the rows it pointed at are gone.
    clickedRow_ = -1;
    clickedFileRow_ = false;
    for (const IpSection& s : loadIpSections(paths_.ipIni))
        appendRow(fromStd(s.sectionText()), fromStd(s.remark), s.checked);
}

void CMinerIpManager::appendRow(const QString& sectionText, const QString& remark, bool checked) {
    auto* item = new QTreeWidgetItem(list_);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setText(0, sectionText);
    item->setText(1, remark);
    item->setTextAlignment(0, Qt::AlignCenter);
    item->setTextAlignment(1, Qt::AlignCenter);
    item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
}

bool CMinerIpManager::isFileItem(const QTreeWidgetItem* item) const {
    // A null item is never a file row.
    return item != nullptr && toStd(item->text(1)) == kIpFileRemark;
}

std::vector<IpSection> CMinerIpManager::sections() const {
    std::vector<IpSection> out;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = list_->topLevelItem(i);
        const bool checked = item->checkState(0) == Qt::Checked;
        if (isFileItem(item)) {
            // File rows keep only the file name and check state; their remark is the marker
            // itself.
            out.push_back(IpSection::file(toStd(item->text(0)), checked));
        } else {
            // A range row whose text has no tilde yields an empty end address.
            const auto [start, end] = splitRange(item->text(0));
            out.push_back(IpSection::range(toStd(start), toStd(end), toStd(item->text(1)), checked));
        }
    }
    return out;
}

bool CMinerIpManager::checkFields() {
    const auto failure = checkRange(toStd(start_->text()), toStd(end_->text()));
    if (!failure) return true;
    prompts_.message(this, uiText(failure->message, lang_));
    (failure->field == RangeCheckFailure::Field::Start ? start_ : end_)->setFocus();
    return false;
}

void CMinerIpManager::addRange() {
    if (!checkFields()) return;
    // New rows are appended checked, after all existing rows, with the remark as typed.
    appendRow(sectionTextOf(start_->text(), end_->text()), remark_->text(), true);
}

void CMinerIpManager::rowClicked(int row) {
    QTreeWidgetItem* item = list_->topLevelItem(row);
    // Row -1 or a row past the end gives a null item, and the fields and click record stay as they
    // were.
    if (item == nullptr) return;
    clickedRow_ = row;
    clickedFileRow_ = isFileItem(item);
    if (clickedFileRow_) {
        // For a file row the button opens the file instead of updating, so the fields are emptied.
        update_->setText(uiText(TextId::UiEdit, lang_));
        start_->clear();
        end_->clear();
        remark_->clear();
        return;
    }
    update_->setText(uiText(TextId::UiUpdate, lang_));
    const auto [start, end] = splitRange(item->text(0));
    // The fields take the addresses only when both halves are valid; the remark is copied either
    // way.
    if (isValidAddress(toStd(start)) && isValidAddress(toStd(end))) {
        start_->setText(start);
        end_->setText(end);
    }
    remark_->setText(item->text(1));
}

void CMinerIpManager::updateOrEdit() {
    // clickedRow_ is -1 after load, delete or sort, so topLevelItem returns null then.
    QTreeWidgetItem* item = list_->topLevelItem(clickedRow_);
    if (item == nullptr) return;  // no row clicked yet
    if (clickedFileRow_) {
        // The file row's text is a file name inside paths_.ipDir.
        const QString file = QDir(QString::fromStdString(paths_.ipDir)).filePath(item->text(0));
        if (!prompts_.openUrl(QUrl::fromLocalFile(file)))
            prompts_.message(this, formatText(TextId::UiOpenUrlFailed, lang_, file));
        return;
    }
    if (!checkFields()) return;
    // A range row may not take the marker remark, or it would be read as a file row from then on.
    if (toStd(remark_->text()) == kIpFileRemark) {
        prompts_.message(this, uiText(TextId::InvalidRemark, lang_));
        remark_->setFocus();
        return;
    }
    // The clicked row is rewritten in place, and its check state is kept.
    item->setText(0, sectionTextOf(start_->text(), end_->text()));
    item->setText(1, remark_->text());
}

void CMinerIpManager::deleteSelected() {
    QTreeWidgetItem* item = list_->currentItem();
    // The current item must also be selected, so a row whose selection was cleared does not count.
    if (item == nullptr || !item->isSelected()) {
        prompts_.message(this, uiText(TextId::SelectRecord, lang_));
        return;
    }
    if (!prompts_.confirm(this, uiText(TextId::ConfirmDeleteRecord, lang_))) return;
    // Deleting a file row also removes its copy from paths_.ipDir.
    if (isFileItem(item)) QFile::remove(QDir(QString::fromStdString(paths_.ipDir)).filePath(item->text(0)));
    delete item;
    // Indexes after the removed row shift, so the click record is dropped.
    clickedRow_ = -1;
    clickedFileRow_ = false;
}

void CMinerIpManager::importFile() {
    const QString filters =
        uiText(TextId::UiTextDocumentsFilter, lang_) + QStringLiteral(";;") + uiText(TextId::UiAllFilesFilter, lang_);
    const QString chosen = prompts_.openFileName(this, uiText(TextId::UiImport, lang_), filters);
    if (chosen.isEmpty()) return;
    const QString name = QFileInfo(chosen).fileName();
    const QString copy = QDir(QString::fromStdString(paths_.ipDir)).filePath(name);
    // When the chosen file already is the copy in ipDir, removing the copy first would delete the
    // source, so that file is left alone. QFile::copy does not overwrite, so any older copy is
    // removed before copying.
    if (QFileInfo(chosen).absoluteFilePath() != QFileInfo(copy).absoluteFilePath()) {
        QFile::remove(copy);
        QFile::copy(chosen, copy);  // a failed copy still adds the row; the scan then finds no address
    }
    // Importing the same name twice adds a second row for the one copy.
    appendRow(name, fromStd(kIpFileRemark), true);
}

void CMinerIpManager::saveAndClose() {
    // On a failed write the dialog stays open with its rows.
    if (!saveIpSections(paths_.ipIni, sections())) {
        prompts_.message(this, uiText(TextId::UiIpListSaveFailed, lang_));
        return;
    }
    accept();
}

void CMinerIpManager::sortByColumn(int column) {
    if (column == gLastSortedColumn) gSortDescending = !gSortDescending;
    gLastSortedColumn = column;
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::vector<QTreeWidgetItem*> items;
    while (list_->topLevelItemCount() > 0) items.push_back(list_->takeTopLevelItem(0));
    // stable_sort keeps rows with equal text in their current order; the collator compares
    // case-insensitively by locale rules.
    std::stable_sort(items.begin(), items.end(), [&](QTreeWidgetItem* a, QTreeWidgetItem* b) {
        const int c = collator.compare(a->text(column), b->text(column));
        return gSortDescending ? c > 0 : c < 0;
    });
    // The same items go back, so their check states survive the sort.
    for (QTreeWidgetItem* item : items) list_->addTopLevelItem(item);
    // Row indexes changed, so the click record is dropped.
    clickedRow_ = -1;
    clickedFileRow_ = false;
}

}  // namespace tarnix::ui
