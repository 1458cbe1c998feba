#include "app/headless.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "app/startup.h"
#include "app/tool_core.h"
#include "common/log.h"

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
        if (statusLines_) printLine(core_.statusLine());
        warnOfLocalShortage(core_);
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

}  // namespace

int runHeadless(const HeadlessOptions& options) {
    // --once: stdout carries the document, and one cycle only reads the program folder.
    const StartupResult startup = initialiseProgram(options.home, options.workingFolder, options.once,
                                                    options.once ? ProgramFolderUse::ReadOnly
                                                                 : ProgramFolderUse::Exclusive);
    if (startup.problem) {
        std::fprintf(stderr, "%s\n", startup.problem->message.c_str());
        return 2;
    }
    ToolCore::Options coreOptions;
    coreOptions.home = options.home;
    coreOptions.httpBindAddress = options.httpBindAddress;
    coreOptions.httpPort = options.httpPort;
    ToolCore core(coreOptions);
    const Language lang = core.language();

    if (options.once) {
        HeadlessObserver observer(core, false);
        core.setObserver(&observer);
        if (!core.runOnce()) {
            core.setObserver(nullptr);
            std::fprintf(stderr, "%s\n", std::string(text(TextId::IpListEmpty, lang)).c_str());
            return 2;
        }
        warnOfLocalShortage(core);
        printLine(core.snapshot().renderJson(snapshotExpirySeconds(1 << 20, 1), std::time(nullptr)));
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
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    HeadlessObserver observer(core, true);
    core.setObserver(&observer);
    core.start(true);
    if (core.startMonitor() == Monitor::Toggle::EmptyList) {
        std::fprintf(stderr, "%s\n", std::string(text(TextId::IpListEmpty, lang)).c_str());
        core.setObserver(nullptr);
        core.shutdown();
        return 2;
    }
    if (HttpDataTableService* http = core.httpService()) {
        printLine("HTTP data table: http://" +
                  (options.httpBindAddress == "0.0.0.0" ? std::string("127.0.0.1") : options.httpBindAddress) + ":" +
                  std::to_string(http->port()) + "/datatable");
    } else {
        printLine("HTTP data table: port not available, not serving");
    }

    int received = 0;
    sigwait(&signals, &received);
    // An orderly close: stop taking work, save what a confirmed close saves, and end. Probes in
    // flight end with the process, as they would with the window closed.
    core.scanner().setMonitoring(false);
    if (HttpDataTableService* http = core.httpService()) http->stop();
    core.saveOnClose();
    core.setObserver(nullptr);
    printLine("Stopped.");
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace tarnix
