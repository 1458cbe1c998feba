/*
 * Prepares the process in a fixed order: logging below the working folder comes first so later
 * steps can log, then the crash dump handler and the open-file limit, then folders and settings.
 */
#include "app/startup.h"

#include <sys/resource.h>

#include "app/version.h"
#include "common/log.h"
#include "common/strings.h"
#include "diagnostics/crash_handler.h"

namespace tarnix {

void raiseOpenFileLimit() {
    rlimit limit{};
    // Only raised when the soft limit is below the hard one; a failed getrlimit leaves the limit
    // as it was.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

StartupResult initialiseProgram(const std::string& home, const std::string& workingFolder, ConsoleLog console) {
    setupLogger(workingFolder, console);
    InitMinDump();
    raiseOpenFileLimit();
    StartupResult r;
    r.paths = ProgramPaths::forHome(home);
    r.paths.createFolders();
    IniFile systemIni(r.paths.systemIni);
    r.settings = loadAllSettings(systemIni);
    // The gate comes from the loaded settings, so the two lines below already pass through it.
    setLogGate(r.settings.debugLogLevel, r.settings.debugLogType);
    logInfo(format("level: %d, type:%d", r.settings.debugLogLevel, r.settings.debugLogType));
    logInfo(kToolName);
    return r;
}

}  // namespace tarnix
