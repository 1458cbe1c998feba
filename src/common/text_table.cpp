/*
 * Maps each TextId to its English and Chinese text through one constant table indexed by the id.
 */
#include "common/text_table.h"

#include <array>

namespace tarnix {
namespace {

struct Entry {
    std::string_view english;
    std::string_view chinese;
};

// Expanding texts.def with the same TEXT macro as the enum puts each entry at its id's index.
constexpr std::array<Entry, static_cast<size_t>(TextId::Count)> kTexts = {{
#define TEXT(id, en, zh) {en, zh},
#include "common/texts.def"
#undef TEXT
}};

}  // namespace

std::string_view englishText(TextId id) { return kTexts[static_cast<size_t>(id)].english; }
std::string_view chineseText(TextId id) { return kTexts[static_cast<size_t>(id)].chinese; }

std::string_view text(TextId id, Language lang) {
    return lang == Language::Chinese ? chineseText(id) : englishText(id);
}

}  // namespace tarnix
