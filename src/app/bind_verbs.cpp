/*
 * Implements the `listen` and `bind` verbs of the binding list. runBindCommandLine parses the
 * command line, bindCommandOf turns its words and options into a BindCommand, and a verb session
 * is opened before control goes to runListen or runBind; any UsageError ends with exit code 2.
 * runListen starts announcement detection, prints each heard row, and saves the list in batches
 * until interrupted or until --count new miners have been heard. runBind builds the addresses
 * (scan) or checks the list rows (set-ip, reboot), handles dry run and confirmation, and then
 * drives BindOperations over a CMinerInterface, printing one line per result under a shared mutex.
 */
#include "app/bind_verbs.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "app/operation_verbs.h"
#include "bind/announcement_listener.h"
#include "bind/bind_operations.h"
#include "bind/binding_file.h"
#include "cli/confirmation.h"
#include "cli/interrupt.h"
#include "cli/option_table.h"
#include "cli/terminal_text.h"
#include "cli/verb_session.h"
#include "common/strings.h"
#include "fleet/ip_sections.h"
#include "fleet/target_list.h"
#include "protocol/miner_interface.h"
#include "protocol/static_context.h"
#include "settings/ini_file.h"
#include "settings/paths.h"
#include "settings/startup.h"
#include "settings/tool_settings.h"
#include "status/typed_reply_parse.h"

namespace tarnix {
namespace {

using UsageError = cli::UsageError;

// Every option value stays as text in options; targets are filled only for bind scan.
struct BindCommand {
    std::string verb;       // listen or bind
    std::string operation;  // scan, set-ip, reboot
    std::map<std::string, std::string> options;
    bool save = false;
    bool yes = false;
    bool dryRun = false;
    std::vector<std::string> targets;
    Language language = Language::English;
};

// Accepts an optional leading minus followed by digits, at most 9 characters, so stoll cannot
// overflow. For example, "-12" passes, while "1-2", "--5", "-" and "" are rejected by the
// character checks, and "1234567890" is rejected by length before its range is even looked at. The
// bounds are inclusive.
int wholeNumber(const std::string& option, const std::string& text, long long low, long long high) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789-") != std::string::npos ||
        text.find('-', 1) != std::string::npos || text == "-")
        throw UsageError(option + " needs a whole number, not '" + text + "'");
    const long long value = std::stoll(text);
    if (value < low || value > high)
        throw UsageError(format("%s must be from %lld to %lld", option.c_str(), low, high));
    return int(value);
}

// The verb's values from the command line (cli/option_table).
BindCommand bindCommandOf(const cli::ParsedCommand& parsed) {
    BindCommand c;
    c.verb = std::string(parsed.verb->name);
    // All option values are copied; each is converted or checked only where a run function reads
    // it.
    c.options = parsed.values;
    c.save = parsed.has("--save");
    c.yes = parsed.has("--yes");
    c.dryRun = parsed.has("--dry-run");
    c.language = cli::languageOption(parsed).value_or(Language::English);
    // The first word after bind must be the operation, and only scan takes further words, as
    // targets; listen takes no words at all.
    for (const std::string& word : parsed.words()) {
        if (c.verb == "bind" && c.operation.empty()) {
            if (word != "scan" && word != "set-ip" && word != "reboot")
                throw UsageError("bind: the operation is scan, set-ip or reboot, not '" + word + "'");
            c.operation = word;
        } else if (c.verb == "bind" && c.operation == "scan") {
            c.targets.push_back(word);
        } else {
            throw UsageError(c.verb + ": unexpected argument '" + word + "'");
        }
    }
    if (c.verb == "bind" && c.operation.empty()) throw UsageError("bind needs an operation: scan, set-ip or reboot");
    // Any command other than bind scan, listen included, is refused when --save is given.
    if (c.save && c.operation != "scan") throw UsageError("bind " + c.operation + ": --save belongs to bind scan");
    return c;
}

// The returned pointer points into c.options and stays valid only while c lives; nullptr means the
// option was not given.
const std::string* option(const BindCommand& c, const char* name) {
    auto it = c.options.find(name);
    return it == c.options.end() ? nullptr : &it->second;
}

// The verbs' protocol context: fixed values from the settings, and the typed miner information
// parsed into the record as a scan does, so that a scan finds each miner's MAC address.
class BindContext : public StaticProtocolContext {
public:
    // The parse context is built from the settings and then given the command's language, so
    // parsed miner information uses that language.
    BindContext(const ToolSettings& settings, Language language)
        : StaticProtocolContext(settings), parse_(ParseContext::from(settings)) {
        parse_.language = language;
    }
    Result<std::string, ReplyFailure> interpretMinerInformation(uint32_t type, const TypedReply& reply,
                                                                MinerRecord& record) const override {
        return parseTypedReply(static_cast<int>(type), reply.payload, record, parse_);
    }

private:
    ParseContext parse_;
};

std::string rowLine(const BindingRow& row) {
    auto field = [&row](BindingColumn c) { return row[c].empty() ? std::string("-") : row[c]; };
    return field(BindingColumn::Id) + " " + field(BindingColumn::SourceIp) + " " + field(BindingColumn::Mac) + " " +
           field(BindingColumn::Place) + " " + field(BindingColumn::Time);
}

int runListen(const BindCommand& c, const cli::VerbSession& session, const VerbStreams& streams) {
    const ProgramPaths& paths = session.paths;
    // Without --out, rows go to the program folder's binding list.
    const std::string out = option(c, "--out") != nullptr ? *option(c, "--out") : paths.ipBindingIni;
    AnnouncementListener::Options where;
    if (const std::string* a = option(c, "--address")) {
        if (!isValidAddress(*a)) throw UsageError("listen: --address needs an IPv4 address, not '" + *a + "'");
        where.address = *a;
    }
    if (const std::string* p = option(c, "--port")) where.port = uint16_t(wholeNumber("--port", *p, 1, 65535));
    int count = 0;
    // A count of 0, the default, means listen until interrupted.
    if (const std::string* n = option(c, "--count")) count = wholeNumber("--count", *n, 1, 1000000);

    // Only the default path gets its folder created, and a failure is ignored here; a later write
    // failure is reported by the saver's callback.
    if (out == paths.ipBindingIni) {
        // A fresh program folder has no setting folder yet.
        std::error_code ignored;
        std::filesystem::create_directories(paths.settingDir, ignored);
    }
    IniFile file(out);
    BindingFileContents saved = loadBindingFile(file);
    PositionCounter& counter = saved.counter;
    // Options given on the command line override the saved rack-place counter field by field, each
    // within ±99999999.
    const std::pair<const char*, int*> fields[] = {{"--room", &counter.room},
                                                   {"--shelf", &counter.shelf},
                                                   {"--layer", &counter.layer},
                                                   {"--position", &counter.position},
                                                   {"--step", &counter.step}};
    for (const auto& [name, target] : fields)
        if (const std::string* v = option(c, name)) *target = wholeNumber(name, *v, -99999999, 99999999);

    // The list starts with the saved rows, so a miner already listed is reported as refreshed
    // ("again") rather than added.
    BindingList list;
    list.assign(std::move(saved.rows));
    Detection detection(list);
    detection.setCounter(counter);
    // The mutex guards added and the output between the heard callback and the wait loop below,
    // and wake ends that loop's wait early.
    std::mutex mutex;
    std::condition_variable wake;
    int added = 0;
    // Saved in batches (a few times a second and at the end): an interrupted run keeps what it
    // heard up to the last write, and a burst of miners is not held up by one write per miner.
    std::atomic<bool> saveFailureShown{false};
    BindingFileSaver::Options saving;
    // The saver takes a consistent snapshot of the counter and the rows each time it writes.
    saving.take = [&] { return BindingFileSaver::State{detection.counter(), list.rows()}; };
    // exchange lets only the first failed write print a message; later failures stay silent.
    saving.saved = [&](bool written) {
        if (!written && !saveFailureShown.exchange(true))
            std::fprintf(streams.err, "tarnixtool: listen: cannot write %s\n", out.c_str());
    };
    BindingFileSaver saver(file, saving);
    // Only new rows count towards --count and mark the list changed, so a refreshed miner is
    // printed but neither saved again nor counted.
    detection.setHeard([&](const BindingList::HeardResult& heard) {
        std::lock_guard lock(mutex);
        std::string line = cli::escapeControls(rowLine(heard.row));
        if (heard.what == BindingList::Heard::Refreshed) {
            line += " again";
        } else {
            ++added;
            saver.changed();
        }
        line += "\n";
        std::fwrite(line.data(), 1, line.size(), streams.out);
        std::fflush(streams.out);
        wake.notify_all();
    });
    detection.setDropped([&](std::string_view datagram, uint64_t dropped) {
        // Only the first dropped datagram is shown, cut to 80 bytes; the total appears in the
        // summary.
        if (dropped == 1)
            std::fprintf(streams.err, "tarnixtool: listen: dropped a datagram that is not an announcement: %s\n",
                         cli::escapeControls(datagram.substr(0, 80)).c_str());
    });
    // The interrupt handler is in place before detection starts, so Ctrl-C during start-up is
    // already caught.
    cli::StopOnInterrupt signals(streams.stopOnInterrupt);
    if (const auto started = detection.start(where); !started) {
        std::fprintf(streams.err, "tarnixtool: listen: %s\n",
                     format(std::string(text(TextId::BindListenerUnavailable, c.language)).c_str(), int(where.port),
                            started.error().c_str())
                         .c_str());
        return 2;
    }
    std::fprintf(streams.err, "tarnixtool: listening on %s:%u; next place %s (Ctrl-C ends)\n", where.address.c_str(),
                 unsigned(detection.port()), detection.counter().place().c_str());
    {
        std::unique_lock lock(mutex);
        // The 200 ms timeout lets an interrupt end the wait even when no announcement arrives to
        // notify.
        while (!signals.stopped() && !(count > 0 && added >= count))
            wake.wait_for(lock, std::chrono::milliseconds(200));
    }
    // Detection is closed before the final save, so no row can be heard after the list is written.
    detection.close();
    const bool listSaved = saver.finish();
    const uint64_t dropped = detection.droppedCount();
    const std::string droppedText = dropped == 0 ? std::string()
                                                 : format("; %llu invalid announcement%s dropped",
                                                          (unsigned long long)dropped, dropped == 1 ? "" : "s");
    if (listSaved)
        std::fprintf(streams.err, "tarnixtool: %d new miner%s%s; list saved to %s\n", added, added == 1 ? "" : "s",
                     droppedText.c_str(), out.c_str());
    else
        std::fprintf(streams.err, "tarnixtool: %d new miner%s%s; saving the list to %s FAILED\n", added,
                     added == 1 ? "" : "s", droppedText.c_str(), out.c_str());
    // A failed final save makes the exit code 1, even when rows were heard.
    return listSaved ? 0 : 1;
}

// Settings give the defaults and options override each field; nothing is checked here, and runBind
// checks the result only for set-ip.
NetworkParameters networkOf(const BindCommand& c, const ToolSettings& settings) {
    NetworkParameters n{settings.netMask, settings.broadCast, settings.gateWay, settings.dns};
    if (const std::string* v = option(c, "--netmask")) n.netmask = *v;
    if (const std::string* v = option(c, "--broadcast")) n.broadcast = *v;
    if (const std::string* v = option(c, "--gateway")) n.gateway = *v;
    if (const std::string* v = option(c, "--dns")) n.dns = *v;
    return n;
}

int runBind(const BindCommand& c, const cli::VerbSession& session, const VerbStreams& streams) {
    const ProgramPaths& paths = session.paths;
    const ToolSettings& settings = session.settings;
    const std::string listPath = option(c, "--list") != nullptr ? *option(c, "--list") : paths.ipBindingIni;
    IniFile listFile(listPath);
    BindingFileContents contents = loadBindingFile(listFile);
    const std::string& op = c.operation;
    NetworkParameters network = networkOf(c, settings);
    std::vector<std::string> addresses;
    if (op == "scan") {
        TargetList targets;
        // The checked IP sections are used only when no target is given on the command line.
        if (c.targets.empty()) {
            Expansion e = expandSections(loadIpSections(paths.ipIni), paths.ipDir);
            if (e.truncated()) throw UsageError("bind scan: the checked sections hold more than 1048576 addresses");
            if (auto error = targets.addAddresses(e.addresses))
                throw UsageError("bind scan: bad address '" + error->target + "' in the checked sections");
            if (targets.empty()) throw UsageError("bind scan: no checked IP section with an address (setting/ip.ini)");
        }
        for (const std::string& t : c.targets)
            if (auto error = targets.add(t))
                throw UsageError("bind scan: malformed target '" + error->target + "' (" + error->reason + ")");
        addresses = targets.addresses();
        // The dry run returns before any client is built, so nothing is sent.
        if (c.dryRun) {
            for (const std::string& address : addresses)
                std::fprintf(streams.out, "%s would get: a query of its identity (MAC address)\n",
                             cli::escapeControls(address).c_str());
            std::fflush(streams.out);
            std::fprintf(streams.err, "tarnixtool: bind scan: dry run, nothing sent to %s address%s\n",
                         cli::withThousands(addresses.size()).c_str(), addresses.size() == 1 ? "" : "es");
            return 0;
        }
    } else {
        if (contents.rows.empty()) throw UsageError("bind " + op + ": the list " + listPath + " has no row");
        if (op == "set-ip") {
            // The names are indexed by the NetworkField value; index 0 belongs to None and is
            // never printed, because None does not throw.
            static const char* const kNames[] = {"", "--netmask", "--broadcast", "--gateway", "--dns"};
            const NetworkField bad = checkNetworkParameters(network);
            if (bad != NetworkField::None)
                throw UsageError("bind set-ip: " + std::string(text(TextId::BindInvalidParameters, c.language)) + " (" +
                                 kNames[int(bad)] + ")");
        }
        if (!listAddressesValid(contents.rows))
            throw UsageError("bind " + op + ": " + std::string(text(TextId::BindListInvalid, c.language)) + " (" +
                             listPath + ")");
        // Every row's static address text must fit the frame before anything is sent, so one
        // oversized row stops the whole run.
        if (op == "set-ip")
            for (const BindingRow& row : contents.rows)
                if (staticAddressText(row[BindingColumn::DestIp], network).size() > kStaticFrameMaxText)
                    throw UsageError("bind set-ip: " +
                                     format(std::string(text(TextId::BindStaticTextTooLong, c.language)).c_str(),
                                            row[BindingColumn::SourceIp].c_str()));
    }

    // set-ip and reboot change every listed miner: more than one only when confirmed.
    if (op != "scan") {
        std::vector<std::string> sources;
        for (const BindingRow& row : contents.rows) sources.push_back(row[BindingColumn::SourceIp]);
        // The dry run returns before confirmation, printing for each row what would be sent.
        if (c.dryRun) {
            for (const BindingRow& row : contents.rows) {
                std::string request = "reboot";
                if (op == "set-ip")
                    request = "static address " + row[BindingColumn::DestIp] + " (netmask " + network.netmask +
                              ", gateway " + network.gateway + ", broadcast " + network.broadcast + ", dns " +
                              network.dns + ")";
                const std::string line =
                    cli::escapeControls(row[BindingColumn::SourceIp] + " would get: " + request) + "\n";
                std::fputs(line.c_str(), streams.out);
            }
            std::fflush(streams.out);
            std::fprintf(streams.err, "tarnixtool: bind %s: dry run, nothing sent to %s address%s\n", op.c_str(),
                         cli::withThousands(sources.size()).c_str(), sources.size() == 1 ? "" : "es");
            return 0;
        }
        cli::ConfirmationRules rules;
        rules.changesMiners = true;
        rules.yes = c.yes;
        rules.terminal = streams.isTerminal();
        const cli::Consent consent = cli::confirmChange(rules, "bind " + op, sources, streams.input(), streams.err);
        // A refusal or missing confirmation becomes a UsageError, so it exits with 2; scan never
        // asks.
        if (consent != cli::Consent::Go) throw UsageError(cli::consentMessage(consent, "bind " + op, sources.size()));
    }

    BindContext context(settings, c.language);
    context.setAccount(session.account, session.password);
    context.setLanguage(c.language);
    CMinerInterface client(context);

    BindingList list;
    list.assign(std::move(contents.rows));
    std::mutex printMutex;
    size_t failed = 0, done = 0;
    // done and failed are counted under the same lock that serializes the output lines, since rows
    // may finish on different threads.
    auto print = [&](const std::string& line, bool ok) {
        std::lock_guard lock(printMutex);
        ++done;
        if (!ok) ++failed;
        std::fwrite(line.data(), 1, line.size(), streams.out);
        std::fflush(streams.out);
    };
    BindOperations::Options o;
    const int workers = session.workers;
    // The worker count is copied into the callback, so it does not depend on session living on.
    o.minerConnections = [workers] { return workers; };
    o.language = [language = c.language] { return language; };
    o.connectTimeoutMs = settings.minerTimeout;
    o.rowDone = [&](size_t, const BindingRow& row, const OperationResult& result) {
        std::string line = row[BindingColumn::SourceIp];
        if (op == "set-ip") line += " " + row[BindingColumn::DestIp];
        print(cli::escapeControls(line + " " + row[BindingColumn::Status]) + "\n", result.succeeded());
    };
    // Only addresses that gave a MAC print a line; silent addresses show up only in the summary
    // count.
    o.scanned = [&](const std::string& address, const std::optional<std::string>& mac) {
        if (mac) print(cli::escapeControls(address + " " + *mac) + "\n", true);
    };
    BindOperations operations(&client, list, o);
    cli::StopOnInterrupt signals(streams.stopOnInterrupt);
    BindOperations::Start started = BindOperations::Start::Empty;
    if (op == "scan") started = operations.startScan(addresses);
    else if (op == "set-ip") started = operations.startSetStaticIp(network);
    else started = operations.startReboot();
    // Any start result other than Started, Empty included, ends with exit code 1.
    if (started != BindOperations::Start::Started) {
        std::fprintf(streams.err, "tarnixtool: bind %s could not be started\n", op.c_str());
        return 1;
    }
    // Polling every 200 ms lets an interrupt be seen while operations run; stop is called on every
    // pass after it until the work is idle.
    while (!operations.waitUntilIdle(std::chrono::milliseconds(200))) {
        if (signals.stopped()) {
            // Rows in hand finish; the others are not started.
            std::fprintf(streams.err, "tarnixtool: bind %s: stopping\n", op.c_str());
            operations.stop();
        }
    }
    if (op == "scan") {
        const size_t found = list.size();
        std::fprintf(streams.err, "tarnixtool: %zu of %zu addresses answered\n", found, addresses.size());
        // The counter written is the one loaded from the file, because a scan does not advance it.
        if (c.save && !saveBindingFile(listFile, contents.counter, list.rows())) {
            std::fprintf(streams.err, "tarnixtool: bind scan: cannot write %s\n", listPath.c_str());
            return 1;
        }
        return 0;
    }
    // Rows left unreached after a stop are reported, and they make the exit code 1 just as a
    // failed row does.
    if (done < list.size())
        std::fprintf(streams.err, "tarnixtool: %zu of %zu rows were not reached\n", list.size() - done, list.size());
    return failed == 0 && done == list.size() ? 0 : 1;
}

}  // namespace

bool isBindVerb(std::string_view word) { return word == "listen" || word == "bind"; }

bool isBindCommandLine(const std::vector<std::string>& args) { return isBindVerb(cli::verbWord(args)); }

// UsageErrors thrown inside runListen and runBind, refusals of confirmation included, are caught
// here and give exit code 2.
int runBindCommandLine(const std::vector<std::string>& args, const VerbStreams& streams) {
    try {
        const cli::ParsedCommand parsed = cli::parseCommandLine(args, cli::Expect::Verb);
        if (!isBindVerb(parsed.verb->name)) throw UsageError("unknown verb '" + std::string(parsed.verb->name) + "'");
        if (parsed.help) {
            cli::printVerbHelp(*parsed.verb, streams.out);
            return 0;
        }
        const BindCommand c = bindCommandOf(parsed);
        const cli::VerbSession session = cli::openVerbSession(parsed, streams);
        return c.verb == "listen" ? runListen(c, session, streams) : runBind(c, session, streams);
    } catch (const UsageError& e) {
        std::fprintf(streams.err, "tarnixtool: %s\n", cli::escapeControls(e.what()).c_str());
        return 2;
    }
}

}  // namespace tarnix
