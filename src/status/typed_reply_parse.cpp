/*
 * Parses a typed miner-information reply into the record and returns the miner's status word. The
 * text is cut at its first zero byte and converted once to valid UTF-8. It is then split into
 * sections at "|" (type 1) or "#" (types 19 and 22), and each section goes to its own parser in
 * the sections namespace, with the status word passed to those that may set it. For the "#" forms,
 * the status section is parsed before the power-supply section, so a word the power supply writes
 * comes last. Any other type returns UnknownType before the record is touched.
 */
#include "status/typed_reply_parse.h"

#include <array>

#include "common/strings.h"
#include "status/parse_sections.h"

namespace tarnix {

namespace {

// Sections of a text split at a separator; missing sections are empty, text after the last
// wanted separator belongs to no section.
template <size_t N>
std::array<std::string_view, N> splitSections(std::string_view text, char separator) {
    // Value-initialised views are empty, so a section the text lacks stays empty rather than
    // unset.
    std::array<std::string_view, N> out{};
    size_t start = 0;
    // Example with N = 6 and "a|b": the separator at 1 gives "a" and start 2, then no separator is
    // left, so "b" takes the rest and s[2]…s[5] stay empty. A text that ends in a separator leaves
    // start equal to size, which still yields one empty section. After N sections the loop stops,
    // so text past the Nth separator is dropped.
    for (size_t i = 0; i < N && start <= text.size(); ++i) {
        const size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            out[i] = text.substr(start);
            break;
        }
        out[i] = text.substr(start, end - start);
        start = end + 1;
    }
    return out;
}

}  // namespace

Result<std::string, ReplyFailure> parseTypedReply(int replyType, std::string_view text, MinerRecord& record,
                                                  const ParseContext& context) {
    std::string status;
    // Cutting at the first zero byte keeps padding or trailing bytes out of the last section.
    const size_t zero = text.find('\0');
    if (zero != std::string_view::npos) text = text.substr(0, zero);
    // One conversion for the whole reply: every cell below is valid UTF-8.
    const ValidUtf8Text utf8(text);
    text = utf8.view();
    const Language lang = context.language;

    switch (replyType) {
        case static_cast<int>(TypedReplyType::MinerInfo): {
            // Only the first five sections are handed to parsers in this form.
            const auto s = splitSections<6>(text, '|');
            sections::identityDashForm(s[0], record);
            sections::mac(s[1], record, context);
            sections::powerSupplyDashForm(s[2], record, status, lang);
            sections::switchStates(s[3], record, lang);
            sections::permissions(s[4], record);
            return status;
        }
        case static_cast<int>(TypedReplyType::MinerInfoWithStatus):
        case static_cast<int>(TypedReplyType::MinerInfoKeyList): {
            const bool keyList = replyType == static_cast<int>(TypedReplyType::MinerInfoKeyList);
            // Seven sections; the seventh (extra measurements) is read only when present, so
            // shorter replies keep the values the earlier sections set.
            const auto s = splitSections<7>(text, '#');
            if (keyList) sections::identityKeyList(s[0], record, lang);
            else sections::identityDashForm(s[0], record);
            sections::mac(s[1], record, context);
            sections::switchStates(s[3], record, lang);
            sections::permissions(s[4], record);
            // The status section goes before the power-supply section on purpose: a powered-off
            // word the power supply writes must overwrite a running or fault word.
            sections::statusSection(s[5], record, status, context);
            if (keyList) sections::powerSupplyKeyList(s[2], record, status, lang);
            else sections::powerSupplyDashForm(s[2], record, status, lang);
            if (!s[6].empty()) sections::extraMeasurements(s[6], record);
            return status;
        }
        default:
            return Unexpected(ReplyFailure::UnknownType);
    }
}

}  // namespace tarnix
