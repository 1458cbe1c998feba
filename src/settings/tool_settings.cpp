#include "settings/tool_settings.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/strings.h"

namespace tarnix {

namespace defaults {
const char* const kPoolUrlPrimary = "stratum+tcp://stratum.velmora-pool.example:3333";
const char* const kPoolUrlSecondary = "stratum+tcp://stratum-backup.velmora-pool.example:3333";
const char* const kAboutUsCn = "https://www.tarnix.example/zh-cn/";
const char* const kAboutUsEn = "https://www.tarnix.example/en/";
const char* const kDownloadServer = "http://download.tarnix.example";
const char* const kFrameKeyA = "e15785ac8d4e4a175f56b25ceff77488ab3d657a0d2ea9b3842e60fff403b2df";
const char* const kFrameKeyB = "3470b3d9dfeda4443ddb9f5629a02803ee6dcf577ebc50c6c58159becc9a06e1";
const char* const kLegacyScrambleKey = "A96f4A51Lyxtbz";
const char* const kMaintenanceCredential = "qiktjn";

ProtocolConstants protocolConstants() {
    ProtocolConstants c;
    parseHexKey(kFrameKeyA, c.frameKeyA);
    parseHexKey(kFrameKeyB, c.frameKeyB);
    c.legacyScrambleKey = kLegacyScrambleKey;
    c.maintenanceCredential = kMaintenanceCredential;
    return c;
}
}  // namespace defaults

namespace {

constexpr const char* kSetting = "SETTING";
constexpr const char* kPools = "POOLS";

std::string poolKey(const char* name, int row) { return std::string(name) + std::to_string(row + 1); }

double readReal(const IniDocument& ini, const char* section, const char* key, const char* def,
                size_t buffer = kTextBuffer) {
    return parseLeadingReal(ini.readString(section, key, def, buffer));
}

using Changes = std::vector<IniFile::Change>;
void add(Changes& c, const char* section, const std::string& key, const std::string& value) {
    c.push_back({section, key, value, false});
}
void add(Changes& c, const char* section, const std::string& key, int value) {
    add(c, section, key, std::to_string(value));
}

}  // namespace

ToolSettings::ToolSettings() {
    pools[0].url = defaults::kPoolUrlPrimary;
    pools[1].url = defaults::kPoolUrlSecondary;
    pools[2].url = defaults::kPoolUrlPrimary;
    aboutUsServerUrlCn = defaults::kAboutUsCn;
    aboutUsServerUrlEn = defaults::kAboutUsEn;
    const std::string server = defaults::kDownloadServer;
    notificationMessageUrlCh = server + "/tarnixtool/notification-message-chinese.txt";
    notificationMessageUrlEn = server + "/tarnixtool/notification-message-english.txt";
    releaseHistoryUrlCh = server + "/tarnixtool/release-history-chinese.txt";
    releaseHistoryUrlEn = server + "/tarnixtool/release-history-english.txt";
    protocol = defaults::protocolConstants();
}

double clampPowerEfficiency(double value) {
    if (value <= 0) return 93.0;
    if (value > 100) return 100.0;
    return value;
}

bool parseHexKey(std::string_view text, std::array<uint8_t, 32>& key) {
    text = trim(text);
    if (text.size() != 64) return false;
    std::array<uint8_t, 32> out{};
    for (size_t i = 0; i < 64; ++i) {
        const char c = text[i];
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return false;
        out[i / 2] = static_cast<uint8_t>(out[i / 2] | (i % 2 == 0 ? v << 4 : v));
    }
    key = out;
    return true;
}

namespace {

// --lang of the command line: the language of this run, whatever LangTypeSel says, until the
// file's LangTypeSel changes (the operator saved another language in the settings dialog).
struct LanguageOverride {
    std::mutex mutex;
    std::optional<int> value;
    std::optional<int> fileValueSeen;
};

LanguageOverride& languageOverride() {
    static LanguageOverride o;
    return o;
}

int effectiveLanguage(int fileValue) {
    LanguageOverride& o = languageOverride();
    std::lock_guard lock(o.mutex);
    if (!o.value) return fileValue;
    if (!o.fileValueSeen) o.fileValueSeen = fileValue;
    if (*o.fileValueSeen != fileValue) {
        o.value.reset();
        return fileValue;
    }
    return *o.value;
}

}  // namespace

void setLanguageOverride(std::optional<int> langTypeSel) {
    LanguageOverride& o = languageOverride();
    std::lock_guard lock(o.mutex);
    o.value = langTypeSel;
    o.fileValueSeen.reset();
}

void loadToolSettings(const IniDocument& ini, ToolSettings& s) {
    const ToolSettings d;
    s.langTypeSel = effectiveLanguage(ini.readInt(kSetting, "LangTypeSel", d.langTypeSel));
    s.accountSel = ini.readInt(kSetting, "AccountSel", d.accountSel);
    s.accountName = ini.readString(kSetting, "AccountName", d.accountName, kShortBuffer);
    s.autoScanInterval = ini.readInt(kSetting, "AutoScanInterval", d.autoScanInterval);
    s.minerTimeout = ini.readInt(kSetting, "MinerTimeout", d.minerTimeout);
    s.minerConnections = ini.readInt(kSetting, "MinerConnections", d.minerConnections);
    s.upgradeThreadsSel = ini.readInt(kSetting, "UpgradeThreadsSel", d.upgradeThreadsSel);
    s.ipSuffixSel = ini.readInt(kSetting, "IPSuffixSel", d.ipSuffixSel);
    s.minimizeTypeSel = ini.readInt(kSetting, "MinimizeTypeSel", d.minimizeTypeSel);
    s.onStartupSel = ini.readInt(kSetting, "OnStartupSel", d.onStartupSel);
    s.listColumnDisplaySel = ini.readInt(kSetting, "ListColumnDisplaySel", d.listColumnDisplaySel);
    s.toolOnlineUpdateSel = ini.readInt(kSetting, "ToolOnlineUpdateSel", d.toolOnlineUpdateSel);
}

void loadOtherSettings(const IniDocument& ini, ToolSettings& s) {
    const ToolSettings d;
    for (int r = 0; r < 3; ++r) {
        PoolRow& row = s.pools[static_cast<size_t>(r)];
        const PoolRow& def = d.pools[static_cast<size_t>(r)];
        row.check = ini.readInt(kPools, poolKey("PoolCheck", r), def.check);
        row.url = ini.readString(kPools, poolKey("PoolUrl", r), def.url);
        row.worker = ini.readString(kPools, poolKey("Worker", r), def.worker);
        row.password = ini.readString(kPools, poolKey("Pwd", r), def.password);
        row.ipCheck = ini.readInt(kPools, poolKey("IPCheck", r), def.ipCheck);
    }
    s.fixedPools = ini.readInt(kPools, "FixedPools", d.fixedPools);
    s.coinType = ini.readInt(kPools, "CoinType", d.coinType);

    s.firmwareName = ini.readString("FIRMWARE", "FirmwareName", "");

    s.powerEfficiency = clampPowerEfficiency(readReal(ini, "POWER", "PowerEfficiency", "93"));
    s.fanInputVoltage = readReal(ini, "POWER", "FanInputVoltage", "12.25");

    const char* tool = "TOOL";
    s.sendFirmwareBurst = ini.readInt(tool, "SendFirmwareBurst", d.sendFirmwareBurst);
    s.aboutUsServerUrlCn = ini.readString(tool, "AboutUsServerUrlCn", d.aboutUsServerUrlCn);
    s.aboutUsServerUrlEn = ini.readString(tool, "AboutUsServerUrlEn", d.aboutUsServerUrlEn);
    s.httpPort = ini.readInt(tool, "HttpPort", d.httpPort);
    s.httpTimeoutTimes = ini.readInt(tool, "HttpTimeoutTimes", d.httpTimeoutTimes);
    s.noTarnixBrand = ini.readInt(tool, "NoTarnixBrand", d.noTarnixBrand);
    s.freqAdjustPercentMinimum = ini.readInt(tool, "FreqAdjustPercentMinimum", d.freqAdjustPercentMinimum);
    s.freqAdjustPercentMaximum = ini.readInt(tool, "FreqAdjustPercentMaximum", d.freqAdjustPercentMaximum);
    s.notificationMessageUrlCh = ini.readString(tool, "NotificationMessageUrlCh", d.notificationMessageUrlCh);
    s.notificationMessageUrlEn = ini.readString(tool, "NotificationMessageUrlEn", d.notificationMessageUrlEn);
    s.releaseHistoryUrlCh = ini.readString(tool, "ReleaseHistoryUrlCh", d.releaseHistoryUrlCh);
    s.releaseHistoryUrlEn = ini.readString(tool, "ReleaseHistoryUrlEn", d.releaseHistoryUrlEn);
    s.debugLogLevel = ini.readInt(tool, "DebugLogLevel", d.debugLogLevel);
    s.debugLogType = ini.readInt(tool, "DebugLogType", d.debugLogType);

    const char* calc = "CALCULATOR";
    s.bitcoinPrice = readReal(ini, calc, "BitcoinPrice", "50000", kShortBuffer);
    s.powerRate = readReal(ini, calc, "PowerRate", "0.4", kShortBuffer);
    s.netHashRate = readReal(ini, calc, "NetHashRate", "100000000", kShortBuffer);
    s.coinbaseValue = readReal(ini, calc, "CoinbaseValue", "12.5", kShortBuffer);

    const char* net = "NETWORK";
    s.netMask = ini.readString(net, "NetMask", d.netMask, kShortBuffer);
    s.broadCast = ini.readString(net, "BoradCast", d.broadCast, kShortBuffer);
    s.gateWay = ini.readString(net, "GateWay", d.gateWay, kShortBuffer);
    s.dns = ini.readString(net, "Dns", d.dns, kShortBuffer);

    s.superSel = ini.readInt("PERM", "SuperSel", d.superSel);
    s.user1Sel = ini.readInt("PERM", "User1Sel", d.user1Sel);
    s.user2Sel = ini.readInt("PERM", "User2Sel", d.user2Sel);
    s.user3Sel = ini.readInt("PERM", "User3Sel", d.user3Sel);

    // Protocol constants: a malformed key keeps the built-in value.
    const char* proto = "PROTOCOL";
    s.protocol = d.protocol;
    parseHexKey(ini.readString(proto, "FrameKeyA", ""), s.protocol.frameKeyA);
    parseHexKey(ini.readString(proto, "FrameKeyB", ""), s.protocol.frameKeyB);
    const std::string scramble = ini.readString(proto, "LegacyScrambleKey", "");
    if (!scramble.empty()) s.protocol.legacyScrambleKey = scramble;
    const std::string credential = ini.readString(proto, "MaintenanceCredential", "");
    if (!credential.empty()) s.protocol.maintenanceCredential = credential;
}

ToolSettings loadAllSettings(const IniDocument& ini) {
    ToolSettings s;
    loadOtherSettings(ini, s);
    loadToolSettings(ini, s);
    return s;
}

void loadToolSettings(const IniFile& ini, ToolSettings& s) { loadToolSettings(ini.read(), s); }
void loadOtherSettings(const IniFile& ini, ToolSettings& s) { loadOtherSettings(ini.read(), s); }
ToolSettings loadAllSettings(const IniFile& ini) { return loadAllSettings(ini.read()); }

bool saveToolSettings(IniFile& ini, const ToolSettings& s) {
    Changes c;
    add(c, kSetting, "AccountSel", s.accountSel);
    add(c, kSetting, "AccountName", s.accountName);
    add(c, kSetting, "AutoScanInterval", s.autoScanInterval);
    add(c, kSetting, "MinerTimeout", s.minerTimeout);
    add(c, kSetting, "MinerConnections", s.minerConnections);
    add(c, kSetting, "UpgradeThreadsSel", s.upgradeThreadsSel);
    add(c, kSetting, "IPSuffixSel", s.ipSuffixSel);
    add(c, kSetting, "LangTypeSel", s.langTypeSel);
    add(c, kSetting, "MinimizeTypeSel", s.minimizeTypeSel);
    add(c, kSetting, "OnStartupSel", s.onStartupSel);
    add(c, kSetting, "ListColumnDisplaySel", s.listColumnDisplaySel);
    add(c, kSetting, "ToolOnlineUpdateSel", s.toolOnlineUpdateSel);
    return ini.apply(c);
}

bool saveOnClose(IniFile& ini, const ToolSettings& s, const ToolSettings& loaded) {
    Changes c;
    auto changed = [&](const char* section, const std::string& key, const auto& now, const auto& before) {
        if (now != before) add(c, section, key, now);
    };
    auto rows = [&](const char* name, auto field) {
        for (size_t r = 0; r < 3; ++r)
            changed(kPools, poolKey(name, static_cast<int>(r)), s.pools[r].*field, loaded.pools[r].*field);
    };
    rows("PoolCheck", &PoolRow::check);
    rows("PoolUrl", &PoolRow::url);
    rows("Worker", &PoolRow::worker);
    rows("Pwd", &PoolRow::password);
    rows("IPCheck", &PoolRow::ipCheck);
    changed(kPools, "FixedPools", s.fixedPools, loaded.fixedPools);
    changed(kPools, "CoinType", s.coinType, loaded.coinType);
    changed("FIRMWARE", "FirmwareName", s.firmwareName, loaded.firmwareName);
    changed("TOOL", "DebugLogLevel", s.debugLogLevel, loaded.debugLogLevel);
    changed("TOOL", "DebugLogType", s.debugLogType, loaded.debugLogType);
    return ini.apply(c);
}

bool saveNetworkSettings(IniFile& ini, const ToolSettings& s) {
    Changes c;
    add(c, "NETWORK", "NetMask", s.netMask);
    add(c, "NETWORK", "BoradCast", s.broadCast);
    add(c, "NETWORK", "GateWay", s.gateWay);
    add(c, "NETWORK", "Dns", s.dns);
    return ini.apply(c);
}

bool savePermSettings(IniFile& ini, const ToolSettings& s) {
    Changes c;
    add(c, "PERM", "SuperSel", s.superSel);
    add(c, "PERM", "User1Sel", s.user1Sel);
    add(c, "PERM", "User2Sel", s.user2Sel);
    add(c, "PERM", "User3Sel", s.user3Sel);
    return ini.apply(c);
}

// ---------------------------------------------------------------------------------------------
// The key table

namespace {

constexpr long long kIntMin = -2147483648LL;
constexpr long long kIntMax = 2147483647LL;

SettingKeySpec integer(std::string_view section, std::string_view key, long long minimum, long long maximum,
                       std::string_view meaning) {
    return {section, key, SettingKind::Integer, minimum, maximum, 0, false, false, meaning};
}
SettingKeySpec textKey(std::string_view section, std::string_view key, size_t maxBytes, std::string_view meaning,
                       bool secret = false) {
    return {section, key, SettingKind::Text, 0, 0, maxBytes, false, secret, meaning};
}
SettingKeySpec real(std::string_view section, std::string_view key, std::string_view meaning) {
    return {section, key, SettingKind::Real, 0, 0, kShortBuffer - 1, false, false, meaning};
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string hexOf(const std::array<uint8_t, 32>& key) {
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : key) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string realText(double v) {
    std::string s = format("%.6f", v);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

}  // namespace

const std::vector<SettingKeySpec>& settingKeys() {
    static const std::vector<SettingKeySpec> kKeys = [] {
        const size_t text = kTextBuffer - 1;
        const size_t shortText = kShortBuffer - 1;
        std::vector<SettingKeySpec> k = {
            integer("SETTING", "LangTypeSel", 0, 1, "language: 0 Chinese, 1 English"),
            integer("SETTING", "AccountSel", 0, 3, "account of the settings dialog: 0 super, 1 user1, 2 user2, 3 user3"),
            textKey("SETTING", "AccountName", shortText, "account used to log in to miners"),
            integer("SETTING", "AutoScanInterval", 1, kIntMax, "seconds between two monitoring cycles"),
            integer("SETTING", "MinerTimeout", 1, kIntMax, "milliseconds to connect to a miner"),
            integer("SETTING", "MinerConnections", 1, 5000, "scan workers; upper bound of operation workers"),
            integer("SETTING", "UpgradeThreadsSel", 0, 19, "firmware upgrades run on at most value + 1 workers"),
            integer("SETTING", "IPSuffixSel", 0, 3, "worker-name suffix: the last value + 1 groups of the address"),
            integer("SETTING", "MinimizeTypeSel", 0, 1, "minimise to: 0 task bar, 1 system tray"),
            integer("SETTING", "OnStartupSel", 0, 2, "at start-up: 0 nothing, 1 monitor, 2 monitor in the tray"),
            integer("SETTING", "ListColumnDisplaySel", 0, 2, "table columns: 0 compact, 1 complete, 2 custom"),
            integer("SETTING", "ToolOnlineUpdateSel", 0, 1, "online update of the tool (stored only): 0 off, 1 on"),
        };
        for (int n = 1; n <= 3; ++n) {
            static const char* const kNames[][4] = {{"PoolCheck1", "PoolUrl1", "Worker1", "Pwd1"},
                                                    {"PoolCheck2", "PoolUrl2", "Worker2", "Pwd2"},
                                                    {"PoolCheck3", "PoolUrl3", "Worker3", "Pwd3"}};
            const auto& names = kNames[n - 1];
            k.push_back(integer("POOLS", names[0], 0, 1, "pool row takes part: 0 no, 1 yes"));
            k.push_back(textKey("POOLS", names[1], text, "pool address (stratum+tcp://host:port)"));
            k.push_back(textKey("POOLS", names[2], text, "worker name"));
            k.push_back(textKey("POOLS", names[3], text, "pool password", true));
        }
        for (const char* name : {"IPCheck1", "IPCheck2", "IPCheck3"})
            k.push_back(integer("POOLS", name, 0, 1, "kept only; no operation uses it"));
        k.push_back(integer("POOLS", "FixedPools", 0, 1, "a table click does not copy the row's pools: 0 off, 1 on"));
        k.push_back(integer("POOLS", "CoinType", 0, 2, "coin: 0 BTC, 1 DCR, 2 HC"));
        k.push_back(textKey("FIRMWARE", "FirmwareName", text, "the firmware file last chosen"));
        k.push_back(real("POWER", "PowerEfficiency", "power-supply efficiency in percent (<= 0: 93, above 100: 100)"));
        k.push_back(real("POWER", "FanInputVoltage", "fan supply voltage"));
        k.push_back(integer("TOOL", "SendFirmwareBurst", 0, 1, "firmware transfer: 1 in one burst, 0 in 1024-byte chunks"));
        k.push_back(textKey("TOOL", "AboutUsServerUrlCn", text, "page of Contact Us (Chinese)"));
        k.push_back(textKey("TOOL", "AboutUsServerUrlEn", text, "page of Contact Us (English)"));
        k.push_back(integer("TOOL", "HttpPort", 0, 65535, "TCP port of the HTTP data table"));
        k.push_back(integer("TOOL", "HttpTimeoutTimes", 1, kIntMax, "time-out count of the HTTP data table"));
        k.push_back(integer("TOOL", "NoTarnixBrand", 0, 1, "brand option of the firmware upgrade"));
        k.push_back(integer("TOOL", "FreqAdjustPercentMinimum", kIntMin, kIntMax, "lowest frequency adjustment (%)"));
        k.push_back(integer("TOOL", "FreqAdjustPercentMaximum", kIntMin, kIntMax, "highest frequency adjustment (%)"));
        k.push_back(textKey("TOOL", "NotificationMessageUrlCh", text, "notification text (Chinese)"));
        k.push_back(textKey("TOOL", "NotificationMessageUrlEn", text, "notification text (English)"));
        k.push_back(textKey("TOOL", "ReleaseHistoryUrlCh", text, "release history (Chinese)"));
        k.push_back(textKey("TOOL", "ReleaseHistoryUrlEn", text, "release history (English)"));
        k.push_back(integer("TOOL", "DebugLogLevel", 0, kIntMax, "log threshold (0: off)"));
        k.push_back(integer("TOOL", "DebugLogType", 0, 3, "log destinations: bit 0 the log file, bit 1 the debugger"));
        k.push_back(textKey("NETWORK", "NetMask", shortText, "network mask of static addresses"));
        k.push_back(textKey("NETWORK", "BoradCast", shortText, "broadcast address of static addresses"));
        k.push_back(textKey("NETWORK", "GateWay", shortText, "gateway of static addresses"));
        k.push_back(textKey("NETWORK", "Dns", shortText, "name servers of static addresses (separated by blanks)"));
        k.push_back(integer("PERM", "SuperSel", 0, 3, "permission level index of account super"));
        k.push_back(integer("PERM", "User1Sel", 0, 2, "permission level of user1"));
        k.push_back(integer("PERM", "User2Sel", 0, 2, "permission level of user2"));
        k.push_back(integer("PERM", "User3Sel", 0, 2, "permission level of user3"));
        k.push_back(real("CALCULATOR", "BitcoinPrice", "coin price"));
        k.push_back(real("CALCULATOR", "PowerRate", "electricity price per kWh"));
        k.push_back(real("CALCULATOR", "NetHashRate", "network hash rate"));
        k.push_back(real("CALCULATOR", "CoinbaseValue", "block reward"));
        k.push_back({"PROTOCOL", "FrameKeyA", SettingKind::HexKey, 0, 0, 64, true, true, "frame key A (64 hex digits)"});
        k.push_back({"PROTOCOL", "FrameKeyB", SettingKind::HexKey, 0, 0, 64, true, true, "frame key B (64 hex digits)"});
        k.push_back({"PROTOCOL", "LegacyScrambleKey", SettingKind::Text, 0, 0, 14, true, true,
                     "scramble key of the legacy frames (14 characters)"});
        k.push_back({"PROTOCOL", "MaintenanceCredential", SettingKind::Text, 0, 0, 6, true, true,
                     "maintenance credential of the legacy commands (6 characters)"});
        return k;
    }();
    return kKeys;
}

const SettingKeySpec* findSettingKey(std::string_view name) {
    std::string_view section;
    if (const size_t dot = name.find('.'); dot != std::string_view::npos) {
        section = name.substr(0, dot);
        name = name.substr(dot + 1);
    }
    for (const SettingKeySpec& spec : settingKeys())
        if (equalsIgnoringCase(spec.key, name) && (section.empty() || equalsIgnoringCase(spec.section, section)))
            return &spec;
    return nullptr;
}

std::optional<std::string> checkSettingValue(const SettingKeySpec& spec, std::string_view value) {
    const std::string key(spec.key);
    for (const char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return key + ": a value holds no control characters";
    switch (spec.kind) {
        case SettingKind::Integer: {
            size_t i = (!value.empty() && (value[0] == '-' || value[0] == '+')) ? 1 : 0;
            bool digits = i < value.size() && value.size() - i <= 11;
            for (size_t k = i; digits && k < value.size(); ++k) digits = value[k] >= '0' && value[k] <= '9';
            const long long number = digits ? std::stoll(std::string(value)) : 0;
            if (!digits || number < spec.minimum || number > spec.maximum)
                return format("%s: a whole number from %lld to %lld, not '%s'", key.c_str(), spec.minimum,
                              spec.maximum, std::string(value).c_str());
            return std::nullopt;
        }
        case SettingKind::Real: {
            const std::string text(value);
            char* end = nullptr;
            const double number = std::strtod(text.c_str(), &end);
            if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(number) ||
                text.find_first_of("xXnN") != std::string::npos)
                return key + ": a decimal number, not '" + text + "'";
            if (text.size() > spec.maxBytes) return format("%s: at most %zu characters", key.c_str(), spec.maxBytes);
            return std::nullopt;
        }
        case SettingKind::HexKey: {
            std::array<uint8_t, 32> bytes{};
            if (!parseHexKey(value, bytes)) return key + ": 64 hexadecimal digits";
            return std::nullopt;
        }
        case SettingKind::Text:
            if (!value.empty() && (value.front() == ' ' || value.back() == ' '))
                return key + ": no blanks at the start or the end (the file reader drops them)";
            if (spec.exact && value.size() != spec.maxBytes)
                return format("%s: exactly %zu characters", key.c_str(), spec.maxBytes);
            if (value.size() > spec.maxBytes) return format("%s: at most %zu bytes", key.c_str(), spec.maxBytes);
            return std::nullopt;
    }
    return std::nullopt;
}

std::string settingValueText(const SettingKeySpec& spec, const ToolSettings& s) {
    const std::string_view k = spec.key;
    const std::pair<std::string_view, int> integers[] = {
        {"LangTypeSel", s.langTypeSel}, {"AccountSel", s.accountSel}, {"AutoScanInterval", s.autoScanInterval},
        {"MinerTimeout", s.minerTimeout}, {"MinerConnections", s.minerConnections},
        {"UpgradeThreadsSel", s.upgradeThreadsSel}, {"IPSuffixSel", s.ipSuffixSel},
        {"MinimizeTypeSel", s.minimizeTypeSel}, {"OnStartupSel", s.onStartupSel},
        {"ListColumnDisplaySel", s.listColumnDisplaySel}, {"ToolOnlineUpdateSel", s.toolOnlineUpdateSel},
        {"PoolCheck1", s.pools[0].check}, {"PoolCheck2", s.pools[1].check}, {"PoolCheck3", s.pools[2].check},
        {"IPCheck1", s.pools[0].ipCheck}, {"IPCheck2", s.pools[1].ipCheck}, {"IPCheck3", s.pools[2].ipCheck},
        {"FixedPools", s.fixedPools}, {"CoinType", s.coinType}, {"SendFirmwareBurst", s.sendFirmwareBurst},
        {"HttpPort", s.httpPort}, {"HttpTimeoutTimes", s.httpTimeoutTimes}, {"NoTarnixBrand", s.noTarnixBrand},
        {"FreqAdjustPercentMinimum", s.freqAdjustPercentMinimum},
        {"FreqAdjustPercentMaximum", s.freqAdjustPercentMaximum}, {"DebugLogLevel", s.debugLogLevel},
        {"DebugLogType", s.debugLogType}, {"SuperSel", s.superSel}, {"User1Sel", s.user1Sel},
        {"User2Sel", s.user2Sel}, {"User3Sel", s.user3Sel}};
    for (const auto& [name, value] : integers)
        if (k == name) return std::to_string(value);
    const std::pair<std::string_view, const std::string*> texts[] = {
        {"AccountName", &s.accountName}, {"PoolUrl1", &s.pools[0].url}, {"PoolUrl2", &s.pools[1].url},
        {"PoolUrl3", &s.pools[2].url}, {"Worker1", &s.pools[0].worker}, {"Worker2", &s.pools[1].worker},
        {"Worker3", &s.pools[2].worker}, {"Pwd1", &s.pools[0].password}, {"Pwd2", &s.pools[1].password},
        {"Pwd3", &s.pools[2].password}, {"FirmwareName", &s.firmwareName},
        {"AboutUsServerUrlCn", &s.aboutUsServerUrlCn}, {"AboutUsServerUrlEn", &s.aboutUsServerUrlEn},
        {"NotificationMessageUrlCh", &s.notificationMessageUrlCh},
        {"NotificationMessageUrlEn", &s.notificationMessageUrlEn}, {"ReleaseHistoryUrlCh", &s.releaseHistoryUrlCh},
        {"ReleaseHistoryUrlEn", &s.releaseHistoryUrlEn}, {"NetMask", &s.netMask}, {"BoradCast", &s.broadCast},
        {"GateWay", &s.gateWay}, {"Dns", &s.dns}, {"LegacyScrambleKey", &s.protocol.legacyScrambleKey},
        {"MaintenanceCredential", &s.protocol.maintenanceCredential}};
    for (const auto& [name, value] : texts)
        if (k == name) return *value;
    const std::pair<std::string_view, double> reals[] = {
        {"PowerEfficiency", s.powerEfficiency}, {"FanInputVoltage", s.fanInputVoltage},
        {"BitcoinPrice", s.bitcoinPrice}, {"PowerRate", s.powerRate}, {"NetHashRate", s.netHashRate},
        {"CoinbaseValue", s.coinbaseValue}};
    for (const auto& [name, value] : reals)
        if (k == name) return realText(value);
    if (k == "FrameKeyA") return hexOf(s.protocol.frameKeyA);
    if (k == "FrameKeyB") return hexOf(s.protocol.frameKeyB);
    return {};
}

}  // namespace tarnix
