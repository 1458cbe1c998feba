#pragma once
// Texts and fonts of the window in the current language.

#include <QFont>
#include <QString>

#include "common/text_table.h"

namespace tarnix::ui {

inline QString uiText(TextId id, Language lang) {
    const std::string_view t = text(id, lang);
    return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
}

inline QString fromStd(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
inline std::string toStd(const QString& s) { return s.toUtf8().toStdString(); }

// A format text of the table with one %d or %s filled in.
QString formatText(TextId id, Language lang, int value);
QString formatText(TextId id, Language lang, const QString& a);
QString formatText(TextId id, Language lang, const QString& a, const QString& b);

// The windows' font: Arial 9 pt in English, SimSun 10 pt in Chinese (with CJK fallbacks that
// exist on Linux desktops).
QFont windowFont(Language lang);
// The font of a toolbar button: bold for the active one.
QFont toolbarFont(Language lang, bool bold, int dpi);

// Room a title bar leaves for the caption beside the window's icon and buttons, in pixels.
inline constexpr int kTitleBarAllowance = 120;
// The width a window of `font` needs so that its title bar shows `caption` whole (a title bar
// usually draws it bold).
int captionFitWidth(const QFont& font, const QString& caption);

}  // namespace tarnix::ui
