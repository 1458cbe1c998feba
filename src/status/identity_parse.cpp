/*
 * Parses the identity, MAC and position, power-supply, switch, permission and measurement sections
 * of miner replies into MinerRecord columns. Each public parseX wraps its text in ValidUtf8Text
 * and forwards it to sections::X, which does the work. The sections come in three forms:
 * dash-separated fields taken by position with splitFields, line-broken key lists that keyListText
 * turns into comma lists for KeyListNames, and comma-keyed replies read through ReplyKeys. MAC
 * addresses are normalized to upper-case hex groups and then matched against the binding-file
 * positions, either entry by entry (lookupPosition) or through a PositionIndex built once over the
 * same list.
 */
#include "status/identity_parse.h"

#include <cstdint>
#include <cstdio>

#include "common/strings.h"
#include "common/time_text.h"
#include "settings/ini_file.h"
#include "status/parse_sections.h"
#include "status/reply_keys.h"

namespace tarnix {

namespace {

// Upper bound of indexed keys such as ",BoardTemp%d=": a miner has a handful of boards, and
// a corrupt count must not make the parser loop for ever or build a huge text.
constexpr int kMaxIndexedKeys = 64;

// Field i of a text split at a separator; missing fields are empty.
template <size_t N>
void splitFields(std::string_view text, char separator, std::string_view (&fields)[N]) {
    size_t start = 0;
    for (size_t i = 0; i < N; ++i) {
        // After the last field, start is moved past the end, so the remaining fields stay empty.
        // For example, "a-b" split into three gives "a", "b" and "", and "a-" gives "a", "" and
        // "".
        if (start > text.size()) {
            fields[i] = {};
            continue;
        }
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            fields[i] = text.substr(start);
            // One past the end, so that no later field reuses the tail.
            start = text.size() + 1;
        } else {
            fields[i] = text.substr(start, end - start);
            start = end + 1;
        }
    }
}

// Removes every non-overlapping occurrence from left to right; for example "HB12" without "HB"
// gives "12".
std::string removeAll(std::string_view text, std::string_view what) {
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(what, start);
        if (pos == std::string_view::npos) {
            out.append(text.substr(start));
            return out;
        }
        out.append(text.substr(start, pos - start));
        start = pos + what.size();
    }
}

// Key lists come with line breaks; they become item separators.
std::string keyListText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // A CR is dropped, so a "\r\n" pair turns into a single comma.
        if (c == '\r') continue;
        out.push_back(c == '\n' ? ',' : c);
    }
    return out;
}

// Appends "_V" and the board version with every "HB" removed: "X" with "HB3" gives "X_V3". An
// empty result keeps the name alone.
std::string minerTypeText(std::string_view name, std::string_view hashBoardVersion) {
    std::string hb = removeAll(hashBoardVersion, "HB");
    std::string out(name);
    if (!hb.empty()) {
        out += "_V";
        out += hb;
    }
    return out;
}

std::string joinDash(std::string_view a, std::string_view b, std::string_view c) {
    std::string out;
    out.reserve(a.size() + b.size() + c.size() + 2);
    // Both dashes are always written, so three empty parts give "--".
    out.append(a).append("-").append(b).append("-").append(c);
    return out;
}

std::string_view shutdownWord(Language lang) { return text(TextId::WordShutdown, lang); }

// The names of the identity and power-supply key lists and the keys of the extra measurements,
// each found in one pass over its text.
enum IdentityName : size_t {
    MinerType,
    HashBoardVersion,
    ControlBoardType,
    ControlBoardVersion,
    FirmwareVersion,
    DetectedHashRate,
    CoinType,
    PowerMode,
    LowPowerMode,
    PcbSn0,
    PcbSn1,
    PcbSn2,
    PcbSn3,
    ChipData,
    MinerApiSwitch,
    HxminerFastBoot,
    CgminerFastBoot,
};
const KeyListNames& identityNames() {
    static const KeyListNames names({"MinerType", "HashBoardVersion", "ControlBoardType", "ControlBoardVersion",
                                     "FirmwareVersion", "DetectedHashRate", "CoinType", "PowerMode", "LowPowerMode",
                                     "PcbSn0", "PcbSn1", "PcbSn2", "PcbSn3", "ChipData", "MinerApiSwitch",
                                     "HxminerFastBoot", "CgminerFastBoot"});
    return names;
}
enum PowerSupplyName : size_t { PowerName, PowerRevision, PowerVender, PowerOnOff };
const KeyListNames& powerSupplyNames() {
    static const KeyListNames names({"PowerName", "PowerRevision", "PowerVender", "PowerOnOff"});
    return names;
}
enum ExtraKey : size_t {
    ExtraUptime,
    PowerVOut,
    PowerVIn,
    PowerIIn,
    FanSpeedIn,
    FanSpeedOut,
    PowerFanSpeed,
    EnvTemp,
    BoardNum,
};
const ReplyKeys& extraKeys() {
    // "Uptime=" without a comma: found anywhere, as the value lookup rule reads it.
    static const ReplyKeys keys({"Uptime=", ",PowerVOut=", ",PowerVIn=", ",PowerIIn=", ",FanSpeedIn=", ",FanSpeedOut=",
                                 ",PowerFanSpeed=", ",EnvTemp=", ",BoardNum="},
                                "BoardTemp");
    return keys;
}

// Skips leading blanks and stops at the first character that is not hex, so " 1a:" gives 26 and an
// empty group gives 0. Unsigned arithmetic wraps a long group modulo 2^32.
unsigned hexValue(std::string_view group) {
    size_t i = 0;
    while (i < group.size() && (group[i] == ' ' || group[i] == '\t')) ++i;
    std::uint32_t value = 0;
    for (; i < group.size(); ++i) {
        const char c = group[i];
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else break;
        value = value * 16 + digit;
    }
    return value;
}

// "%02X" of a group.
void appendHexGroup(std::string& out, unsigned value) {
    static const char kDigits[] = "0123456789ABCDEF";
    char buffer[8];
    size_t n = 0;
    do {
        buffer[n++] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    // Pads to at least two digits (5 gives "05"); values above 0xFF keep all their digits, so
    // 0x1AB gives "1AB". Eight bytes hold the longest 32-bit value.
    if (n < 2) buffer[n++] = '0';
    while (n > 0) out += buffer[--n];
}

}  // namespace

// 0, 1 and 2 name the low, normal and high modes; any other value gives an empty word, so the
// Performance column is set to empty.
std::string_view powerModeWord(std::string_view value) {
    switch (parseLeadingInt(value)) {
        case 0:
            return englishText(TextId::ReplyModeLow);
        case 1:
            return englishText(TextId::ReplyModeNormal);
        case 2:
            return englishText(TextId::ReplyModeHigh);
        default:
            return {};
    }
}

// The low-power flag reads the other way round: 0 is normal and 1 is low.
std::string_view lowPowerWord(std::string_view value) {
    switch (parseLeadingInt(value)) {
        case 0:
            return englishText(TextId::ReplyModeNormal);
        case 1:
            return englishText(TextId::ReplyModeLow);
        default:
            return {};
    }
}

// Any value above zero is on.
std::string_view onOffWord(std::string_view value, Language lang) {
    return text(parseLeadingInt(value) > 0 ? TextId::ReplySwitchOn : TextId::ReplySwitchOff, lang);
}

void parseIdentityDashForm(std::string_view text, MinerRecord& record) {
    const ValidUtf8Text utf8(text);
    sections::identityDashForm(utf8.view(), record);
}

// Fields are taken by position: 1 and 4 give the miner type; 2, 3 and 6 give the version; 7, 8 and
// 9 give the rate, the coin and the low-power flag. Fields 0 and 5 are unused, and missing fields
// are empty.
void sections::identityDashForm(std::string_view text, MinerRecord& record) {
    std::string_view f[10];
    splitFields(text, '-', f);
    record.set(column::MinerType, minerTypeText(f[1], f[4]));
    record.set(column::VersionInfo, joinDash(f[2], f[3], f[6]));
    record.set(column::TaggedHashRate, f[7]);
    record.set(column::CoinType, f[8]);
    record.set(column::Performance, lowPowerWord(f[9]));
}

void parseIdentityKeyList(std::string_view text, MinerRecord& record, Language lang) {
    const ValidUtf8Text utf8(text);
    sections::identityKeyList(utf8.view(), record, lang);
}

void sections::identityKeyList(std::string_view raw, MinerRecord& record, Language lang) {
    const std::string list = keyListText(raw);
    const KeyListNames::Values v = identityNames().find(list);

    record.set(column::MinerType, minerTypeText(v[MinerType], v[HashBoardVersion]));
    record.set(column::VersionInfo, joinDash(v[ControlBoardType], v[ControlBoardVersion], v[FirmwareVersion]));
    record.set(column::TaggedHashRate, v[DetectedHashRate]);
    record.set(column::CoinType, v[CoinType]);
    const std::string_view powerMode = v[PowerMode];
    // A non-empty PowerMode takes precedence; the LowPowerMode flag is read only when PowerMode is
    // absent or empty.
    record.set(column::Performance, !powerMode.empty() ? powerModeWord(powerMode) : lowPowerWord(v[LowPowerMode]));

    // Relies on PcbSn0 to PcbSn3 being consecutive, both among the column ids and among the names.
    for (int k = 0; k < 4; ++k) record.set(column::PcbSn0 + k, v[PcbSn0 + static_cast<size_t>(k)]);

    const std::string_view chipData = v[ChipData];
    // An empty chip data value leaves the column as it was instead of clearing it.
    if (!chipData.empty()) record.set(column::ChipData, chipData);

    record.set(column::Api, onOffWord(v[MinerApiSwitch], lang));

    // The name HxminerFastBoot appearing anywhere in the list selects its value, even when that
    // value is empty.
    std::string_view fastBoot =
        list.find("HxminerFastBoot") != std::string::npos ? v[HxminerFastBoot] : v[CgminerFastBoot];
    // Empty and "false" become "0", and "true" becomes "1"; the next check turns any other text,
    // such as "yes", into "0", so the column reads off.
    if (fastBoot.empty() || fastBoot == "false") fastBoot = "0";
    else if (fastBoot == "true") fastBoot = "1";
    if (fastBoot != "1" && fastBoot != "0") fastBoot = "0";
    record.set(column::FastBoot, onOffWord(fastBoot, lang));
}

// Takes six ':' groups and writes each of them as upper-case hex: "a:b:c:d:e:f" gives
// "0A:0B:0C:0D:0E:0F". Missing groups give "00", and groups after the sixth are dropped.
std::string normalizeMac(std::string_view text) {
    std::string_view g[6];
    splitFields(text, ':', g);
    std::string out;
    out.reserve(17);
    for (int i = 0; i < 6; ++i) {
        if (i > 0) out.push_back(':');
        appendHexGroup(out, hexValue(g[i]));
    }
    return out;
}

namespace {

// The length of a MAC address as normalizeMac writes six groups of at most 0xFF.
constexpr size_t kMacLength = 17;

// Entries with a comma in either part cannot be matched through the suffix map and take the slow
// path.
bool holdsComma(const PositionEntry& p) {
    return p.mac.find(',') != std::string::npos || p.place.find(',') != std::string::npos;
}

// The position an entry gives for a key of `keySize` bytes (the MAC and its comma): the entry's
// "mac,place" text without its first keySize bytes.
std::string positionOf(const PositionEntry& p, size_t keySize) {
    std::string entry;
    entry.reserve(p.mac.size() + 1 + p.place.size());
    entry.append(p.mac).append(",").append(p.place);
    return entry.substr(keySize);
}

}  // namespace

// Comma entries are kept in list order. Every other entry whose MAC is at least 17 bytes long is
// keyed by its last 17 bytes. emplace keeps the first entry for a repeated suffix, which matches
// the first-match rule of lookupPosition. Shorter MACs are never indexed, since they cannot end
// with a 17-byte address.
PositionIndex::PositionIndex(const PositionList& list) : list_(list) {
    firstByMac_.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        const PositionEntry& p = list[i];
        if (holdsComma(p)) {
            withCommas_.push_back(i);
        } else if (p.mac.size() >= kMacLength) {
            firstByMac_.emplace(std::string_view(p.mac).substr(p.mac.size() - kMacLength), i);
        }
    }
}

std::optional<std::string> PositionIndex::lookup(std::string_view normalizedMac) const {
    // A group above 0xFF makes a longer text, which only the reading entry by entry knows.
    if (normalizedMac.size() != kMacLength) return lookupPosition(list_, normalizedMac);
    // The first comma-free entry whose MAC ends with the address, unless an entry with a comma
    // before it holds the address followed by a comma.
    size_t best = list_.size();
    if (const auto it = firstByMac_.find(normalizedMac); it != firstByMac_.end()) best = it->second;
    std::string key(normalizedMac);
    key.push_back(',');
    for (size_t i : withCommas_) {
        // Only comma entries that come before the suffix match can win, because the earliest
        // matching entry in the list decides.
        if (i >= best) break;
        const PositionEntry& p = list_[i];
        std::string entry = p.mac + "," + p.place;
        if (entry.find(key) != std::string::npos) {
            best = i;
            break;
        }
    }
    // Neither the map nor the comma entries matched.
    if (best == list_.size()) return std::nullopt;
    return positionOf(list_[best], key.size());
}

// Scans the entries in order and returns the text after the key for the first entry whose
// "mac,place" text holds the address followed by a comma.
std::optional<std::string> lookupPosition(const PositionList& positions, std::string_view normalizedMac) {
    std::string key(normalizedMac);
    key.push_back(',');
    std::string entry;
    for (const PositionEntry& p : positions) {
        // Entries as the binding file gives them hold no comma but the one after the MAC, so
        // the key can only end there: the MAC must end with the address.
        if (p.mac.find(',') == std::string::npos && p.place.find(',') == std::string::npos) {
            if (!std::string_view(p.mac).ends_with(normalizedMac)) continue;
        }
        entry.assign(p.mac);
        entry.push_back(',');
        entry.append(p.place);
        // The position is cut at the length of the key from the start of the entry text, not from
        // where the key was found.
        if (entry.find(key) != std::string::npos) return entry.substr(key.size());
    }
    return std::nullopt;
}

void parseMac(std::string_view text, MinerRecord& record, const PositionList* positions) {
    const ValidUtf8Text utf8(text);
    sections::mac(utf8.view(), record, positions);
}

void parseMac(std::string_view text, MinerRecord& record, const ParseContext& context) {
    const ValidUtf8Text utf8(text);
    sections::mac(utf8.view(), record, context);
}

// Falls back to the entry-by-entry scan when there is no index or when the index was built over a
// different list than context.positions; the lists are compared by address.
void sections::mac(std::string_view text, MinerRecord& record, const ParseContext& context) {
    if (context.positionIndex == nullptr || context.positions == nullptr ||
        &context.positionIndex->list() != context.positions) {
        mac(text, record, context.positions);
        return;
    }
    std::string address = normalizeMac(text);
    // Position is set only on a match, so it keeps any earlier value otherwise; the MAC column is
    // always set.
    if (std::optional<std::string> place = context.positionIndex->lookup(address))
        record.set(column::Position, std::move(*place));
    record.set(column::MacAddr, std::move(address));
}

void sections::mac(std::string_view text, MinerRecord& record, const PositionList* positions) {
    std::string mac = normalizeMac(text);
    if (positions != nullptr) {
        if (std::optional<std::string> place = lookupPosition(*positions, mac))
            record.set(column::Position, std::move(*place));
    }
    record.set(column::MacAddr, std::move(mac));
}

// Missing fields of a short row are empty strings.
std::array<std::string, 7> splitBindingRow(std::string_view row) {
    std::string_view f[7];
    splitFields(row, ',', f);
    std::array<std::string, 7> fields;
    for (size_t i = 0; i < fields.size(); ++i) fields[i] = std::string(f[i]);
    return fields;
}

// Fields 2 and 3 of the row are the MAC and the place.
PositionEntry positionEntryFromBindingRow(std::string_view row) {
    std::array<std::string, 7> f = splitBindingRow(row);
    return PositionEntry{std::move(f[2]), std::move(f[3])};
}

PositionList loadPositionList(const IniFile& bindingIni) {
    PositionList list;
    const IniSection section = bindingIni.section("IP");
    // Count is only a bound: the rows are the keys the file holds below it.
    for (int i : section.numberedIndices({"IP"}, section.readInt("Count", 0))) {
        // Each row is read with a buffer of 1024; an absent key gives an empty row, and so an
        // entry with an empty MAC and place.
        const std::string row = section.readString(format("IP%d", i), "", 1024);
        list.push_back(positionEntryFromBindingRow(row));
    }
    return list;
}

void parsePowerSupplyMt17(std::string_view text, MinerRecord& record, double& measuredPower, std::string& status,
                          Language lang) {
    const ValidUtf8Text utf8(text);
    sections::powerSupplyMt17(utf8.view(), record, measuredPower, status, lang);
}

void sections::powerSupplyMt17(std::string_view text, MinerRecord& record, double& measuredPower, std::string& status,
                               Language lang) {
    std::string_view f[8];
    splitFields(text, '-', f);
    // Field 1 is appended after a dash only when it is not empty.
    std::string version(f[0]);
    if (!f[1].empty()) {
        version += '-';
        version += f[1];
    }
    record.set(column::PowerVersion, std::move(version));
    // Power is the product of fields 7 and 5 divided by 100: "2000" and "50" give 1000.
    // measuredPower keeps its value unless both fields are present.
    if (!f[5].empty() && !f[7].empty()) measuredPower = parseLeadingReal(f[7]) * parseLeadingReal(f[5]) / 100.0;
    // The status is replaced only on "off"; any other value leaves it untouched.
    if (f[6] == "off") status = shutdownWord(lang);
}

void parsePowerSupplyDashForm(std::string_view text, MinerRecord& record, std::string& status, Language lang) {
    const ValidUtf8Text utf8(text);
    sections::powerSupplyDashForm(utf8.view(), record, status, lang);
}

void sections::powerSupplyDashForm(std::string_view raw, MinerRecord& record, std::string& status, Language lang) {
    static constexpr std::string_view kRevisionTag = "--STM8_REV:V1.0--STM8";
    // The revision tag is removed first, so its dashes do not shift the field positions that
    // follow.
    const std::string text = removeAll(raw, kRevisionTag);
    std::string_view f[9];
    splitFields(text, '-', f);
    record.set(column::PowerVersion, joinDash(f[0], f[1], f[8]));
    if (f[2] == "off") status = shutdownWord(lang);
}

void parsePowerSupplyKeyList(std::string_view text, MinerRecord& record, std::string& status, Language lang) {
    const ValidUtf8Text utf8(text);
    sections::powerSupplyKeyList(utf8.view(), record, status, lang);
}

void sections::powerSupplyKeyList(std::string_view raw, MinerRecord& record, std::string& status, Language lang) {
    const std::string list = keyListText(raw);
    const KeyListNames::Values v = powerSupplyNames().find(list);
    // The version always has the form "name-revision-Vvendor"; with no values at all it is "--V".
    std::string version(v[PowerName]);
    version += '-';
    version += v[PowerRevision];
    version += "-V";
    version += v[PowerVender];
    record.set(column::PowerVersion, std::move(version));
    if (v[PowerOnOff] == "off") status = shutdownWord(lang);
}

void parseSwitchStates(std::string_view text, MinerRecord& record, Language lang) {
    const ValidUtf8Text utf8(text);
    sections::switchStates(utf8.view(), record, lang);
}

void sections::switchStates(std::string_view text, MinerRecord& record, Language lang) {
    // Only the first two comma items are examined; unknown names are ignored.
    std::string_view items[2];
    splitFields(text, ',', items);
    for (std::string_view item : items) {
        std::string_view nameValue[2];
        splitFields(item, '=', nameValue);
        if (nameValue[0] == "web_pool") record.set(column::WebPool, onOffWord(nameValue[1], lang));
        else if (nameValue[0] == "sshd") record.set(column::Ssh, onOffWord(nameValue[1], lang));
    }
}

void parsePermissions(std::string_view text, MinerRecord& record) {
    const ValidUtf8Text utf8(text);
    sections::permissions(utf8.view(), record);
}

void sections::permissions(std::string_view text, MinerRecord& record) { record.set(column::AccountPermission, text); }

void parseExtraMeasurements(std::string_view text, MinerRecord& record) {
    const ValidUtf8Text utf8(text);
    sections::extraMeasurements(utf8.view(), record);
}

void sections::extraMeasurements(std::string_view text, MinerRecord& record) {
    const ReplyKeys::Values v = extraKeys().find(text);
    // Uptime goes through durationText as an integer; the other measurements are copied as they
    // stand.
    record.set(column::UpTime, durationText(parseLeadingInteger(v[ExtraUptime])));
    record.set(column::Volt, v[PowerVOut]);
    record.set(column::PowerVIn, v[PowerVIn]);
    record.set(column::PowerIIn, v[PowerIIn]);
    record.set(column::SpdIn, v[FanSpeedIn]);
    record.set(column::SpdOut, v[FanSpeedOut]);
    record.set(column::PowerSpd, v[PowerFanSpeed]);
    record.set(column::Temp2, v[EnvTemp]);

    int boards = parseLeadingInt(v[BoardNum]);
    // The board count is capped so that a corrupt count cannot loop for long.
    if (boards > kMaxIndexedKeys) boards = kMaxIndexedKeys;
    std::string temperatures;
    for (int i = 0; i < boards; ++i) {
        if (!temperatures.empty()) temperatures += '_';
        // The board temperatures are joined with underscores, such as "60_62_58"; an empty value
        // still adds its separator.
        temperatures += v.indexed(i);
    }
    record.set(column::Temp1, std::move(temperatures));
}

// Lower-cases field 1, with '?' in place of every byte outside printable ASCII, and adds "_v", one
// character of field 4 and a '0'. That character is at index 2 when the field contains "HB" and at
// index 0 otherwise: "AB" with "HB3" gives "ab_v30", and an empty board field gives "ab_v0".
std::string modelVersionText(std::string_view identityText) {
    std::string_view f[5];
    splitFields(identityText, '-', f);
    std::string name;
    name.reserve(f[1].size());
    for (char c : f[1]) {
        const unsigned char u = static_cast<unsigned char>(c);
        const char printable = (u >= 0x20 && u < 0x7F) ? c : '?';
        name.push_back(static_cast<char>(printable >= 'A' && printable <= 'Z' ? printable - 'A' + 'a' : printable));
    }
    std::string_view board = f[4];
    const size_t index = board.find("HB") != std::string_view::npos ? 2 : 0;
    std::string_view kept = index < board.size() ? board.substr(index, 1) : std::string_view{};
    std::string out = name;
    out += "_v";
    out += kept;
    out += '0';
    return out;
}

}  // namespace tarnix
