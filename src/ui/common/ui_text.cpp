/*
 * Fills the text table's printf-style formats with one or two values and builds the window and
 * toolbar fonts for each language. Values cross between QString and UTF-8 std::string on the way
 * in and out. Each font lists its families in order of preference, so a missing face falls back to
 * the next one that is installed.
 */
#include "ui/common/ui_text.h"

#include <QFontMetrics>
#include <QStringList>

#include "common/strings.h"

namespace tarnix::ui {

namespace {
const QStringList& chineseFamilies() {
    static const QStringList families{QStringLiteral("SimSun"), QStringLiteral("宋体"),
                                      QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Serif CJK SC"),
                                      QStringLiteral("WenQuanYi Micro Hei")};
    return families;
}
const QStringList& englishFamilies() {
    static const QStringList families{QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                                      QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK SC")};
    return families;
}
}  // namespace

QString formatText(TextId id, Language lang, int value) {
    // The format comes from the table at run time, hence the silenced warning; the caller's value
    // must match the text's %d or %s.
    const std::string fmt(text(id, lang));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return fromStd(format(fmt.c_str(), value));
#pragma GCC diagnostic pop
}

QString formatText(TextId id, Language lang, const QString& a) {
    const std::string fmt(text(id, lang));
    // The UTF-8 copies live until format returns, since only their c_str pointers are passed.
    const std::string sa = toStd(a);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return fromStd(format(fmt.c_str(), sa.c_str()));
#pragma GCC diagnostic pop
}

QString formatText(TextId id, Language lang, const QString& a, const QString& b) {
    const std::string fmt(text(id, lang));
    const std::string sa = toStd(a), sb = toStd(b);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return fromStd(format(fmt.c_str(), sa.c_str(), sb.c_str()));
#pragma GCC diagnostic pop
}

QFont windowFont(Language lang) {
    QFont font;
    if (lang == Language::English) {
        font.setFamilies(englishFamilies());
        font.setPointSize(9);
    } else {
        font.setFamilies(chineseFamilies());
        font.setPointSize(10);
    }
    return font;
}

int captionFitWidth(const QFont& font, const QString& caption) {
    QFont bold = font;
    bold.setBold(true);
    // Measured bold because title bars usually draw captions bold; a caption 300 px wide needs 300
    // + 120 = 420 px.
    return QFontMetrics(bold).horizontalAdvance(caption) + kTitleBarAllowance;
}

QFont toolbarFont(Language lang, bool bold, int dpi) {
    QFont font = windowFont(lang);
    // Chinese scales with the screen: at 96 dpi 96*12/96+1 = 13 px, at 120 dpi 1440/96+1 = 16 px.
    // English stays 16 px.
    font.setPixelSize(lang == Language::English ? 16 : dpi * 12 / 96 + 1);
    font.setBold(bold);
    return font;
}

}  // namespace tarnix::ui
