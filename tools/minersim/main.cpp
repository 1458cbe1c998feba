// tarnix-minersim: a simulated fleet of miners on loopback addresses, for tests, benchmarks and
// demonstrations.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "announcements.h"
#include "event_loop.h"
#include "fleet_config.h"
#include "journal.h"
#include "management_port.h"
#include "miner_replies.h"
#include "query_port.h"
#include "settings/ini_file.h"
#include "settings/paths.h"
#include "settings/tool_settings.h"

namespace {

// The help text; written to stdout for --help.
void usage(FILE* out) {
    std::fprintf(out,
                 "Usage: tarnix-minersim [OPTIONS]\n"
                 "\n"
                 "  --config FILE            fleet description (JSON)\n"
                 "  --miner ADDR[,k=v...]    one more miner (fields: version, aux, firmwareDate, mt00Byte,\n"
                 "                           fault, delayMs, model, hashBoard, hashRate, mac, state, voltage,\n"
                 "                           frequency, boards, psuPower, queryPort, coin, performanceMode,\n"
                 "                           rebootMs, logBytes, logFault (none, cut, stall), platform\n"
                 "                           (P0, P1), installMs, upgradeResult (success, failed, none,\n"
                 "                           or a progress word), firmwareFault (none, drop), chipData,\n"
                 "                           hashRatePercent (share of the tagged rate it delivers: a\n"
                 "                           sagging miner), lostChips (chips its first board lacks),\n"
                 "                           overheat (degrees its last board runs hotter), wattsPerTh\n"
                 "                           (the power it reports per TH/s, 30), and\n"
                 "                           result.KEY=CODE: the miner answers a command with CODE and\n"
                 "                           changes nothing; KEY is a command type (8), a configuration\n"
                 "                           item of type 13 (13.4) or a legacy code (MT01, CODE = byte 6);\n"
                 "                           in a fleet file: \"results\": {\"8\": 7, \"13.4\": 6, \"MT01\": 0})\n"
                 "  --fleet COUNT            generate COUNT miners on consecutive addresses from --first\n"
                 "  --first ADDR             first address of the generated fleet (default 127.100.0.1)\n"
                 "  --mix SPEC               generations by weight, e.g. typed=70,legacy=20,v4=10\n"
                 "                           (legacy, v4, type19, type22, typed, v15; default typed=1)\n"
                 "  --states SPEC            conditions by weight, e.g. running=95,fault=2,off=2,noEdevs=1\n"
                 "                           (running, fault, off, noEdevs, zeroMac, silent, refuse)\n"
                 "  --journal FILE           append every decoded request as a JSON line ('-': stdout)\n"
                 "  --pool-outage FILE       while FILE exists, the pools refuse every miner's work: the\n"
                 "                           whole fleet's hash rate drops to a few percent\n"
                 "  --management-port N      port of the management protocol (default 8889)\n"
                 "  --query-port N           port of the status queries (default 4028)\n"
                 "  --announce-to ADDR:PORT  where the miners' announcements go (UDP): SIGUSR1 presses one\n"
                 "                           miner's button (sigqueue value N: the Nth miner of the fleet;\n"
                 "                           0 or a plain kill: the next one in fleet order), SIGUSR2 every\n"
                 "                           button in fleet order. Each sends 'IP:<address>MAC:<mac>'\n"
                 "                           from its own address\n"
                 "  --home DIR               read the PROTOCOL keys from DIR/setting/system.ini\n"
                 "  --ini FILE               read the PROTOCOL keys from FILE\n"
                 "  --key-a HEX, --key-b HEX, --scramble-key TEXT, --maintenance-credential TEXT\n"
                 "                           override single protocol constants\n"
                 "\n"
                 "Commands change a miner the way a miner would: pools, coin, passwords (the old one then\n"
                 "gets error 5), permission levels (a user account without the right gets error 6), mining\n"
                 "suspended or resumed, LEDs, performance mode, switches, frequency; a reboot takes the\n"
                 "miner off the network for rebootMs (0: back at once) and brings it back with a fresh\n"
                 "uptime; DHCP and factory resets are journalled; a log export streams a\n"
                 "gzip-compressed tar archive. A firmware image of the miner's platform is checked,\n"
                 "journalled (length and CRC-32, never the bytes) and installed: the miner is away for\n"
                 "installMs and comes back with the image's build date as its firmware date. A static\n"
                 "address (type 3, MT11) is taken at the next reboot: the miner then listens there, with\n"
                 "its MAC address unchanged.\n"
                 "\n"
                 "Prints 'minersim ready N miners' once every miner listens; stops on SIGINT or SIGTERM.\n");
}

// Every miner needs a descriptor per listening port, plus the connections in flight. Returns
// the descriptor limit the process ends up with.
size_t raiseOpenFileLimit(size_t needed) {
    rlimit limit{};
    // Without the current limits nothing is changed and 1024 is assumed.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    // The hard limit is raised only when it is finite and below what the fleet needs.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
        // Allowed to a privileged process only; otherwise the soft limit goes as far as it may.
        rlimit wider = limit;
        wider.rlim_max = needed;
        wider.rlim_cur = needed;
        if (setrlimit(RLIMIT_NOFILE, &wider) == 0) return needed;
    }
    // Otherwise the soft limit goes up to the hard limit.
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Reads the limit back so the caller sizes slices by what the process actually has; an
    // unlimited soft limit reports the amount asked for.
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur == RLIM_INFINITY ? needed : size_t(limit.rlim_cur);
}

// Settings every serving process shares; forked children get their own copy.
struct ServeOptions {
    tarnix::ProtocolConstants constants;
    minersim::Announcer announcer;
    std::string journalPath;
    uint16_t managementPort;
    uint16_t queryPort;
};

// Listens for every miner of the slice and serves them until SIGINT or SIGTERM. `ready` runs
// once every miner listens.
int serveFleet(const std::vector<minersim::SimMinerConfig>& slice, const ServeOptions& options,
               const std::function<void()>& ready) {
    using namespace minersim;
    Journal journal;
    // Each serving process opens its own journal; with several processes they all append to the
    // same path, or to stdout for "-".
    if (!journal.open(options.journalPath)) {
        std::fprintf(stderr, "tarnix-minersim: cannot open the journal %s\n", options.journalPath.c_str());
        return 1;
    }
    EventLoop loop;
    ManagementPort management(options.constants, journal, options.managementPort);
    QueryPort queries(journal, options.queryPort);
    // A deque keeps existing elements in place on push_back; a vector could move miners the loop
    // already points to.
    std::deque<SimMiner> miners;  // stable addresses: the loop keeps pointers
    for (const auto& config : slice) {
        miners.push_back(SimMiner{config});
        // A refusing miner is kept, so button indices still count it, but it never listens, so
        // connections to it are refused.
        if (config.fault == Fault::Refuse) continue;
        for (PortHandler* handler : {static_cast<PortHandler*>(&management), static_cast<PortHandler*>(&queries)}) {
            // Every other miner listens on the management port, and on the query port only if its
            // configuration asks for it.
            if (handler == &queries && !config.listensOnQueryPort()) continue;
            // One failed listen ends the process with 1 before ready runs, so no ready signal is
            // given.
            if (!loop.listen(miners.back(), *handler)) {
                std::fprintf(stderr, "tarnix-minersim: cannot listen on %s:%u: %s\n", config.address.c_str(),
                             unsigned(handler->port()), std::strerror(errno));
                return 1;
            }
        }
    }
    // Cursor for presses that name no miner; it persists across presses.
    size_t nextButton = 0;
    loop.setUserSignalHandler([&](int signal, int value) {
        if (miners.empty()) return;
        if (!options.announcer.configured()) {
            std::fprintf(stderr, "tarnix-minersim: a button was pressed but there is no --announce-to\n");
            return;
        }
        if (signal == SIGUSR2) {
            for (const SimMiner& miner : miners) options.announcer.announce(miner, journal);
            return;
        }
        // Indices are within this process's slice. With three miners, presses with value 0
        // announce miners 0, 1, 2, 0 in turn; value N picks miner N-1 directly while the cursor
        // still advances; a value past the slice announces nothing.
        size_t index = nextButton++ % miners.size();
        if (value > 0) index = size_t(value - 1);
        if (index < miners.size()) options.announcer.announce(miners[index], journal);
    });
    // Runs only after every miner of the slice listens, and before the loop starts serving.
    ready();
    return loop.run();
}

// One process per slice. The parent reports ready when every child listens, passes SIGINT and
// SIGTERM on, and ends (1) when a child ends on its own.
int serveInProcesses(const std::vector<std::vector<minersim::SimMinerConfig>>& slices, const ServeOptions& options) {
    // Blocked before forking, so the parent never takes them asynchronously but collects them with
    // sigwaitinfo, and each child inherits the same mask; SIGCHLD is in the set so a child ending
    // wakes the parent.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGCHLD);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    int readyPipe[2];
    // Each child writes one byte here once all its miners listen.
    if (::pipe2(readyPipe, O_CLOEXEC) != 0) return 1;
    std::vector<pid_t> children;
    // Sends SIGTERM to every child, then reaps each one; used on fork failure, on a missing ready
    // byte and at shutdown.
    auto endChildren = [&] {
        for (pid_t child : children) ::kill(child, SIGTERM);
        for (pid_t child : children) ::waitpid(child, nullptr, 0);
    };
    size_t miners = 0;
    for (const auto& slice : slices) {
        miners += slice.size();
        const pid_t child = ::fork();
        if (child < 0) {
            endChildren();
            return 1;
        }
        if (child == 0) {
            ::close(readyPipe[0]);
            // A child does not outlive the process that started it, however that one ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // If the parent ended before prctl took effect, the child has already been reparented
            // and the death signal would never come, so it leaves at once.
            if (::getppid() == 1) ::_exit(1);
            const int code = serveFleet(slice, options, [&] {
                const char byte = 1;
                if (::write(readyPipe[1], &byte, 1) != 1) ::_exit(1);
            });
            // _exit skips the usual flushing of stdio buffers, so they are flushed here.
            std::fflush(nullptr);
            ::_exit(code);
        }
        children.push_back(child);
    }
    ::close(readyPipe[1]);
    size_t ready = 0;
    char byte;
    while (ready < children.size() && ::read(readyPipe[0], &byte, 1) == 1) ++ready;
    ::close(readyPipe[0]);
    // A child that never reported ready stops the whole fleet with status 1.
    if (ready < children.size()) {
        endChildren();
        return 1;
    }
    std::printf("minersim ready %zu miners (%zu processes)\n", miners, children.size());
    std::fflush(stdout);
    siginfo_t info{};
    for (;;) {
        // A failed wait, such as one interrupted, is simply retried.
        if (sigwaitinfo(&signals, &info) < 0) continue;
        // Any signal other than a button press (SIGINT, SIGTERM, SIGCHLD) ends the loop.
        if (info.si_signo != SIGUSR1 && info.si_signo != SIGUSR2) break;
        // A button press reaches every process; each presses among its own miners.
        for (pid_t child : children) {
            union sigval value {};
            // The sigqueue value is passed on unchanged, so N selects the same position in each
            // child's slice.
            value.sival_int = info.si_value.sival_int;
            ::sigqueue(child, info.si_signo, value);
        }
    }
    endChildren();
    // Status 1 when a child ended on its own, 0 after SIGINT or SIGTERM.
    return info.si_signo == SIGCHLD ? 1 : 0;
}

}  // namespace

// Exits 2 on argument errors. Fleet order is the order of --config and --miner on the command
// line, with a generated fleet appended after them.
int main(int argc, char** argv) {
    using namespace minersim;
    std::vector<SimMinerConfig> fleet;
    std::string journalPath, iniPath, announceTo;
    int managementPort = tarnix::kManagementPort;
    int queryPort = kQueryPort;
    FleetPlan plan;
    plan.first = "127.100.0.1";
    // Overrides are collected apart from the constants so that an ini file, read after parsing,
    // loses to the flags whatever their order.
    tarnix::ProtocolConstants constants = tarnix::defaults::protocolConstants();
    tarnix::ProtocolConstants overrides;
    // The keys track presence with flags; string overrides count as set only when non-empty, so an
    // empty --scramble-key changes nothing.
    bool keyA = false, keyB = false;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // Consumes the next argument as this option's value, throwing if there is none.
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
                return argv[++i];
            };
            if (arg == "--help" || arg == "-h") {
                usage(stdout);
                return 0;
            } else if (arg == "--config") {
                auto more = loadFleetFile(value());
                fleet.insert(fleet.end(), more.begin(), more.end());
            } else if (arg == "--miner") {
                fleet.push_back(minerFromFlag(value()));
            } else if (arg == "--fleet") {
                // stoi throws on text that is not a number; the handler below then exits with 2.
                plan.count = std::stoi(value());
            } else if (arg == "--first") {
                plan.first = value();
            } else if (arg == "--mix") {
                plan.mix = parseWeights(value());
            } else if (arg == "--states") {
                plan.states = parseWeights(value());
            } else if (arg == "--query-port") {
                queryPort = std::stoi(value());
            } else if (arg == "--journal") {
                journalPath = value();
            } else if (arg == "--pool-outage") {
                setPoolOutageFile(value());
            } else if (arg == "--management-port") {
                managementPort = std::stoi(value());
            } else if (arg == "--announce-to") {
                announceTo = value();
            } else if (arg == "--home") {
                iniPath = tarnix::ProgramPaths::forHome(value()).systemIni;
            } else if (arg == "--ini") {
                iniPath = value();
            } else if (arg == "--key-a") {
                const auto key = tarnix::parseHexKey(value());
                if (!key) throw std::runtime_error("--key-a needs 64 hex digits");
                overrides.frameKeyA = *key;
                keyA = true;
            } else if (arg == "--key-b") {
                const auto key = tarnix::parseHexKey(value());
                if (!key) throw std::runtime_error("--key-b needs 64 hex digits");
                overrides.frameKeyB = *key;
                keyB = true;
            } else if (arg == "--scramble-key") {
                overrides.legacyScrambleKey = value();
            } else if (arg == "--maintenance-credential") {
                overrides.maintenanceCredential = value();
            } else {
                throw std::runtime_error("unknown argument '" + arg + "'");
            }
        }
        if (plan.count > 0) {
            // Generated miners start from a default configuration.
            auto generated = generateFleet(plan);
            fleet.insert(fleet.end(), std::make_move_iterator(generated.begin()),
                         std::make_move_iterator(generated.end()));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnix-minersim: %s\n", e.what());
        return 2;
    }
    if (!iniPath.empty()) {
        tarnix::ToolSettings settings;
        // The ini file replaces the built-in protocol constants as a whole; the flag overrides are
        // applied on top.
        tarnix::loadOtherSettings(tarnix::IniFile(iniPath), settings);
        constants = settings.protocol;
    }
    if (keyA) constants.frameKeyA = overrides.frameKeyA;
    if (keyB) constants.frameKeyB = overrides.frameKeyB;
    if (!overrides.legacyScrambleKey.empty()) constants.legacyScrambleKey = overrides.legacyScrambleKey;
    if (!overrides.maintenanceCredential.empty()) constants.maintenanceCredential = overrides.maintenanceCredential;
    // stoi accepted any int, so the range is checked here before the ports are narrowed to 16
    // bits.
    if (managementPort <= 0 || managementPort > 65535 || queryPort <= 0 || queryPort > 65535) {
        std::fprintf(stderr, "tarnix-minersim: bad port\n");
        return 2;
    }

    // Two descriptors per miner plus 8192 of headroom: 1000 miners ask for 10192.
    const size_t limit = raiseOpenFileLimit(fleet.size() * 2 + 8192);
    ServeOptions serve{constants, {}, journalPath, uint16_t(managementPort), uint16_t(queryPort)};
    // A malformed destination is an argument error, exit 2.
    if (!announceTo.empty() && !serve.announcer.setDestination(announceTo)) {
        std::fprintf(stderr, "tarnix-minersim: --announce-to needs ADDR:PORT\n");
        return 2;
    }

    // Every listening port takes a descriptor; connections in flight need room too. A fleet
    // that does not fit one process's limit is shared out among several processes.
    const size_t reserve = std::min<size_t>(4096, limit / 4);
    // With a limit of 1024 the reserve is 256 and the budget 768; with 1048576 the reserve is 4096
    // and the budget 1044480; the budget is never below 64.
    const size_t budget = limit > reserve + 64 ? limit - reserve : 64;
    std::vector<std::vector<SimMinerConfig>> slices(1);
    size_t used = 0;
    for (auto& config : fleet) {
        // Descriptors one miner takes: none when it refuses, two with a query port, one otherwise.
        const size_t need = config.fault == Fault::Refuse ? 0 : config.listensOnQueryPort() ? 2 : 1;
        // A new slice starts when the budget would be exceeded, but never while the current one is
        // empty, so a miner is always placed. With a budget of 768 and two descriptors each, a
        // slice holds 384 miners.
        if (used + need > budget && !slices.back().empty()) {
            slices.emplace_back();
            used = 0;
        }
        used += need;
        // Configurations are moved out; the fleet vector is not read again.
        slices.back().push_back(std::move(config));
    }
    // A single slice is served in this process without forking; its ready line has no process
    // count.
    if (slices.size() == 1) {
        return serveFleet(slices.front(), serve, [&] {
            std::printf("minersim ready %zu miners\n", slices.front().size());
            std::fflush(stdout);
        });
    }
    return serveInProcesses(slices, serve);
}
