#include "settings/tool_settings.h"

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

void loadToolSettings(const IniDocument& ini, ToolSettings& s) {
    const ToolSettings d;
    s.langTypeSel = ini.readInt(kSetting, "LangTypeSel", d.langTypeSel);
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

}  // namespace tarnix
