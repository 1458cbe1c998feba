#pragma once
// Start-up steps shared by the window, the headless mode and the command-line verbs.

#include <string>

#include "common/log.h"
#include "settings/paths.h"
#include "settings/tool_settings.h"

namespace tarnix {

// Raises the soft limit of open files to the hard limit (thousands of workers each hold a socket).
void raiseOpenFileLimit();

// Logger set-up below the working folder, program folders, settings load, log gate and the
// start-up log lines. Returns the loaded settings.
struct StartupResult {
    ProgramPaths paths;
    ToolSettings settings;
};
// `console`: where the logging library's console copy of the records goes (the headless mode and
// the verbs keep standard output for what they print).
StartupResult initialiseProgram(const std::string& home, const std::string& workingFolder,
                                ConsoleLog console = ConsoleLog::StandardOutput);

}  // namespace tarnix
