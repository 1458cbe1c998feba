// tarnixtool: finds, watches and manages the miners of a farm.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/detect_command.h"
#include "app/startup.h"
#include "app/version.h"

namespace {

void printUsage(FILE* out) {
    std::fprintf(out,
                 "Usage: tarnixtool [--home DIR] [OPTION]\n"
                 "       tarnixtool detect [--home DIR] ADDRESS...\n"
                 "\n"
                 "Options:\n"
                 "  --home DIR     program folder (default: $TARNIXTOOL_HOME, else the executable's folder)\n"
                 "  --init         create the program folders and the log configuration, then exit\n"
                 "  --version      print the version and exit\n"
                 "  --help         print this help and exit\n"
                 "\n"
                 "Verbs:\n"
                 "  detect ADDRESS...  print 'ADDRESS VERSION AUX' (API version, auxiliary number in hex)\n"
                 "                     for each miner\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string home;
    bool init = false;
    std::vector<std::string> rest;
    std::string verb;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (verb.empty() && rest.empty() && arg == "detect") {
            verb = arg;
            continue;
        }
        if (arg == "--version") {
            std::printf("%s %s\n", tarnix::kToolName, tarnix::kToolVersion);
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            printUsage(stdout);
            return 0;
        }
        if (arg == "--home") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tarnixtool: --home needs a folder\n");
                return 2;
            }
            home = argv[++i];
        } else if (arg.rfind("--home=", 0) == 0) {
            home = arg.substr(7);
        } else if (arg == "--init") {
            init = true;
        } else {
            rest.push_back(arg);
        }
    }
    if (verb == "detect") {
        if (rest.empty()) {
            std::fprintf(stderr, "tarnixtool: detect needs at least one address\n");
            return 2;
        }
        std::error_code cwdError;
        return tarnix::runDetectCommand(tarnix::resolveHome(home), std::filesystem::current_path(cwdError).string(),
                                        rest, stdout);
    }
    if (!rest.empty()) {
        std::fprintf(stderr, "tarnixtool: unknown argument '%s'\n\n", rest.front().c_str());
        printUsage(stderr);
        return 2;
    }
    std::error_code ec;
    const std::string working = std::filesystem::current_path(ec).string();
    const std::string programFolder = tarnix::resolveHome(home);
    if (init) {
        tarnix::initialiseProgram(programFolder, working);
        return 0;
    }
    printUsage(stdout);
    return 0;
}
