#pragma once
// The list of the column configuration window: the columns that can be shown in the operator's
// order, each with its check mark; moves, reset and the layout written to listheaders.ini.
// No Qt: tested directly.

#include <vector>

#include "status/column_layout.h"

namespace tarnix {

class ColumnListEditor {
public:
    struct Row {
        int id = 0;
        bool checked = true;
    };

    // Rows in id order, all checked.
    ColumnListEditor();
    // The stored layout: order from the rows of CONFIG0, checks from CONFIG1. A layout that does
    // not name every column exactly once falls back to the default order.
    explicit ColumnListEditor(const CustomColumnConfig& config);

    const std::vector<Row>& rows() const { return rows_; }
    int rowCount() const { return static_cast<int>(rows_.size()); }

    // Up: rows from 3 on, by `step`, not above row 2. Down: rows from 2 to the last but one, by
    // `step`, not beyond the last row. The rows passed over shift by one the other way.
    // Returns the moved row's new index, or -1 when nothing moved.
    int moveUp(int row, int step);
    int moveDown(int row, int step);

    // Check marks; the IP and Status columns are always checked again.
    void setChecked(int row, bool checked);
    void setAllChecked(bool checked);
    bool allChecked() const;

    // Default order, every row checked.
    void reset();

    // The layout to save: the row of each id, the place of each checked row.
    CustomColumnConfig toConfig() const;

private:
    void forceFixedColumns();
    std::vector<Row> rows_;
};

}  // namespace tarnix
