#include "ui/main/elided_label.h"

#include <QFontMetrics>
#include <QResizeEvent>
#include <QStringList>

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

namespace {

// The fields of a status line. Where fields are set apart by two blanks (English), those part
// them; otherwise (Chinese) a field starts after a blank where a label (not a digit) follows. So
// "Time of last scan:2026-01-02 03:04:05" is one field either way.
QStringList fieldsOf(const QString& text) {
    const bool wideGaps = text.contains(QStringLiteral("  "));
    QStringList fields;
    QString current;
    qsizetype i = 0;
    while (i < text.size()) {
        if (text[i] != QLatin1Char(' ')) {
            current += text[i++];
            continue;
        }
        qsizetype end = i;
        while (end < text.size() && text[end] == QLatin1Char(' ')) ++end;
        const bool gap = wideGaps ? end - i >= 2 : end < text.size() && !text[end].isDigit();
        if (gap && end < text.size() && !current.isEmpty()) {
            fields << current;
            current.clear();
        } else {
            current += text.mid(i, end - i);
        }
        i = end;
    }
    if (!current.isEmpty()) fields << current;
    return fields;
}

}  // namespace

QString ElidedLabel::fit(const QString& text, const QFontMetrics& metrics, int width, int keptLastFields) {
    if (metrics.horizontalAdvance(text) <= width) return text;
    const QStringList fields = keptLastFields > 0 ? fieldsOf(text) : QStringList();
    if (fields.size() > keptLastFields + 1) {
        // One blank between fields, then whole fields from the middle give way to "…".
        const QString tight = fields.join(QLatin1Char(' '));
        if (metrics.horizontalAdvance(tight) <= width) return tight;
        const QStringList tail = fields.mid(fields.size() - keptLastFields);
        for (qsizetype head = fields.size() - keptLastFields - 1; head >= 1; --head) {
            const QString shown = (fields.mid(0, head) << QString(QChar(0x2026)) << tail).join(QLatin1Char(' '));
            if (metrics.horizontalAdvance(shown) <= width) return shown;
        }
    }
    return metrics.elidedText(text, Qt::ElideRight, width);
}

void ElidedLabel::elide() {
    // Before the first layout the width is unknown: the whole text.
    const int room = contentsRect().width();
    const QString shown = isVisible() && room > 0 ? fit(full_, fontMetrics(), room, keptLastFields_) : full_;
    if (shown != text()) setText(shown);
}

}  // namespace tarnix::ui
