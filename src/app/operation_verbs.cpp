#include "app/operation_verbs.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "app/startup.h"
#include "common/strings.h"
#include "fleet/firmware_file.h"
#include "fleet/operation_checks.h"
#include "fleet/target_list.h"
#include "fleet/upgrade_follow_up.h"
#include "fleet/upgrade_operation.h"
#include "protocol/miner_interface.h"
#include "protocol/static_context.h"
#include "settings/ini_file.h"
#include "settings/paths.h"
#include "status/status_queries.h"
#include "status/status_words.h"
#include "status/typed_reply_parse.h"

namespace tarnix {
namespace {

// ---------------------------------------------------------------------------------------------
// The verbs

struct VerbSpec {
    const char* name;
    const char* parameter;             // the synopsis of the positional parameter ("" none)
    std::vector<const char*> choices;  // the words the parameter may be (empty: a number or none)
    std::vector<const char*> options;  // options taking a value
    const char* summary;
    const char* details;               // option lines of `VERB --help`
    std::vector<const char*> flags = {};  // options without a value
};

const std::vector<VerbSpec>& verbs() {
    static const std::vector<VerbSpec> kVerbs = {
        {"reboot", "", {}, {}, "reboot the miners", ""},
        {"mining", "resume|suspend", {"resume", "suspend"}, {}, "resume or suspend mining", ""},
        {"dhcp", "", {}, {}, "restore the miners' network settings to DHCP", ""},
        {"factory-reset", "", {}, {}, "restore the miners' factory settings", ""},
        {"leds", "flash|normal", {"flash", "normal"}, {}, "flash the LEDs, or return them to normal", ""},
        {"power-mode", "normal|low|high", {"normal", "low", "high"}, {}, "switch the performance mode", ""},
        {"web-pools", "enable|disable", {"enable", "disable"}, {},
         "allow or forbid the pool configuration on the miners' web pages", ""},
        {"freq", "PERCENT", {}, {},
         "adjust the target frequency by a signed percentage of the production target",
         "  PERCENT            a whole number from FreqAdjustPercentMinimum to FreqAdjustPercentMaximum\n"
         "                     (section TOOL of system.ini; default -10 to 100)\n"},
        {"api", "enable|disable", {"enable", "disable"}, {}, "switch the miners' query API on or off", ""},
        {"fast-boot", "enable|disable", {"enable", "disable"}, {}, "switch fast boot on or off", ""},
        {"export-log", "", {}, {"--dir"}, "store each miner's log archive as DIR/ADDRESS.YYYYmmddHHMMSS.tgz",
         "  --dir DIR          an existing folder (required)\n"},
        {"pools",
         "",
         {},
         {"--coin", "--url1", "--worker1", "--pwd1", "--suffix1", "--custom1", "--url2", "--worker2", "--pwd2",
          "--suffix2", "--custom2", "--url3", "--worker3", "--pwd3", "--suffix3", "--custom3"},
         "set the coin type and up to three pools with their workers",
         "  --coin BTC|DCR|HC  coin type (default: CoinType of the settings)\n"
         "  --urlN URL         pool N (1, 2, 3) takes part; pool 1 is required\n"
         "  --workerN NAME     worker of pool N (required with --urlN)\n"
         "  --pwdN P           password of pool N (default: PwdN of the settings)\n"
         "  --suffixN none|ip|custom|custom-ip\n"
         "                     what follows the worker name: nothing, '.' and the address suffix\n"
         "                     (IPSuffixSel), '.' and --customN, or '.', --customN, 'x' and the address\n"
         "                     suffix (default none)\n"
         "  --customN TEXT     the custom suffix: letters and digits, at most 32\n"},
        {"password", "", {}, {"--account", "--old", "--new"}, "change the password of a miner account",
         "  --account ACC      admin, super, user1, user2 or user3 (required)\n"
         "  --old OLD, --new NEW\n"
         "                     the passwords; without them the old and the new password are read as two\n"
         "                     lines from standard input (the new one at most 32 bytes)\n"},
        {"permissions", "", {}, {"--user1", "--user2", "--user3"}, "set the permission levels of the user accounts",
         "  --userN L          level of userN: 0, 1 or 2 (default: UserNSel of section PERM)\n"},
        {"upgrade", "", {}, {"--firmware", "--wait-limit"},
         "transfer a firmware file and follow each miner to its upgrade result",
         "  --firmware FILE[;FILE...]\n"
         "                     the firmware file (a bundle or a single container), checked and read\n"
         "                     once before anything is sent; a bad file: its message, exit status 2.\n"
         "                     One file only: several are refused (exit status 2)\n"
         "  --liquid           confirm a liquid-cooling firmware (it puts the miners in liquid-cooling\n"
         "                     mode, which affects their warranty); without it such a file is refused\n"
         "  --no-wait          end after the transfers: 'Upgrading' (the miner took the image and\n"
         "                     installs it) or 'Failed'\n"
         "  --wait-limit MINUTES\n"
         "                     give up on a miner that has not reported its result this long after\n"
         "                     its transfer (default 30; fractions allowed): its last word is\n"
         "                     printed and the exit status is 1\n"
         "At most UpgradeThreadsSel + 1 transfers run at once (section SETTING; --workers and\n"
         "MinerConnections bound them further). Result: Success or Failed once the miner has installed\n"
         "the image and reported; Transferred (a success) for a miner below API version 7, which\n"
         "cannot report: the image went over and it installs it.\n",
         {"--no-wait", "--liquid"}},
    };
    return kVerbs;
}

const VerbSpec* findVerb(std::string_view name) {
    for (const VerbSpec& v : verbs())
        if (name == v.name) return &v;
    return nullptr;
}

std::string synopsisOf(const VerbSpec& v) {
    std::string s = "tarnixtool [GLOBAL OPTIONS] ";
    s += v.name;
    if (*v.parameter != '\0') s += std::string(" ") + v.parameter;
    if (std::string_view(v.name) == "export-log") s += " --dir DIR";
    if (std::string_view(v.name) == "pools") s += " [--coin C] --url1 URL --worker1 NAME [OPTIONS]";
    if (std::string_view(v.name) == "password") s += " --account ACC [--old OLD --new NEW]";
    if (std::string_view(v.name) == "permissions") s += " [--user1 L] [--user2 L] [--user3 L]";
    if (std::string_view(v.name) == "upgrade") s += " --firmware FILE [--liquid] [--no-wait] [--wait-limit MINUTES]";
    return s + " TARGET...";
}

const char* const kGlobalHelp =
    "Global options (before the verb; --home, --workers and --json are also taken after it):\n"
    "  --home DIR         program folder (default: $TARNIXTOOL_HOME, else the executable's folder);\n"
    "                     keys, time-outs and settings come from DIR/setting/system.ini\n"
    "  --account NAME     working account (default: AccountName); its password is\n"
    "                     $TARNIXTOOL_PASSWORD, else the account name\n"
    "  --workers N        miners handled at once (default: MinerConnections; at most 5000)\n"
    "  --json             one JSON object a line:\n"
    "                     {\"ip\": \"...\", \"result\": \"...\", \"ok\": true|false, \"reason\": \"...\"}\n";

const char* const kTargetHelp =
    "Targets (each address once, in the order first given):\n"
    "  a.b.c.d            one address\n"
    "  a.b.c.d-a.b.c.e    every address from the first to the last, inclusive\n"
    "  a.b.c.d/N          the host addresses of the block (without its first and last for N <= 30)\n"
    "  --ip-file FILE     one target of these forms a line; blank lines and '#' comments skipped\n"
    "  --sections         the checked sections of setting/ip.ini\n";

const char* const kOutputHelp =
    "Output: one line 'ADDRESS RESULT' per miner as it finishes, 'ADDRESS Failed: REASON' for a\n"
    "failure (unreachable, no answer, not supported on API N, the miner's error text...); a\n"
    "progress line on standard error when it is a terminal.\n"
    "Exit status: 0 every miner succeeded, 1 any failed, 2 bad usage or input (nothing sent).\n";

void printVerbHelp(const VerbSpec& v, FILE* out) {
    std::fprintf(out, "Usage: %s\n  %s\n\n", synopsisOf(v).c_str(), v.summary);
    if (*v.details != '\0') std::fprintf(out, "Options:\n%s\n", v.details);
    std::fprintf(out, "%s\n%s\n%s", kTargetHelp, kGlobalHelp, kOutputHelp);
}

// ---------------------------------------------------------------------------------------------
// Parsing

using UsageError = VerbUsageError;

struct ParsedCommand {
    std::string home;
    std::optional<std::string> account;
    std::optional<int> workers;
    bool json = false;
    const VerbSpec* verb = nullptr;
    bool help = false;
    std::optional<std::string> parameter;
    std::map<std::string, std::string> options;
    std::set<std::string> flags;
    TargetArguments targets;
};

std::optional<int> parseSignedWhole(const std::string& text) {
    size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (i == text.size() || text.size() - i > 9) return std::nullopt;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return std::nullopt;
    return std::stoi(text);
}

// "--name=value" or "--name value"; advances i past the value.
std::string optionValue(const std::vector<std::string>& args, size_t& i, const std::string& name,
                        const std::optional<std::string>& inlineValue) {
    if (inlineValue) return *inlineValue;
    if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
    return args[++i];
}

int parseWorkers(const std::string& text) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError("--workers needs a whole number from 1 to 5000");
    const int n = std::stoi(text);
    if (n < 1) throw UsageError("--workers needs a whole number from 1 to 5000");
    return WorkerPool::cappedCount(n);
}

// Global options shared by both sides of the verb. True when `name` was one.
bool takeGlobal(ParsedCommand& c, const std::vector<std::string>& args, size_t& i, const std::string& name,
                const std::optional<std::string>& inlineValue, bool beforeVerb) {
    if (name == "--home") {
        c.home = optionValue(args, i, name, inlineValue);
        return true;
    }
    if (name == "--workers") {
        c.workers = parseWorkers(optionValue(args, i, name, inlineValue));
        return true;
    }
    if (name == "--json") {
        if (inlineValue) throw UsageError("--json takes no value");
        c.json = true;
        return true;
    }
    if (name == "--account" && beforeVerb) {
        c.account = optionValue(args, i, name, inlineValue);
        return true;
    }
    return false;
}

std::pair<std::string, std::optional<std::string>> splitOption(const std::string& arg) {
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) return {arg, std::nullopt};
    return {arg.substr(0, eq), arg.substr(eq + 1)};
}

ParsedCommand parseCommandLine(const std::vector<std::string>& args) {
    ParsedCommand c;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            c.help = true;  // with a verb: the verb's help
            continue;
        }
        if (!startsWith(arg, "-")) break;
        if (!startsWith(arg, "--")) throw UsageError("unknown option '" + arg + "'");
        const auto [name, inlineValue] = splitOption(arg);
        if (!takeGlobal(c, args, i, name, inlineValue, true)) throw UsageError("unknown option '" + arg + "'");
    }
    if (i >= args.size()) throw UsageError("no verb given");
    c.verb = findVerb(args[i]);
    if (c.verb == nullptr) throw UsageError("unknown verb '" + args[i] + "'");
    const std::string verb = c.verb->name;
    bool optionsEnded = false;
    for (++i; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && (arg == "--help" || arg == "-h")) {
            c.help = true;
            continue;
        }
        if (!optionsEnded && startsWith(arg, "--")) {
            const auto [name, inlineValue] = splitOption(arg);
            if (name == "--sections") {
                if (inlineValue) throw UsageError("--sections takes no value");
                c.targets.emplace_back(TargetSource::Sections, "");
                continue;
            }
            if (name == "--ip-file") {
                c.targets.emplace_back(TargetSource::File, optionValue(args, i, name, inlineValue));
                continue;
            }
            bool known = false;
            for (const char* flag : c.verb->flags) {
                if (name == flag) {
                    if (inlineValue) throw UsageError(verb + ": " + name + " takes no value");
                    c.flags.insert(name);
                    known = true;
                    break;
                }
            }
            if (known) continue;
            for (const char* option : c.verb->options) {
                if (name == option) {
                    c.options[name] = optionValue(args, i, name, inlineValue);
                    known = true;
                    break;
                }
            }
            if (known) continue;
            if (takeGlobal(c, args, i, name, inlineValue, false)) continue;
            if (name == "--account")
                throw UsageError(verb + ": --account names the working account and goes before the verb");
            throw UsageError(verb + ": unknown option '" + arg + "'");
        }
        // A word with a single dash is an option this verb does not know (a negative number is
        // the parameter of `freq`).
        if (!optionsEnded && arg.size() > 1 && arg[0] == '-' && arg[1] != '-' &&
            !(c.verb->choices.empty() && *c.verb->parameter != '\0' && !c.parameter && parseSignedWhole(arg)))
            throw UsageError(verb + ": unknown option '" + arg + "'");
        if (*c.verb->parameter != '\0' && !c.parameter) {
            c.parameter = arg;
            continue;
        }
        c.targets.emplace_back(TargetSource::Text, arg);
    }
    return c;
}

// ---------------------------------------------------------------------------------------------
// Values of the verbs

std::string checkMessage(const std::string& verb, const CheckFailure& failure) {
    return verb + ": " + failure.message(Language::English);
}

int choiceIndex(const ParsedCommand& c) {
    const std::string verb = c.verb->name;
    if (!c.parameter) throw UsageError(verb + " needs " + c.verb->parameter);
    for (size_t k = 0; k < c.verb->choices.size(); ++k)
        if (*c.parameter == c.verb->choices[k]) return static_cast<int>(k);
    throw UsageError(verb + ": '" + *c.parameter + "' is not one of " + c.verb->parameter);
}

const std::string* option(const ParsedCommand& c, const std::string& name) {
    auto it = c.options.find(name);
    return it == c.options.end() ? nullptr : &it->second;
}

RemoteRequest remoteRequest(const ParsedCommand& c, const ToolSettings& settings) {
    const std::string verb = c.verb->name;
    RemoteRequest r;
    // The two-way switches: the first word is the first option (1).
    auto onOff = [&] { return choiceIndex(c) == 0 ? 1 : 0; };
    if (verb == "reboot") {
        r.command = RemoteCommand::Reboot;
    } else if (verb == "mining") {
        r.command = RemoteCommand::MiningControl;
        r.parameter = onOff();
    } else if (verb == "dhcp") {
        r.command = RemoteCommand::RestoreDhcp;
    } else if (verb == "factory-reset") {
        r.command = RemoteCommand::RestoreFactory;
    } else if (verb == "leds") {
        r.command = choiceIndex(c) == 0 ? RemoteCommand::LedsFlash : RemoteCommand::LedsNormal;
    } else if (verb == "power-mode") {
        r.command = RemoteCommand::PerformanceMode;
        r.parameter = choiceIndex(c);  // normal 0, low 1, high 2
    } else if (verb == "web-pools") {
        r.command = RemoteCommand::WebPoolsSwitch;
        r.parameter = onOff();
    } else if (verb == "freq") {
        r.command = RemoteCommand::AdjustFrequency;
        if (!c.parameter) throw UsageError("freq needs PERCENT");
        const auto percent = parseSignedWhole(*c.parameter);
        if (!percent) throw UsageError("freq: PERCENT must be a whole number, not '" + *c.parameter + "'");
        if (auto failure = checkFrequencyPercent(*percent, frequencyBounds(settings)))
            throw UsageError(checkMessage(verb, *failure) + " (" + std::to_string(settings.freqAdjustPercentMinimum) +
                             ".." + std::to_string(settings.freqAdjustPercentMaximum) + ")");
        r.parameter = *percent;
    } else if (verb == "api") {
        r.command = RemoteCommand::ApiSwitch;
        r.parameter = onOff();
    } else if (verb == "fast-boot") {
        r.command = RemoteCommand::FastBootSwitch;
        r.parameter = onOff();
    } else if (verb == "export-log") {
        r.command = RemoteCommand::ExportLog;
        const std::string* dir = option(c, "--dir");
        if (dir == nullptr) throw UsageError("export-log needs --dir DIR");
        if (auto failure = checkExportFolder(*dir)) throw UsageError(checkMessage(verb, *failure));
        r.exportFolder = *dir;
    }
    return r;
}

PoolSnapshot poolSnapshot(const ParsedCommand& c, const ToolSettings& settings) {
    PoolSnapshot p;
    p.ipSuffixSel = settings.ipSuffixSel;
    if (const std::string* coin = option(c, "--coin")) {
        if (!isCoinName(*coin)) throw UsageError("pools: --coin must be BTC, DCR or HC, not '" + *coin + "'");
        p.coin = *coin;
        p.coinRequested = true;
    } else {
        p.coin = coinName(settings.coinType);
    }
    for (int n = 1; n <= 3; ++n) {
        const std::string k = std::to_string(n);
        PoolSlot& slot = p.pools[static_cast<size_t>(n - 1)];
        const std::string* url = option(c, "--url" + k);
        if (url == nullptr) {
            for (const char* name : {"--worker", "--pwd", "--suffix", "--custom"})
                if (option(c, name + k) != nullptr)
                    throw UsageError("pools: " + std::string(name) + k + " needs --url" + k);
            continue;
        }
        slot.enabled = true;
        slot.url = *url;
        const std::string* worker = option(c, "--worker" + k);
        if (worker == nullptr) throw UsageError("pools: --url" + k + " needs --worker" + k);
        slot.worker = *worker;
        const std::string* pwd = option(c, "--pwd" + k);
        slot.password = pwd != nullptr ? *pwd : settings.pools[static_cast<size_t>(n - 1)].password;
        if (const std::string* suffix = option(c, "--suffix" + k)) {
            static const std::pair<const char*, SuffixRule> kRules[] = {
                {"none", SuffixRule::None},
                {"ip", SuffixRule::Ip},
                {"custom", SuffixRule::Custom},
                {"custom-ip", SuffixRule::CustomWithIp}};
            bool found = false;
            for (const auto& [word, rule] : kRules) {
                if (*suffix == word) {
                    slot.suffix = rule;
                    found = true;
                }
            }
            if (!found)
                throw UsageError("pools: --suffix" + k + " must be none, ip, custom or custom-ip, not '" + *suffix +
                                 "'");
        }
        if (const std::string* custom = option(c, "--custom" + k)) slot.customSuffix = *custom;
    }
    if (auto failure = checkPoolPanel(p)) throw UsageError(checkMessage("pools", *failure));
    for (int n = 1; n <= 3; ++n) {
        const PoolSlot& slot = p.pools[static_cast<size_t>(n - 1)];
        if (!slot.enabled) continue;
        if (auto failure = checkCustomSuffixText(slot.customSuffix, n))
            throw UsageError(checkMessage("pools", *failure) + " (--custom" + std::to_string(n) + ")");
    }
    return p;
}

// One line of standard input (or of the given stream). On a terminal the line is asked for on
// standard error and not echoed.
std::string readLine(std::istream& in, bool terminal, const char* prompt, FILE* err) {
    termios saved{};
    const bool quiet = terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (quiet) {
        std::fprintf(err, "%s", prompt);
        std::fflush(err);
        termios silent = saved;
        silent.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    std::string line;
    std::getline(in, line);
    if (quiet) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fprintf(err, "\n");
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

PasswordChange passwordChange(const ParsedCommand& c, std::istream& in, bool terminal, FILE* err) {
    PasswordChange p;
    const std::string* account = option(c, "--account");
    if (account == nullptr) throw UsageError("password needs --account ACC (admin, super, user1, user2, user3)");
    if (auto failure = checkPasswordAccount(*account)) throw UsageError(checkMessage("password", *failure));
    p.account = *account;
    const std::string* oldPassword = option(c, "--old");
    const std::string* newPassword = option(c, "--new");
    p.oldPassword = oldPassword != nullptr ? *oldPassword : readLine(in, terminal, "Old password: ", err);
    p.newPassword = newPassword != nullptr ? *newPassword : readLine(in, terminal, "New password: ", err);
    // The command line has no confirmation field: the new password confirms itself.
    if (auto failure = checkPasswordPanel(p.oldPassword, p.newPassword, p.newPassword))
        throw UsageError(checkMessage("password", *failure));
    return p;
}

PermissionLevels permissionLevels(const ParsedCommand& c, const ToolSettings& settings) {
    PermissionLevels levels = storedPermissionLevels(settings);
    int* fields[] = {&levels.user1, &levels.user2, &levels.user3};
    for (int n = 1; n <= 3; ++n) {
        if (const std::string* text = option(c, "--user" + std::to_string(n))) {
            const auto value = parseSignedWhole(*text);
            *fields[n - 1] = value.value_or(-1);
        }
    }
    if (auto failure = checkPermissionLevels(levels)) throw UsageError(checkMessage("permissions", *failure));
    return levels;
}

std::vector<std::string> resolveTargets(const ParsedCommand& c, const ProgramPaths& paths) {
    return resolveTargetArguments(c.verb->name, c.targets, paths);
}

// ---------------------------------------------------------------------------------------------
// Output

std::string jsonString(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += format("\\u%04x", c);
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

class ResultPrinter {
public:
    ResultPrinter(const VerbStreams& streams, bool json, size_t total, bool progress)
        : streams_(streams), json_(json), total_(total), progress_(progress) {}

    void print(const std::string& address, const OperationResult& result) {
        print(address, result.resultText, result.succeeded(), result.reason);
    }

    // A result word (an internal word is shown translated), whether it counts as a success, and
    // why it failed ("ADDRESS Failed: REASON").
    void print(const std::string& address, std::string_view resultText, bool ok, const std::string& reason = {}) {
        const std::string shown(statusDisplayText(resultText, Language::English));
        std::string line = json_ ? "{\"ip\": " + jsonString(address) + ", \"result\": " + jsonString(shown) +
                                       ", \"ok\": " + (ok ? "true" : "false") + ", \"reason\": " + jsonString(reason) +
                                       "}\n"
                                 : address + " " + shown + (!ok && !reason.empty() ? ": " + reason : "") + "\n";
        std::lock_guard lock(mutex_);
        ++done_;
        if (!ok) ++failed_;
        if (progress_) std::fputs("\r\033[K", streams_.err);
        std::fwrite(line.data(), 1, line.size(), streams_.out);
        std::fflush(streams_.out);
        if (progress_) {
            std::fprintf(streams_.err, "Progress: %zu/%zu (%zu failed)", done_, total_, failed_);
            std::fflush(streams_.err);
        }
    }

    void finish() {
        std::lock_guard lock(mutex_);
        if (progress_ && done_ > 0) {
            std::fputs("\n", streams_.err);
            std::fflush(streams_.err);
        }
    }

    size_t done() const {
        std::lock_guard lock(mutex_);
        return done_;
    }
    size_t failed() const {
        std::lock_guard lock(mutex_);
        return failed_;
    }

private:
    const VerbStreams& streams_;
    bool json_;
    size_t total_;
    bool progress_;
    mutable std::mutex mutex_;
    size_t done_ = 0;
    size_t failed_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The upgrade

// The protocol context of the verbs: fixed values from the settings. For the upgrade it also
// parses the typed miner information into a record as a scan does, so that the record the verb
// keeps for a miner carries its "Chip Data", "Miner Type" and "Version Info" (the firmware key
// of a bundle).
class VerbContext : public StaticProtocolContext {
public:
    VerbContext(const ToolSettings& settings, bool parseMinerInformation)
        : StaticProtocolContext(settings), parse_(ParseContext::from(settings)), parseInformation_(parseMinerInformation) {
        parse_.language = Language::English;
    }
    int interpretMinerInformation(uint32_t type, const TypedReply& reply, MinerRecord& record,
                                  std::string& resultText) const override {
        if (!parseInformation_) return StaticProtocolContext::interpretMinerInformation(type, reply, record, resultText);
        return parseTypedReply(static_cast<int>(type), reply.payload, record, resultText, parse_);
    }
    const ParseContext& parseContext() const { return parse_; }

private:
    ParseContext parse_;
    bool parseInformation_;
};

struct UpgradeSetup {
    std::shared_ptr<const FirmwareFile> firmware;
    bool wait = true;
    std::chrono::steady_clock::duration waitLimit = std::chrono::minutes(30);
};

std::chrono::steady_clock::duration parseWaitLimit(const std::string& text) {
    double minutes = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, minutes);
    if (error != std::errc() || stop != end || !std::isfinite(minutes) || minutes <= 0 || minutes > 1e6)
        throw UsageError("upgrade: --wait-limit needs a number of minutes above 0, not '" + text + "'");
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double, std::ratio<60>>(minutes));
}

// The options of `upgrade` and the file check: the selection (every path must exist), then the
// first file read whole, once, and checked. A failure is a usage error: nothing has been sent.
UpgradeSetup upgradeSetup(const ParsedCommand& c, FILE* err) {
    UpgradeSetup u;
    u.wait = c.flags.count("--no-wait") == 0;
    if (const std::string* limit = option(c, "--wait-limit")) u.waitLimit = parseWaitLimit(*limit);
    const std::string* field = option(c, "--firmware");
    const SelectionCheck selection = checkFirmwareSelection(field != nullptr ? *field : std::string());
    if (selection.failure) {
        throw UsageError("upgrade: " + selection.failure->message(Language::English) +
                         (field == nullptr ? " (--firmware FILE)" : ""));
    }
    FirmwareFileCheck check = checkFirmwareFile(selection.selection);
    if (!check.valid()) {
        std::string message = check.failure ? check.failure->message(Language::English) : std::string();
        const std::string detail = check.failure ? check.failure->detail : std::string();
        if (message.empty()) message = "the firmware file cannot be read";
        if (!detail.empty()) message += " (" + selection.selection.firstPath() + ": " + detail + ")";
        throw UsageError("upgrade: " + message);
    }
    if (auto refused = checkUpgradeFiles(selection.selection, check.liquid, c.flags.count("--liquid") != 0))
        throw UsageError("upgrade: " + *refused);
    (void)err;
    u.firmware = std::move(check.file);
    return u;
}

// Before the transfer, what the transfer reads from the miner's record: for a bundle (and for
// several files) the typed miner information, which gives the firmware key; for a legacy miner
// and a file of platform 1, the power supply, whose version the file must match.
void fillUpgradeRecord(VerbContext& context, CMinerInterface& client, const FirmwareFile& firmware,
                       const std::string& address, const DetectedApi& api) {
    const uint32_t auxiliary = api.auxiliary;
    const int version = api.version;
    MinerRecord record;
    record.set(column::Ip, address);
    if (version == 14) {
        record.set(column::ApiVer, format("%d", version));
        record.set(column::ApiData, format("%x", auxiliary));
    }
    StatusQueries queries(
        client, [&context] { return context.parseContext(); },
        [] { return std::make_shared<const PositionList>(); });
    std::string status;
    if (version >= 4 && version < 15 && (firmware.isBundle() || firmware.severalFiles())) {
        queries.singleNewMinerInfo(address, status, record, version);
    } else if (version >= 1 && version <= 3 && firmware.legacyFacts().platform == 1) {
        double power = 0;
        queries.hardwareQuery(address, record, power, status, version);
    }
    context.setRecord(address, record);
}

std::atomic<bool> gInterrupted{false};
void onInterrupt(int) { gInterrupted = true; }

}  // namespace

std::vector<std::string> resolveTargetArguments(const std::string& verb, const TargetArguments& targets,
                                                const ProgramPaths& paths) {
    TargetList list;
    bool emptySections = false;
    for (const auto& [source, text] : targets) {
        std::optional<TargetError> error;
        switch (source) {
            case TargetSource::Text:
                error = list.add(text);
                break;
            case TargetSource::File: {
                // A file that cannot be opened is no malformed target: say why.
                if (FILE* f = std::fopen(text.c_str(), "r")) {
                    std::fclose(f);
                } else {
                    throw VerbUsageError(verb + ": cannot read --ip-file " + text + " (" + std::strerror(errno) + ")");
                }
                error = list.addFile(text);
                break;
            }
            case TargetSource::Sections: {
                Expansion e = expandSections(loadIpSections(paths.ipIni), paths.ipDir);
                if (e.truncated()) throw VerbUsageError(verb + ": --sections: more than 1048576 addresses");
                error = list.addAddresses(e.addresses);
                if (e.addresses.empty()) emptySections = true;
                break;
            }
        }
        if (error) throw VerbUsageError(verb + ": malformed target '" + error->target + "' (" + error->reason + ")");
    }
    if (list.empty() && emptySections)
        throw VerbUsageError(verb + ": no target (--sections: no checked section with addresses in " + paths.ipIni + ")");
    if (list.empty())
        throw VerbUsageError(verb + ": no target (give addresses, ranges, blocks, --ip-file FILE or --sections)");
    return list.addresses();
}

const char* targetFormsHelp() { return kTargetHelp; }

bool isOperationVerb(std::string_view word) { return findVerb(word) != nullptr; }

std::string commandLineVerb(const std::vector<std::string>& args) {
    // Options that are not the verbs' own are skipped too, so that the verbs' parsers name them.
    static const char* const kValueOptions[] = {"--home", "--account", "--workers", "--http-bind", "--http-port",
                                                "--screenshot"};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (startsWith(arg, "-")) {
            for (const char* option : kValueOptions)
                if (arg == option) ++i;
            continue;
        }
        return arg;
    }
    return {};
}

bool isOperationCommandLine(const std::vector<std::string>& args) { return isOperationVerb(commandLineVerb(args)); }

void printOperationVerbsUsage(FILE* out) {
    std::fprintf(out,
                 "Operations:\n"
                 "  tarnixtool [--home DIR] [--account NAME] [--workers N] [--json] VERB [VERB OPTIONS] TARGET...\n"
                 "\n");
    for (const VerbSpec& v : verbs()) {
        std::string head = v.name;
        if (*v.parameter != '\0') head += std::string(" ") + v.parameter;
        std::fprintf(out, "  %-28s %s\n", head.c_str(), v.summary);
    }
    std::fprintf(out, "  (tarnixtool VERB --help: the verb's options)\n\n%s\n%s\n%s", kTargetHelp, kGlobalHelp,
                 kOutputHelp);
}

int runOperationCommandLine(const std::vector<std::string>& args, const OperationExchanges& exchanges,
                            const VerbStreams& streams) {
    ParsedCommand command;
    std::vector<std::string> targets;
    ToolSettings settings;
    ProgramPaths paths;
    Operation operation;
    std::optional<VerbContext> context;
    std::optional<CMinerInterface> client;
    std::optional<UpgradeSetup> upgrade;
    try {
        command = parseCommandLine(args);
        if (command.help) {
            printVerbHelp(*command.verb, streams.out);
            return 0;
        }
        // The verb's own values before the targets: for `mining 10.0.0.1` or `freq 10.0.0.1` the
        // missing word or number is the clearer message.
        if (!command.verb->choices.empty()) choiceIndex(command);
        paths = ProgramPaths::forHome(resolveHome(command.home));
        settings = loadAllSettings(IniFile(paths.systemIni));
        const std::string verb = command.verb->name;
        std::optional<PoolSnapshot> pools;
        std::optional<PermissionLevels> levels;
        std::optional<RemoteRequest> remote;
        if (verb == "pools") {
            pools = poolSnapshot(command, settings);
        } else if (verb == "permissions") {
            levels = permissionLevels(command, settings);
        } else if (verb != "password" && verb != "upgrade") {
            remote = remoteRequest(command, settings);
        }
        targets = resolveTargets(command, paths);

        // The firmware file is checked (and read) before anything is sent.
        if (verb == "upgrade") upgrade = upgradeSetup(command, streams.err);

        // The working account and its password; time-outs and keys from the program folder.
        context.emplace(settings, upgrade.has_value());
        const std::string account = command.account.value_or(settings.accountName);
        const char* password = std::getenv("TARNIXTOOL_PASSWORD");
        context->setAccount(account, password != nullptr ? std::string(password) : account);
        context->setLanguage(Language::English);
        client.emplace(*context);

        if (verb == "upgrade") {
            // Built below, with the wait list it feeds.
        } else if (pools) {
            operation = poolsOperation(exchanges, *client, std::move(*pools));
        } else if (levels) {
            operation = permissionsOperation(exchanges, *client, *levels);
        } else if (remote) {
            operation = remoteOperation(exchanges, *client, std::move(*remote));
        } else {
            // The passwords last: nothing is asked for before the rest of the command is known good.
            const bool terminal = streams.in == nullptr && ::isatty(STDIN_FILENO) == 1;
            operation = passwordOperation(
                exchanges, *client,
                passwordChange(command, streams.in != nullptr ? *streams.in : std::cin, terminal, streams.err));
        }
    } catch (const UsageError& e) {
        std::fprintf(streams.err, "tarnixtool: %s\n", e.what());
        return 2;
    }

    VerbContext& ctx = *context;
    CMinerInterface& iface = *client;
    UpgradeWaitList waitList;
    if (upgrade) {
        // The miner's record (its firmware key) from a status query, then the procedure.
        UpgradeOperationOptions uo;
        uo.firmware = upgrade->firmware;
        uo.upgradeThreadsSel = settings.upgradeThreadsSel;
        uo.transfer.burst = settings.sendFirmwareBurst != 0;
        uo.transfer.brandOption = settings.noTarnixBrand != 0;
        uo.beforeTransfer = [&ctx, &iface, firmware = upgrade->firmware](const std::string& address,
                                                                          const DetectedApi& api) {
            fillUpgradeRecord(ctx, iface, *firmware, address, api);
        };
        operation = upgradeOperation(iface, waitList, std::move(uo));
    }
    // The verbs have no record list from a scan: every per-miner exchange detects the miner's API
    // version and auxiliary number itself and puts them into its typed frames (key B and the fifth
    // login field for version 14), so nothing is detected here beforehand.

    // Built-in settings suit a fresh program folder, but a mistyped --home would leave every miner
    // "Failed" on protocol keys nobody chose: name the file that was not there.
    std::error_code missing;
    if (!std::filesystem::exists(paths.systemIni, missing))
        std::fprintf(streams.err, "tarnixtool: warning: no %s; the built-in settings and protocol keys are used\n",
                     paths.systemIni.c_str());

    raiseOpenFileLimit();
    const int workers = command.workers.value_or(WorkerPool::cappedCount(settings.minerConnections));
    const bool progress = streams.progress.value_or(::isatty(fileno(streams.err)) == 1);
    ResultPrinter printer(streams, command.json, targets.size(), progress);
    MinerTable table;
    BusyList busy;
    const bool waitForResults = upgrade && upgrade->wait;
    OperationDispatcher::Options options;
    options.minerConnections = [workers] { return workers; };
    options.language = [] { return Language::English; };
    options.stopEndsMinersInHand = true;  // Ctrl-C ends the verb within a second
    options.minerFinished = [&printer, waitForResults, isUpgrade = upgrade.has_value()](
                                const std::string& address, const OperationResult& result) {
        if (!isUpgrade) {
            printer.print(address, result);
        } else if (result.status != 0 || !waitForResults) {
            // After the transfer: "Failed" is final; "Upgrading" is the last line only with --no-wait.
            printer.print(address, result.resultText, result.status == 0, result.reason);
        }
    };
    OperationDispatcher dispatcher(options, table, busy);

    // The follow-up of the upgrade: each miner that took its image is asked for its result until
    // it reports or the wait limit passes; its line is printed then.
    std::optional<UpgradeFollowUp> followUp;
    std::atomic<int> gaveUp{0};
    if (waitForResults) {
        UpgradeHooks hooks = upgradeHooksFor(dispatcher);
        hooks.finished = [&printer](const std::string& address, const std::string& word) {
            printer.print(address, word, upgradeWordSucceeded(word));
        };
        hooks.gaveUp = [&printer, &gaveUp](const std::string& address, const std::string& lastWord) {
            ++gaveUp;
            printer.print(address, lastWord, false, "no upgrade result within --wait-limit");
        };
        FollowUpOptions fo;
        fo.idlePause = fo.busyPause;  // the verb ends soon after its last miner reported
        fo.giveUpAfter = upgrade->waitLimit;
        followUp.emplace(iface, waitList, std::move(hooks), fo);
        followUp->start();
    }

    const size_t total = targets.size();
    const OperationKind kind = operation.kind;
    struct sigaction previous {};
    if (streams.stopOnInterrupt) {
        gInterrupted = false;
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        action.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the program at once
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &previous);
    }
    if (dispatcher.start(std::move(operation), std::move(targets)) != OperationDispatcher::StartResult::Started) {
        std::fprintf(streams.err, "tarnixtool: the operation could not be started\n");
        return 1;
    }
    bool stopped = false;
    const auto interrupted = [&] { return streams.stopOnInterrupt && gInterrupted.load(); };
    while (!dispatcher.waitUntilIdle(std::chrono::milliseconds(200))) {
        if (interrupted() && !stopped) {
            dispatcher.stop(kind);  // miners in hand finish; no new one is taken
            stopped = true;
        }
    }
    size_t stillUpgrading = 0;
    if (followUp) {
        // Every miner that took its image is in the wait list now; the follow-up empties it.
        while (waitList.size() > 0 && !interrupted()) followUp->waitForPasses(followUp->passes() + 1, std::chrono::milliseconds(200));
        followUp->stop();
        stillUpgrading = waitList.size();
        if (stillUpgrading > 0) stopped = true;
    }
    if (streams.stopOnInterrupt) sigaction(SIGINT, &previous, nullptr);
    printer.finish();

    if (dispatcher.lastWorkerCount() < dispatcher.lastPlannedWorkers())
        std::fprintf(streams.err, "tarnixtool: %d of %d workers could be started\n", dispatcher.lastWorkerCount(),
                     dispatcher.lastPlannedWorkers());
    if (gaveUp.load() > 0)
        std::fprintf(streams.err, "tarnixtool: %d miner%s did not report an upgrade result in time (--wait-limit)\n",
                     gaveUp.load(), gaveUp.load() == 1 ? "" : "s");
    if (stillUpgrading > 0)
        std::fprintf(streams.err, "tarnixtool: %zu miner%s still upgrading (stopped)\n", stillUpgrading,
                     stillUpgrading == 1 ? " was" : "s were");
    const size_t done = printer.done();
    if (done + stillUpgrading < total)
        std::fprintf(streams.err, "tarnixtool: %zu of %zu miners were not reached%s\n", total - done - stillUpgrading,
                     total, stopped ? " (stopped)" : "");
    return printer.failed() == 0 && done == total ? 0 : 1;
}

}  // namespace tarnix
