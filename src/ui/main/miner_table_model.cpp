#include "ui/main/miner_table_model.h"

#include "ui/common/ui_text.h"

namespace tarnix::ui {

MinerTableModel::MinerTableModel(MinerTable& table, Language lang, QObject* parent)
    : QAbstractTableModel(parent), table_(table), language_(lang) {
    mapping_ = table_.columns();
    refresh();
}

bool MinerTableModel::refresh() {
    const uint64_t version = table_.version();
    if (version == seenVersion_) return false;
    seenVersion_ = version;
    ColumnMapping mapping = table_.columns();
    std::vector<MinerTable::Row> rows = table_.snapshotRows();

    if (mapping.idAtPosition != mapping_.idAtPosition) {
        beginResetModel();
        mapping_ = std::move(mapping);
        rows_ = std::move(rows);
        endResetModel();
        emit columnsRebuilt();
        return true;
    }

    // Same rows in the same order, possibly with new rows at the end: keep the view's state.
    const size_t common = std::min(rows.size(), rows_.size());
    bool samePrefix = rows.size() >= rows_.size();
    for (size_t i = 0; samePrefix && i < common; ++i) samePrefix = rows[i].address == rows_[i].address;
    if (!samePrefix) {
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
        return true;
    }
    const int oldCount = static_cast<int>(rows_.size());
    const int newCount = static_cast<int>(rows.size());
    if (newCount > oldCount) {
        beginInsertRows({}, oldCount, newCount - 1);
        rows_ = std::move(rows);
        endInsertRows();
    } else {
        rows_ = std::move(rows);
    }
    if (oldCount > 0 && columnCount() > 0)
        emit dataChanged(index(0, 0), index(oldCount - 1, columnCount() - 1));
    return true;
}

void MinerTableModel::reload() {
    seenVersion_ = ~uint64_t{0};
    beginResetModel();
    mapping_ = table_.columns();
    rows_ = table_.snapshotRows();
    seenVersion_ = table_.version();
    endResetModel();
    emit columnsRebuilt();
}

void MinerTableModel::setLanguage(Language lang) {
    language_ = lang;
    if (columnCount() > 0) emit headerDataChanged(Qt::Horizontal, 0, columnCount() - 1);
}

int MinerTableModel::idAt(int viewColumn) const {
    if (viewColumn < 0 || viewColumn >= mapping_.shownCount()) return -1;
    return mapping_.idAtPosition[static_cast<size_t>(viewColumn)];
}

int MinerTableModel::columnOf(int id) const {
    return mapping_.shown(id) ? mapping_.positionOfId[static_cast<size_t>(id)] : -1;
}

QString MinerTableModel::address(int row) const {
    if (row < 0 || row >= rowCount()) return {};
    return fromStd(rows_[static_cast<size_t>(row)].address);
}

QString MinerTableModel::cell(int row, int id) const {
    const int column = columnOf(id);
    if (row < 0 || row >= rowCount() || column < 0) return {};
    const auto& cells = rows_[static_cast<size_t>(row)].cells;
    return static_cast<size_t>(column) < cells.size() ? fromStd(cells[static_cast<size_t>(column)]) : QString();
}

int MinerTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int MinerTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : mapping_.shownCount();
}

QVariant MinerTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
    const MinerTable::Row& row = rows_[static_cast<size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole: {
            const size_t column = static_cast<size_t>(index.column());
            return column < row.cells.size() ? fromStd(row.cells[column]) : QString();
        }
        case Qt::CheckStateRole:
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
    MinerTable::Row& row = rows_[static_cast<size_t>(index.row())];
    const bool checked = value.toInt() == Qt::Checked;
    // The table may have moved on since the copy: find the row by its address.
    table_.setChecked(table_.findRow(row.address), checked);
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
    if (orientation != Qt::Horizontal) return QAbstractTableModel::headerData(section, orientation, role);
    const int id = idAt(section);
    if (id < 0) return {};
    if (role == Qt::DisplayRole) return fromStd(columnTitle(id, language_));
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::AlignCenter);
    return {};
}

}  // namespace tarnix::ui
