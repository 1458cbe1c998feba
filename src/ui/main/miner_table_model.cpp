/*
 * Keeps a GUI-side copy of the shared table's column mapping and rows and serves them to Qt views
 * as a flat table. refresh() pulls only what changed since the last version it took and turns it
 * into a model reset, dataChanged ranges or row inserts; reload() takes everything
 * unconditionally. Cells and tooltips come from the copied rows, and header titles come from the
 * column ids in the chosen language. A check box edit is written to the table, found by the row's
 * address, and mirrored in the copy at once.
 */
#include "ui/main/miner_table_model.h"

#include "ui/common/ui_text.h"

#include <chrono>
#include <optional>
#include <utility>

namespace tarnix::ui {

MinerTableModel::MinerTableModel(TableViewSource& table, Language lang, QObject* parent)
    : QAbstractTableModel(parent), table_(table), language_(lang) {
    // The mapping is set before the first refresh so that columnCount() is already valid while the
    // rows are taken.
    mapping_ = table_.columns();
    // Version 0 takes everything. If the lock stays busy, the model starts empty and a later
    // refresh fills it.
    refresh();
}

namespace {

// How long a refresh may wait for the table lock before it leaves the change to the next tick.
constexpr std::chrono::milliseconds kLockWait{4};

}  // namespace

bool MinerTableModel::refresh() {
    // Once a version has been taken, an unchanged version returns without touching the table lock.
    if (seenVersion_ != 0 && table_.version() == seenVersion_) return false;
    std::optional<TableChanges> changes = table_.changesSince(seenVersion_, kLockWait);
    if (!changes) return false;  // the table is busy: the next tick takes it
    seenVersion_ = changes->version;

    // A layout change replaces everything: the listed rows are taken in order, their indices are
    // ignored, and the view is reset.
    if (changes->layoutChanged) {
        std::vector<SharedTableRow> rows;
        rows.reserve(changes->rows.size());
        for (auto& [row, shared] : changes->rows) rows.push_back(std::move(shared));
        // Compared before the mapping is moved, so that columnsRebuilt fires only when the shown
        // column order differs.
        const bool newColumns = changes->columns.idAtPosition != mapping_.idAtPosition;
        beginResetModel();
        mapping_ = std::move(changes->columns);
        rows_ = std::move(rows);
        endResetModel();
        if (newColumns) emit columnsRebuilt();
        return true;
    }

    // Rows were changed or appended only: report the changed ranges, insert the new rows.
    const int oldCount = static_cast<int>(rows_.size());
    // The table's row count after the change; it is larger than oldCount when rows were appended.
    const int newCount = changes->rowCount;
    // This is -1 when no column is shown, and flush then emits nothing.
    const int lastColumn = columnCount() - 1;
    // Consecutive changed rows are merged: changed rows 3, 4, 5 and 9 give one dataChanged for
    // rows 3 to 5 and one for row 9.
    int rangeStart = -1, rangeEnd = -1;
    auto flush = [&] {
        if (rangeStart >= 0 && lastColumn >= 0) emit dataChanged(index(rangeStart, 0), index(rangeEnd, lastColumn));
        rangeStart = rangeEnd = -1;
    };
    for (auto& [row, shared] : changes->rows) {
        // The first row at or past the old end stops this loop; appended rows are handled only by
        // the insert step below.
        if (row >= oldCount) break;
        rows_[static_cast<size_t>(row)] = std::move(shared);
        if (row != rangeEnd + 1) flush();
        if (rangeStart < 0) rangeStart = row;
        rangeEnd = row;
    }
    flush();
    // Example: with 10 old rows and 13 new ones, rows 10 to 12 are announced and then filled.
    if (newCount > oldCount) {
        beginInsertRows({}, oldCount, newCount - 1);
        rows_.resize(static_cast<size_t>(newCount));
        for (auto& [row, shared] : changes->rows)
            if (row >= oldCount) rows_[static_cast<size_t>(row)] = std::move(shared);
        endInsertRows();
    }
    return true;
}

// Takes everything from version 0 and passes no lock wait. columnsRebuilt is emitted every time,
// whether or not the columns changed.
void MinerTableModel::reload() {
    std::optional<TableChanges> changes = table_.changesSince(0);
    beginResetModel();
    mapping_ = std::move(changes->columns);
    rows_.clear();
    rows_.reserve(changes->rows.size());
    for (auto& [row, shared] : changes->rows) rows_.push_back(std::move(shared));
    seenVersion_ = changes->version;
    endResetModel();
    emit columnsRebuilt();
}

// Only the headers are redrawn; cell text does not depend on the language here.
void MinerTableModel::setLanguage(Language lang) {
    language_ = lang;
    if (columnCount() > 0) emit headerDataChanged(Qt::Horizontal, 0, columnCount() - 1);
}

int MinerTableModel::idAt(int viewColumn) const {
    if (viewColumn < 0 || viewColumn >= mapping_.shownCount()) return -1;
    return mapping_.idAtPosition[static_cast<size_t>(viewColumn)];
}

// positionOfId is read only for a shown id; an id that is not shown gives -1.
int MinerTableModel::columnOf(int id) const {
    return mapping_.shown(id) ? mapping_.positionOfId[static_cast<size_t>(id)] : -1;
}

// Reads the Ip cell even when that column is hidden; a row out of range gives an empty string.
QString MinerTableModel::address(int row) const {
    if (row < 0 || row >= rowCount()) return {};
    return fromStd(rows_[static_cast<size_t>(row)].cells.get(column::Ip));
}

// Unlike address(), this gives an empty string for a column that is not shown.
QString MinerTableModel::cell(int row, int id) const {
    if (row < 0 || row >= rowCount() || columnOf(id) < 0) return {};
    return fromStd(rows_[static_cast<size_t>(row)].cells.get(id));
}

int MinerTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int MinerTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : mapping_.shownCount();
}

QVariant MinerTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
    const SharedTableRow& row = rows_[static_cast<size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole: {
            const int id = idAt(index.column());
            // The Status cell keeps its word; the tooltip says why an operation failed.
            if (role == Qt::ToolTipRole && id == column::Status && !row.statusReason.empty())
                return fromStd(row.statusReason);
            return id < 0 ? QString() : fromStd(row.cells.get(id));
        }
        case Qt::CheckStateRole:
            // Only the first view column carries the check box.
            if (index.column() == 0) return row.checked ? Qt::Checked : Qt::Unchecked;
            return {};
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(Qt::AlignCenter);
        default:
            return {};
    }
}

bool MinerTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::CheckStateRole || !index.isValid() || index.column() != 0 || index.row() >= rowCount())
        return false;
    SharedTableRow& row = rows_[static_cast<size_t>(index.row())];
    // Anything other than Qt::Checked, including a partial check, counts as unchecked.
    const bool checked = value.toInt() == Qt::Checked;
    // The table may have moved on since the copy: find the row by its address.
    table_.setChecked(table_.findRow(row.cells.get(column::Ip)), checked);
    // The copy is updated at once, so the box shows its new state before the next refresh.
    row.checked = checked;
    emit dataChanged(index, index, {Qt::CheckStateRole});
    emit checkChanged();
    return true;
}

Qt::ItemFlags MinerTableModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    if (index.isValid() && index.column() == 0) f |= Qt::ItemIsUserCheckable;
    return f;
}

QVariant MinerTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Vertical headers keep the base behaviour; the view hides them.
    if (orientation != Qt::Horizontal) return QAbstractTableModel::headerData(section, orientation, role);
    const int id = idAt(section);
    if (id < 0) return {};
    if (role == Qt::DisplayRole) return fromStd(columnTitle(id, language_));
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::AlignCenter);
    return {};
}

}  // namespace tarnix::ui
