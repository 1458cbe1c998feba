#include "ui/main/run_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "app/http_options.h"
#include "diagnostics/crash_handler.h"
#include "settings/startup.h"
#include "ui/common/prompts.h"
#include "ui/common/toolkit_translations.h"
#include "ui/main/tarnix_tool_dlg.h"

namespace tarnix::ui {

bool startupAllowsWindow(const StartupResult& startup, Prompts& prompts) {
    if (!startup.problem) return true;
    if (startup.problem->kind == StartupProblem::Kind::FolderInUse) {
        const Language lang = languageFromSetting(startup.settings.langTypeSel);
        return !prompts.confirm(nullptr, QString::fromStdString(folderInUseMessage(startup.paths.home, lang, true)));
    }
    prompts.message(nullptr, QString::fromStdString(startup.problem->message));
    return false;
}

int runWindow(int& argc, char** argv, const WindowRunOptions& options) {
    const StartupResult startup = initialiseProgram(options.home, options.workingFolder);
    QApplication app(argc, argv);
    // The toolkit took LC_NUMERIC from the environment; the C library's number conversions must
    // keep "." whatever the operator's locale (texts and dates still follow it).
    std::setlocale(LC_NUMERIC, "C");
    app.setApplicationName(QStringLiteral("TarnixTool"));
    const Language startLanguage = languageFromSetting(startup.settings.langTypeSel);
    applyToolkitLanguage(startLanguage);
    if (!startupAllowsWindow(startup, desktopPrompts())) return 2;
    const HttpServeOptions http{options.httpBindAddress, options.httpPort};
    if (options.httpOptionsGiven) {
        const std::string problem = httpSettingsProblem(http, startup.settings.httpPort, startLanguage);
        if (!problem.empty()) {
            std::fprintf(stderr, "%s\n", problem.c_str());
            return 2;
        }
    }
    ensureCrashHandler();  // the platform libraries may have put their own handlers in place
    // Dialogs and hiding in the tray must not end the program: only a confirmed close does.
    app.setQuitOnLastWindowClosed(false);

    WindowOptions windowOptions;
    windowOptions.core.home = options.home;
    windowOptions.core.httpBindAddress = options.httpBindAddress;
    windowOptions.core.httpPort = options.httpPort;
    windowOptions.core.automation = true;
    if (!options.workingFolder.empty())
        windowOptions.core.automationLogPath = options.workingFolder + "/log/automation.log";
    const bool screenshot = !options.screenshotFile.empty();
    if (screenshot) windowOptions.applyStartupOption = false;
    windowOptions.withDownloads = !screenshot;
    windowOptions.startMonitoring = options.startMonitoring;
    CTarnixToolDlg window(windowOptions);
    QObject::connect(&window, &CTarnixToolDlg::closeConfirmed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    if (options.httpOptionsGiven) {
        ToolCore& core = window.core();
        if (core.httpService() == nullptr) {
            std::fprintf(
                stderr, "%s\n",
                cannotListenText(http, core.settings().httpPort, core.httpStartError(), core.language()).c_str());
            std::fflush(nullptr);
            std::_Exit(1);  // as after a close: the core's threads end with the process
        }
        std::printf("%s\n", dataTableAnnouncement(http, core.httpService()->port()).c_str());
        std::fflush(stdout);
    }
    if (!window.startsHidden()) window.show();

    if (screenshot) {
        window.pressStartMonitor();
        auto* timer = new QTimer(&window);
        auto* clock = new QElapsedTimer;
        clock->start();
        QObject::connect(timer, &QTimer::timeout, &window, [&window, &options, clock, timer] {
            const bool done =
                window.cyclesFinished() > 0 || clock->elapsed() > options.screenshotTimeoutSeconds * 1000LL;
            if (!done) return;
            window.pollTable();
            window.refreshStatus();
            const bool saved = window.grab().save(QString::fromStdString(options.screenshotFile));
            std::fprintf(saved ? stdout : stderr, "%s %s\n", saved ? "saved" : "cannot save",
                         options.screenshotFile.c_str());
            timer->stop();
            delete clock;
            QCoreApplication::exit(saved ? 0 : 1);
        });
        timer->start(250);
    }
    const int result = app.exec();
    // Everything worth keeping was saved by the confirmed close. Scan workers may be inside a
    // probe that waits seconds for a silent miner; like the window's other threads they end with
    // the process instead of being joined one by one, so closing never hangs.
    window.hide();
    if (QSystemTrayIcon* tray = window.trayIcon()) tray->hide();
    std::fflush(nullptr);
    std::_Exit(result);
}

}  // namespace tarnix::ui
