#include "ui/main/elided_label.h"

#include <QResizeEvent>

namespace tarnix::ui {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setWordWrap(false);
}

QSize ElidedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void ElidedLabel::setFullText(const QString& text) {
    if (text == full_) return;
    full_ = text;
    setToolTip(text);
    elide();
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::showEvent(QShowEvent* event) {
    QLabel::showEvent(event);
    elide();
}

void ElidedLabel::elide() {
    // Before the first layout the width is unknown: the whole text.
    const int room = contentsRect().width();
    const QString shown = isVisible() && room > 0 ? fontMetrics().elidedText(full_, Qt::ElideRight, room) : full_;
    if (shown != text()) setText(shown);
}

}  // namespace tarnix::ui
