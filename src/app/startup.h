#pragma once
// Start-up steps shared by the window, the headless mode and the command-line verbs.

#include <string>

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
// With quietStandardOutput the log is not copied to standard output (it carries data).
StartupResult initialiseProgram(const std::string& home, const std::string& workingFolder,
                                bool quietStandardOutput = false);

}  // namespace tarnix
