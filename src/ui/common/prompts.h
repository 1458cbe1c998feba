#pragma once
// What the windows ask the operator and the desktop: message boxes, confirmations, file choosers
// and opening a web page or document. The window uses the desktop implementation; tests install
// one that records the questions and answers them.

#include <QString>
#include <QStringList>
#include <QUrl>

#include "common/text_table.h"

class QWidget;

namespace tarnix::ui {

// The answer to "save before closing?".
enum class SaveChoice { Save, Discard, Cancel };

class Prompts {
public:
    virtual ~Prompts() = default;
    // A modal message with OK.
    virtual void message(QWidget* parent, const QString& text) = 0;
    // A question with OK and Cancel: true for OK.
    virtual bool confirm(QWidget* parent, const QString& text) = 0;
    // A file to open; empty when cancelled. `filters` as for a Qt file dialog, where "(*.*)" means
    // every file, as the filters of the tool's texts are written.
    virtual QString openFileName(QWidget* parent, const QString& caption, const QString& filters) = 0;
    // A file to write, proposed as `proposedPath`; empty when cancelled. A name typed without an
    // extension gets `defaultSuffix`; choosing an existing file asks before it is replaced.
    virtual QString saveFileName(QWidget* parent, const QString& caption, const QString& proposedPath,
                                 const QString& filters, const QString& defaultSuffix) = 0;
    // Opens a web page or a document with the desktop's default program.
    virtual bool openUrl(const QUrl& url) = 0;
    // A question with Save, Discard and Cancel (the default: Enter or Escape keeps everything as
    // it is), the buttons in `lang`. Without an answer of its own a prompter keeps the window open.
    virtual SaveChoice askSave(QWidget* parent, const QString& text, Language lang) {
        (void)parent, (void)text, (void)lang;
        return SaveChoice::Cancel;
    }
};

// Message boxes, file dialogs and QDesktopServices.
class DesktopPrompts : public Prompts {
public:
    void message(QWidget* parent, const QString& text) override;
    bool confirm(QWidget* parent, const QString& text) override;
    QString openFileName(QWidget* parent, const QString& caption, const QString& filters) override;
    QString saveFileName(QWidget* parent, const QString& caption, const QString& proposedPath, const QString& filters,
                         const QString& defaultSuffix) override;
    bool openUrl(const QUrl& url) override;
    SaveChoice askSave(QWidget* parent, const QString& text, Language lang) override;
};

// The title of every message box and question: the program's name.
QString messageBoxTitle();

// The process-wide desktop prompts (used when a window is given none).
Prompts& desktopPrompts();

}  // namespace tarnix::ui
