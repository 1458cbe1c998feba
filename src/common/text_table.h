#pragma once
// The bilingual text table: every text the operator sees, by id.

#include <string_view>

namespace tarnix {

// LangTypeSel: 0 chooses Chinese, any other value English.
enum class Language { Chinese = 0, English = 1 };

inline Language languageFromSetting(int langTypeSel) {
    return langTypeSel == 0 ? Language::Chinese : Language::English;
}

enum class TextId {
#define TEXT(id, en, zh) id,
#include "common/texts.def"
#undef TEXT
    Count
};

// The text of an id in a language.
std::string_view text(TextId id, Language lang);
std::string_view englishText(TextId id);
std::string_view chineseText(TextId id);

}  // namespace tarnix
