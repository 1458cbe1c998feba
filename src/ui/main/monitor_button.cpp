/*
 * Keeps one idle-or-monitoring flag and paints the button itself. setState stores the flag, sets
 * the caption for the language and schedules a repaint. paintEvent draws the style's push-button
 * frame without text, then the caption centred in the frame's contents, black while idle and red
 * while monitoring.
 */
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

QStringList MonitorButton::captions(Language lang) {
    return {uiText(TextId::UiMonitorIdle, lang), uiText(TextId::UiMonitorRunning, lang)};
}

QColor MonitorButton::textColor() const { return monitoring_ ? QColor(255, 0, 0) : QColor(0, 0, 0); }

void MonitorButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    const QString caption = option.text;
    // Clearing the text makes the style draw the frame alone, so the caption is drawn only once,
    // in the chosen colour.
    option.text.clear();
    painter.drawControl(QStyle::CE_PushButton, option);  // the frame, drawn pushed while pressed
    painter.setPen(textColor());
    painter.setFont(font());
    // Inside the frame's contents, as the style draws a caption: never on the button's edge.
    const QRect contents = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    painter.drawText(contents, Qt::AlignCenter | Qt::TextSingleLine, caption);
}

}  // namespace tarnix::ui
