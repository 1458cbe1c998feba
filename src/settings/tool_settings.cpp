/*
 * Keeps every system.ini key in one table and drives loading, saving, validation and the key
 * listing from it. Each KeyRow pairs a SettingKeySpec with an accessor that returns the address of
 * its ToolSettings member, so generic code can read or write any key by its kind. A default-built
 * ToolSettings supplies every fallback. Loading passes each row through loadKey, which applies the
 * row's Rule. Saving collects one group's rows, orders them by rank and hands a single batch of
 * changes to IniFile::apply. A process-wide, mutex-guarded override lets --lang win over
 * LangTypeSel until the file's own value changes.
 */
#include "settings/tool_settings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <variant>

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

// Starts from the defaults of ProtocolConstants. Each frame key is replaced only when its built-in
// hex text parses; the two text constants are assigned as they stand.
ProtocolConstants protocolConstants() {
    ProtocolConstants c;
    c.frameKeyA = parseHexKey(kFrameKeyA).value_or(c.frameKeyA);
    c.frameKeyB = parseHexKey(kFrameKeyB).value_or(c.frameKeyB);
    c.legacyScrambleKey = kLegacyScrambleKey;
    c.maintenanceCredential = kMaintenanceCredential;
    return c;
}
}  // namespace defaults

// The values set here are also the loader's defaults, because loadKey reads each fallback from a
// freshly built ToolSettings. Pool rows 0 and 2 share the primary address, while row 1 gets the
// secondary one.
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
    // Zero or a negative value becomes 93 and a value above 100 becomes 100; anything else stands.
    // For example, -5 gives 93, 150 gives 100 and 88.5 stays.
    if (value <= 0) return 93.0;
    if (value > 100) return 100.0;
    return value;
}

std::optional<std::array<uint8_t, 32>> parseHexKey(std::string_view text) {
    // After trimming, the key needs exactly 64 hex digits in either case; anything else gives
    // nullopt.
    text = trim(text);
    if (text.size() != 64) return std::nullopt;
    std::array<uint8_t, 32> out{};
    for (size_t i = 0; i < 64; ++i) {
        const char c = text[i];
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return std::nullopt;
        // Two digits fill one byte, with the even index as the high nibble: "1f" gives 0x1f. The
        // array starts zeroed, so the OR just merges the two nibbles.
        out[i / 2] = static_cast<uint8_t>(out[i / 2] | (i % 2 == 0 ? v << 4 : v));
    }
    return out;
}

namespace {

// --lang of the command line: the language of this run, whatever LangTypeSel says, until the
// file's LangTypeSel changes (the operator saved another language in the settings dialog).
struct LanguageOverride {
    std::mutex mutex;
    // The --lang value. It is unset when there is no override, or once the file's value has
    // changed.
    std::optional<int> value;
    // The LangTypeSel seen by the first load after the override was set; a later load that sees a
    // different value drops the override.
    std::optional<int> fileValueSeen;
};

LanguageOverride& languageOverride() {
    static LanguageOverride o;
    return o;
}

// Example: --lang gives 1 and the file holds 0. The first call records 0 and returns 1, and so
// does every later load while the file still holds 0. When a load sees the file's value change,
// the override is reset and the file's value wins from then on.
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
    // Setting a value clears the recorded file value, so the next load records it afresh. Passing
    // nullopt removes the override.
    o.value = langTypeSel;
    o.fileValueSeen.reset();
}

// ---------------------------------------------------------------------------------------------
// The key table: every key of system.ini once, with its section, its member of ToolSettings (whose
// initial value is the key's default), its type and bounds, how the reader keeps it, and the save
// that writes it. Loading, saving, `settings` and the configuration reference all go through it.

namespace {

// The bounds of a 32-bit int, for keys that accept any int value.
constexpr long long kIntMin = -2147483648LL;
constexpr long long kIntMax = 2147483647LL;
constexpr long long kRealMax = 1000000000000000000LL;  // 1e18: no price, rate or hash rate reaches it

// Where a key's value lives in ToolSettings.
using IntField = int* (*)(ToolSettings&);
using TextField = std::string* (*)(ToolSettings&);
using RealField = double* (*)(ToolSettings&);
using HexKeyField = std::array<uint8_t, 32>* (*)(ToolSettings&);
using Field = std::variant<IntField, TextField, RealField, HexKeyField>;

// Each instantiation is a plain function returning a member's address, so it converts to one of
// the function-pointer types that Field holds.
template <auto Member>
auto* member(ToolSettings& s) {
    return &(s.*Member);
}
// The pool row is fixed when the template is instantiated, giving one accessor per row and member.
template <size_t Row, auto Member>
auto* pool(ToolSettings& s) {
    return &(s.pools[Row].*Member);
}
template <auto Member>
auto* protocolMember(ToolSettings& s) {
    return &(s.protocol.*Member);
}

// The save that writes a key; keys of one save are written in the order of their `rank`.
enum class Save : unsigned char {
    None,      // read only
    Settings,  // saveToolSettings: the settings dialog's OK
    OnClose,   // saveOnClose: only when changed since the load
    Network,   // saveNetworkSettings
    Perm,      // savePermSettings
};

// What the loader does beyond "the file's value, else the default".
enum class Rule : unsigned char {
    Plain,
    Language,           // --lang overrides the file's value (effectiveLanguage)
    ClampEfficiency,    // clampPowerEfficiency
    EmptyKeepsDefault,  // an empty value keeps the built-in one
    Duration,           // becomes a wait: a value outside the range reads as the nearest bound
};

// One row of the key table. Every builder method returns a changed copy, so a row is composed by
// chaining calls on the value a maker function returns.
struct KeyRow {
    SettingKeySpec spec;
    Field field;
    size_t buffer = kTextBuffer;  // the reader's buffer, terminator included
    Save save = Save::None;
    // The row's position within its save. Rows with equal rank keep their table order, because the
    // sort is stable.
    int rank = 0;
    Rule rule = Rule::Plain;

    KeyRow savedBy(Save group, int position) const {
        KeyRow row = *this;
        row.save = group;
        row.rank = position;
        return row;
    }
    KeyRow withRule(Rule r) const {
        KeyRow row = *this;
        row.rule = r;
        return row;
    }
    KeyRow shaped(TextShape shape) const {
        KeyRow row = *this;
        row.spec.shape = shape;
        return row;
    }
    // A real from `minimum` to `maximum` (above `minimum` when `above`).
    KeyRow within(long long minimum, long long maximum, bool above = false) const {
        KeyRow row = *this;
        row.spec.realBounded = true;
        row.spec.minimum = minimum;
        row.spec.maximum = maximum;
        row.spec.realAboveMinimum = above;
        return row;
    }
    KeyRow readWith(size_t bufferSize) const {
        KeyRow row = *this;
        row.buffer = bufferSize;
        return row;
    }
};

KeyRow integer(std::string_view section, std::string_view key, IntField field, long long minimum, long long maximum,
               std::string_view meaning) {
    // Integer rows keep the default text buffer. Their bounds serve both checkSettingValue and the
    // Duration clamp of loadKey.
    return {{section, key, SettingKind::Integer, minimum, maximum, 0, false, false, meaning}, field};
}
KeyRow textKey(std::string_view section, std::string_view key, TextField field, size_t buffer, std::string_view meaning,
               bool secret = false) {
    // The byte limit is the buffer less its terminator, so a value the checker accepts fits the
    // reader's buffer.
    return {{section, key, SettingKind::Text, 0, 0, buffer - 1, false, secret, meaning}, field, buffer};
}
// Exactly `length` characters, a secret (the protocol's).
KeyRow exactSecret(std::string_view section, std::string_view key, TextField field, size_t length,
                   std::string_view meaning) {
    // Secret rows get EmptyKeepsDefault, so an empty file value keeps the built-in one, and the
    // exact flag makes the checker require exactly `length` characters.
    return KeyRow{{section, key, SettingKind::Text, 0, 0, length, true, true, meaning}, field}.withRule(
        Rule::EmptyKeepsDefault);
}
KeyRow real(std::string_view section, std::string_view key, RealField field, size_t buffer, std::string_view meaning) {
    // The byte limit for the checker is always the short buffer less one, whatever buffer the
    // reader is given.
    return {{section, key, SettingKind::Real, 0, 0, kShortBuffer - 1, false, false, meaning}, field, buffer};
}
KeyRow hexKey(std::string_view section, std::string_view key, HexKeyField field, std::string_view meaning) {
    // Always exactly 64 characters, marked secret, so settingProblems reports only "malformed" and
    // never the value.
    return {{section, key, SettingKind::HexKey, 0, 0, 64, true, true, meaning}, field};
}

const std::vector<KeyRow>& keyTable() {
    // Built once on first use by an immediately invoked lambda; a function-local static is
    // initialised only once even with several threads. Table order is the order of loading within
    // each half, of settingKeys and of settingProblems.
    static const std::vector<KeyRow> kRows = [] {
        const size_t text = kTextBuffer;
        const size_t shortText = kShortBuffer;
        const Save settings = Save::Settings, onClose = Save::OnClose;
        using S = ToolSettings;
        std::vector<KeyRow> k = {
            integer("SETTING", "LangTypeSel", member<&S::langTypeSel>, 0, 1, "language: 0 Chinese, 1 English")
                .savedBy(settings, 8)
                .withRule(Rule::Language),
            integer("SETTING", "AccountSel", member<&S::accountSel>, 0, 3,
                    "account of the settings dialog: 0 super, 1 user1, 2 user2, 3 user3")
                .savedBy(settings, 1),
            textKey("SETTING", "AccountName", member<&S::accountName>, shortText, "account used to log in to miners")
                .savedBy(settings, 2),
            integer("SETTING", "AutoScanInterval", member<&S::autoScanInterval>, 1, 86400,
                    "seconds between two monitoring cycles")
                .savedBy(settings, 3)
                .withRule(Rule::Duration),
            integer("SETTING", "MinerTimeout", member<&S::minerTimeout>, 1, 60000, "milliseconds to connect to a miner")
                .savedBy(settings, 4)
                .withRule(Rule::Duration),
            integer("SETTING", "MinerConnections", member<&S::minerConnections>, 1, 5000,
                    "scan workers; upper bound of operation workers")
                .savedBy(settings, 5),
            integer("SETTING", "UpgradeThreadsSel", member<&S::upgradeThreadsSel>, 0, 19,
                    "firmware upgrades run on at most value + 1 workers")
                .savedBy(settings, 6),
            integer("SETTING", "IPSuffixSel", member<&S::ipSuffixSel>, 0, 3,
                    "worker-name suffix: the last value + 1 groups of the address")
                .savedBy(settings, 7),
            integer("SETTING", "MinimizeTypeSel", member<&S::minimizeTypeSel>, 0, 1,
                    "minimise to: 0 task bar, 1 system tray")
                .savedBy(settings, 9),
            integer("SETTING", "OnStartupSel", member<&S::onStartupSel>, 0, 2,
                    "at start-up: 0 nothing, 1 monitor, 2 monitor in the tray")
                .savedBy(settings, 10),
            integer("SETTING", "ListColumnDisplaySel", member<&S::listColumnDisplaySel>, 0, 2,
                    "table columns: 0 compact, 1 complete, 2 custom")
                .savedBy(settings, 11),
            integer("SETTING", "ToolOnlineUpdateSel", member<&S::toolOnlineUpdateSel>, 0, 1,
                    "online update of the tool (stored only): 0 off, 1 on")
                .savedBy(settings, 12),

            // The close saves the pool rows field by field: every row's PoolCheck, then PoolUrl ...
            integer("POOLS", "PoolCheck1", pool<0, &PoolRow::check>, 0, 1, "pool row takes part: 0 no, 1 yes")
                .savedBy(onClose, 1),
            textKey("POOLS", "PoolUrl1", pool<0, &PoolRow::url>, text, "pool address (stratum+tcp://host:port)")
                .savedBy(onClose, 4),
            textKey("POOLS", "Worker1", pool<0, &PoolRow::worker>, text, "worker name").savedBy(onClose, 7),
            textKey("POOLS", "Pwd1", pool<0, &PoolRow::password>, text, "pool password", true).savedBy(onClose, 10),
            integer("POOLS", "PoolCheck2", pool<1, &PoolRow::check>, 0, 1, "pool row takes part: 0 no, 1 yes")
                .savedBy(onClose, 2),
            textKey("POOLS", "PoolUrl2", pool<1, &PoolRow::url>, text, "pool address (stratum+tcp://host:port)")
                .savedBy(onClose, 5),
            textKey("POOLS", "Worker2", pool<1, &PoolRow::worker>, text, "worker name").savedBy(onClose, 8),
            textKey("POOLS", "Pwd2", pool<1, &PoolRow::password>, text, "pool password", true).savedBy(onClose, 11),
            integer("POOLS", "PoolCheck3", pool<2, &PoolRow::check>, 0, 1, "pool row takes part: 0 no, 1 yes")
                .savedBy(onClose, 3),
            textKey("POOLS", "PoolUrl3", pool<2, &PoolRow::url>, text, "pool address (stratum+tcp://host:port)")
                .savedBy(onClose, 6),
            textKey("POOLS", "Worker3", pool<2, &PoolRow::worker>, text, "worker name").savedBy(onClose, 9),
            textKey("POOLS", "Pwd3", pool<2, &PoolRow::password>, text, "pool password", true).savedBy(onClose, 12),
            integer("POOLS", "IPCheck1", pool<0, &PoolRow::ipCheck>, 0, 1, "kept only; no operation uses it")
                .savedBy(onClose, 13),
            integer("POOLS", "IPCheck2", pool<1, &PoolRow::ipCheck>, 0, 1, "kept only; no operation uses it")
                .savedBy(onClose, 14),
            integer("POOLS", "IPCheck3", pool<2, &PoolRow::ipCheck>, 0, 1, "kept only; no operation uses it")
                .savedBy(onClose, 15),
            integer("POOLS", "FixedPools", member<&S::fixedPools>, 0, 1,
                    "a table click does not copy the row's pools: 0 off, 1 on")
                .savedBy(onClose, 16),
            integer("POOLS", "CoinType", member<&S::coinType>, 0, 2, "coin: 0 BTC, 1 DCR, 2 HC").savedBy(onClose, 17),

            textKey("FIRMWARE", "FirmwareName", member<&S::firmwareName>, text, "the firmware file last chosen")
                .savedBy(onClose, 18),

            real("POWER", "PowerEfficiency", member<&S::powerEfficiency>, text,
                 "power-supply efficiency in percent (<= 0: 93, above 100: 100)")
                .withRule(Rule::ClampEfficiency),
            real("POWER", "FanInputVoltage", member<&S::fanInputVoltage>, text, "fan supply voltage").within(0, 1000),

            integer("TOOL", "SendFirmwareBurst", member<&S::sendFirmwareBurst>, 0, 1,
                    "firmware transfer: 1 in one burst, 0 in 1024-byte chunks"),
            textKey("TOOL", "AboutUsServerUrlCn", member<&S::aboutUsServerUrlCn>, text, "page of Contact Us (Chinese)"),
            textKey("TOOL", "AboutUsServerUrlEn", member<&S::aboutUsServerUrlEn>, text, "page of Contact Us (English)"),
            integer("TOOL", "HttpPort", member<&S::httpPort>, 1, 65535, "TCP port of the HTTP data table"),
            integer("TOOL", "HttpTimeoutTimes", member<&S::httpTimeoutTimes>, 1, 1000,
                    "time-out count of the HTTP data table")
                .withRule(Rule::Duration),
            integer("TOOL", "NoTarnixBrand", member<&S::noTarnixBrand>, 0, 1, "brand option of the firmware upgrade"),
            integer("TOOL", "FreqAdjustPercentMinimum", member<&S::freqAdjustPercentMinimum>, kIntMin, kIntMax,
                    "lowest frequency adjustment (%)"),
            integer("TOOL", "FreqAdjustPercentMaximum", member<&S::freqAdjustPercentMaximum>, kIntMin, kIntMax,
                    "highest frequency adjustment (%)"),
            textKey("TOOL", "NotificationMessageUrlCh", member<&S::notificationMessageUrlCh>, text,
                    "notification text (Chinese)"),
            textKey("TOOL", "NotificationMessageUrlEn", member<&S::notificationMessageUrlEn>, text,
                    "notification text (English)"),
            textKey("TOOL", "ReleaseHistoryUrlCh", member<&S::releaseHistoryUrlCh>, text, "release history (Chinese)"),
            textKey("TOOL", "ReleaseHistoryUrlEn", member<&S::releaseHistoryUrlEn>, text, "release history (English)"),
            integer("TOOL", "DebugLogLevel", member<&S::debugLogLevel>, 0, 3, "log threshold (0: off)")
                .savedBy(onClose, 19),
            integer("TOOL", "DebugLogType", member<&S::debugLogType>, 0, 3,
                    "log destinations: bit 0 the log file, bit 1 the debugger")
                .savedBy(onClose, 20),

            textKey("NETWORK", "NetMask", member<&S::netMask>, shortText, "network mask of static addresses")
                .savedBy(Save::Network, 1)
                .shaped(TextShape::Address),
            textKey("NETWORK", "BoradCast", member<&S::broadCast>, shortText, "broadcast address of static addresses")
                .savedBy(Save::Network, 2)
                .shaped(TextShape::Address),
            textKey("NETWORK", "GateWay", member<&S::gateWay>, shortText, "gateway of static addresses")
                .savedBy(Save::Network, 3)
                .shaped(TextShape::Address),
            textKey("NETWORK", "Dns", member<&S::dns>, shortText,
                    "name servers of static addresses (separated by blanks)")
                .savedBy(Save::Network, 4)
                .shaped(TextShape::AddressList),

            integer("PERM", "SuperSel", member<&S::superSel>, 0, 3, "permission level index of account super")
                .savedBy(Save::Perm, 1),
            integer("PERM", "User1Sel", member<&S::user1Sel>, 0, 2, "permission level of user1").savedBy(Save::Perm, 2),
            integer("PERM", "User2Sel", member<&S::user2Sel>, 0, 2, "permission level of user2").savedBy(Save::Perm, 3),
            integer("PERM", "User3Sel", member<&S::user3Sel>, 0, 2, "permission level of user3").savedBy(Save::Perm, 4),

            real("CALCULATOR", "BitcoinPrice", member<&S::bitcoinPrice>, shortText, "coin price").within(0, kRealMax),
            real("CALCULATOR", "PowerRate", member<&S::powerRate>, shortText, "electricity price per kWh")
                .within(0, kRealMax),
            real("CALCULATOR", "NetHashRate", member<&S::netHashRate>, shortText, "network hash rate")
                .within(0, kRealMax, true),
            real("CALCULATOR", "CoinbaseValue", member<&S::coinbaseValue>, shortText, "block reward")
                .within(0, kRealMax),

            // A malformed key keeps the built-in value.
            hexKey("PROTOCOL", "FrameKeyA", protocolMember<&ProtocolConstants::frameKeyA>,
                   "frame key A (64 hex digits)"),
            hexKey("PROTOCOL", "FrameKeyB", protocolMember<&ProtocolConstants::frameKeyB>,
                   "frame key B (64 hex digits)"),
            exactSecret("PROTOCOL", "LegacyScrambleKey", protocolMember<&ProtocolConstants::legacyScrambleKey>, 14,
                        "scramble key of the legacy frames (14 characters)"),
            exactSecret("PROTOCOL", "MaintenanceCredential", protocolMember<&ProtocolConstants::maintenanceCredential>,
                        6, "maintenance credential of the legacy commands (6 characters)"),
        };
        return k;
    }();
    return kRows;
}

// The member of a row in `s` (const: the row's field only reads it then).
template <typename T>
T* fieldOf(const KeyRow& row, const ToolSettings& s) {
    using Access = T* (*)(ToolSettings&);
    // The caller picks T from the row's kind; a type that does not match throws
    // bad_variant_access. The const_cast lets one accessor type serve reading and writing, and
    // with a const ToolSettings the callers here only read through the pointer.
    return std::get<Access>(row.field)(const_cast<ToolSettings&>(s));
}

std::string hexOf(const std::array<uint8_t, 32>& key) {
    // Lower-case digits, high nibble first, so a key prints back as 64 digits that parseHexKey
    // accepts.
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : key) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string realText(double v) {
    // Six decimals, then trailing zeros and a bare point are dropped: 93.5 gives "93.500000" and
    // then "93.5", and 100 gives "100". A value below 0.0000005 prints as "0".
    std::string s = format("%.6f", v);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// The value of a row in `s` as the file holds it.
std::string valueText(const KeyRow& row, const ToolSettings& s) {
    switch (row.spec.kind) {
        case SettingKind::Integer:
            return std::to_string(*fieldOf<int>(row, s));
        case SettingKind::Text:
            return *fieldOf<std::string>(row, s);
        case SettingKind::Real:
            return realText(*fieldOf<double>(row, s));
        case SettingKind::HexKey:
            return hexOf(*fieldOf<std::array<uint8_t, 32>>(row, s));
    }
    return {};
}

// An integer as the profile reader takes it: blanks, an optional sign, then a digit.
bool startsWithWholeNumber(std::string_view text) {
    // Only the start is checked: "12abc" and " +7" qualify, while "abc" and "-" do not.
    text = trim(text);
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
    return !text.empty() && text[0] >= '0' && text[0] <= '9';
}

// The decimal number at the start of a text (blanks, sign, digits, a point, an exponent), as the
// profile's real reader takes it; none without a digit or when it is not finite. Hexadecimal,
// "inf" and "nan" are no decimals.
std::optional<double> leadingDecimal(std::string_view text) {
    text = trim(text);
    // Examples: " 1.5e3x" scans "1.5e3" and gives 1500. "1e" keeps just "1" because the exponent
    // has no digit. ".5" counts as a decimal. "0x10" scans only "0" and gives 0.
    size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t k = i + 1;
        if (k < text.size() && (text[k] == '-' || text[k] == '+')) ++k;
        if (k < text.size() && text[k] >= '0' && text[k] <= '9') {
            while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k;
            i = k;
        }
    }
    // Only the scanned prefix is passed on, so parseLeadingReal never sees hexadecimal or infinity
    // forms that lie past it.
    const double value = parseLeadingReal(text.substr(0, i));
    // An overflow such as "1e999" gives an infinite value and therefore no number.
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

bool realInRange(const SettingKeySpec& spec, double value) {
    if (!spec.realBounded) return true;
    const auto minimum = static_cast<double>(spec.minimum), maximum = static_cast<double>(spec.maximum);
    // The bounds are compared as doubles. With realAboveMinimum the minimum itself is rejected, so
    // NetHashRate must be above 0, while the other calculator keys accept 0.
    return (spec.realAboveMinimum ? value > minimum : value >= minimum) && value <= maximum;
}

// A dotted quad: four fields of one to three digits, each at most 255.
bool isDottedQuad(std::string_view text) {
    int fields = 0;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        const std::string_view field = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        if (field.empty() || field.size() > 3 || field.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        // With at most three digits, stoi stays well within int range.
        if (std::stoi(std::string(field)) > 255) return false;
        ++fields;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return fields == 4;
}

// Reads one key into `s`: the file's value, else the default `d` holds.
void loadKey(const IniDocument& ini, const KeyRow& row, ToolSettings& s, const ToolSettings& d) {
    const std::string_view section = row.spec.section, key = row.spec.key;
    switch (row.spec.kind) {
        case SettingKind::Integer: {
            const int fallback = *fieldOf<int>(row, d);
            // A value that does not start with a number is a mistake, not 0: the default holds.
            int value = ini.hasKey(section, key) && !startsWithWholeNumber(ini.readString(section, key, "", row.buffer))
                            ? fallback
                            : ini.readInt(section, key, fallback);
            // Duration rows clamp to their bounds, so an AutoScanInterval of 0 becomes 1 and
            // 100000 becomes 86400. Other integers keep an out-of-range value as read.
            if (row.rule == Rule::Duration)
                value = static_cast<int>(std::clamp<long long>(value, row.spec.minimum, row.spec.maximum));
            *fieldOf<int>(row, s) = row.rule == Rule::Language ? effectiveLanguage(value) : value;
            return;
        }
        case SettingKind::Text: {
            const std::string& fallback = *fieldOf<std::string>(row, d);
            // Used by the exact secrets: an empty or absent value keeps the built-in text, and any
            // other text is taken as read, even with the wrong length.
            if (row.rule == Rule::EmptyKeepsDefault) {
                const std::string value = ini.readString(section, key, "", row.buffer);
                *fieldOf<std::string>(row, s) = value.empty() ? fallback : value;
            } else {
                *fieldOf<std::string>(row, s) = ini.readString(section, key, fallback, row.buffer);
            }
            return;
        }
        case SettingKind::Real: {
            const std::string value = ini.readString(section, key, "", row.buffer);
            const double fallback = *fieldOf<double>(row, d);
            // Decimal only (no hexadecimal, infinity or NaN), and inside the key's range.
            double number = fallback;
            // An absent key keeps the default. A present value that is not a decimal, or is out of
            // the row's range, also keeps the default.
            if (ini.hasKey(section, key)) {
                const std::optional<double> read = leadingDecimal(value);
                // ClampEfficiency skips the range test because the clamp below handles range: 150
                // is read and then becomes 100.
                number = read && (row.rule == Rule::ClampEfficiency || realInRange(row.spec, *read)) ? *read : fallback;
            }
            *fieldOf<double>(row, s) = row.rule == Rule::ClampEfficiency ? clampPowerEfficiency(number) : number;
            return;
        }
        case SettingKind::HexKey: {
            std::array<uint8_t, 32>& target = *fieldOf<std::array<uint8_t, 32>>(row, s);
            // The default is written first and is replaced only when the file holds a valid
            // 64-digit key, so an absent or malformed key keeps the built-in one.
            target = *fieldOf<std::array<uint8_t, 32>>(row, d);
            if (const auto read = parseHexKey(ini.readString(section, key, "", row.buffer))) target = *read;
            return;
        }
    }
}

// Splits the table into the SETTING section and all the others, for the two load functions.
bool isSettingSection(const KeyRow& row) { return row.spec.section == "SETTING"; }

// Writes the keys of one save in their order; with `loaded`, only those whose value differs.
bool saveKeys(IniFile& ini, Save group, const ToolSettings& s, const ToolSettings* loaded = nullptr) {
    std::vector<const KeyRow*> rows;
    // Rows of other groups, including the read-only ones, are never written.
    for (const KeyRow& row : keyTable())
        if (row.save == group) rows.push_back(&row);
    std::stable_sort(rows.begin(), rows.end(), [](const KeyRow* a, const KeyRow* b) { return a->rank < b->rank; });
    std::vector<IniFile::Change> changes;
    for (const KeyRow* row : rows) {
        std::string value = valueText(*row, s);
        // With `loaded`, values are compared as file text, so 1.0000001 and 1.0000002 both print
        // "1" and count as unchanged.
        if (loaded != nullptr && value == valueText(*row, *loaded)) continue;
        changes.push_back({std::string(row->spec.section), std::string(row->spec.key), std::move(value), false});
    }
    // Every change of the group goes to one apply call, and its result is the result of the save.
    return ini.apply(changes);
}

}  // namespace

void loadToolSettings(const IniDocument& ini, ToolSettings& s) {
    // Fallbacks come from a fresh ToolSettings, so a key missing from the file takes the built-in
    // value, not the value `s` held before.
    const ToolSettings d;
    for (const KeyRow& row : keyTable())
        if (isSettingSection(row)) loadKey(ini, row, s, d);
}

void loadOtherSettings(const IniDocument& ini, ToolSettings& s) {
    const ToolSettings d;
    for (const KeyRow& row : keyTable())
        if (!isSettingSection(row)) loadKey(ini, row, s, d);
}

// Each of the two calls builds its own defaults and reads its half of the table, so every key is
// read exactly once.
ToolSettings loadAllSettings(const IniDocument& ini) {
    ToolSettings s;
    loadOtherSettings(ini, s);
    loadToolSettings(ini, s);
    return s;
}

void loadToolSettings(const IniFile& ini, ToolSettings& s) { loadToolSettings(ini.read(), s); }
void loadOtherSettings(const IniFile& ini, ToolSettings& s) { loadOtherSettings(ini.read(), s); }
ToolSettings loadAllSettings(const IniFile& ini) { return loadAllSettings(ini.read()); }

// Unlike saveOnClose, this writes every key of the group, changed or not.
bool saveToolSettings(IniFile& ini, const ToolSettings& s) { return saveKeys(ini, Save::Settings, s); }

bool saveOnClose(IniFile& ini, const ToolSettings& s, const ToolSettings& loaded) {
    return saveKeys(ini, Save::OnClose, s, &loaded);
}

bool saveNetworkSettings(IniFile& ini, const ToolSettings& s) { return saveKeys(ini, Save::Network, s); }

bool savePermSettings(IniFile& ini, const ToolSettings& s) { return saveKeys(ini, Save::Perm, s); }

const std::vector<SettingKeySpec>& settingKeys() {
    // The specs are copied once, in table order. findSettingKey returns pointers into this static
    // vector, and they stay valid for the rest of the process.
    static const std::vector<SettingKeySpec> kKeys = [] {
        std::vector<SettingKeySpec> keys;
        for (const KeyRow& row : keyTable()) keys.push_back(row.spec);
        return keys;
    }();
    return kKeys;
}

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

const SettingKeySpec* findSettingKey(std::string_view name) {
    std::string_view section;
    // Only the first dot splits the section from the key.
    if (const size_t dot = name.find('.'); dot != std::string_view::npos) {
        section = name.substr(0, dot);
        name = name.substr(dot + 1);
    }
    // Without a section, the first key of that name in table order wins. Both parts ignore case,
    // so "tool.httpport" finds HttpPort.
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
            // At most 11 characters after the sign keeps stoll within range, while values just
            // beyond the int bounds are still read and reported as out of range.
            bool digits = i < value.size() && value.size() - i <= 11;
            for (size_t k = i; digits && k < value.size(); ++k) digits = value[k] >= '0' && value[k] <= '9';
            const long long number = digits ? std::stoll(std::string(value)) : 0;
            if (!digits || number < spec.minimum || number > spec.maximum)
                return format("%s: a whole number from %lld to %lld, not '%s'", key.c_str(), spec.minimum, spec.maximum,
                              std::string(value).c_str());
            return std::nullopt;
        }
        case SettingKind::Real: {
            const std::string text(value);
            char* end = nullptr;
            const double number = std::strtod(text.c_str(), &end);
            // The whole text must parse. The letter test rejects forms that strtod would accept,
            // such as "0x10", "inf" and "nan".
            if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(number) ||
                text.find_first_of("xXnN") != std::string::npos)
                return key + ": a decimal number, not '" + text + "'";
            if (text.size() > spec.maxBytes) return format("%s: at most %zu characters", key.c_str(), spec.maxBytes);
            if (!realInRange(spec, number))
                return format("%s: a number %s %lld and at most %lld, not '%s'", key.c_str(),
                              spec.realAboveMinimum ? "above" : "from", spec.minimum, spec.maximum, text.c_str());
            return std::nullopt;
        }
        case SettingKind::HexKey: {
            if (!parseHexKey(value)) return key + ": 64 hexadecimal digits";
            return std::nullopt;
        }
        case SettingKind::Text:
            // The file reader drops outer blanks, so such a value would not read back the same.
            if (!value.empty() && (value.front() == ' ' || value.back() == ' '))
                return key + ": no blanks at the start or the end (the file reader drops them)";
            if (spec.exact && value.size() != spec.maxBytes)
                return format("%s: exactly %zu characters", key.c_str(), spec.maxBytes);
            if (value.size() > spec.maxBytes) return format("%s: at most %zu bytes", key.c_str(), spec.maxBytes);
            if (spec.shape == TextShape::Address && !isDottedQuad(value))
                return key + ": an IPv4 address such as 255.255.255.0, not '" + std::string(value) + "'";
            if (spec.shape == TextShape::AddressList) {
                bool valid = !value.empty();
                // The value is split on single blanks: two blanks in a row leave an empty field,
                // which isDottedQuad rejects, and an empty value is invalid from the start.
                for (size_t start = 0; valid;) {
                    const size_t blank = value.find(' ', start);
                    valid = isDottedQuad(value.substr(start, blank == value.npos ? value.npos : blank - start));
                    if (blank == value.npos) break;
                    start = blank + 1;
                }
                if (!valid)
                    return key + ": IPv4 addresses separated by single blanks, not '" + std::string(value) + "'";
            }
            return std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::string> settingProblems(const IniDocument& ini) {
    std::vector<std::string> problems;
    for (const KeyRow& row : keyTable()) {
        const SettingKeySpec& spec = row.spec;
        // Only keys present in the file are checked; an absent key just takes its default.
        if (!ini.hasKey(spec.section, spec.key)) continue;
        const std::string value = ini.readString(spec.section, spec.key, "", row.buffer);
        std::optional<std::string> problem;
        // Hex keys and secret texts report only "malformed", keeping their values out of the log.
        // An empty one passes, because it keeps the built-in value.
        if (spec.kind == SettingKind::HexKey || row.rule == Rule::EmptyKeepsDefault) {
            if (!value.empty() && checkSettingValue(spec, value)) problem = std::string(spec.key) + ": malformed";
        } else if (spec.kind == SettingKind::Real && row.rule == Rule::ClampEfficiency) {
            // PowerEfficiency is reported only when it does not start with a decimal, since the
            // clamp deals with any range.
            if (!leadingDecimal(value)) problem = checkSettingValue(spec, value);
        } else {
            problem = checkSettingValue(spec, value);
        }
        if (!problem) continue;
        std::string used;
        // The suffix tells what loadKey did with the value: the bound for a Duration that starts
        // with a number, the value itself for other such integers and for all text, else the
        // default.
        if (spec.kind == SettingKind::Integer && row.rule == Rule::Duration && startsWithWholeNumber(value))
            used = "the nearest bound is used";
        else if (spec.kind == SettingKind::Integer && startsWithWholeNumber(value)) used = "used as it reads";
        else if (spec.kind == SettingKind::Text && spec.shape == TextShape::Any) used = "used as it reads";
        else if (spec.kind == SettingKind::Text) used = "used as it reads; fix it before binding addresses";
        else used = "the default is used";
        problems.push_back(format("[%s] %s (%s)", std::string(spec.section).c_str(), problem->c_str(), used.c_str()));
    }
    // A key given twice: the first one counts, the second is never read.
    for (const std::string_view section :
         {"SETTING", "POOLS", "FIRMWARE", "POWER", "TOOL", "NETWORK", "PERM", "CALCULATOR", "PROTOCOL"}) {
        std::vector<std::string> seen;
        for (const auto& [name, value] : ini.readSection(section)) {
            // Names are trimmed and lower-cased, so "HttpPort" and " httpport" count as the same
            // key.
            std::string lower(trim(name));
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (std::find(seen.begin(), seen.end(), lower) != seen.end()) {
                problems.push_back(format("[%s] %s is given more than once: the first value counts",
                                          std::string(section).c_str(), std::string(trim(name)).c_str()));
                continue;
            }
            seen.push_back(lower);
        }
    }
    return problems;
}

std::string settingValueText(const SettingKeySpec& spec, const ToolSettings& s) {
    // The row is found by exact section and key, and a spec not in the table gives an empty text.
    for (const KeyRow& row : keyTable())
        if (row.spec.key == spec.key && row.spec.section == spec.section) return valueText(row, s);
    return {};
}

}  // namespace tarnix
