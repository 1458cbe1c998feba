/*
 * Carries out the management commands a simulated miner accepts once the port has judged the
 * frame. carryOutTyped handles typed commands and carryOutLegacy handles legacy codes. Both change
 * the SimMinerConfig (pools, passwords, permission levels, switches, suspension, downtime) and
 * journal either an "effect" or a "refused" reason. Typed commands first pass a rights check by
 * the account's permission level, then a per-command parse of their data. A refusal sets a reply
 * code and drops any payload, stream or firmware flag. Also here are the parsers for both pool
 * text formats, the log-export stream with its faults, and small texts the port uses.
 */
#include "miner_commands.h"

#include <cstdio>

#include "firmware_install.h"
#include "log_archive.h"
#include "management_port.h"
#include "static_address.h"

namespace minersim {
namespace {

// The command types a miner carries out (its own numbering of the management commands).
namespace type {
// Types not listed here, such as 15 to 18, count as Other in rightOf and get no effect in
// carryOutTyped.
constexpr uint32_t Probe = 0;
constexpr uint32_t MinerInformation = 1;
constexpr uint32_t SetPools = 2;
constexpr uint32_t SetStaticAddress = 3;
constexpr uint32_t ChangePassword = 4;
constexpr uint32_t PerformanceMode = 5;
constexpr uint32_t CoinType = 6;
constexpr uint32_t FirmwareTransfer = 7;
constexpr uint32_t Reboot = 8;
constexpr uint32_t SuspendMining = 9;
constexpr uint32_t RestoreFactory = 10;
constexpr uint32_t RestoreDhcp = 11;
constexpr uint32_t WebPoolsSwitch = 12;
constexpr uint32_t ConfigurationItem = 13;
constexpr uint32_t PermissionLevels = 14;
constexpr uint32_t StatusOld = 19;
constexpr uint32_t ExportLog = 20;
constexpr uint32_t UpgradeResult = 21;
constexpr uint32_t Status = 22;
}  // namespace type

// The configuration items of type 13 and the API version each needs.
struct ItemRule {
    // Item number as it appears before "=" in the type 13 data.
    int item;
    // A miner with a lower API version refuses the item with InvalidCommand.
    int minimumVersion;
};
// Item 4 needs version 9 and item 8 version 12. Item 2 is absent, so it is refused as unknown.
constexpr ItemRule kItems[] = {{1, 4}, {3, 4}, {4, 9}, {5, 7}, {6, 4}, {7, 4}, {8, 12}};

// LED texts of firmware dated 20190802 or later; older firmware takes 1 and 0.
constexpr const char* kLedFlashText = "red 200 100 0|green 200 100 0";
constexpr const char* kLedNormalText = "auto";
// firmwareDate is compared as a plain integer with this value.
constexpr int kLedTextDate = 20190802;

// MT99 data equal to this is journalled as a factory restore; anything else as a maintenance
// command.
constexpr const char* kRestoreFactoryCommand = "/usr/bin/restore-factory-settings";
// Coin names are matched exactly, case included.
constexpr const char* kCoins[] = {"BTC", "DCR", "HC"};

// What an account may do, by the rights its permission level grants.
enum class Right { Monitor, Password, Upgrade, Permissions, FactoryReset, Pools, WebPools, Other };

// item matters only for type 13, where item 3 counts as Upgrade so a level 0 account may set it.
Right rightOf(uint32_t commandType, int item) {
    switch (commandType) {
        case type::Probe:
        case type::MinerInformation:
        case type::StatusOld:
        case type::Status:
            return Right::Monitor;
        case type::ChangePassword:
            return Right::Password;
        case type::FirmwareTransfer:
        case type::UpgradeResult:
            return Right::Upgrade;
        case type::ConfigurationItem:
            return item == 3 ? Right::Upgrade : Right::Other;  // brand option
        case type::PermissionLevels:
            return Right::Permissions;
        case type::RestoreFactory:
            return Right::FactoryReset;
        case type::SetPools:
        case type::CoinType:
            return Right::Pools;
        case type::WebPoolsSwitch:
            return Right::WebPools;
        default:
            return Right::Other;
    }
}

// Levels: 0 monitoring, password and upgrade; 1 all but permissions, factory reset, pools and the
// web pools switch; 2 all but permissions and factory reset; super (and admin) everything.
bool levelAllows(int level, Right right) {
    // Any other level, including the 255 levelOf gives unknown accounts, allows everything. For
    // example, level 1 asking SetPools needs Pools and is refused.
    switch (level) {
        case 0:
            return right == Right::Monitor || right == Right::Password || right == Right::Upgrade;
        case 1:
            return right != Right::Permissions && right != Right::FactoryReset && right != Right::Pools &&
                   right != Right::WebPools;
        case 2:
            return right != Right::Permissions && right != Right::FactoryReset;
        default:
            return true;
    }
}

// Only user1 to user3 are restricted; every other account name, the empty one included, gets 255
// and so every right.
int levelOf(const SimMinerConfig& miner, const std::string& account) {
    if (account == "user1") return miner.userLevels[0];
    if (account == "user2") return miner.userLevels[1];
    if (account == "user3") return miner.userLevels[2];
    return 255;
}

// Same as splitting on a single character but with a multi-character separator: "a::b::" with "::"
// gives "a", "b", "".
std::vector<std::string> splitOn(const std::string& text, const std::string& separator) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return out;
        start = end + separator.size();
    }
}

// A decimal number with an optional minus sign and nothing else.
std::optional<int> wholeNumber(const std::string& text) {
    // A lone "-" is kept as a digit and fails the digit check.
    size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
    // At most six digits after the sign, so std::stoi cannot overflow. "-42" gives -42, while
    // "+5", "" and "1234567" give none, and "007" gives 7.
    if (i >= text.size() || text.size() - i > 6) return std::nullopt;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return std::nullopt;
    return std::stoi(text);
}

// Only the exact texts "1" and "0" count.
std::optional<bool> onOff(const std::string& text) {
    if (text == "1") return true;
    if (text == "0") return false;
    return std::nullopt;
}

const char* onOffName(bool on) { return on ? "on" : "off"; }

// Defaults to success with no effect; an empty effect journals nothing.
struct Verdict {
    uint16_t result = reply_code::Success;
    std::string effect;  // what the miner did, for the journal
};

// Journals the reason and returns the code with no effect.
Verdict refuse(uint16_t code, const char* why, JournalEntry& entry) {
    entry.add("refused", why);
    return Verdict{code, {}};
}

Verdict setItem(SimMiner& miner, int item, const std::string& value, JournalEntry& entry) {
    SimMinerConfig& c = miner.config;
    const ItemRule* rule = nullptr;
    for (const auto& r : kItems)
        if (r.item == item) rule = &r;
    if (rule == nullptr) return refuse(reply_code::DataError, "unknown item", entry);
    // The version gate answers InvalidCommand, unlike a bad value, which gives DataError.
    if (c.apiVersion < rule->minimumVersion)
        return refuse(reply_code::InvalidCommand, "item needs a newer version", entry);
    switch (item) {
        case 1: {
            // From kLedTextDate the texts are required, and before it "1" and "0": firmware dated
            // 20190801 sending "auto" is refused.
            const bool texts = c.firmwareDate >= kLedTextDate;
            if (value == (texts ? kLedFlashText : "1")) c.ledFlash = true;
            else if (value == (texts ? kLedNormalText : "0")) c.ledFlash = false;
            else return refuse(reply_code::DataError, "LED value", entry);
            return {reply_code::Success, std::string("leds ") + (c.ledFlash ? "flash" : "normal")};
        }
        case 3:
            // Only "1" is accepted, and it changes no setting.
            if (value != "1") return refuse(reply_code::DataError, "brand option value", entry);
            return {reply_code::Success, "brand option"};
        case 4: {
            const auto percent = wholeNumber(value);
            // The accepted range is -99 to 100: "-100" is refused and "100" taken.
            if (!percent || *percent <= -100 || *percent > 100)
                return refuse(reply_code::DataError, "frequency", entry);
            c.frequencyPercent = *percent;
            return {reply_code::Success, "frequency " + value};
        }
        case 5:
            // Only "0" is accepted, with no change to the config.
            if (value != "0") return refuse(reply_code::DataError, "log option value", entry);
            return {reply_code::Success, "log export prepared"};
        case 6:
        case 7:
        case 8: {
            const auto on = onOff(value);
            if (!on) return refuse(reply_code::DataError, "switch value", entry);
            if (item == 6) c.minerApi = *on;
            if (item == 7) c.fastBoot = *on;
            if (item == 8) {
                // Item 8 is inverted: "1" resumes and "0" suspends. Either way, a suspension is no
                // longer one that ends with a reboot.
                c.miningSuspended = !*on;
                c.suspendedUntilReboot = false;
            }
            const char* name = item == 6 ? "api " : item == 7 ? "fast boot " : "mining ";
            return {reply_code::Success,
                    std::string(name) + (item == 8 ? (*on ? "resumed" : "suspended") : onOffName(*on))};
        }
        default:
            return refuse(reply_code::DataError, "unknown item", entry);
    }
}

std::optional<std::vector<SimPool>> poolsFor(const SimMinerConfig& miner, const std::string& text) {
    // From version 11 the list format is used, before that the key-value format.
    return miner.apiVersion >= 11 ? parseListPools(text) : parseKeyValuePools(text);
}

std::string describePools(const std::vector<SimPool>& pools) {
    std::string out = "pools";
    // One pool gives "pools URL USER".
    for (const auto& p : pools) out += " " + p.url + " " + p.user;
    return out;
}

// "a,b,c,ACCOUNTOLDNEW": account, old and new password by their byte lengths.
Verdict changePassword(SimMinerConfig& c, const std::string& data, JournalEntry& entry) {
    // For example, "5,3,4,user1oldnew!" names account "user1", old "old" and new "new!"; fewer
    // than three commas is refused.
    const auto parts = splitOn(data, ",");
    if (parts.size() < 4) return refuse(reply_code::DataError, "password text", entry);
    size_t lengths[3];
    for (int i = 0; i < 3; ++i) {
        const auto n = wholeNumber(parts[size_t(i)]);
        // Negative numbers and leading zeros such as "05" are refused; "0" is allowed.
        if (!n || *n < 0 || parts[size_t(i)][0] == '-' || (parts[size_t(i)].size() > 1 && parts[size_t(i)][0] == '0'))
            return refuse(reply_code::DataError, "password text", entry);
        lengths[i] = size_t(*n);
    }
    // Skips three numbers and three commas, so commas inside the names or passwords do not disturb
    // the split.
    const size_t head = parts[0].size() + parts[1].size() + parts[2].size() + 3;
    const std::string texts = data.substr(head);
    // The three lengths must add up to exactly the rest of the text.
    if (texts.size() != lengths[0] + lengths[1] + lengths[2])
        return refuse(reply_code::DataError, "password lengths", entry);
    const std::string account = texts.substr(0, lengths[0]);
    const std::string oldPassword = texts.substr(lengths[0], lengths[1]);
    const std::string newPassword = texts.substr(lengths[0] + lengths[1]);
    auto it = c.accounts.find(account);
    if (it == c.accounts.end()) return refuse(reply_code::DataError, "unknown account", entry);
    // An unknown account gives DataError, a wrong old password IncorrectPassword.
    if (it->second != oldPassword) return refuse(reply_code::IncorrectPassword, "old password", entry);
    it->second = newPassword;
    return {reply_code::Success, "password " + account};
}

// "user1=L,user2=L,user3=L" with levels 0 to 2.
Verdict setPermissions(SimMinerConfig& c, const std::string& data, JournalEntry& entry) {
    const auto items = splitOn(data, ",");
    if (items.size() != 3) return refuse(reply_code::DataError, "permission text", entry);
    int levels[3];
    for (int i = 0; i < 3; ++i) {
        const std::string name = "user" + std::to_string(i + 1) + "=";
        const std::string& item = items[size_t(i)];
        // Items must come in order with their own names: "user1=0,user2=2,user3=1" is accepted and
        // "user2=0,user1=2,user3=1" refused.
        const std::string value = item.compare(0, name.size(), name) == 0 ? item.substr(name.size()) : "";
        const auto level = wholeNumber(value);
        // The value must be a single digit 0 to 2.
        if (!level || *level < 0 || *level > 2 || value.size() != 1)
            return refuse(reply_code::DataError, "permission text", entry);
        levels[i] = *level;
    }
    // Levels are written only once all three parse, so a bad item leaves the old ones.
    for (int i = 0; i < 3; ++i) c.userLevels[i] = levels[i];
    return {reply_code::Success, "permissions " + data};
}

std::string littleEndian32(uint32_t v) {
    // 300 gives 0x2C 0x01 0x00 0x00.
    return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
}

// The reply to type 20: the archive length and the archive, no header. None for a miner whose
// fault garbles every reply (the management port sends that instead).
std::optional<HandlerOutcome> logStream(const SimMiner& miner, JournalEntry& entry) {
    const SimMinerConfig& c = miner.config;
    // For these faults the reply onTyped built is sent instead of the archive.
    if (c.fault == Fault::Garbage || c.fault == Fault::WrongType || c.fault == Fault::Oversize) return std::nullopt;
    const std::string archive = logArchive(c);
    entry.add("archiveBytes", (long long)archive.size());
    std::string stream = littleEndian32(uint32_t(archive.size())) + archive;
    // Any other fault shapes the stream like an ordinary reply, and logFault is not applied.
    if (c.fault != Fault::None) return shapedReply(miner, std::move(stream));
    // The 4-byte length plus half the archive: a 1000-byte archive gives 504 bytes.
    const size_t half = 4 + archive.size() / 2;
    switch (c.logFault) {
        case LogFault::Cut:
            // The stream stops after that first half.
            return HandlerOutcome::reply(stream.substr(0, half));
        case LogFault::Stall: {
            HandlerOutcome out;
            out.kind = HandlerOutcome::Kind::Reply;
            out.pieces.push_back({0, stream.substr(0, half)});
            out.pieces.push_back({3600 * 1000, stream.substr(half)});  // long after any client gave up
            return out;
        }
        case LogFault::None:
            break;
    }
    return HandlerOutcome::reply(std::move(stream));
}

// True only for a name listed in kCoins.
bool knownCoin(const std::string& coin) {
    for (const char* c : kCoins)
        if (coin == c) return true;
    return false;
}

}  // namespace

// On an unknown text, fault is left as it was and false returned.
bool parseLogFault(const std::string& text, LogFault& fault) {
    if (text == "none") fault = LogFault::None;
    else if (text == "cut") fault = LogFault::Cut;
    else if (text == "stall") fault = LogFault::Stall;
    else return false;
    return true;
}

std::string poolCommandCredential(int firmwareDate, const std::string& maintenanceCredential) {
    // A date of 20190626 or later gives "admin"; 0 or 20181121 to 20190625 gives the maintenance
    // credential; any other date gives "root".
    if (firmwareDate >= 20190626) return "admin";
    if (firmwareDate == 0 || firmwareDate >= 20181121) return maintenanceCredential;
    return "root";
}

std::optional<std::vector<SimPool>> parseKeyValuePools(const std::string& text) {
    // For example, "pool1::URL::worker1::USER::endpool1::pool2::URL2" gives two pools.
    const auto tokens = splitOn(text, "::");
    size_t i = 0;
    // A text whose first pool is not pool 1 starts with "::".
    const bool leadingSeparator = !tokens.empty() && tokens[0].empty();
    if (leadingSeparator) i = 1;
    std::vector<SimPool> pools;
    int last = 0;
    while (i < tokens.size()) {
        // "poolN" and the URL, then the labelled fields the miner finds (worker, IP flag,
        // password) up to "endpoolN" or the next pool.
        const std::string& head = tokens[i];
        // The head must be "pool" plus one character, and a URL token must follow.
        if (head.size() != 5 || head.compare(0, 4, "pool") != 0 || i + 1 >= tokens.size()) return std::nullopt;
        const int n = head[4] - '0';
        // Pool numbers run from 1 to 3 and strictly rising; gaps such as 1 then 3 are allowed.
        if (n < 1 || n > 3 || n <= last) return std::nullopt;
        // The leading "::" must be present exactly when the first pool is not pool 1.
        if (pools.empty() && leadingSeparator != (n != 1)) return std::nullopt;
        const std::string digit(1, head[4]);
        SimPool pool{tokens[i + 1], {}};
        i += 2;
        while (i < tokens.size()) {
            const std::string& label = tokens[i];
            const bool hasValue = i + 1 < tokens.size();
            // The end marker must carry this pool's own digit; it closes the pool and takes no
            // value.
            if (label == "endpool" + digit) {
                ++i;
                break;
            }
            // A following "pool..." token starts the next pool even without an end marker.
            if (label.compare(0, 4, "pool") == 0) break;
            if (!hasValue) return std::nullopt;
            if (label == "worker" + digit) pool.user = tokens[i + 1];
            else if (label == "ipadd" + digit) {
                // ipaddN must be "0" or "1", and pwdN may hold anything; neither is stored.
                if (!onOff(tokens[i + 1])) return std::nullopt;
            } else if (label != "pwd" + digit) {
                return std::nullopt;
            }
            i += 2;
        }
        pools.push_back(std::move(pool));
        last = n;
    }
    // A text naming no pool is refused.
    if (pools.empty()) return std::nullopt;
    return pools;
}

std::optional<std::vector<SimPool>> parseListPools(const std::string& text) {
    // For example, "0,URL,USER,FAILOVER,|1,URL2,USER2,FAILOVER,|": each segment has five fields
    // with an empty fifth, and the text ends with "|".
    if (text.empty() || text.back() != '|') return std::nullopt;
    const auto segments = splitOn(text.substr(0, text.size() - 1), "|");
    std::vector<SimPool> pools;
    int last = -1;
    for (const auto& segment : segments) {
        const auto fields = splitOn(segment, ",");
        if (fields.size() != 5 || fields[3] != "FAILOVER" || !fields[4].empty()) return std::nullopt;
        const auto index = wholeNumber(fields[0]);
        // The indexes are single digits 0 to 2, strictly rising. Since every segment must parse,
        // an accepted text always yields at least one pool.
        if (!index || *index < 0 || *index > 2 || *index <= last || fields[0].size() != 1) return std::nullopt;
        pools.push_back({fields[1], fields[2]});
        last = *index;
    }
    return pools;
}

// Gives the same text setPermissions accepts.
std::string permissionsText(const SimMinerConfig& miner) {
    char text[64];
    std::snprintf(text, sizeof text, "user1=%d,user2=%d,user3=%d", miner.userLevels[0], miner.userLevels[1],
                  miner.userLevels[2]);
    return text;
}

TypedCommandOutcome carryOutTyped(SimMiner& miner, uint32_t commandType, const std::string& account,
                                  const std::string& data, uint16_t result, JournalEntry& entry) {
    SimMinerConfig& c = miner.config;
    TypedCommandOutcome out{result, std::nullopt};
    // A failed frame or command is never carried out; its result passes through.
    if (result != reply_code::Success) return out;
    switch (commandType) {
        case type::Probe:
        case type::MinerInformation:
        case type::StatusOld:
        case type::Status:
            // The monitoring queries change nothing; the port builds their payload.
            return out;
        default:
            break;
    }
    // A configured result for this type is the answer, so no effect is carried out.
    if (c.typedResults.count(commandType) != 0) return out;

    int item = -1;
    std::string value;
    if (commandType == type::ConfigurationItem) {
        const size_t eq = data.find('=');
        // The data reads "N=value": "4=-20" gives item 4 with value "-20". A text with no "=" or
        // no number before it is refused.
        const auto number = eq == std::string::npos ? std::nullopt : wholeNumber(data.substr(0, eq));
        if (!number) {
            out.result = refuse(reply_code::DataError, "item text", entry).result;
            return out;
        }
        item = *number;
        value = data.substr(eq + 1);
        entry.add("item", item);
        // A configured item result answers before the rights check.
        if (auto it = c.itemResults.find(item); it != c.itemResults.end()) {
            out.result = uint16_t(it->second);
            return out;
        }
    }
    // Commands other than type 13 pass item -1, which rightOf ignores.
    if (!levelAllows(levelOf(c, account), rightOf(commandType, item))) {
        out.result = refuse(reply_code::NoPermission, "permission level", entry).result;
        return out;
    }

    Verdict verdict;
    const bool empty = data.empty();
    switch (commandType) {
        case type::SetPools: {
            auto pools = poolsFor(c, data);
            if (!pools) {
                verdict = refuse(reply_code::DataError, "pool text", entry);
                break;
            }
            c.pools = *pools;
            verdict.effect = describePools(c.pools);
            break;
        }
        case type::ChangePassword:
            verdict = changePassword(c, data, entry);
            break;
        case type::SetStaticAddress:
            // The effect (or the refusal) is journalled by acceptStaticAddress.
            if (!acceptStaticAddress(miner, data, entry)) verdict.result = reply_code::DataError;
            break;
        case type::PerformanceMode:
            if (data != "0" && data != "1" && data != "2") {
                verdict = refuse(reply_code::DataError, "mode", entry);
                break;
            }
            // Only "0", "1" and "2" reach here, so the first character is the mode.
            c.performanceMode = data[0] - '0';
            verdict.effect = "performance mode " + data;
            break;
        case type::CoinType:
            if (!knownCoin(data)) {
                verdict = refuse(reply_code::DataError, "coin", entry);
                break;
            }
            c.coin = data;
            verdict.effect = "coin " + data;
            break;
        case type::Reboot:
        case type::SuspendMining:
        case type::RestoreFactory:
        case type::RestoreDhcp:
        case type::ExportLog:
            if (!empty) {
                verdict = refuse(reply_code::DataError, "unexpected data", entry);
                break;
            }
            if (commandType == type::Reboot) {
                miner.requestDowntime(c.rebootMs);
                verdict.effect = "reboot";
            } else if (commandType == type::SuspendMining) {
                c.miningSuspended = true;
                c.suspendedUntilReboot = true;
                verdict.effect = "mining suspended";
            } else if (commandType == type::RestoreFactory) {
                // Restore factory and restore DHCP are only journalled and leave the config
                // unchanged.
                verdict.effect = "restore factory settings";
            } else if (commandType == type::RestoreDhcp) {
                verdict.effect = "restore DHCP";
            } else {
                verdict.effect = "log export";
                // The log export answers with the archive stream instead of a typed reply.
                out.reply = logStream(miner, entry);
            }
            break;
        case type::WebPoolsSwitch: {
            const auto on = onOff(data);
            if (!on) {
                verdict = refuse(reply_code::DataError, "switch value", entry);
                break;
            }
            c.webPools = *on;
            verdict.effect = std::string("web pools ") + onOffName(*on);
            break;
        }
        case type::ConfigurationItem:
            verdict = setItem(miner, item, value, entry);
            break;
        case type::FirmwareTransfer:
            if (!empty) {
                verdict = refuse(reply_code::DataError, "unexpected data", entry);
                break;
            }
            // Tells the port to hand the connection to a firmware receiver.
            out.receiveFirmware = true;
            verdict.effect = "firmware transfer";
            break;
        case type::UpgradeResult:
            if (!empty) {
                verdict = refuse(reply_code::DataError, "unexpected data", entry);
                break;
            }
            // The upgrade result answers with a payload and journals no effect.
            out.payload = upgradeResultText(miner);
            break;
        case type::PermissionLevels:
            verdict = setPermissions(c, data, entry);
            break;
        default:
            // Other types keep the success result, with no effect.
            return out;  // commands the miner only judges
    }
    out.result = verdict.result;
    // A refusal withdraws any stream, payload or firmware hand-over set earlier.
    if (verdict.result != reply_code::Success) {
        out.reply.reset();
        out.payload.reset();
        out.receiveFirmware = false;
    }
    if (!verdict.effect.empty()) entry.add("effect", verdict.effect);
    return out;
}

int carryOutLegacy(SimMiner& miner, const std::string& code, const std::string& data, int outcome,
                   JournalEntry& entry) {
    SimMinerConfig& c = miner.config;
    // An outcome of 0 or a configured legacy result means nothing is carried out.
    if (outcome == 0 || c.legacyResults.count(code) != 0) return outcome;
    // Every refusal journals its reason and turns the outcome into 0.
    auto refused = [&](const char* why) {
        entry.add("refused", why);
        return 0;
    };
    std::string effect;
    if (code == "MT01") {
        miner.requestDowntime(c.rebootMs);
        effect = "reboot";
    } else if (code == "MT09") {
        // MT09 takes only the key-value pool format, whatever the API version.
        auto pools = parseKeyValuePools(data);
        if (!pools) return refused("pool text");
        c.pools = *pools;
        effect = describePools(c.pools);
    } else if (code == "MT11") {
        // acceptStaticAddress journals its own effect or refusal.
        return acceptStaticAddress(miner, data, entry) ? outcome : 0;
    } else if (code == "MT16") {
        if (data.empty()) return refused("empty password");
        // The data, unchecked beyond being non-empty, becomes the admin password.
        c.accounts["admin"] = data;
        effect = "password admin";
    } else if (code == "MT18") {
        c.miningSuspended = true;
        c.suspendedUntilReboot = true;
        effect = "mining suspended";
    } else if (code == "MT25") {
        if (data != "0" && data != "1" && data != "2") return refused("mode");
        c.performanceMode = data[0] - '0';
        effect = "performance mode " + data;
    } else if (code == "MT26") {
        if (!knownCoin(data)) return refused("coin");
        c.coin = data;
        effect = "coin " + data;
    } else if (code == "MT99") {
        // Only data exactly equal to kRestoreFactoryCommand counts as a factory restore.
        effect = data == kRestoreFactoryCommand ? "restore factory settings" : "maintenance command";
    } else {
        // Other codes keep their outcome and journal no effect.
        return outcome;
    }
    entry.add("effect", effect);
    return outcome;
}

}  // namespace minersim
