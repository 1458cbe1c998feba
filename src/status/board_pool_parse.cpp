#include "status/board_pool_parse.h"

#include <algorithm>
#include <ctime>

#include "common/strings.h"
#include "common/time_text.h"
#include "status/parse_sections.h"
#include "status/reply_keys.h"
#include "status/summary_parse.h"

namespace tarnix {

namespace {

// Sections first to first+count-1 of a text split at "|"; missing sections are empty.
template <size_t N>
void sectionsAfterFirst(std::string_view text, std::array<std::string_view, N>& sections) {
    size_t start = 0;
    // Skip section 0.
    size_t bar = text.find('|');
    start = bar == std::string_view::npos ? text.size() + 1 : bar + 1;
    for (size_t i = 0; i < N; ++i) {
        if (start > text.size()) {
            sections[i] = {};
            continue;
        }
        size_t end = text.find('|', start);
        if (end == std::string_view::npos) {
            sections[i] = text.substr(start);
            start = text.size() + 1;
        } else {
            sections[i] = text.substr(start, end - start);
            start = end + 1;
        }
    }
}

// The keys of one board of a board list and of one pool of a pool list, each found in one pass
// over its section (anywhere in it, as the value lookup rule reads these keys).
enum BoardKey : size_t { Slot, BoardMhsAverage, ChipFrequency, EffectiveChips, LastValidWork, PcbSn, BoardChipData };
const ReplyKeys& boardKeys() {
    static const ReplyKeys keys(
        {"Slot=", "MHS av=", "Chip Frequency=", "Effective Chips=", "Last Valid Work=", "PCB SN=", "Chip Data="});
    return keys;
}
enum PoolKey : size_t { StratumActive, Url, User };
const ReplyKeys& poolKeys() {
    static const ReplyKeys keys({"Stratum Active=", "URL=", "User="});
    return keys;
}

bool anyNonEmpty(const std::array<std::string, 4>& values) {
    return std::any_of(values.begin(), values.end(), [](const std::string& v) { return !v.empty(); });
}

void appendDescription(MinerRecord& record, std::string_view message) {
    const std::string& current = record.get(column::StatusDescription);
    if (current.empty()) {
        record.set(column::StatusDescription, message);
    } else {
        std::string joined = current;
        joined += '_';
        joined += message;
        record.set(column::StatusDescription, std::move(joined));
    }
}

}  // namespace

void placePerBoard(MinerRecord& record, int firstCell, int boardCount, const std::array<int, 4>& slots,
                   const std::array<std::string, 4>& values) {
    auto write = [&](int index, const std::string& value) {
        const int id = firstCell + index;
        if (id >= 0 && id <= column::ApiVer) record.set(id, value);
    };
    switch (boardCount) {
        case 4:
        case 3:
            for (int k = 0; k < boardCount; ++k) write(k, values[static_cast<size_t>(k)]);
            break;
        case 2:
        case 1:
            for (int k = 0; k < boardCount; ++k) {
                const int slot = slots[static_cast<size_t>(k)];
                if (slot >= 0 && slot <= 3) write(slot, values[static_cast<size_t>(k)]);
            }
            break;
        default:
            break;
    }
}

void parseBoardList(std::string_view text, MinerRecord& record) {
    const ValidUtf8Text utf8(text);
    sections::boardList(utf8.view(), record);
}

void sections::boardList(std::string_view text, MinerRecord& record) {
    const int boardCount = parseLeadingInt(lookupValue(text, "Msg="));
    std::array<std::string_view, 4> boards;
    sectionsAfterFirst(text, boards);

    std::array<int, 4> slots{};
    std::array<std::string, 4> hashRates, frequencies, chips, serials, chipTypes;
    long long latestWork = 0;
    for (size_t k = 0; k < 4; ++k) {
        const ReplyKeys::Values v = boardKeys().find(boards[k]);
        slots[k] = parseLeadingInt(v[Slot]);
        hashRates[k] = fixedText(parseLeadingReal(v[BoardMhsAverage]) / 1000000.0, 3);
        frequencies[k] = integerText(parseLeadingInt(v[ChipFrequency]));
        chips[k] = integerText(parseLeadingInt(v[EffectiveChips]));
        if (k < 3) latestWork = std::max(latestWork, parseLeadingInteger(v[LastValidWork]));
        serials[k] = std::string(v[PcbSn]);
        chipTypes[k] = chipTypeText(v[BoardChipData]);
    }

    placePerBoard(record, column::ThsSm0, boardCount, slots, hashRates);
    placePerBoard(record, column::FreqSm0, boardCount, slots, frequencies);
    placePerBoard(record, column::ChipsSm0, boardCount, slots, chips);
    record.set(column::LastValidWork, localDateMinuteText(static_cast<std::time_t>(latestWork)));
    if (anyNonEmpty(serials)) placePerBoard(record, column::PcbSn0, boardCount, slots, serials);
    if (anyNonEmpty(chipTypes)) placePerBoard(record, column::ChipType0, boardCount, slots, chipTypes);
}

void parsePoolList(std::string_view text, MinerRecord& record) {
    const ValidUtf8Text utf8(text);
    sections::poolList(utf8.view(), record);
}

void sections::poolList(std::string_view text, MinerRecord& record) {
    std::array<std::string_view, 3> pools;
    sectionsAfterFirst(text, pools);
    std::array<ReplyKeys::Values, 3> values;
    for (size_t i = 0; i < 3; ++i) values[i] = poolKeys().find(pools[i]);

    std::string_view active;
    for (const ReplyKeys::Values& v : values) {
        if (v[StratumActive] == "true") {
            active = v[Url];
            break;
        }
    }
    record.set(column::ActivePool, active);
    static constexpr int kUrlCells[3] = {column::Pool1, column::Pool2, column::Pool3};
    static constexpr int kWorkerCells[3] = {column::Worker1, column::Worker2, column::Worker3};
    for (size_t i = 0; i < 3; ++i) {
        record.set(kUrlCells[i], values[i][Url]);
        record.set(kWorkerCells[i], values[i][User]);
    }
}

void parseStatusSection(std::string_view text, MinerRecord& record, std::string& status, const ParseContext& context) {
    const ValidUtf8Text utf8(text);
    sections::statusSection(utf8.view(), record, status, context);
}

void sections::statusSection(std::string_view section, MinerRecord& record, std::string& status,
                             const ParseContext& context) {
    const size_t summaryAt = section.find("SUMMARY");
    const size_t boardsAt = section.find("EDEVS");
    const size_t poolsAt = section.find("POOLS");
    if (summaryAt != std::string_view::npos && boardsAt != std::string_view::npos &&
        poolsAt != std::string_view::npos) {
        const std::string_view summaryPart = section.substr(0, boardsAt);
        const std::string_view rest = section.substr(boardsAt);
        const size_t poolsInRest = rest.find("POOLS");
        const std::string_view boardPart = rest.substr(0, poolsInRest);
        const std::string_view poolPart =
            poolsInRest == std::string_view::npos ? std::string_view{} : rest.substr(poolsInRest);
        summary(summaryPart, record, {}, 0.0, context);
        boardList(boardPart, record);
        poolList(poolPart, record);
        status = text(TextId::WordRunning, context.language);
        return;
    }

    status = text(TextId::WordFault, context.language);
    if (summaryAt == std::string_view::npos) appendDescription(record, englishText(TextId::ReplySummaryApiError));
    if (boardsAt == std::string_view::npos) appendDescription(record, englishText(TextId::ReplyEdevsApiError));
    if (poolsAt == std::string_view::npos) appendDescription(record, englishText(TextId::ReplyPoolsApiError));
    if (summaryAt != std::string_view::npos) summary(section, record, {}, 0.0, context);
}

std::string chipTypeText(std::string_view chipData) {
    std::string u;
    u.reserve(chipData.size());
    for (char c : chipData) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7F) u.push_back('?');
        else u.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    }
    if (u.empty()) return u;
    const size_t binv = u.find("BINV");
    if (binv == std::string::npos || binv == 0) return u;
    const size_t dashes = static_cast<size_t>(std::count(u.begin(), u.end(), '-'));
    if (dashes == 0) return {};

    // The last two fields: a before the last "-", b after it.
    const size_t lastDash = u.rfind('-');
    const size_t previousDash = lastDash == 0 ? std::string::npos : u.rfind('-', lastDash - 1);
    const std::string_view all(u);
    const std::string_view b = all.substr(lastDash + 1);
    const std::string_view a = previousDash == std::string::npos
                                   ? all.substr(0, lastDash)
                                   : all.substr(previousDash + 1, lastDash - previousDash - 1);
    auto last3 = [](std::string_view s) { return s.size() > 3 ? s.substr(s.size() - 3) : s; };
    std::string out;
    out.append(b.substr(0, 4)).append("-").append(last3(a)).append("-").append(last3(b));
    return out;
}

}  // namespace tarnix
