#pragma once
// The window mode of tarnixtool (no Qt in this header: main() includes it).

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
};

// Logger set-up, crash handler, settings, then the main window until it is closed.
int runWindow(int& argc, char** argv, const WindowRunOptions& options);

// Shows a start-up problem before the window runs; true when the window may run. An unreadable
// settings file is reported and ends the program; a program folder in use by another instance
// asks whether to quit (OK quits, Cancel goes on anyway).
bool startupAllowsWindow(const StartupResult& startup, Prompts& prompts);

}  // namespace tarnix::ui
