#pragma once
// A one-line label that never asks for more width than its layout gives it: a text too long for
// the width ends in "…" and the whole text is the tool tip. A line of "Label:value" fields (the
// status line) gives up whole fields from its middle instead, so that its last fields (the checked
// count and the time of the last scan) stay in view.

#include <QLabel>

namespace tarnix::ui {

class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    // Fields a line of fields always shows at its end (0: plain eliding at the end).
    void setKeptLastFields(int fields) { keptLastFields_ = fields; }
    // What `text` looks like in `width` pixels of `metrics`.
    static QString fit(const QString& text, const QFontMetrics& metrics, int width, int keptLastFields);
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void elide();
    QString full_;
    int keptLastFields_ = 0;
};

}  // namespace tarnix::ui
