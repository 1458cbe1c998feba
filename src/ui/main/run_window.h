#pragma once
// The window mode of tarnixtool (no Qt in this header: main() includes it).

#include <string>

namespace tarnix::ui {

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

}  // namespace tarnix::ui
