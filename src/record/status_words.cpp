/*
 * Maps each StatusWord to its text id through one table, and from there to its internal Chinese
 * word or its display word. It also sorts words into operation outcomes.
 */
#include "record/status_words.h"

#include <array>
#include <utility>

namespace tarnix {
namespace {

// Internal word ↔ English display: the texts of these ids.
constexpr std::array<std::pair<StatusWord, TextId>, 11> kWords = {{
    {StatusWord::Success, TextId::WordSuccess},
    {StatusWord::Failed, TextId::WordFailed},
    {StatusWord::Running, TextId::WordRunning},
    {StatusWord::Fault, TextId::WordFault},
    {StatusWord::Shutdown, TextId::WordShutdown},
    {StatusWord::Transferring, TextId::WordTransferring},
    {StatusWord::Upgrading, TextId::WordUpgrading},
    {StatusWord::UpgradeSuccess, TextId::WordUpgradeSuccess},
    {StatusWord::UpgradeFailed, TextId::WordUpgradeFailed},
    {StatusWord::Transferred, TextId::WordTransferred},
    {StatusWord::Unknown, TextId::WordUnknown},
}};

// Indexes the table by the enum's value, so the entries must stay in the enum's declaration order.
TextId textOf(StatusWord word) { return kWords[static_cast<size_t>(word)].second; }

}  // namespace

std::string_view internalWord(StatusWord word) { return chineseText(textOf(word)); }

std::string_view displayWord(StatusWord word, Language lang) { return text(textOf(word), lang); }

Outcome outcomeOf(StatusWord word) {
    switch (word) {
        case StatusWord::Success:
        case StatusWord::UpgradeSuccess:
        case StatusWord::Transferred:
            return Outcome::Succeeded;
        case StatusWord::Failed:
        case StatusWord::UpgradeFailed:
            return Outcome::Failed;
        default:
            return Outcome::Unknown;
    }
}

// Unknown, and any value outside the enum, gives "null".
std::string_view outcomeJson(Outcome outcome) {
    switch (outcome) {
        case Outcome::Succeeded:
            return "true";
        case Outcome::Failed:
            return "false";
        case Outcome::Unknown:
            break;
    }
    return "null";
}

// An exact match against each Chinese text gives the English text. Any other text, and every text
// in Chinese, comes back as the same view, which lives only as long as the caller's string.
std::string_view statusDisplayText(std::string_view resultText, Language lang) {
    if (lang == Language::Chinese) return resultText;
    for (const auto& [word, id] : kWords)
        if (chineseText(id) == resultText) return englishText(id);
    return resultText;
}

}  // namespace tarnix
