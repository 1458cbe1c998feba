#pragma once
// Grid lines for the list views that are tree widgets (the detect-and-bind list, the column
// list): a thin line under every row and after every column, as a report-style list draws them.

class QAbstractItemView;

namespace tarnix::ui {

// Draws the grid lines of `view` from now on (its item delegate is replaced).
void showGridLines(QAbstractItemView* view);
// True when `view` draws grid lines (showGridLines was called for it).
bool hasGridLines(const QAbstractItemView* view);

}  // namespace tarnix::ui
