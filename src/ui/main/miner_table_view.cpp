/*
 * Sets up a table view with full-row, extended selection, no editing, no built-in sorting and no
 * Tab moves between cells, and turns keyboard and mouse gestures into signals for the window.
 * Space alone emits checkKeyPressed. A left-button release with Shift emits shiftClicked, telling
 * whether Ctrl was held. A right click on a cell emits cellContextRequested. Mouse events with
 * both Shift and Ctrl held leave the selection unchanged.
 */
#include "ui/main/miner_table_view.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>

namespace tarnix::ui {

MinerTableView::MinerTableView(QWidget* parent) : QTableView(parent) {
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setShowGrid(true);
    setSortingEnabled(false);  // the core table sorts; the header click is handled by the window
    setWordWrap(false);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    verticalHeader()->setVisible(false);
    // Each row is the font height plus 6 pixels.
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    horizontalHeader()->setSectionsClickable(true);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setStretchLastSection(false);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Tab goes on to the next control (27 Tabs from cell to cell trapped the keyboard here).
    setTabKeyNavigation(false);
}

void MinerTableView::keyPressEvent(QKeyEvent* event) {
    // Only a bare Space is taken (the keypad flag is ignored); Shift+Space and other combinations
    // go to the base class.
    if (event->key() == Qt::Key_Space && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        event->accept();
        emit checkKeyPressed();
        return;
    }
    QTableView::keyPressEvent(event);
}

void MinerTableView::mouseReleaseEvent(QMouseEvent* event) {
    // The base class runs first, so the selection is already updated when shiftClicked is emitted.
    QTableView::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && (event->modifiers() & Qt::ShiftModifier))
        emit shiftClicked((event->modifiers() & Qt::ControlModifier) != 0);
}

QItemSelectionModel::SelectionFlags MinerTableView::selectionCommand(const QModelIndex& index,
                                                                     const QEvent* event) const {
    if (event != nullptr) {
        const auto type = event->type();
        if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease || type == QEvent::MouseMove ||
            type == QEvent::MouseButtonDblClick) {
            const auto modifiers = static_cast<const QMouseEvent*>(event)->modifiers();
            // With both modifiers held on a press, release, move or double click, the selection is
            // not updated.
            if ((modifiers & Qt::ShiftModifier) && (modifiers & Qt::ControlModifier))
                return QItemSelectionModel::NoUpdate;
        }
    }
    return QTableView::selectionCommand(index, event);
}

void MinerTableView::contextMenuEvent(QContextMenuEvent* event) {
    const QModelIndex index = indexAt(event->pos());
    // The event is accepted even outside any cell, so the right click never goes on to the parent
    // widget.
    if (index.isValid()) emit cellContextRequested(index, event->globalPos());
    event->accept();
}

}  // namespace tarnix::ui
