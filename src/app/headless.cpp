#include "app/headless.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "app/http_options.h"
#include "app/tool_core.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/text_table.h"
#include "settings/startup.h"

namespace tarnix {

namespace {

std::mutex gOutputMutex;

void printLine(const std::string& line) {
    std::lock_guard lock(gOutputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A cycle that ran short of descriptors is told on stderr as well as in the status line.
void warnOfLocalShortage(const ToolCore& core) {
    const std::string warning = core.localShortageText();
    if (!warning.empty()) std::fprintf(stderr, "%s\n", warning.c_str());
}

class HeadlessObserver : public ToolCore::Observer {
public:
    HeadlessObserver(ToolCore& core, bool statusLines) : core_(core), statusLines_(statusLines) {}
    void cycleFinished() override {
        if (!statusLines_) return;
        // The warning first: a reader that has the status line (and may stop the tool at once)
        // finds it on stderr already.
        warnOfLocalShortage(core_);
        printLine(core_.statusLine());
    }
    // On standard error: standard output carries only the status lines or the document.
    void addressListCut(uint64_t wanted, uint64_t kept) override {
        const std::string line = addressListCutText(wanted, kept, core_.language()) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

private:
    ToolCore& core_;
    bool statusLines_;
};

void reportError(const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); }

}  // namespace

int runHeadless(const HeadlessOptions& options) {
    // Standard output carries the status lines (with --once the document): the log records go to
    // the log files and, while monitoring, to standard error. One --once cycle only reads the
    // program folder.
    const StartupResult startup = initialiseProgram(
        options.home, options.workingFolder, options.once ? ConsoleLog::Off : ConsoleLog::StandardError,
        options.once ? ProgramFolderUse::ReadOnly : ProgramFolderUse::Exclusive);
    if (startup.problem) {
        std::fprintf(stderr, "%s\n", startup.problem->message.c_str());
        return 2;
    }
    ToolCore::Options coreOptions;
    coreOptions.home = options.home;
    coreOptions.httpBindAddress = options.httpBindAddress;
    coreOptions.httpPort = options.httpPort;
    coreOptions.tlsCertificate = options.tlsCertificate;
    coreOptions.tlsKey = options.tlsKey;
    // Monitoring looks after the fleet by the automation's rules; a --once cycle only reads.
    coreOptions.automation = !options.once;
    if (!options.workingFolder.empty()) coreOptions.automationLogPath = options.workingFolder + "/log/automation.log";
    ToolCore core(coreOptions);
    const Language lang = core.language();
    const HttpServeOptions http{options.httpBindAddress, options.httpPort};

    if (options.once) {
        HeadlessObserver observer(core, false);
        core.setObserver(&observer);
        if (!core.runOnce()) {
            core.setObserver(nullptr);
            std::fprintf(stderr, "%s\n", emptyScanListMessage(options.home, lang).c_str());
            return 2;
        }
        warnOfLocalShortage(core);
        // The document in pieces, as "/datatable" sends it: never one string of the whole fleet.
        DataTableStream document =
            core.snapshot().streamDocument(snapshotExpirySeconds(1 << 20, 1), std::time(nullptr));
        {
            std::lock_guard lock(gOutputMutex);
            writeDataTable(document, [](std::string_view piece) {
                return std::fwrite(piece.data(), 1, piece.size(), stdout) == piece.size();
            });
            std::fputc('\n', stdout);
        }
        // The document is out: end now, as the SIGTERM path does. Probes still in flight (a
        // silent miner is retried for minutes) would otherwise keep the reader of the
        // document waiting; their results are no longer wanted.
        std::fflush(nullptr);
        std::_Exit(0);
    }

    // Signals are taken by the main thread only: block them before any thread starts (the core
    // starts none before this point). A --once run keeps the default: Ctrl-C ends it at once.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // SIGHUP reloads the files (systemctl reload); it never ends the service.
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Serving the data table is this mode's job: an address or port it cannot serve on ends it.
    if (const std::string problem = httpSettingsProblem(http, core.settings().httpPort, lang); !problem.empty()) {
        reportError(problem);
        return 2;
    }

    HeadlessObserver observer(core, true);
    core.setObserver(&observer);
    core.start(true);
    if (!core.httpService()) {
        reportError(!core.httpTlsError().empty()
                        ? "The HTTP data table cannot be served over TLS: " + core.httpTlsError()
                        : cannotListenText(http, core.settings().httpPort, core.httpStartError(), lang));
        core.setObserver(nullptr);
        core.shutdown();
        return 1;
    }
    if (core.startMonitor() == Monitor::Toggle::EmptyList) {
        std::fprintf(stderr, "%s\n", emptyScanListMessage(options.home, lang).c_str());
        core.setObserver(nullptr);
        core.shutdown();
        return 2;
    }
    if (const std::string& fingerprint = core.httpService()->tlsFingerprint(); fingerprint.empty()) {
        printLine(dataTableAnnouncement(http, core.httpService()->port()));
    } else {
        std::string announcement = dataTableAnnouncement(http, core.httpService()->port());
        if (const size_t at = announcement.find("http://"); at != std::string::npos) announcement.insert(at + 4, "s");
        printLine(announcement);
        printLine("HTTPS only (TLS 1.2+); certificate SHA-256 fingerprint " + fingerprint);
    }
    // From here on a SIGHUP is taken: `settings set` and `sections` may send one.
    announceReloadOnHangup();

    for (;;) {
        int received = 0;
        if (sigwait(&signals, &received) != 0) continue;
        if (received != SIGHUP) break;
        if (const auto problem = core.reloadFromFiles()) {
            // The running values stay; the file is named and why (the service goes on).
            logInfo("SIGHUP: " + *problem);
            reportError(*problem);
            continue;
        }
        logInfo("SIGHUP: setting/system.ini, the scan list and the automation rules read again");
        printLine("Reloaded.");
    }
    // An orderly close: stop taking work, save what a confirmed close saves, and end. Probes in
    // flight end with the process, as they would with the window closed.
    core.stopMonitoring();
    if (HttpDataTableService* http = core.httpService()) http->stop();
    core.saveOnClose();
    core.setObserver(nullptr);
    printLine("Stopped.");
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace tarnix
