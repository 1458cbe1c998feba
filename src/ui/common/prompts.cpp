/*
 * Backs the prompt interface with Qt's standard message boxes, file dialogs and QDesktopServices,
 * titling every box with the tool's name instead of the parent's caption. Filter strings written
 * with "(*.*)" are rewritten to "(*)" before any dialog sees them, so files without an extension
 * stay listed. Questions default to Cancel, so pressing Enter never confirms by accident.
 * desktopPrompts hands out one instance for the whole process.
 */
#include "ui/common/prompts.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include "common/version.h"
#include "ui/common/ui_text.h"

namespace tarnix::ui {

namespace {

// Every box is titled with the program's name: the main window's caption carries the account and
// the scrolling notices, which would make a box as wide as the whole caption.
QString titleOf(QWidget*) { return QString::fromLatin1(kToolName); }

// "*.*" means every file where the filters come from; here it would hide names without a dot.
QString platformFilters(const QString& filters) {
    QString out = filters;
    // Only the exact "(*.*)" is replaced: "Text (*.txt);;All (*.*)" becomes "Text (*.txt);;All
    // (*)".
    return out.replace(QStringLiteral("(*.*)"), QStringLiteral("(*)"));
}

}  // namespace

QString messageBoxTitle() { return titleOf(nullptr); }

void DesktopPrompts::message(QWidget* parent, const QString& text) {
    QMessageBox::information(parent, titleOf(parent), text, QMessageBox::Ok);
}

bool DesktopPrompts::confirm(QWidget* parent, const QString& text) {
    // Cancel is the default button, so pressing Enter without choosing gives false.
    return QMessageBox::question(parent, titleOf(parent), text, QMessageBox::Ok | QMessageBox::Cancel,
                                 QMessageBox::Cancel) == QMessageBox::Ok;
}

QString DesktopPrompts::openFileName(QWidget* parent, const QString& caption, const QString& filters) {
    // The chooser starts in the process's current directory, not in the last folder used.
    return QFileDialog::getOpenFileName(parent, caption, QDir::currentPath(), platformFilters(filters));
}

QString DesktopPrompts::saveFileName(QWidget* parent, const QString& caption, const QString& proposedPath,
                                     const QString& filters, const QString& defaultSuffix) {
    // A dialog object instead of the static helper, so that the default suffix can be set.
    QFileDialog dialog(parent, caption);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(platformFilters(filters));
    dialog.setDefaultSuffix(defaultSuffix);
    dialog.selectFile(proposedPath);
    // Empty both when cancelled and when accepted without a file.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().constFirst();
}

bool DesktopPrompts::openUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

SaveChoice DesktopPrompts::askSave(QWidget* parent, const QString& text, Language lang) {
    QMessageBox box(QMessageBox::Question, titleOf(parent), text, QMessageBox::NoButton, parent);
    QPushButton* save = box.addButton(uiText(TextId::UiButtonSave, lang), QMessageBox::AcceptRole);
    QPushButton* discard = box.addButton(uiText(TextId::UiButtonDiscard, lang), QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(uiText(TextId::UiButtonCancel, lang), QMessageBox::RejectRole);
    // Cancel is both the default and the escape button, so Enter and Escape each leave things as
    // they are.
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    // Any other outcome, including closing the box, counts as Cancel.
    if (box.clickedButton() == save) return SaveChoice::Save;
    if (box.clickedButton() == discard) return SaveChoice::Discard;
    return SaveChoice::Cancel;
}

Prompts& desktopPrompts() {
    // Built on first call and kept until the program exits.
    static DesktopPrompts prompts;
    return prompts;
}

}  // namespace tarnix::ui
