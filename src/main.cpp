// tarnixtool: finds, watches and manages the miners of a farm.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/access_verbs.h"
#include "app/automation_verb.h"
#include "app/bind_verbs.h"
#include "app/detect_command.h"
#include "app/headless.h"
#include "app/history_verb.h"
#include "app/operation_exchanges.h"
#include "app/operation_verbs.h"
#include "app/scan_verb.h"
#include "cli/display_check.h"
#include "cli/option_table.h"
#include "cli/settings_verbs.h"
#include "cli/terminal_text.h"
#include "cli/verb_session.h"
#include "common/version.h"
#include "settings/startup.h"
#if TARNIX_WITH_WINDOW
#include "ui/main/run_window.h"
#endif
#include "common/log.h"
#include "diagnostics/crash_handler.h"

namespace {

// Recurses until the calling thread's stack is exhausted (a check of the crash dumps).
[[gnu::noinline]] int exhaustStack(int depth) {
    // The volatile 1 KiB array gives every call a real stack frame, and adding frame[0] after the
    // recursive call keeps the compiler from turning the recursion into a loop, so each level uses
    // more stack until the thread's stack runs out.
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth < 0) return frame[0];
    return exhaustStack(depth + 1) + frame[0];
}

// Uses the error_code overload of current_path, so a failure to read the current folder gives an
// empty string instead of an exception; callers pass that string on as it is.
std::string workingFolder() {
    std::error_code error;
    return std::filesystem::current_path(error).string();
}

// The verbs: each parses its own command line from the same tables.
int runVerb(const tarnix::cli::ParsedCommand& command, const std::vector<std::string>& arguments) {
    using tarnix::cli::VerbFamily;
    // A crash of any verb leaves a dump (log/minidump...dmp below the working folder), without
    // the environment's values and the passwords the verb holds.
    tarnix::InitMinDump();
    // Every family but Detect hands the raw argument vector to its own parser; only Detect works
    // from the command parsed here.
    switch (command.verb->family) {
        case VerbFamily::Operation:
            return tarnix::runOperationCommandLine(arguments, tarnix::minerExchanges());
        case VerbFamily::Bind:
            return tarnix::runBindCommandLine(arguments);
        case VerbFamily::Scan: {
            // Probes that outlived the cycle are not waited for (as after one headless cycle).
            const int status = tarnix::runScanCommandLine(arguments);
            // _Exit skips destructors and atexit handlers, so probe threads still running are
            // never joined; it also skips the flushing of stdio, which is why every C stream is
            // flushed first.
            std::fflush(nullptr);
            std::_Exit(status);
        }
        case VerbFamily::Sections:
            return tarnix::cli::runSectionsCommandLine(arguments);
        case VerbFamily::Automation:
            // Ends the process itself after its lines (probes still in flight are not waited for).
            return tarnix::runAutomationCommandLine(arguments);
        case VerbFamily::Settings:
            return tarnix::cli::runSettingsCommandLine(arguments);
        case VerbFamily::History:
            return tarnix::runHistoryCommandLine(arguments);
        case VerbFamily::Access:
            return tarnix::runAccessCommandLine(arguments);
        case VerbFamily::Detect: {
            // Help is answered before the address check, so 'detect --help' with no address prints
            // and returns 0.
            if (command.help) {
                tarnix::cli::printVerbHelp(*command.verb, stdout);
                return 0;
            }
            const std::vector<std::string> addresses = command.words();
            if (addresses.empty()) {
                std::fprintf(stderr, "tarnixtool: detect needs at least one address\n");
                return 2;
            }
            try {
                // The settings errors of every verb (runDetectCommand reads the settings itself).
                const tarnix::cli::VerbSession session = tarnix::cli::openVerbSession(command, {});
                return tarnix::runDetectCommand(session.home, workingFolder(), addresses, stdout);
            } catch (const tarnix::cli::UsageError& e) {
                // The message is passed through escapeControls, so control characters from the
                // command line are not printed raw.
                std::fprintf(stderr, "tarnixtool: %s\n", tarnix::cli::escapeControls(e.what()).c_str());
                return 2;
            }
        }
    }
    // Reached only when the verb's family matches none of the cases, for example a value outside
    // the enumeration.
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The arguments are copied into std::string objects before any parsing, so whatever is later
    // done to argv does not change what the verbs receive.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    tarnix::cli::ParsedCommand command;
    try {
        command = tarnix::cli::parseCommandLine(arguments);
        // Called only after the parse succeeded, with the parsed command; on a UsageError it is
        // skipped and argv is left as it was.
        tarnix::cli::blankSecretArguments(argc, argv, command);
    } catch (const tarnix::cli::UsageError& e) {
        std::fprintf(stderr, "tarnixtool: %s\n", tarnix::cli::escapeControls(e.what()).c_str());
        return 2;
    }
    // Chinese maps to override 0 and any other language to 1.
    if (const auto language = tarnix::cli::languageOption(command))
        tarnix::setLanguageOverride(*language == tarnix::Language::Chinese ? 0 : 1);
    // A --home that names no folder is a slip of the hand, not a new program folder: refused
    // before anything is made or read (--init makes one).
    if (const std::string* home = command.value("--home"); home != nullptr && !command.help && !command.has("--init")) {
        std::error_code ec;
        if (!std::filesystem::is_directory(*home, ec)) {
            const std::string shown = tarnix::cli::escapeControls(*home);
            std::fprintf(stderr,
                         "tarnixtool: the program folder %s does not exist (tarnixtool --home %s --init makes it)\n",
                         shown.c_str(), shown.c_str());
            return 2;
        }
    }
    // Verbs are dispatched before the program-level --help and --version, so a verb given with
    // --help reaches the verb's own help.
    if (command.verb != nullptr) return runVerb(command, arguments);

    if (command.help) {
        tarnix::cli::printProgramHelp(stdout);
        return 0;
    }
    if (command.has("--version")) {
        std::printf("%s %s\n", tarnix::kToolName, tarnix::kToolVersion);
        return 0;
    }
    // Accepted both as a bare flag and with a value; any value but worker-stack is refused with
    // status 2.
    if (command.has("--crash-test") || command.value("--crash-test") != nullptr) {
        // Hidden: crash on purpose to check that a dump is written; with "=worker-stack", by
        // exhausting the stack of a thread started the way the tool starts its workers.
        const std::string* how = command.value("--crash-test");
        if (how != nullptr && *how != "worker-stack") {
            std::fprintf(stderr, "tarnixtool: unknown argument '--crash-test=%s'\n",
                         tarnix::cli::escapeControls(*how).c_str());
            return 2;
        }
        // The logger and the dump handler are set up before the crash, in the working folder, so
        // the deliberate crash produces a dump.
        tarnix::setupLogger(workingFolder());
        tarnix::InitMinDump();
        if (how == nullptr) {
            ::raise(SIGSEGV);
        } else {
            std::thread worker = tarnix::startThread([] { exhaustStack(0); });
            worker.join();
        }
        // Reached only when neither crash ended the process, which the caller can read as a failed
        // test.
        return 1;
    }

    const std::string* home = command.value("--home");
    const std::string working = workingFolder();
    // An absent --home reaches resolveHome as an empty string.
    const std::string programFolder = tarnix::resolveHome(home != nullptr ? *home : std::string());
    tarnix::HeadlessOptions headlessOptions;
    headlessOptions.once = command.has("--once");
    // Only --http-bind and --http-port count here, not the TLS pair, and the flag is used only by
    // the window.
    const bool httpOptionsGiven = command.value("--http-bind") != nullptr || command.value("--http-port") != nullptr;
    if (const std::string* bind = command.value("--http-bind")) headlessOptions.httpBindAddress = *bind;
    if (const std::string* cert = command.value("--tls-cert")) headlessOptions.tlsCertificate = *cert;
    if (const std::string* key = command.value("--tls-key")) headlessOptions.tlsKey = *key;
    // Exactly one of the pair is refused: --tls-cert alone gives empty() false for the certificate
    // and true for the key.
    if (headlessOptions.tlsCertificate.empty() != headlessOptions.tlsKey.empty()) {
        std::fprintf(stderr, "tarnixtool: --tls-cert and --tls-key go together\n");
        return 2;
    }
    if (const std::string* port = command.value("--http-port")) {
        char* end = nullptr;
        // Base 10 with an end pointer: '8080' passes; '80x' leaves end on 'x'; '' leaves end on
        // the terminator with value 0, hence the separate empty test; '-1', '70000' and an
        // overflow clamped to LONG_MAX fail the range; '0' is accepted.
        const long value = std::strtol(port->c_str(), &end, 10);
        if (port->empty() || *end != '\0' || value < 0 || value > 65535) {
            std::fprintf(stderr, "tarnixtool: --http-port needs a port number (0-65535)\n");
            return 2;
        }
        headlessOptions.httpPort = static_cast<int>(value);
    }
    // --init comes after the option checks, so a bad --http-port or a lone --tls-key also stops
    // it; it prepares the folder and exits without starting a mode.
    if (command.has("--init")) {
        const tarnix::StartupResult startup =
            tarnix::initialiseProgram(programFolder, working, tarnix::ConsoleLog::StandardError);
        if (startup.problem) {
            std::fprintf(stderr, "%s\n", startup.problem->message.c_str());
            return 2;
        }
        return 0;
    }
    // --headless takes precedence over the window; the home and working folder are filled only on
    // this path.
    if (command.has("--headless")) {
        headlessOptions.home = programFolder;
        headlessOptions.workingFolder = working;
        return tarnix::runHeadless(headlessOptions);
    }
    // --once is refused without --headless instead of being ignored by the window.
    if (headlessOptions.once) {
        std::fprintf(stderr, "tarnixtool: --once needs --headless\n");
        return 2;
    }
    // No mode: the desktop window.
    const std::string* screenshot = command.value("--screenshot");
#if TARNIX_WITH_WINDOW
    // Checked before any window option is built, so a missing display fails fast with status 2;
    // the returned text names what is lacking.
    if (const auto missing = tarnix::cli::missingDisplay()) {
        std::fprintf(stderr, "tarnixtool: %s; the window needs a display (use --headless or a verb, see --help)\n",
                     missing->c_str());
        return 2;
    }
    tarnix::ui::WindowRunOptions windowOptions;
    windowOptions.home = programFolder;
    windowOptions.workingFolder = working;
    windowOptions.screenshotFile = screenshot != nullptr ? *screenshot : std::string();
    windowOptions.startMonitoring = command.has("--monitor");
    windowOptions.httpBindAddress = headlessOptions.httpBindAddress;
    windowOptions.httpPort = headlessOptions.httpPort;
    windowOptions.httpOptionsGiven = httpOptionsGiven;
    // The window gets argc and argv as left after blankSecretArguments, not the copied argument
    // vector.
    return tarnix::ui::runWindow(argc, argv, windowOptions);
#else
    (void)screenshot;
    (void)httpOptionsGiven;
    // Without window support, a run with no mode and no verb always ends here with status 2.
    std::fprintf(stderr,
                 "tarnixtool: this build has no desktop window (built with TARNIX_WITH_WINDOW=OFF); "
                 "use --headless or a verb (see --help)\n");
    return 2;
#endif
}
