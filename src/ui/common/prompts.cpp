#include "ui/common/prompts.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QWidget>

namespace tarnix::ui {

namespace {
QString titleOf(QWidget* parent) {
    QWidget* top = parent != nullptr ? parent->window() : nullptr;
    return top != nullptr ? top->windowTitle() : QStringLiteral("TarnixTool");
}
}  // namespace

void DesktopPrompts::message(QWidget* parent, const QString& text) {
    QMessageBox::information(parent, titleOf(parent), text, QMessageBox::Ok);
}

bool DesktopPrompts::confirm(QWidget* parent, const QString& text) {
    return QMessageBox::question(parent, titleOf(parent), text, QMessageBox::Ok | QMessageBox::Cancel,
                                 QMessageBox::Cancel) == QMessageBox::Ok;
}

QString DesktopPrompts::openFileName(QWidget* parent, const QString& caption, const QString& filters) {
    return QFileDialog::getOpenFileName(parent, caption, QDir::currentPath(), filters);
}

QString DesktopPrompts::saveFileName(QWidget* parent, const QString& caption, const QString& proposedPath,
                                     const QString& filters, const QString& defaultSuffix) {
    QFileDialog dialog(parent, caption);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(filters);
    dialog.setDefaultSuffix(defaultSuffix);
    dialog.selectFile(proposedPath);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().constFirst();
}

bool DesktopPrompts::openUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

Prompts& desktopPrompts() {
    static DesktopPrompts prompts;
    return prompts;
}

}  // namespace tarnix::ui
