/*
 * Shows a text file in a read-only plain-text box inside a dialog. The constructor loads the file
 * once, and each showing scrolls back to the top.
 */
#include "ui/dialogs/release_history_dlg.h"

#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include "ui/common/ui_text.h"
#include "vendor/downloads.h"

namespace tarnix::ui {

CReleaseHistoryDlg::CReleaseHistoryDlg(const std::string& file, Language lang, QWidget* parent) : QDialog(parent) {
    setWindowTitle(uiText(TextId::UiReleaseHistoryTitle, lang));
    setFont(windowFont(lang));
    auto* layout = new QVBoxLayout(this);
    text_ = new QTextEdit(this);
    text_->setObjectName(QStringLiteral("releaseHistoryText"));
    text_->setReadOnly(true);
    text_->setAcceptRichText(false);
    // The document is plain text: markup in it is shown as written, never interpreted.
    QString history = fromStd(CUtils::ReadTextFile(file));
    // Dropping every carriage return turns CRLF line ends into plain LF breaks.
    history.remove(QLatin1Char('\r'));
    text_->setPlainText(history);
    layout->addWidget(text_);
    resize(720, 520);
}

void CReleaseHistoryDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // This runs after the base show so that the cursor move and the scroll apply to the visible
    // box; every reopening starts at the first line.
    text_->moveCursor(QTextCursor::Start);
    text_->ensureCursorVisible();
}

}  // namespace tarnix::ui
