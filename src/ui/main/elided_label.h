#pragma once
// A one-line label that never asks for more width than its layout gives it: a text too long for
// the width ends in "…" and the whole text is the tool tip.

#include <QLabel>

namespace tarnix::ui {

class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void elide();
    QString full_;
};

}  // namespace tarnix::ui
