#pragma once
// The miner table's view: full-row selection, grid lines, check boxes in the first column, and
// the mouse gestures the window acts on (Shift and Shift-Ctrl clicks, right clicks). Tab and
// Shift+Tab leave the table for the next control; the arrows move inside it; Space checks rows.

#include <QTableView>

namespace tarnix::ui {

class MinerTableView : public QTableView {
    Q_OBJECT
public:
    explicit MinerTableView(QWidget* parent = nullptr);

signals:
    // A click with Shift held: check (uncheck with Ctrl) the selected rows.
    void shiftClicked(bool ctrl);
    // A right click on a cell.
    void cellContextRequested(const QModelIndex& index, const QPoint& globalPos);
    // Space: check (or uncheck) the selected rows, or the current one.
    void checkKeyPressed();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    // A Shift-Ctrl click leaves the selection as it is, so that exactly the selected rows are
    // unchecked.
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event = nullptr) const override;
};

}  // namespace tarnix::ui
