#pragma once
// The Start Monitor button: a push-button frame with one centred line, "Start" in black while
// idle and "Monitoring" in red while monitoring.

#include <QColor>
#include <QPushButton>
#include <QStringList>

#include "common/text_table.h"

namespace tarnix::ui {

class MonitorButton : public QPushButton {
    Q_OBJECT
public:
    explicit MonitorButton(QWidget* parent = nullptr);

    void setState(bool monitoring, Language lang);
    // Both captions of a language ("Start" and "Monitoring"), so the button can be sized for the
    // wider one.
    static QStringList captions(Language lang);
    bool monitoring() const { return monitoring_; }
    QColor textColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool monitoring_ = false;
};

}  // namespace tarnix::ui
