// tarnixtool: finds, watches and manages the miners of a farm.

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/detect_command.h"
#include "app/headless.h"
#include "app/operation_exchanges.h"
#include "app/operation_verbs.h"
#include "app/startup.h"
#include "app/version.h"
#if TARNIX_WITH_WINDOW
#include "ui/main/run_window.h"
#endif
#include "common/log.h"
#include "diagnostics/crash_handler.h"

namespace {

void printUsage(FILE* out) {
    std::fprintf(out,
                 "Usage: tarnixtool [--home DIR] [OPTION]\n"
                 "       (without an option: the desktop window, when the build has it)\n"
                 "       tarnixtool detect [--home DIR] ADDRESS...\n"
                 "\n"
                 "Options:\n"
                 "  --home DIR     program folder (default: $TARNIXTOOL_HOME, else the executable's folder)\n"
                 "  --init         create the program folders and the log configuration, then exit\n"
                 "  --headless     monitor without a window and serve the HTTP data table (/datatable),\n"
                 "                 /metrics (Prometheus) and /api/v1/miners (JSON), all read-only;\n"
                 "                 the status line is printed after every scan cycle\n"
                 "  --once         with --headless: one scan cycle, then the data-table JSON on stdout\n"
                 "  --http-bind ADDR  address of the HTTP data table, headless or with the window (default 0.0.0.0)\n"
                 "  --http-port N     port of the HTTP data table, headless or with the window (default: HttpPort)\n"
                 "  --version      print the version and exit\n"
                 "  --help         print this help and exit\n"
                 "\n"
                 "Verbs:\n"
                 "  detect ADDRESS...  print 'ADDRESS VERSION AUX' (API version, auxiliary number in hex)\n"
                 "                     for each miner\n"
                 "\n");
    // The operation verbs print their own usage after the fixed text, so this help always ends
    // with them.
    tarnix::printOperationVerbsUsage(out);
}

// Recurses until the calling thread's stack is exhausted (a check of the crash dumps).
[[gnu::noinline]] int exhaustStack(int depth) {
    // The volatile 1 KiB frame and noinline keep each call from being folded away, so every level
    // of recursion really takes stack.
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth < 0) return frame[0];
    return exhaustStack(depth + 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
    // Operation verbs are recognised from the whole argument list first and are handled entirely
    // by their own parser, so none of the options below apply to them.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (tarnix::isOperationCommandLine(arguments))
        return tarnix::runOperationCommandLine(arguments, tarnix::minerExchanges());
    std::string home;
    bool init = false;
    bool headless = false;
    tarnix::HeadlessOptions headlessOptions;
    std::vector<std::string> rest;
    std::string verb;
    std::string screenshotFile;
    bool httpOptionsGiven = false;
    // One pass over the arguments. --version and --help end the run at once wherever they stand,
    // valued options consume the next argument, and anything unrecognised is collected in rest for
    // the checks after the loop.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // detect counts as the verb only once and only before any unrecognised argument; a later
        // "detect" goes into rest like an address.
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
            // Pre-incrementing i consumes the value, so the loop does not see it again as an
            // option.
            home = argv[++i];
        } else if (arg.rfind("--home=", 0) == 0) {
            // 7 is the length of "--home=", so "--home=/srv/t" gives /srv/t.
            home = arg.substr(7);
        } else if (arg == "--init") {
            init = true;
        } else if (arg == "--crash-test" || arg == "--crash-test=worker-stack") {
            // Hidden: crash on purpose to check that a dump is written; with "worker-stack", by
            // exhausting the stack of a thread started the way the tool starts its workers.
            std::error_code cwdError;
            // The logger and the dump writer are set up here because this path returns before the
            // normal startup, and the dump writer must be in place before the crash is provoked.
            tarnix::setupLogger(std::filesystem::current_path(cwdError).string());
            tarnix::InitMinDump();
            if (arg == "--crash-test") {
                ::raise(SIGSEGV);
            } else {
                std::thread worker = tarnix::startThread([] { exhaustStack(0); });
                worker.join();
            }
            // Reaching this line means no crash happened, which is reported as status 1.
            return 1;
        } else if (arg == "--screenshot") {
            // Hidden: the window saves a picture of itself after its first scan cycle and ends.
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tarnixtool: --screenshot needs a file name\n");
                return 2;
            }
            screenshotFile = argv[++i];
        } else if (arg == "--headless") {
            headless = true;
        } else if (arg == "--once") {
            headlessOptions.once = true;
        } else if (arg == "--http-bind" || arg == "--http-port") {
            // Marked as given before the value is checked; a missing or bad value returns 2
            // anyway, so the flag only matters when parsing completes.
            httpOptionsGiven = true;
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tarnixtool: %s needs a value\n", arg.c_str());
                return 2;
            }
            const std::string value = argv[++i];
            if (arg == "--http-bind") {
                headlessOptions.httpBindAddress = value;
            } else {
                char* end = nullptr;
                const long port = std::strtol(value.c_str(), &end, 10);
                // strtol must consume the whole text. "80x", "" and "-1" are refused, while 0 is
                // accepted and asks for any free port.
                if (end == value.c_str() || *end != '\0' || port < 0 || port > 65535) {
                    std::fprintf(stderr, "tarnixtool: --http-port needs a port number (0-65535)\n");
                    return 2;
                }
                // The HeadlessOptions fields also carry the HTTP options to the window mode below,
                // so they are filled whatever the mode.
                headlessOptions.httpPort = static_cast<int>(port);
            }
        } else {
            rest.push_back(arg);
        }
    }
    // detect resolves the program folder without initialising it, and its addresses are whatever
    // remained in rest.
    if (verb == "detect") {
        if (rest.empty()) {
            std::fprintf(stderr, "tarnixtool: detect needs at least one address\n");
            return 2;
        }
        std::error_code cwdError;
        return tarnix::runDetectCommand(tarnix::resolveHome(home), std::filesystem::current_path(cwdError).string(),
                                        rest, stdout);
    }
    // In every mode except detect, a leftover argument is an error that is checked before any
    // folder is resolved or created.
    if (!rest.empty()) {
        // One line, as the verbs report bad usage; a verb typed in capitals is named.
        std::string lower = rest.front();
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Only a word that changes when lowered gets a hint: "Reboot" is suggested as reboot if
        // that is an operation verb, while an unknown word already in lower case gets none.
        const bool verbInOtherCase = lower != rest.front() && (lower == "detect" || tarnix::isOperationVerb(lower));
        std::fprintf(stderr, "tarnixtool: unknown argument '%s'%s; tarnixtool --help lists the options and verbs\n",
                     rest.front().c_str(), verbInOtherCase ? (" (did you mean '" + lower + "'?)").c_str() : "");
        return 2;
    }
    // If current_path fails, ec is set and an empty path results, so an empty string is passed on
    // as the working folder.
    std::error_code ec;
    const std::string working = std::filesystem::current_path(ec).string();
    const std::string programFolder = tarnix::resolveHome(home);
    // --init takes precedence over --headless and the window. It only creates the folders and the
    // log configuration and then exits, with 2 when startup reports a problem.
    if (init) {
        const tarnix::StartupResult startup = tarnix::initialiseProgram(programFolder, working, tarnix::ConsoleLog::StandardError);
        if (startup.problem) {
            std::fprintf(stderr, "%s\n", startup.problem->message.c_str());
            return 2;
        }
        return 0;
    }
    // --once only has meaning here; without --headless it is rejected below.
    if (headless) {
        headlessOptions.home = programFolder;
        headlessOptions.workingFolder = working;
        return tarnix::runHeadless(headlessOptions);
    }
    if (headlessOptions.once) {
        std::fprintf(stderr, "tarnixtool: --once needs --headless\n");
        return 2;
    }
    // No mode: the desktop window.
#if TARNIX_WITH_WINDOW
    tarnix::ui::WindowRunOptions windowOptions;
    windowOptions.home = programFolder;
    windowOptions.workingFolder = working;
    windowOptions.screenshotFile = screenshotFile;
    // The window receives the HTTP values together with whether either option was typed, because
    // the default values alone cannot show that.
    windowOptions.httpBindAddress = headlessOptions.httpBindAddress;
    windowOptions.httpPort = headlessOptions.httpPort;
    windowOptions.httpOptionsGiven = httpOptionsGiven;
    return tarnix::ui::runWindow(argc, argv, windowOptions);
#else
    (void)screenshotFile;
    (void)httpOptionsGiven;
    // A build without the window cannot fall back to it, so the run ends with status 2 like the
    // other usage errors.
    std::fprintf(stderr,
                 "tarnixtool: this build has no desktop window (built with TARNIX_WITH_WINDOW=OFF); "
                 "use --headless or a verb (see --help)\n");
    return 2;
#endif
}
