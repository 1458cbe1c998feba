/*
 * Paints each cell as usual and then adds a thin line in the palette's Mid colour along its bottom
 * and right edges. Whether a view draws grid lines is read back from the type of its item
 * delegate, so no flag is stored and calling showGridLines twice installs only one delegate.
 */
#include "ui/common/grid_lines.h"

#include <QAbstractItemView>
#include <QPainter>
#include <QStyledItemDelegate>

namespace tarnix::ui {
namespace {

class GridLinesDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyledItemDelegate::paint(painter, option, index);
        painter->save();
        // A pen of width 0 is cosmetic in Qt: one pixel wide whatever the painter's transform.
        painter->setPen(QPen(option.palette.color(QPalette::Mid), 0));
        const QRect r = option.rect;
        painter->drawLine(r.bottomLeft(), r.bottomRight());
        painter->drawLine(r.topRight(), r.bottomRight());
        painter->restore();
    }
};

}  // namespace

void showGridLines(QAbstractItemView* view) {
    if (hasGridLines(view)) return;
    view->setItemDelegate(new GridLinesDelegate(view));
}

bool hasGridLines(const QAbstractItemView* view) {
    return dynamic_cast<const GridLinesDelegate*>(view->itemDelegate()) != nullptr;
}

}  // namespace tarnix::ui
