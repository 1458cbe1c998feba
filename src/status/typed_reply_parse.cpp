#include "status/typed_reply_parse.h"

#include <array>

#include "status/board_pool_parse.h"
#include "status/identity_parse.h"

namespace tarnix {

namespace {

// Sections of a text split at a separator; missing sections are empty, text after the last
// wanted separator belongs to no section.
template <size_t N>
std::array<std::string_view, N> sections(std::string_view text, char separator) {
    std::array<std::string_view, N> out{};
    size_t start = 0;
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

int parseTypedReply(int replyType, std::string_view text, MinerRecord& record, std::string& status,
                    const ParseContext& context) {
    const size_t zero = text.find('\0');
    if (zero != std::string_view::npos) text = text.substr(0, zero);
    const Language lang = context.language;

    switch (replyType) {
        case static_cast<int>(TypedReplyType::MinerInfo): {
            const auto s = sections<6>(text, '|');
            parseIdentityDashForm(s[0], record);
            parseMac(s[1], record, context.positions);
            parsePowerSupplyDashForm(s[2], record, status, lang);
            parseSwitchStates(s[3], record, lang);
            parsePermissions(s[4], record);
            return 0;
        }
        case static_cast<int>(TypedReplyType::MinerInfoWithStatus):
        case static_cast<int>(TypedReplyType::MinerInfoKeyList): {
            const bool keyList = replyType == static_cast<int>(TypedReplyType::MinerInfoKeyList);
            const auto s = sections<7>(text, '#');
            if (keyList) parseIdentityKeyList(s[0], record, lang);
            else parseIdentityDashForm(s[0], record);
            parseMac(s[1], record, context.positions);
            parseSwitchStates(s[3], record, lang);
            parsePermissions(s[4], record);
            parseStatusSection(s[5], record, status, context);
            if (keyList) parsePowerSupplyKeyList(s[2], record, status, lang);
            else parsePowerSupplyDashForm(s[2], record, status, lang);
            if (!s[6].empty()) parseExtraMeasurements(s[6], record);
            return 0;
        }
        default:
            return -1;
    }
}

}  // namespace tarnix
