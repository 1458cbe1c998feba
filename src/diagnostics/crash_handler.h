#pragma once
// Crash dumps: a fatal signal writes log/minidump<yyyymmddHHMMSS>.dmp below the working folder
// (signal, registers, the crashing thread's backtrace and stack memory, the threads of the
// process and the map of loaded modules), then lets the process end with that signal.

namespace tarnix {

// Installs the handler for SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL on an alternate stack.
// Writes "InitMinDump Failure" to the log when it cannot.
void InitMinDump();

// Puts our handler back for every signal where other code replaced it (call after library
// initialisation). Returns the number of handlers restored.
int ensureCrashHandler();

// The dump file name for a time: "log/minidump" + "%Y%m%d%H%M%S" + ".dmp".
void crashDumpName(long long localSeconds, char* out, unsigned size);

}  // namespace tarnix
