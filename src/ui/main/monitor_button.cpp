#include "ui/main/monitor_button.h"

#include <QStyleOptionButton>
#include <QStylePainter>

#include "ui/common/ui_text.h"

namespace tarnix::ui {

MonitorButton::MonitorButton(QWidget* parent) : QPushButton(parent) {}

void MonitorButton::setState(bool monitoring, Language lang) {
    monitoring_ = monitoring;
    setText(uiText(monitoring ? TextId::UiMonitorRunning : TextId::UiMonitorIdle, lang));
    update();
}

QColor MonitorButton::textColor() const { return monitoring_ ? QColor(255, 0, 0) : QColor(0, 0, 0); }

void MonitorButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    const QString caption = option.text;
    option.text.clear();
    painter.drawControl(QStyle::CE_PushButton, option);  // the frame, drawn pushed while pressed
    painter.setPen(textColor());
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, caption);
}

}  // namespace tarnix::ui
