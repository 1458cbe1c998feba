#include "status/identity_parse.h"

#include <cstdint>
#include <cstdio>

#include "common/strings.h"
#include "common/time_text.h"
#include "settings/ini_file.h"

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
        if (start > text.size()) {
            fields[i] = {};
            continue;
        }
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            fields[i] = text.substr(start);
            start = text.size() + 1;
        } else {
            fields[i] = text.substr(start, end - start);
            start = end + 1;
        }
    }
}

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
        if (c == '\r') continue;
        out.push_back(c == '\n' ? ',' : c);
    }
    return out;
}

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
    out.append(a).append("-").append(b).append("-").append(c);
    return out;
}

std::string_view shutdownWord(Language lang) { return text(TextId::WordShutdown, lang); }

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

}  // namespace

std::string_view powerModeWord(std::string_view value) {
    switch (parseLeadingInt(value)) {
        case 0: return englishText(TextId::ReplyModeLow);
        case 1: return englishText(TextId::ReplyModeNormal);
        case 2: return englishText(TextId::ReplyModeHigh);
        default: return {};
    }
}

std::string_view lowPowerWord(std::string_view value) {
    switch (parseLeadingInt(value)) {
        case 0: return englishText(TextId::ReplyModeNormal);
        case 1: return englishText(TextId::ReplyModeLow);
        default: return {};
    }
}

std::string_view onOffWord(std::string_view value, Language lang) {
    return text(parseLeadingInt(value) > 0 ? TextId::ReplySwitchOn : TextId::ReplySwitchOff, lang);
}

void parseIdentityDashForm(std::string_view text, MinerRecord& record) {
    std::string_view f[10];
    splitFields(text, '-', f);
    record.set(column::MinerType, minerTypeText(f[1], f[4]));
    record.set(column::VersionInfo, joinDash(f[2], f[3], f[6]));
    record.set(column::TaggedHashRate, f[7]);
    record.set(column::CoinType, f[8]);
    record.set(column::Performance, lowPowerWord(f[9]));
}

void parseIdentityKeyList(std::string_view raw, MinerRecord& record, Language lang) {
    const std::string list = keyListText(raw);
    auto value = [&list](std::string_view name) { return lookupKeyList(list, name); };

    record.set(column::MinerType, minerTypeText(value("MinerType"), value("HashBoardVersion")));
    record.set(column::VersionInfo,
               joinDash(value("ControlBoardType"), value("ControlBoardVersion"), value("FirmwareVersion")));
    record.set(column::TaggedHashRate, value("DetectedHashRate"));
    record.set(column::CoinType, value("CoinType"));
    const std::string_view powerMode = value("PowerMode");
    record.set(column::Performance, !powerMode.empty() ? powerModeWord(powerMode) : lowPowerWord(value("LowPowerMode")));

    static constexpr std::string_view kSerialNames[4] = {"PcbSn0", "PcbSn1", "PcbSn2", "PcbSn3"};
    for (int k = 0; k < 4; ++k) record.set(column::PcbSn0 + k, value(kSerialNames[k]));

    const std::string_view chipData = value("ChipData");
    if (!chipData.empty()) record.set(column::ChipData, chipData);

    record.set(column::Api, onOffWord(value("MinerApiSwitch"), lang));

    const std::string_view fastBootName =
        list.find("HxminerFastBoot") != std::string::npos ? "HxminerFastBoot" : "CgminerFastBoot";
    std::string_view fastBoot = value(fastBootName);
    if (fastBoot.empty() || fastBoot == "false") fastBoot = "0";
    else if (fastBoot == "true") fastBoot = "1";
    if (fastBoot != "1" && fastBoot != "0") fastBoot = "0";
    record.set(column::FastBoot, onOffWord(fastBoot, lang));
}

std::string normalizeMac(std::string_view text) {
    std::string_view g[6];
    splitFields(text, ':', g);
    std::string out;
    out.reserve(17);
    for (int i = 0; i < 6; ++i) {
        if (i > 0) out.push_back(':');
        out += format("%02X", hexValue(g[i]));
    }
    return out;
}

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
        if (entry.find(key) != std::string::npos) return entry.substr(key.size());
    }
    return std::nullopt;
}

void parseMac(std::string_view text, MinerRecord& record, const PositionList* positions) {
    std::string mac = normalizeMac(text);
    if (positions != nullptr) {
        if (std::optional<std::string> place = lookupPosition(*positions, mac)) record.set(column::Position, std::move(*place));
    }
    record.set(column::MacAddr, std::move(mac));
}

std::array<std::string, 7> splitBindingRow(std::string_view row) {
    std::string_view f[7];
    splitFields(row, ',', f);
    std::array<std::string, 7> fields;
    for (size_t i = 0; i < fields.size(); ++i) fields[i] = std::string(f[i]);
    return fields;
}

PositionEntry positionEntryFromBindingRow(std::string_view row) {
    std::array<std::string, 7> f = splitBindingRow(row);
    return PositionEntry{std::move(f[2]), std::move(f[3])};
}

PositionList loadPositionList(const IniFile& bindingIni) {
    PositionList list;
    const IniSection section = bindingIni.section("IP");
    // Count is only a bound: the rows are the keys the file holds below it.
    for (int i : section.numberedIndices({"IP"}, section.readInt("Count", 0))) {
        const std::string row = section.readString(format("IP%d", i), "", 1024);
        list.push_back(positionEntryFromBindingRow(row));
    }
    return list;
}

void parsePowerSupplyMt17(std::string_view text, MinerRecord& record, double& measuredPower, std::string& status,
                          Language lang) {
    std::string_view f[8];
    splitFields(text, '-', f);
    std::string version(f[0]);
    if (!f[1].empty()) {
        version += '-';
        version += f[1];
    }
    record.set(column::PowerVersion, std::move(version));
    if (!f[5].empty() && !f[7].empty()) measuredPower = parseLeadingReal(f[7]) * parseLeadingReal(f[5]) / 100.0;
    if (f[6] == "off") status = shutdownWord(lang);
}

void parsePowerSupplyDashForm(std::string_view raw, MinerRecord& record, std::string& status, Language lang) {
    static constexpr std::string_view kRevisionTag = "--STM8_REV:V1.0--STM8";
    const std::string text = removeAll(raw, kRevisionTag);
    std::string_view f[9];
    splitFields(text, '-', f);
    record.set(column::PowerVersion, joinDash(f[0], f[1], f[8]));
    if (f[2] == "off") status = shutdownWord(lang);
}

void parsePowerSupplyKeyList(std::string_view raw, MinerRecord& record, std::string& status, Language lang) {
    const std::string list = keyListText(raw);
    std::string version(lookupKeyList(list, "PowerName"));
    version += '-';
    version += lookupKeyList(list, "PowerRevision");
    version += "-V";
    version += lookupKeyList(list, "PowerVender");
    record.set(column::PowerVersion, std::move(version));
    if (lookupKeyList(list, "PowerOnOff") == "off") status = shutdownWord(lang);
}

void parseSwitchStates(std::string_view text, MinerRecord& record, Language lang) {
    std::string_view items[2];
    splitFields(text, ',', items);
    for (std::string_view item : items) {
        std::string_view nameValue[2];
        splitFields(item, '=', nameValue);
        if (nameValue[0] == "web_pool") record.set(column::WebPool, onOffWord(nameValue[1], lang));
        else if (nameValue[0] == "sshd") record.set(column::Ssh, onOffWord(nameValue[1], lang));
    }
}

void parsePermissions(std::string_view text, MinerRecord& record) { record.set(column::AccountPermission, text); }

void parseExtraMeasurements(std::string_view text, MinerRecord& record) {
    record.set(column::UpTime, durationText(parseLeadingInteger(lookupValue(text, "Uptime="))));
    record.set(column::Volt, lookupValue(text, ",PowerVOut="));
    record.set(column::PowerVIn, lookupValue(text, ",PowerVIn="));
    record.set(column::PowerIIn, lookupValue(text, ",PowerIIn="));
    record.set(column::SpdIn, lookupValue(text, ",FanSpeedIn="));
    record.set(column::SpdOut, lookupValue(text, ",FanSpeedOut="));
    record.set(column::PowerSpd, lookupValue(text, ",PowerFanSpeed="));
    record.set(column::Temp2, lookupValue(text, ",EnvTemp="));

    int boards = parseLeadingInt(lookupValue(text, ",BoardNum="));
    if (boards > kMaxIndexedKeys) boards = kMaxIndexedKeys;
    std::string temperatures;
    char key[32];
    for (int i = 0; i < boards; ++i) {
        std::snprintf(key, sizeof key, ",BoardTemp%d=", i);
        const std::string_view value = lookupValue(text, key);
        if (!temperatures.empty()) temperatures += '_';
        temperatures += value;
    }
    record.set(column::Temp1, std::move(temperatures));
}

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
