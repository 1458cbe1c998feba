#pragma once
// The tool's own log entry, gated by DebugLogLevel and DebugLogType, and the logger set-up.

#include <string>

namespace tarnix {

constexpr int kLogToFile = 1;      // bit 0: the log files configured by setting/log.conf
constexpr int kLogToDebugger = 2;  // bit 1: the debug stream (standard error)

// Sets the gate: a message of level L is written when level >= L and both values are non-zero.
void setLogGate(int debugLogLevel, int debugLogType);
bool logEnabled(int level);

// printf-style; the message is cut to 8190 bytes.
void Log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Information message through the default logger, ungated (start-up lines).
void logInfo(const std::string& message);

// The default text of setting/log.conf.
std::string defaultLogConfText();

// Where the logging library's console copy of the records goes.
enum class ConsoleLog {
    StandardOutput,  // as setting/log.conf says (the window)
    StandardError,   // the records log.conf copies to the console go to standard error (headless, verbs:
                     // standard output carries what the mode prints)
    Off,             // no console copy (standard error stays quiet too)
};

// Writes setting/log.conf below `workingFolder` when it is missing (creating `setting`),
// loads it into the logging library and writes the start-up line.
void setupLogger(const std::string& workingFolder, ConsoleLog console = ConsoleLog::StandardOutput);

// Moves the console copy of the default logger's records (whatever its configuration) from
// standard output to standard error: for modes that print data and do not set up the logger.
void keepLogOffStandardOutput();

}  // namespace tarnix
