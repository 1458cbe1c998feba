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

#include <sys/resource.h>

#include "event_loop.h"
#include "fleet_config.h"
#include "journal.h"
#include "management_port.h"
#include "query_port.h"
#include "settings/ini_file.h"
#include "settings/paths.h"
#include "settings/tool_settings.h"

namespace {

void usage(FILE* out) {
    std::fprintf(out,
                 "Usage: tarnix-minersim [OPTIONS]\n"
                 "\n"
                 "  --config FILE            fleet description (JSON)\n"
                 "  --miner ADDR[,k=v...]    one more miner (fields: version, aux, firmwareDate, mt00Byte,\n"
                 "                           fault, delayMs, model, hashBoard, hashRate, mac, state, voltage,\n"
                 "                           frequency, boards, psuPower, queryPort)\n"
                 "  --fleet COUNT            generate COUNT miners on consecutive addresses from --first\n"
                 "  --first ADDR             first address of the generated fleet (default 127.100.0.1)\n"
                 "  --mix SPEC               generations by weight, e.g. typed=70,legacy=20,v4=10\n"
                 "                           (legacy, v4, type19, type22, typed, v15; default typed=1)\n"
                 "  --states SPEC            conditions by weight, e.g. running=95,fault=2,off=2,noEdevs=1\n"
                 "                           (running, fault, off, noEdevs, zeroMac, silent, refuse)\n"
                 "  --journal FILE           append every decoded request as a JSON line ('-': stdout)\n"
                 "  --management-port N      port of the management protocol (default 8889)\n"
                 "  --query-port N           port of the status queries (default 4028)\n"
                 "  --home DIR               read the PROTOCOL keys from DIR/setting/system.ini\n"
                 "  --ini FILE               read the PROTOCOL keys from FILE\n"
                 "  --key-a HEX, --key-b HEX, --scramble-key TEXT, --maintenance-credential TEXT\n"
                 "                           override single protocol constants\n"
                 "\n"
                 "Prints 'minersim ready N miners' once every miner listens; stops on SIGINT or SIGTERM.\n");
}

// Every miner needs a descriptor per listening port, plus the connections in flight.
void raiseOpenFileLimit(size_t needed) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
        // Allowed to a privileged user only; otherwise the soft limit goes as far as it may.
        rlimit wider = limit;
        wider.rlim_max = needed;
        wider.rlim_cur = needed;
        if (setrlimit(RLIMIT_NOFILE, &wider) == 0) return;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace minersim;
    std::vector<SimMinerConfig> fleet;
    std::string journalPath, iniPath;
    int managementPort = tarnix::kManagementPort;
    int queryPort = kQueryPort;
    FleetPlan plan;
    plan.first = "127.100.0.1";
    tarnix::ProtocolConstants constants = tarnix::defaults::protocolConstants();
    tarnix::ProtocolConstants overrides;
    bool keyA = false, keyB = false;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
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
            } else if (arg == "--management-port") {
                managementPort = std::stoi(value());
            } else if (arg == "--home") {
                iniPath = tarnix::ProgramPaths::forHome(value()).systemIni;
            } else if (arg == "--ini") {
                iniPath = value();
            } else if (arg == "--key-a") {
                if (!tarnix::parseHexKey(value(), overrides.frameKeyA)) throw std::runtime_error("--key-a needs 64 hex digits");
                keyA = true;
            } else if (arg == "--key-b") {
                if (!tarnix::parseHexKey(value(), overrides.frameKeyB)) throw std::runtime_error("--key-b needs 64 hex digits");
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
        tarnix::loadOtherSettings(tarnix::IniFile(iniPath), settings);
        constants = settings.protocol;
    }
    if (keyA) constants.frameKeyA = overrides.frameKeyA;
    if (keyB) constants.frameKeyB = overrides.frameKeyB;
    if (!overrides.legacyScrambleKey.empty()) constants.legacyScrambleKey = overrides.legacyScrambleKey;
    if (!overrides.maintenanceCredential.empty()) constants.maintenanceCredential = overrides.maintenanceCredential;
    if (managementPort <= 0 || managementPort > 65535 || queryPort <= 0 || queryPort > 65535) {
        std::fprintf(stderr, "tarnix-minersim: bad port\n");
        return 2;
    }

    Journal journal;
    if (!journal.open(journalPath)) {
        std::fprintf(stderr, "tarnix-minersim: cannot open the journal %s\n", journalPath.c_str());
        return 1;
    }
    raiseOpenFileLimit(fleet.size() * 2 + 8192);
    EventLoop loop;
    ManagementPort management(constants, journal, uint16_t(managementPort));
    QueryPort queries(journal, uint16_t(queryPort));
    std::deque<SimMiner> miners;  // stable addresses: the loop keeps pointers
    for (const auto& config : fleet) {
        miners.push_back(SimMiner{config});
        if (config.fault == Fault::Refuse) continue;
        for (PortHandler* handler : {static_cast<PortHandler*>(&management), static_cast<PortHandler*>(&queries)}) {
            if (handler == &queries && !config.listensOnQueryPort()) continue;
            if (!loop.listen(miners.back(), *handler)) {
                std::fprintf(stderr, "tarnix-minersim: cannot listen on %s:%u: %s\n", config.address.c_str(),
                             unsigned(handler->port()), std::strerror(errno));
                return 1;
            }
        }
    }
    std::printf("minersim ready %zu miners\n", miners.size());
    std::fflush(stdout);
    return loop.run();
}
