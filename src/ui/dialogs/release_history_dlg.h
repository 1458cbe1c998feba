#pragma once
// The release-history window: the downloaded release history of the current language in a
// read-only text box, opened by a right-button click on a free area of the main window.

#include <QDialog>

#include <string>

#include "common/text_table.h"

class QTextEdit;

namespace tarnix::ui {

class CReleaseHistoryDlg : public QDialog {
    Q_OBJECT
public:
    // `file`: the release-history file of `lang`; a missing file shows an empty box.
    CReleaseHistoryDlg(const std::string& file, Language lang, QWidget* parent = nullptr);

    QTextEdit* textBox() const { return text_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QTextEdit* text_ = nullptr;
};

}  // namespace tarnix::ui
