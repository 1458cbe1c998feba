/*
 * Runs the operation verbs of the command line. It parses one verb with its options and targets,
 * turns it into a request (pools, permissions, password, a remote command or a firmware upgrade),
 * resolves the targets to addresses and hands the operation to an OperationDispatcher. Every value
 * is checked first, and a UsageError thrown before sending ends the run with status 2 and nothing
 * sent. Then --dry-run prints each address's request; otherwise the change is confirmed and
 * dispatched, with Ctrl-C stopping it. For an upgrade, an UpgradeFollowUp then polls the miners
 * that took their image until they report or the wait limit passes.
 */
#include "app/operation_verbs.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "cli/confirmation.h"
#include "cli/interrupt.h"
#include "cli/result_printer.h"
#include "cli/terminal_text.h"
#include "common/strings.h"
#include "fleet/target_list.h"
#include "operations/firmware_file.h"
#include "operations/operation_checks.h"
#include "operations/upgrade_follow_up.h"
#include "operations/upgrade_operation.h"
#include "protocol/miner_interface.h"
#include "protocol/operation_exchange.h"
#include "protocol/pool_commands.h"
#include "protocol/static_context.h"
#include "record/status_words.h"
#include "settings/ini_file.h"
#include "settings/paths.h"
#include "settings/startup.h"
#include "status/status_queries.h"
#include "status/typed_reply_parse.h"

namespace tarnix {
namespace {

using UsageError = VerbUsageError;

// One operation verb as the command line gave it: the parsed options (cli/option_table), the
// verb's parameter word, and its targets in order.
struct ParsedCommand {
    // This is a reference into the caller's cli::ParsedCommand, which must outlive this struct;
    // runOperationCommandLine keeps both in optionals of the same scope.
    const cli::ParsedCommand& parsed;
    const cli::VerbTable* verb = nullptr;
    // Set only for verbs whose table names a parameter, and only from the first plain item; later
    // plain items become targets.
    std::optional<std::string> parameter;
    TargetArguments targets;
    Language language = Language::English;
};

ParsedCommand commandOf(const cli::ParsedCommand& parsed, Language language) {
    ParsedCommand c{parsed, parsed.verb, std::nullopt, {}, language};
    for (const cli::Item& item : parsed.items) {
        if (item.option == "--sections") {
            c.targets.emplace_back(TargetSource::Sections, "");
        } else if (item.option == "--ip-file") {
            c.targets.emplace_back(TargetSource::File, item.value);
        } else if (!c.verb->parameter.empty() && !c.parameter) {
            c.parameter = item.value;
        } else {
            c.targets.emplace_back(TargetSource::Text, item.value);
        }
    }
    return c;
}

bool isUpgradeVerb(const std::string& verb) { return verb == "upgrade"; }

// Accepts an optional sign followed by 1 to 9 digits, so std::stoi cannot overflow or throw. "+5"
// gives 5 and "-12" gives -12, while "", "-", "5%" and "1234567890" give nullopt.
std::optional<int> parseSignedWhole(const std::string& text) {
    size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (i == text.size() || text.size() - i > 9) return std::nullopt;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return std::nullopt;
    return std::stoi(text);
}

// ---------------------------------------------------------------------------------------------
// Values of the verbs

// The command-line option a failed check is about, where one option holds the field.
std::string optionOf(const CheckFailure& failure) {
    // The slot number is appended for per-slot fields, so a PoolUrl failure in slot 2 names
    // --url2. Fields that no single option holds give an empty string.
    const std::string slot = std::to_string(failure.slot);
    switch (failure.field) {
        case CheckField::PoolUrl:
            return "--url" + slot;
        case CheckField::PoolWorker:
            return "--worker" + slot;
        case CheckField::PoolPassword:
            return "--pwd" + slot;
        case CheckField::CustomSuffix:
            return "--custom" + slot;
        case CheckField::OldPassword:
            return "--old";
        case CheckField::NewPassword:
            return "--new";
        case CheckField::Account:
            return "--account";
        case CheckField::ExportFolder:
            return "--dir";
        case CheckField::PermissionLevel:
            return "--user" + slot;
        default:
            return {};
    }
}

std::string checkMessage(Language language, const std::string& verb, const CheckFailure& failure) {
    const std::string option = optionOf(failure);
    // Without an option the prefix is only the verb: "pools: --worker1: message" but "password:
    // message".
    return verb + ": " + (option.empty() ? std::string() : option + ": ") + failure.message(language);
}

// Returns the parameter's position among the verb's choices. A missing or unlisted word is a usage
// error that names the verb's parameter.
int choiceIndex(const ParsedCommand& c) {
    const std::string verb(c.verb->name);
    if (!c.parameter) throw UsageError(verb + " needs " + std::string(c.verb->parameter));
    for (size_t k = 0; k < c.verb->choices.size(); ++k)
        if (*c.parameter == c.verb->choices[k]) return static_cast<int>(k);
    throw UsageError(verb + ": '" + *c.parameter + "' is not one of " + std::string(c.verb->parameter));
}

const std::string* option(const ParsedCommand& c, const std::string& name) { return c.parsed.value(name); }

RemoteRequest remoteRequest(const ParsedCommand& c, const ToolSettings& settings) {
    const std::string verb(c.verb->name);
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
        // freq takes a signed whole percent that must lie within the frequency bounds from the
        // settings. A failure message ends with the configured minimum and maximum as
        // "(min..max)".
        if (!c.parameter) throw UsageError("freq needs PERCENT");
        const auto percent = parseSignedWhole(*c.parameter);
        if (!percent) throw UsageError("freq: PERCENT must be a whole number, not '" + *c.parameter + "'");
        if (auto failure = checkFrequencyPercent(*percent, frequencyBounds(settings)))
            throw UsageError(checkMessage(c.language, verb, *failure) + " (" +
                             std::to_string(settings.freqAdjustPercentMinimum) + ".." +
                             std::to_string(settings.freqAdjustPercentMaximum) + ")");
        r.parameter = *percent;
    } else if (verb == "api") {
        r.command = RemoteCommand::ApiSwitch;
        r.parameter = onOff();
    } else if (verb == "fast-boot") {
        r.command = RemoteCommand::FastBootSwitch;
        r.parameter = onOff();
    } else if (verb == "export-log") {
        r.command = RemoteCommand::ExportLog;
        // The folder must be given and must pass checkExportFolder before a request is built.
        const std::string* dir = option(c, "--dir");
        if (dir == nullptr) throw UsageError("export-log needs --dir DIR");
        if (auto failure = checkExportFolder(*dir)) throw UsageError(checkMessage(c.language, verb, *failure));
        r.exportFolder = *dir;
    }
    return r;
}

// Builds the pool panel from the options. A slot is enabled only by its --urlN, which then needs
// --workerN, and any other N-option without --urlN is refused. A missing --pwdN takes the stored
// password of that slot, and a missing --coin takes the configured coin type.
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
        // Falling back to the stored password lets a pool be changed on the command line without
        // repeating its secret.
        slot.password = pwd != nullptr ? *pwd : settings.pools[static_cast<size_t>(n - 1)].password;
        if (const std::string* suffix = option(c, "--suffix" + k)) {
            // The four words map to SuffixRule values and any other word is a usage error; without
            // --suffixN the slot keeps its default rule.
            static const std::pair<const char*, SuffixRule> kRules[] = {{"none", SuffixRule::None},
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
    // The whole panel is checked before the custom suffix texts, so a failure across the panel is
    // reported first.
    if (auto failure = checkPoolPanel(p)) throw UsageError(checkMessage(c.language, "pools", *failure));
    for (int n = 1; n <= 3; ++n) {
        const PoolSlot& slot = p.pools[static_cast<size_t>(n - 1)];
        if (!slot.enabled) continue;
        // Only enabled slots are checked, because only they were filled from the options.
        if (auto failure = checkCustomSuffixText(slot.customSuffix, n))
            throw UsageError(checkMessage(c.language, "pools", *failure) + " (--custom" + std::to_string(n) + ")");
    }
    return p;
}

// One line of standard input (or of the given stream). On a terminal the line is asked for on
// standard error and not echoed.
std::string readLine(std::istream& in, bool terminal, const char* prompt, FILE* err) {
    termios saved{};
    // Echo is switched off only when the input is said to be a terminal and tcgetattr succeeds;
    // other input is read plainly, with no prompt.
    const bool quiet = terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (quiet) {
        std::fprintf(err, "%s", prompt);
        std::fflush(err);
        termios silent = saved;
        // Clearing ECHO hides the typed password, and TCSAFLUSH also drops anything typed before
        // the prompt.
        silent.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    std::string line;
    std::getline(in, line);
    // The saved mode is restored after the read, and a newline is printed because the user's Enter
    // was not echoed.
    if (quiet) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fprintf(err, "\n");
    }
    // A trailing CR from CRLF input is dropped, so a piped password does not carry it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Takes the account from --account and checks it, then takes the old and the new password from
// --old and --new, reading each missing one from the input in that order. The panel check runs on
// the final values.
PasswordChange passwordChange(const ParsedCommand& c, std::istream& in, bool terminal, FILE* err) {
    PasswordChange p;
    const std::string* account = option(c, "--account");
    if (account == nullptr) throw UsageError("password needs --account ACC (admin, super, user1, user2, user3)");
    if (auto failure = checkPasswordAccount(*account)) throw UsageError(checkMessage(c.language, "password", *failure));
    p.account = *account;
    const std::string* oldPassword = option(c, "--old");
    const std::string* newPassword = option(c, "--new");
    p.oldPassword = oldPassword != nullptr ? *oldPassword : readLine(in, terminal, "Old password: ", err);
    p.newPassword = newPassword != nullptr ? *newPassword : readLine(in, terminal, "New password: ", err);
    // The command line has no confirmation field: the new password confirms itself.
    if (auto failure = checkPasswordPanel(p.oldPassword, p.newPassword, p.newPassword))
        throw UsageError(checkMessage(c.language, "password", *failure));
    return p;
}

PermissionLevels permissionLevels(const ParsedCommand& c, const ToolSettings& settings) {
    // Starts from the stored levels, so an omitted --userN keeps its configured value.
    PermissionLevels levels = storedPermissionLevels(settings);
    int* fields[] = {&levels.user1, &levels.user2, &levels.user3};
    for (int n = 1; n <= 3; ++n) {
        if (const std::string* text = option(c, "--user" + std::to_string(n))) {
            const auto value = parseSignedWhole(*text);
            *fields[n - 1] = value.value_or(-1);
        }
    }
    if (auto failure = checkPermissionLevels(levels))
        throw UsageError(checkMessage(c.language, "permissions", *failure));
    return levels;
}

std::vector<std::string> resolveTargets(const ParsedCommand& c, const ProgramPaths& paths) {
    return resolveTargetArguments(std::string(c.verb->name), c.targets, paths);
}

// ---------------------------------------------------------------------------------------------
// What --dry-run shows: the request each address would get, without its secrets.

const char* const kHidden = "***";

// Plain-text form of a remote request for --dry-run. A parameter of 0 reads as disable or suspend,
// and any other value as enable or resume.
std::string remoteDescription(const RemoteRequest& r) {
    const char* onOff = r.parameter != 0 ? "enable" : "disable";
    switch (r.command) {
        case RemoteCommand::Reboot:
            return "reboot";
        case RemoteCommand::MiningControl:
            return std::string("mining control: ") + (r.parameter != 0 ? "resume" : "suspend");
        case RemoteCommand::RestoreDhcp:
            return "restore the network settings to DHCP";
        case RemoteCommand::RestoreFactory:
            return "restore the factory settings";
        case RemoteCommand::LedsFlash:
            return "LEDs: flash";
        case RemoteCommand::LedsNormal:
            return "LEDs: normal";
        case RemoteCommand::PerformanceMode: {
            static const char* const kModes[] = {"normal", "low", "high"};
            // A mode outside 0..2 prints "?" instead of indexing past kModes.
            return std::string("performance mode: ") +
                   (r.parameter >= 0 && r.parameter <= 2 ? kModes[r.parameter] : "?");
        }
        case RemoteCommand::WebPoolsSwitch:
            return std::string("web pools switch: ") + onOff;
        case RemoteCommand::AdjustFrequency:
            // %+d always shows the sign: 5 prints "+5%" and -3 prints "-3%".
            return format("adjust frequency: %+d%%", r.parameter);
        case RemoteCommand::ExportLog:
            return "export the log archive into " + r.exportFolder;
        case RemoteCommand::ApiSwitch:
            return std::string("API switch: ") + onOff;
        case RemoteCommand::FastBootSwitch:
            return std::string("fast boot switch: ") + onOff;
    }
    return "?";
}

// The worker name shown is the one each address would get, built from that address's IP suffix;
// pool passwords are always masked.
std::string poolsDescription(const PoolSnapshot& p, const std::string& address) {
    std::string s = "coin " + (p.coin.empty() ? std::string("(none)") : p.coin) + "; pools";
    const std::string suffix = ipSuffix(address, p.ipSuffixSel);
    for (size_t n = 0; n < p.pools.size(); ++n) {
        const PoolSlot& slot = p.pools[n];
        if (!slot.enabled) continue;
        s += format(" %zu: url %s worker %s password %s;", n + 1, slot.url.c_str(), workerName(slot, suffix).c_str(),
                    kHidden);
    }
    // Drops the last slot's ';'. With no enabled slot the text ends in "pools" and is left as it
    // is.
    if (s.back() == ';') s.pop_back();
    return s;
}

// ---------------------------------------------------------------------------------------------
// The upgrade

// The protocol context of the verbs: fixed values from the settings. For the upgrade it also
// parses the typed miner information into a record as a scan does, so that the record the verb
// keeps for a miner carries its "Chip Data", "Miner Type" and "Version Info" (the firmware key
// of a bundle).
class VerbContext : public StaticProtocolContext {
public:
    // The ParseContext is taken from the settings and then given the run's language for the texts
    // it parses.
    VerbContext(const ToolSettings& settings, bool parseMinerInformation, Language language)
        : StaticProtocolContext(settings),
          parse_(ParseContext::from(settings)),
          parseInformation_(parseMinerInformation) {
        parse_.language = language;
    }
    Result<std::string, ReplyFailure> interpretMinerInformation(uint32_t type, const TypedReply& reply,
                                                                MinerRecord& record) const override {
        // Without the upgrade the base context's handling applies; with it, the typed payload is
        // parsed into the record as a scan would parse it.
        if (!parseInformation_) return StaticProtocolContext::interpretMinerInformation(type, reply, record);
        return parseTypedReply(static_cast<int>(type), reply.payload, record, parse_);
    }
    const ParseContext& parseContext() const { return parse_; }

private:
    ParseContext parse_;
    bool parseInformation_;
};

struct UpgradeSetup {
    std::shared_ptr<const FirmwareFile> firmware;
    bool wait = true;
    // The limit is 30 minutes unless --wait-limit is given, and wait is cleared by --no-wait.
    std::chrono::steady_clock::duration waitLimit = std::chrono::minutes(30);
};

std::chrono::steady_clock::duration parseWaitLimit(const std::string& text) {
    double minutes = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, minutes);
    // from_chars must consume the whole text and give a finite value in (0, 1e6] minutes. "1.5"
    // gives 90 seconds, while "0", "abc" and "5m" are refused.
    if (error != std::errc() || stop != end || !std::isfinite(minutes) || minutes <= 0 || minutes > 1e6)
        throw UsageError("upgrade: --wait-limit needs a number of minutes above 0, not '" + text + "'");
    // Double minutes are converted through a 60-second ratio, so fractional minutes are kept to
    // the clock's resolution.
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double, std::ratio<60>>(minutes));
}

// The options of `upgrade` and the file check: the selection (every path must exist), then the
// first file read whole, once, and checked. A failure is a usage error: nothing has been sent.
UpgradeSetup upgradeSetup(const ParsedCommand& c, FILE* err) {
    UpgradeSetup u;
    u.wait = !c.parsed.has("--no-wait");
    if (const std::string* limit = option(c, "--wait-limit")) u.waitLimit = parseWaitLimit(*limit);
    const std::string* field = option(c, "--firmware");
    // A missing --firmware is passed on as an empty selection, so checkFirmwareSelection produces
    // the failure text and the option hint is added.
    const SelectionCheck selection = checkFirmwareSelection(field != nullptr ? *field : std::string());
    if (selection.failure) {
        throw UsageError("upgrade: " + selection.failure->message(c.language) +
                         (field == nullptr ? " (--firmware FILE)" : ""));
    }
    FirmwareFileCheck check = checkFirmwareFile(selection.selection);
    if (!check.valid()) {
        // A failed check may carry no message, and a fixed text is used then. Any detail is
        // appended with the first path, as in "(fw.bin: detail)".
        std::string message = check.failure ? check.failure->message(c.language) : std::string();
        const std::string detail = check.failure ? check.failure->detail : std::string();
        if (message.empty()) message = "the firmware file cannot be read";
        if (!detail.empty()) message += " (" + selection.selection.firstPath() + ": " + detail + ")";
        throw UsageError("upgrade: " + message);
    }
    // checkUpgradeFiles weighs the file's liquid flag against --liquid; a returned text refuses
    // the upgrade.
    if (auto refused = checkUpgradeFiles(selection.selection, check.liquid, c.parsed.has("--liquid")))
        throw UsageError("upgrade: " + *refused);
    (void)err;
    // The file read once here is shared through the shared_ptr with every use in the operation.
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
    // Only version 14 stores the API version and the auxiliary number in the record, written in
    // decimal and in hex.
    if (version == 14) {
        record.set(column::ApiVer, format("%d", version));
        record.set(column::ApiData, format("%x", auxiliary));
    }
    StatusQueries queries(
        client, [&context] { return context.parseContext(); }, [] { return std::make_shared<const PositionList>(); });
    // What these read goes into the record; the transfer goes ahead with whatever they found.
    if (version >= 4 && version < 15 && (firmware.isBundle() || firmware.severalFiles())) {
        (void)queries.singleNewMinerInfo(address, record, version);
    } else if (version >= 1 && version <= 3 && firmware.legacyFacts().platform == 1) {
        (void)queries.hardwareQuery(address, record, version);
    }
    // The record is stored in the shared context under the address, ready for the transfer that
    // follows.
    context.setRecord(address, record);
}

}  // namespace

// Collects the targets of all sources, in order, into one TargetList. Any malformed target,
// unreadable file or oversized sections expansion stops the whole verb with a usage error before
// anything is sent.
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
                // A sections expansion that was cut short is refused, so the verb never acts on
                // part of the list.
                if (e.truncated()) throw VerbUsageError(verb + ": --sections: more than 1048576 addresses");
                error = list.addAddresses(e.addresses);
                // Remembered so that an empty result can point at the sections file instead of the
                // general lack of targets.
                if (e.addresses.empty()) emptySections = true;
                break;
            }
        }
        if (error) throw VerbUsageError(verb + ": malformed target '" + error->target + "' (" + error->reason + ")");
    }
    if (list.empty() && emptySections)
        throw VerbUsageError(verb + ": no target (--sections: no checked section with addresses in " + paths.ipIni +
                             ")");
    if (list.empty())
        throw VerbUsageError(verb + ": no target (give addresses, ranges, blocks, --ip-file FILE or --sections)");
    return list.addresses();
}

const char* targetFormsHelp() { return cli::kTargetHelp; }

bool isOperationVerb(std::string_view word) {
    const cli::VerbTable* verb = cli::findVerb(word);
    return verb != nullptr && verb->family == cli::VerbFamily::Operation;
}

// Only the verb word decides here; the rest of the line is parsed in runOperationCommandLine.
bool isOperationCommandLine(const std::vector<std::string>& args) { return isOperationVerb(cli::verbWord(args)); }

int runOperationCommandLine(const std::vector<std::string>& args, const OperationExchanges& exchanges,
                            const VerbStreams& streams) {
    // Every value lives in an optional declared before the try, so it outlives the try. The try
    // covers each step that can end in a usage error, and no request is dispatched inside it.
    std::optional<cli::ParsedCommand> parsed;
    std::optional<ParsedCommand> command;
    std::vector<std::string> targets;
    cli::VerbSession session;
    Operation operation;
    std::optional<VerbContext> context;
    std::optional<CMinerInterface> client;
    std::optional<UpgradeSetup> upgrade;
    std::string request;  // what --dry-run shows for every address (pools: per address)
    std::optional<PoolSnapshot> dryRunPools;
    try {
        parsed = cli::parseCommandLine(args, cli::Expect::Verb);
        if (parsed->verb->family != cli::VerbFamily::Operation)
            throw UsageError("unknown verb '" + std::string(parsed->verb->name) + "'");
        command.emplace(commandOf(*parsed, cli::languageOption(*parsed).value_or(Language::English)));
        if (parsed->help) {
            cli::printVerbHelp(*command->verb, streams.out);
            return 0;
        }
        // The verb's own values before the targets: for `mining 10.0.0.1` or `freq 10.0.0.1` the
        // missing word or number is the clearer message.
        if (!command->verb->choices.empty()) choiceIndex(*command);
        session = cli::openVerbSession(*parsed, streams);
        const ToolSettings& settings = session.settings;
        const std::string verb(command->verb->name);
        std::optional<PoolSnapshot> pools;
        std::optional<PermissionLevels> levels;
        std::optional<RemoteRequest> remote;
        if (verb == "pools") {
            pools = poolSnapshot(*command, settings);
        } else if (verb == "permissions") {
            levels = permissionLevels(*command, settings);
        } else if (verb != "password" && verb != "upgrade") {
            remote = remoteRequest(*command, settings);
        }
        // Targets are resolved after the verb's own values, so a bad value is reported before a
        // bad target.
        targets = resolveTargets(*command, session.paths);

        // The firmware file is checked (and read) before anything is sent.
        if (verb == "upgrade") upgrade = upgradeSetup(*command, streams.err);

        // The working account and its password; time-outs and keys from the program folder.
        context.emplace(settings, upgrade.has_value(), session.language);
        context->setAccount(session.account, session.password);
        context->setLanguage(session.language);
        client.emplace(*context);

        if (verb == "upgrade") {
            // Built below, with the wait list it feeds.
            request =
                "firmware " + upgrade->firmware->path() + format(" (%zu bytes)", upgrade->firmware->bytes().size());
        } else if (pools) {
            // The snapshot is copied for --dry-run before it is moved into the operation, because
            // the dry-run text depends on each address.
            dryRunPools = *pools;
            operation = poolsOperation(exchanges, *client, std::move(*pools));
        } else if (levels) {
            request =
                format("permission levels: user1 %d, user2 %d, user3 %d", levels->user1, levels->user2, levels->user3);
            operation = permissionsOperation(exchanges, *client, *levels);
        } else if (remote) {
            request = remoteDescription(*remote);
            operation = remoteOperation(exchanges, *client, std::move(*remote));
        } else {
            // The passwords last: nothing is asked for before the rest of the command is known good.
            const bool terminal = streams.in == nullptr && ::isatty(STDIN_FILENO) == 1;
            PasswordChange change = passwordChange(*command, streams.input(), terminal, streams.err);
            request =
                "change the password of account " + change.account + " (old " + kHidden + ", new " + kHidden + ")";
            operation = passwordOperation(exchanges, *client, std::move(change));
        }
    } catch (const UsageError& e) {
        // Control characters in the message are escaped before printing, and any usage error ends
        // the run with status 2.
        std::fprintf(streams.err, "tarnixtool: %s\n", cli::escapeControls(e.what()).c_str());
        return 2;
    }

    const ParsedCommand& cmd = *command;
    const std::string verbName(cmd.verb->name);
    session.warnWhenNoSettingsFile(streams.err);  // before any question: it may change the answer
    if (parsed->has("--dry-run")) {
        const bool json = parsed->has("--json");
        // The dry run prints one line per target and sends nothing; pools are described per
        // address because the worker name depends on it.
        for (const std::string& address : targets) {
            const std::string what = dryRunPools ? poolsDescription(*dryRunPools, address) : request;
            // With --json one object a line, as the results: {"ip", "dryRun": true, "request"}.
            const std::string line = json ? "{\"ip\": " + cli::jsonString(address) +
                                                ", \"dryRun\": true, \"request\": " + cli::jsonString(what) + "}\n"
                                          : address + " would get: " + cli::escapeControls(what) + "\n";
            std::fputs(line.c_str(), streams.out);
        }
        std::fflush(streams.out);
        // The summary goes to stderr with thousands separators and the right number: "1 address",
        // "1,234 addresses".
        std::fprintf(streams.err, "tarnixtool: %s: dry run, nothing sent to %s address%s\n", verbName.c_str(),
                     cli::withThousands(targets.size()).c_str(), targets.size() == 1 ? "" : "es");
        return 0;
    }
    {
        // Verbs that change miners need consent, given by --yes or by an answer on a terminal; any
        // other consent result ends the run with status 2.
        cli::ConfirmationRules rules;
        rules.changesMiners = cmd.verb->changesMiners;
        rules.yes = parsed->has("--yes");
        rules.terminal = streams.isTerminal();
        // The action includes the choice word of verbs that have choices, but not a free parameter
        // such as the freq percent.
        const std::string action = verbName + (cmd.parameter && !cmd.verb->choices.empty() ? " " + *cmd.parameter : "");
        const cli::Consent consent = cli::confirmChange(rules, action, targets, streams.input(), streams.err);
        if (consent != cli::Consent::Go) {
            std::fprintf(streams.err, "tarnixtool: %s\n",
                         cli::consentMessage(consent, verbName, targets.size()).c_str());
            return 2;
        }
    }

    const ToolSettings& settings = session.settings;
    const Language language = session.language;
    VerbContext& ctx = *context;
    CMinerInterface& iface = *client;
    UpgradeWaitList waitList;
    // The upgrade operation is built only now because it needs the wait list, which is declared
    // after the try.
    if (upgrade) {
        // The miner's record (its firmware key) from a status query, then the procedure.
        UpgradeOperationOptions uo;
        uo.firmware = upgrade->firmware;
        uo.upgradeThreadsSel = settings.upgradeThreadsSel;
        uo.transfer.burst = settings.sendFirmwareBurst != 0;
        uo.transfer.brandOption = settings.noTarnixBrand != 0;
        // The hook captures the context and the client by reference; both live in this function
        // until it returns.
        uo.beforeTransfer = [&ctx, &iface, firmware = upgrade->firmware](const std::string& address,
                                                                         const DetectedApi& api) {
            fillUpgradeRecord(ctx, iface, *firmware, address, api);
        };
        operation = upgradeOperation(iface, waitList, std::move(uo));
    }
    // The verbs have no record list from a scan: every per-miner exchange detects the miner's API
    // version and auxiliary number itself and puts them into its typed frames (key B and the fifth
    // login field for version 14), so nothing is detected here beforehand.

    const int workers = session.workers;
    const std::vector<std::string> allTargets = targets;
    // With --sort, the printer is given the full target order.
    cli::ResultPrinter printer(streams.out, streams.err, parsed->has("--json"), targets.size(),
                               streams.showsProgress());
    if (parsed->has("--sort")) printer.keepOrder(allTargets);
    // A miner's line: the word in the run's language; "ok" from the word's outcome (Transferred,
    // the image on a miner that has no result to ask for, is a success).
    const auto printResult = [&printer, language](const std::string& address, StatusWord word, Outcome outcome,
                                                  const OperationResult& result) {
        const std::string shown(displayWord(word, language));
        printer.print(address, cli::ResultLine{shown, outcome, result.reason, result.cause, &result.applied});
    };
    // A last word of the upgrade follow-up: a word's internal text shown in the run's language, or
    // a miner's own progress text (an upgrade that has not ended: unknown).
    const auto printText = [&printer, language](const std::string& address, const UpgradeFinal& last,
                                                std::string_view reason) {
        const std::string shown(statusDisplayText(last.word, language));
        Outcome outcome = Outcome::Unknown;
        if (upgradeWordSucceeded(last.word)) outcome = Outcome::Succeeded;
        else if (last.word == internalWord(StatusWord::UpgradeFailed)) outcome = Outcome::Failed;
        printer.print(address, cli::ResultLine{shown, outcome, reason, last.cause, nullptr});
    };
    BusyList busy;
    const bool waitForResults = upgrade && upgrade->wait;
    OperationDispatcher::Options options;
    options.minerConnections = [workers] { return workers; };
    options.language = [language] { return language; };
    options.stopEndsMinersInHand = true;  // Ctrl-C ends the verb within a second
    // For an upgrade that waits, a transfer that ended with status 0 prints nothing here, and its
    // line comes from the follow-up instead.
    options.minerFinished = [&printResult, waitForResults, isUpgrade = upgrade.has_value()](
                                const std::string& address, const OperationResult& result) {
        if (!isUpgrade) {
            printResult(address, result.word, result.outcome(), result);
        } else if (result.status != 0 || !waitForResults) {
            // After the transfer: "Failed" (or "Unknown") is final; "Upgrading" is the last line
            // only with --no-wait, where the transfer is what was asked for.
            const Outcome outcome = result.word == StatusWord::Upgrading ? Outcome::Succeeded : result.outcome();
            printResult(address, result.word, outcome, result);
        }
    };
    OperationDispatcher dispatcher(options, busy);

    // The follow-up of the upgrade: each miner that took its image is asked for its result until
    // it reports or the wait limit passes; its line is printed then.
    std::optional<UpgradeFollowUp> followUp;
    std::atomic<int> gaveUp{0};
    if (waitForResults) {
        UpgradeHooks hooks = upgradeHooksFor(dispatcher);
        hooks.finished = [&printText](const std::string& address, const UpgradeFinal& final) {
            printText(address, final, final.reason);
        };
        hooks.gaveUp = [&printText, &gaveUp](const std::string& address, const UpgradeFinal& last) {
            // The count is kept atomically and read for the summary after the follow-up has
            // stopped.
            ++gaveUp;
            printText(address, last, last.reason.empty() ? "no upgrade result within the wait limit" : last.reason);
        };
        FollowUpOptions fo;
        fo.idlePause = fo.busyPause;  // the verb ends soon after its last miner reported
        fo.giveUpAfter = upgrade->waitLimit;
        followUp.emplace(iface, waitList, std::move(hooks), fo);
        followUp->start();
    }

    const size_t total = targets.size();
    const OperationKind kind = operation.kind;
    std::optional<cli::StopOnInterrupt> interrupt;
    interrupt.emplace(streams.stopOnInterrupt);
    // start consumes the operation and the targets, which is why total, kind and allTargets were
    // taken beforehand.
    if (dispatcher.start(std::move(operation), std::move(targets)) != OperationDispatcher::StartResult::Started) {
        std::fprintf(streams.err, "tarnixtool: the operation could not be started\n");
        return 1;
    }
    bool stopped = false;
    const auto interrupted = [&] { return interrupt->stopped(); };
    // Polls every 200 ms, so Ctrl-C is noticed within that time. stop is issued only once, and the
    // loop keeps waiting until the workers are idle.
    while (!dispatcher.waitUntilIdle(std::chrono::milliseconds(200))) {
        if (interrupted() && !stopped) {
            dispatcher.stop(kind);  // miners in hand let go; no new one is taken
            stopped = true;
        }
    }
    // An interrupt during the last wait still counts as a stop.
    if (interrupted()) stopped = true;
    size_t stillUpgrading = 0;
    if (followUp) {
        // Every miner that took its image is in the wait list now; the follow-up empties it.
        while (waitList.size() > 0 && !interrupted())
            followUp->waitForPasses(followUp->passes() + 1, std::chrono::milliseconds(200));
        followUp->stop();
        // Miners still installing when the run stopped: they took their image, how it ends is
        // not known.
        for (const WaitingMiner& miner : waitList.snapshot()) {
            ++stillUpgrading;
            printText(miner.address, UpgradeFinal{miner.lastWord, {}, "stopped"}, "stopped");
        }
        // Miners left waiting count as a stop, so the targets below that were never taken get
        // failed lines.
        if (stillUpgrading > 0) stopped = true;
    }
    interrupt.reset();
    // Every target has its line: those the stop kept from being taken were sent nothing.
    size_t notTaken = 0;
    // A target without a line was never taken. After a stop it gets a failed line with the
    // stopped-before reason; otherwise it is only counted and reported below.
    for (const std::string& address : allTargets) {
        if (printer.printed(address)) continue;
        ++notTaken;
        if (stopped) {
            OperationResult never = failedBecause(kReasonStoppedBefore);
            printResult(address, isUpgradeVerb(verbName) ? StatusWord::UpgradeFailed : StatusWord::Failed,
                        Outcome::Failed, never);
        }
    }
    printer.finish();

    // Starting fewer workers than planned is reported but does not change the exit status.
    if (dispatcher.lastWorkerCount() < dispatcher.lastPlannedWorkers())
        std::fprintf(streams.err, "tarnixtool: %d of %d workers could be started\n", dispatcher.lastWorkerCount(),
                     dispatcher.lastPlannedWorkers());
    if (gaveUp.load() > 0)
        std::fprintf(streams.err, "tarnixtool: %d miner%s did not report an upgrade result in time (--wait-limit)\n",
                     gaveUp.load(), gaveUp.load() == 1 ? "" : "s");
    if (stillUpgrading > 0)
        std::fprintf(streams.err, "tarnixtool: %zu miner%s still upgrading (stopped)\n", stillUpgrading,
                     stillUpgrading == 1 ? " was" : "s were");
    if (notTaken > 0 && !stopped)
        std::fprintf(streams.err, "tarnixtool: %zu of %zu miners were not reached\n", notTaken, total);
    printer.printSummary();
    // The exit status is the printer's, taken from the outcomes it printed.
    return printer.exitStatus();
}

}  // namespace tarnix
