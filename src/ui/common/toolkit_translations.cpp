/*
 * Keeps one Qt translator for the toolkit's qtbase texts across calls and installs it only while
 * Chinese is chosen. It remembers which application object it was installed in, so a fresh
 * QCoreApplication counts as holding none. The translator is loaded from Qt's translations folder
 * at most once and reused on later switches.
 */
#include "ui/common/toolkit_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <memory>

namespace tarnix::ui {

namespace {

struct ToolkitTranslation {
    std::unique_ptr<QTranslator> translator;
    bool installed = false;
    const QCoreApplication* application = nullptr;  // the one it is installed in
};

ToolkitTranslation& current() {
    static ToolkitTranslation translation;
    return translation;
}

}  // namespace

bool applyToolkitLanguage(Language lang) {
    ToolkitTranslation& t = current();
    const QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return false;
    if (t.application != application) t.installed = false;  // a new application object has none
    t.application = application;
    if (lang != Language::Chinese) {
        // English needs no files: the translator is removed if it is in and the call always
        // succeeds.
        if (t.installed) QCoreApplication::removeTranslator(t.translator.get());
        t.installed = false;
        return true;
    }
    if (t.installed) return true;
    // A failed load leaves the translator unset, so the next call for Chinese tries to load it
    // again.
    if (!t.translator) {
        auto translator = std::make_unique<QTranslator>();
        // qtbase holds the texts of the widgets' own dialogs and buttons.
        if (!translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                              QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
            return false;
        t.translator = std::move(translator);
    }
    // Qt's answer becomes the state, so a refused install is tried again next time.
    t.installed = QCoreApplication::installTranslator(t.translator.get());
    return t.installed;
}

}  // namespace tarnix::ui
