#pragma once
// The window mode of tarnixtool (no Qt in this header: main() includes it).

#include <optional>
#include <string>

namespace tarnix {
struct StartupResult;
}

namespace tarnix::ui {

class Prompts;

struct WindowRunOptions {
    std::string home;
    std::string workingFolder;
    // Saves a picture of the window to this file once the first scan cycle has finished (or
    // after `screenshotTimeoutSeconds`), then ends without asking. For documentation.
    std::string screenshotFile;
    int screenshotTimeoutSeconds = 30;
    // --monitor: monitoring starts as the window opens, whatever OnStartupSel says.
    bool startMonitoring = false;
    // --http-bind and --http-port, as the headless mode takes them. When either is given, an
    // address or port the data table cannot be served on ends the program (exit code 2 before
    // the window opens, 1 when listening failed); without them a port in use only leaves the
    // window without its data table.
    std::string httpBindAddress = "0.0.0.0";
    std::optional<int> httpPort;
    bool httpOptionsGiven = false;
};

// Logger set-up, crash handler, settings, then the main window until it is closed.
int runWindow(int& argc, char** argv, const WindowRunOptions& options);

// Shows a start-up problem before the window runs; true when the window may run. An unreadable
// settings file is reported and ends the program; a program folder in use by another instance
// asks whether to quit (OK quits, Cancel goes on anyway).
bool startupAllowsWindow(const StartupResult& startup, Prompts& prompts);

}  // namespace tarnix::ui
