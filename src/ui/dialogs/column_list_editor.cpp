/*
 * Holds the selectable columns in display order with their check marks and converts to and from
 * CustomColumnConfig's two arrays. rowOfId gives the row of each column id; placeOfRow gives the
 * shown position of each row, or -1 when it is hidden. Record-only columns never become rows. The
 * move bounds keep rows 0 and 1 in place, and forceFixedColumns re-checks IP and Status after
 * every change that could clear them.
 */
#include "ui/dialogs/column_list_editor.h"

#include <algorithm>

namespace tarnix {

ColumnListEditor::ColumnListEditor() { reset(); }

ColumnListEditor::ColumnListEditor(const CustomColumnConfig& config) {
    // Every slot starts without an id; a slot already taken reveals a duplicate row in the stored
    // layout.
    std::vector<Row> rows(kAvailableColumnCount, Row{-1, true});
    bool complete = true;
    for (int id = 0; id < kColumnCount && complete; ++id) {
        if (isRecordOnlyColumn(id)) continue;
        const int row = config.rowOfId[static_cast<size_t>(id)];
        if (row < 0 || row >= kAvailableColumnCount || rows[static_cast<size_t>(row)].id >= 0) {
            complete = false;
            break;
        }
        rows[static_cast<size_t>(row)].id = id;
        const bool placed =
            static_cast<size_t>(row) < config.placeOfRow.size() && config.placeOfRow[static_cast<size_t>(row)] >= 0;
        rows[static_cast<size_t>(row)].checked = placed;
    }
    if (!complete) {
        reset();
        return;
    }
    rows_ = std::move(rows);
    // Even a stored layout that hid IP or Status gets them checked again.
    forceFixedColumns();
}

void ColumnListEditor::reset() {
    rows_.clear();
    for (int id = 0; id < kColumnCount; ++id)
        if (!isRecordOnlyColumn(id)) rows_.push_back(Row{id, true});
}

int ColumnListEditor::moveUp(int row, int step) {
    if (step <= 0 || row < 3 || row >= rowCount()) return -1;
    const int target = std::max(2, row - step);
    // Example moveUp(6, 2): target 4, row 6 goes to 4 and rows 4 and 5 shift down to 5 and 6;
    // moveUp(3, 5) stops at row 2.
    std::rotate(rows_.begin() + target, rows_.begin() + row, rows_.begin() + row + 1);
    return target;
}

int ColumnListEditor::moveDown(int row, int step) {
    const int last = rowCount() - 1;
    if (step <= 0 || row < 2 || row >= last) return -1;
    const int target = std::min(last, row + step);
    // Example with 10 rows, moveDown(2, 3): target 5, row 2 goes to 5 and rows 3 to 5 shift up to
    // 2 to 4; a step past the end stops at row 9.
    std::rotate(rows_.begin() + row, rows_.begin() + row + 1, rows_.begin() + target + 1);
    return target;
}

void ColumnListEditor::setChecked(int row, bool checked) {
    if (row < 0 || row >= rowCount()) return;
    rows_[static_cast<size_t>(row)].checked = checked;
    forceFixedColumns();
}

void ColumnListEditor::setAllChecked(bool checked) {
    for (Row& r : rows_) r.checked = checked;
    forceFixedColumns();
}

bool ColumnListEditor::allChecked() const {
    return std::all_of(rows_.begin(), rows_.end(), [](const Row& r) { return r.checked; });
}

void ColumnListEditor::forceFixedColumns() {
    for (Row& r : rows_)
        if (r.id == column::Ip || r.id == column::Status) r.checked = true;
}

CustomColumnConfig ColumnListEditor::toConfig() const {
    CustomColumnConfig c;
    c.rowOfId.fill(-1);
    c.placeOfRow.clear();
    int place = 0;
    for (size_t row = 0; row < rows_.size(); ++row) {
        // Places count checked rows only: checks true, false, true give places 0, -1, 1.
        // Record-only ids keep the -1 from fill.
        c.rowOfId[static_cast<size_t>(rows_[row].id)] = static_cast<int>(row);
        c.placeOfRow.push_back(rows_[row].checked ? place++ : -1);
    }
    return c;
}

}  // namespace tarnix
