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
#include "app/startup.h"
#include "bind/announcement_listener.h"
#include "bind/bind_operations.h"
#include "bind/binding_file.h"
#include "common/strings.h"
#include "fleet/ip_sections.h"
#include "fleet/target_list.h"
#include "protocol/miner_interface.h"
#include "protocol/static_context.h"
#include "settings/ini_file.h"
#include "settings/paths.h"
#include "settings/tool_settings.h"
#include "status/typed_reply_parse.h"

namespace tarnix {
namespace {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const char* const kListenHelp =
    "Usage: tarnixtool [--home DIR] listen [--address A] [--port N] [--room R] [--shelf S] [--layer L]\n"
    "                  [--position P] [--step K] [--out FILE] [--count N]\n"
    "  Records the miners' announcements (press each miner's button while walking the rack) as rows\n"
    "  of the binding list, each new miner with the next place ROOM-SHELF-LAYER-POSITION, then\n"
    "  POSITION advances by STEP. Runs until Ctrl-C (or until N new miners with --count). Each row\n"
    "  is printed as it arrives ('ID ADDRESS MAC PLACE TIME'; a miner heard again: its line with\n"
    "  'again') and the list is saved a few times a second and at the end. Datagrams that are not\n"
    "  announcements (an IPv4 address after 'IP:', six hexadecimal pairs after 'MAC:') are dropped\n"
    "  and counted.\n"
    "\n"
    "Options:\n"
    "  --address A        local address to listen on (default 0.0.0.0: every address)\n"
    "  --port N           UDP port of the announcements (default 8888)\n"
    "  --room R, --shelf S, --layer L, --position P, --step K\n"
    "                     the position counter (default: as saved in the list file, else 1)\n"
    "  --out FILE         the list file (default: setting/ip-binding.ini); its saved rows are kept\n"
    "  --count N          end after N new miners\n";

const char* const kBindHelp =
    "Usage: tarnixtool [--home DIR] [--workers N] bind scan|set-ip|reboot [OPTIONS] [TARGET...]\n"
    "  scan     find the miners at the checked IP sections (or the TARGETs) and list them, one line\n"
    "           'ADDRESS MAC' each; with --save the list file is replaced by what was found\n"
    "  set-ip   give every listed miner its destination address (it takes effect after a reboot);\n"
    "           one line 'SOURCE DESTINATION RESULT' per row\n"
    "  reboot   reboot every listed miner; one line 'SOURCE RESULT' per row\n"
    "\n"
    "Options:\n"
    "  --list FILE        the binding list (default: setting/ip-binding.ini)\n"
    "  --netmask M, --gateway G, --broadcast B, --dns D\n"
    "                     network of the static addresses (default: section NETWORK of\n"
    "                     system.ini); D may hold several addresses separated by single blanks\n"
    "  --save             (scan) write the found miners to the list file\n"
    "  --workers N        miners handled at once (default: MinerConnections; at most 5000)\n"
    "Exit status: 0 every row succeeded, 1 any failed, 2 bad usage or input (nothing sent).\n";

struct BindCommand {
    std::string home;
    std::optional<int> workers;
    std::string verb;       // listen or bind
    std::string operation;  // scan, set-ip, reboot
    bool help = false;
    std::map<std::string, std::string> options;
    bool save = false;
    std::vector<std::string> targets;
};

int wholeNumber(const std::string& option, const std::string& text, long long low, long long high) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789-") != std::string::npos ||
        text.find('-', 1) != std::string::npos || text == "-")
        throw UsageError(option + " needs a whole number, not '" + text + "'");
    const long long value = std::stoll(text);
    if (value < low || value > high)
        throw UsageError(format("%s must be from %lld to %lld", option.c_str(), low, high));
    return int(value);
}

BindCommand parse(const std::vector<std::string>& args) {
    static const char* const kListenOptions[] = {"--address",  "--port", "--room", "--shelf", "--layer",
                                                 "--position", "--step", "--out",  "--count"};
    static const char* const kBindOptions[] = {"--list", "--netmask", "--gateway", "--broadcast", "--dns"};
    BindCommand c;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> inlineValue;
        if (startsWith(arg, "--")) {
            if (const size_t eq = arg.find('='); eq != std::string::npos) {
                inlineValue = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            }
        }
        auto value = [&]() -> std::string {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
            return args[++i];
        };
        if (arg == "--help" || arg == "-h") {
            c.help = true;
        } else if (arg == "--home") {
            c.home = value();
        } else if (arg == "--workers") {
            c.workers = wholeNumber("--workers", value(), 1, WorkerPool::kMaxWorkers);
        } else if (c.verb.empty() && (arg == "listen" || arg == "bind")) {
            c.verb = arg;
        } else if (c.verb == "bind" && c.operation.empty() && !startsWith(arg, "-")) {
            if (arg != "scan" && arg != "set-ip" && arg != "reboot")
                throw UsageError("bind: the operation is scan, set-ip or reboot, not '" + arg + "'");
            c.operation = arg;
        } else if (c.verb == "bind" && arg == "--save") {
            c.save = true;
        } else if (startsWith(arg, "-")) {
            bool known = false;
            if (c.verb == "listen")
                for (const char* o : kListenOptions) known = known || arg == o;
            if (c.verb == "bind")
                for (const char* o : kBindOptions) known = known || arg == o;
            if (!known)
                throw UsageError((c.verb.empty() ? std::string("") : c.verb + ": ") + "unknown option '" + arg + "'");
            c.options[arg] = value();
        } else if (c.verb == "bind" && c.operation == "scan") {
            c.targets.push_back(arg);
        } else {
            throw UsageError(c.verb + ": unexpected argument '" + arg + "'");
        }
    }
    if (c.verb.empty()) throw UsageError("no verb");
    if (!c.help && c.verb == "bind" && c.operation.empty())
        throw UsageError("bind needs an operation: scan, set-ip or reboot");
    return c;
}

const std::string* option(const BindCommand& c, const char* name) {
    auto it = c.options.find(name);
    return it == c.options.end() ? nullptr : &it->second;
}

// The verbs' protocol context: fixed values from the settings, and the typed miner information
// parsed into the record as a scan does, so that a scan finds each miner's MAC address.
class BindContext : public StaticProtocolContext {
public:
    explicit BindContext(const ToolSettings& settings)
        : StaticProtocolContext(settings), parse_(ParseContext::from(settings)) {
        parse_.language = Language::English;
    }
    int interpretMinerInformation(uint32_t type, const TypedReply& reply, MinerRecord& record,
                                  std::string& resultText) const override {
        return parseTypedReply(static_cast<int>(type), reply.payload, record, resultText, parse_);
    }

private:
    ParseContext parse_;
};

std::atomic<bool> gStop{false};
void onStopSignal(int) { gStop = true; }

// SIGINT and SIGTERM set the stop flag while the object lives.
class StopOnSignals {
public:
    explicit StopOnSignals(bool enabled) : enabled_(enabled) {
        if (!enabled_) return;
        gStop = false;
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        action.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the program at once
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &previousInt_);
        sigaction(SIGTERM, &action, &previousTerm_);
    }
    ~StopOnSignals() {
        if (!enabled_) return;
        sigaction(SIGINT, &previousInt_, nullptr);
        sigaction(SIGTERM, &previousTerm_, nullptr);
    }
    bool stopped() const { return enabled_ && gStop.load(); }

private:
    bool enabled_;
    struct sigaction previousInt_ {};
    struct sigaction previousTerm_ {};
};

int runListen(const BindCommand& c, const ProgramPaths& paths, const VerbStreams& streams) {
    const std::string out = option(c, "--out") != nullptr ? *option(c, "--out") : paths.ipBindingIni;
    AnnouncementListener::Options where;
    if (const std::string* a = option(c, "--address")) {
        if (!isValidAddress(*a)) throw UsageError("listen: --address needs an IPv4 address, not '" + *a + "'");
        where.address = *a;
    }
    if (const std::string* p = option(c, "--port")) where.port = uint16_t(wholeNumber("--port", *p, 1, 65535));
    int count = 0;
    if (const std::string* n = option(c, "--count")) count = wholeNumber("--count", *n, 1, 1000000);

    if (out == paths.ipBindingIni) {
        // A fresh program folder has no setting folder yet.
        std::error_code ignored;
        std::filesystem::create_directories(paths.settingDir, ignored);
    }
    IniFile file(out);
    BindingFileContents saved = loadBindingFile(file);
    PositionCounter& counter = saved.counter;
    const std::pair<const char*, int*> fields[] = {{"--room", &counter.room},
                                                   {"--shelf", &counter.shelf},
                                                   {"--layer", &counter.layer},
                                                   {"--position", &counter.position},
                                                   {"--step", &counter.step}};
    for (const auto& [name, target] : fields)
        if (const std::string* v = option(c, name)) *target = wholeNumber(name, *v, -99999999, 99999999);

    BindingList list;
    list.assign(std::move(saved.rows));
    Detection detection(list);
    detection.setCounter(counter);
    std::mutex mutex;
    std::condition_variable wake;
    int added = 0;
    // Saved in batches (a few times a second and at the end): an interrupted run keeps what it
    // heard up to the last write, and a burst of miners is not held up by one write per miner.
    std::atomic<bool> saveFailureShown{false};
    BindingFileSaver::Options saving;
    saving.take = [&] { return BindingFileSaver::State{detection.counter(), list.rows()}; };
    saving.saved = [&](bool written) {
        if (!written && !saveFailureShown.exchange(true))
            std::fprintf(streams.err, "tarnixtool: listen: cannot write %s\n", out.c_str());
    };
    BindingFileSaver saver(file, saving);
    detection.setHeard([&](const BindingList::HeardResult& heard) {
        std::lock_guard lock(mutex);
        std::string line = bindingRowLine(heard.row);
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
        if (dropped == 1)
            std::fprintf(streams.err, "tarnixtool: listen: dropped a datagram that is not an announcement: %s\n",
                         printableText(datagram.substr(0, 80)).c_str());
    });
    StopOnSignals signals(streams.stopOnInterrupt);
    std::string error;
    if (!detection.start(where, &error)) {
        std::fprintf(streams.err, "tarnixtool: listen: %s\n",
                     format(std::string(text(TextId::BindListenerUnavailable, Language::English)).c_str(),
                            int(where.port), error.c_str())
                         .c_str());
        return 2;
    }
    std::fprintf(streams.err, "tarnixtool: listening on %s:%u; next place %s (Ctrl-C ends)\n", where.address.c_str(),
                 unsigned(detection.port()), detection.counter().place().c_str());
    {
        std::unique_lock lock(mutex);
        while (!signals.stopped() && !(count > 0 && added >= count))
            wake.wait_for(lock, std::chrono::milliseconds(200));
    }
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
    return listSaved ? 0 : 1;
}

NetworkParameters networkOf(const BindCommand& c, const ToolSettings& settings) {
    NetworkParameters n{settings.netMask, settings.broadCast, settings.gateWay, settings.dns};
    if (const std::string* v = option(c, "--netmask")) n.netmask = *v;
    if (const std::string* v = option(c, "--broadcast")) n.broadcast = *v;
    if (const std::string* v = option(c, "--gateway")) n.gateway = *v;
    if (const std::string* v = option(c, "--dns")) n.dns = *v;
    return n;
}

int runBind(const BindCommand& c, const ProgramPaths& paths, const VerbStreams& streams) {
    const ToolSettings settings = loadAllSettings(IniFile(paths.systemIni));
    const std::string listPath = option(c, "--list") != nullptr ? *option(c, "--list") : paths.ipBindingIni;
    IniFile listFile(listPath);
    BindingFileContents contents = loadBindingFile(listFile);
    const std::string& op = c.operation;
    NetworkParameters network = networkOf(c, settings);
    std::vector<std::string> addresses;
    if (op == "scan") {
        TargetList targets;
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
    } else {
        if (contents.rows.empty()) throw UsageError("bind " + op + ": the list " + listPath + " has no row");
        if (op == "set-ip") {
            static const char* const kNames[] = {"", "--netmask", "--broadcast", "--gateway", "--dns"};
            const NetworkField bad = checkNetworkParameters(network);
            if (bad != NetworkField::None)
                throw UsageError("bind set-ip: " + std::string(text(TextId::BindInvalidParameters, Language::English)) +
                                 " (" + kNames[int(bad)] + ")");
        }
        if (!listAddressesValid(contents.rows))
            throw UsageError("bind " + op + ": " + std::string(text(TextId::BindListInvalid, Language::English)) +
                             " (" + listPath + ")");
        if (op == "set-ip")
            for (const BindingRow& row : contents.rows)
                if (staticAddressText(row[BindingColumn::DestIp], network).size() > kStaticFrameMaxText)
                    throw UsageError("bind set-ip: " +
                                     format(std::string(text(TextId::BindStaticTextTooLong, Language::English)).c_str(),
                                            row[BindingColumn::SourceIp].c_str()));
    }

    BindContext context(settings);
    const char* password = std::getenv("TARNIXTOOL_PASSWORD");
    context.setAccount(settings.accountName, password != nullptr ? std::string(password) : settings.accountName);
    context.setLanguage(Language::English);
    CMinerInterface client(context);
    raiseOpenFileLimit();

    BindingList list;
    list.assign(std::move(contents.rows));
    std::mutex printMutex;
    size_t failed = 0, done = 0;
    auto print = [&](const std::string& line, bool ok) {
        std::lock_guard lock(printMutex);
        ++done;
        if (!ok) ++failed;
        std::fwrite(line.data(), 1, line.size(), streams.out);
        std::fflush(streams.out);
    };
    BindOperations::Options o;
    const int workers = c.workers.value_or(settings.minerConnections);
    o.minerConnections = [workers] { return workers; };
    o.language = [] { return Language::English; };
    o.connectTimeoutMs = settings.minerTimeout;
    o.rowDone = [&](size_t, const BindingRow& row, const OperationResult& result) {
        std::string line = row[BindingColumn::SourceIp];
        if (op == "set-ip") line += " " + row[BindingColumn::DestIp];
        print(line + " " + row[BindingColumn::Status] + "\n", result.succeeded());
    };
    o.scanned = [&](const std::string& address, const std::optional<std::string>& mac) {
        if (mac) print(address + " " + *mac + "\n", true);
    };
    BindOperations operations(&client, list, o);
    StopOnSignals signals(streams.stopOnInterrupt);
    BindOperations::Start started = BindOperations::Start::Empty;
    if (op == "scan") started = operations.startScan(addresses);
    else if (op == "set-ip") started = operations.startSetStaticIp(network);
    else started = operations.startReboot();
    if (started != BindOperations::Start::Started) {
        std::fprintf(streams.err, "tarnixtool: bind %s could not be started\n", op.c_str());
        return 1;
    }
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
        if (c.save && !saveBindingFile(listFile, contents.counter, list.rows())) {
            std::fprintf(streams.err, "tarnixtool: bind scan: cannot write %s\n", listPath.c_str());
            return 1;
        }
        return 0;
    }
    if (done < list.size())
        std::fprintf(streams.err, "tarnixtool: %zu of %zu rows were not reached\n", list.size() - done, list.size());
    return failed == 0 && done == list.size() ? 0 : 1;
}

}  // namespace

bool isBindVerb(std::string_view word) { return word == "listen" || word == "bind"; }

bool isBindCommandLine(const std::vector<std::string>& args) { return isBindVerb(commandLineVerb(args)); }

void printBindVerbsUsage(FILE* out) {
    std::fprintf(out,
                 "\nRack positions and static addresses:\n"
                 "  listen [--port N] [--room R --shelf S --layer L --position P --step K] [--out FILE]\n"
                 "                     record the miners' announcements with their rack places until Ctrl-C\n"
                 "  bind scan|set-ip|reboot [--netmask M --gateway G --dns D --broadcast B] [--list FILE]\n"
                 "                     the operations over the binding list (setting/ip-binding.ini)\n"
                 "  (tarnixtool listen --help, tarnixtool bind --help: the options)\n\n");
}

int runBindCommandLine(const std::vector<std::string>& args, const VerbStreams& streams) {
    try {
        const BindCommand c = parse(args);
        if (c.help) {
            std::fputs(c.verb == "listen" ? kListenHelp : kBindHelp, streams.out);
            return 0;
        }
        const ProgramPaths paths = ProgramPaths::forHome(resolveHome(c.home));
        return c.verb == "listen" ? runListen(c, paths, streams) : runBind(c, paths, streams);
    } catch (const UsageError& e) {
        std::fprintf(streams.err, "tarnixtool: %s\n", e.what());
        return 2;
    }
}

}  // namespace tarnix
