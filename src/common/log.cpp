#include "common/log.h"

#include <easylogging++.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/strings.h"

INITIALIZE_EASYLOGGINGPP

namespace tarnix {
namespace {

std::atomic<int> gLevel{0};
std::atomic<int> gType{0};

constexpr size_t kLogBuffer = 8192;
constexpr size_t kLogCut = 8190;

// Levels whose console copy goes to standard error (el::Level bits).
std::atomic<unsigned> gStandardErrorLevels{0};

constexpr el::Level kLevels[] = {el::Level::Trace,   el::Level::Debug,   el::Level::Fatal, el::Level::Error,
                                 el::Level::Warning, el::Level::Verbose, el::Level::Info};

// Writes the records of the chosen levels to standard error, formatted as the console copy
// would be. Dispatch callbacks run under the logging library's lock, one record at a time.
class StandardErrorDispatch : public el::LogDispatchCallback {
protected:
    void handle(const el::LogDispatchData* data) override {
        if (data->dispatchAction() != el::base::DispatchAction::NormalLog) return;
        const el::LogMessage* message = data->logMessage();
        if (message->logger()->id() != "default") return;
        const auto level = static_cast<unsigned>(message->level());
        if ((gStandardErrorLevels.load(std::memory_order_relaxed) & level) == 0) return;
        const std::string line = message->logger()->logBuilder()->build(message, true);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
};

constexpr const char* kStandardErrorDispatch = "StandardErrorDispatch";

// Moves the default logger's console copy to standard error, for the levels that have one.
void moveConsoleCopyToStandardError() {
    el::Logger* logger = el::Loggers::getLogger("default");
    unsigned levels = 0;
    for (el::Level level : kLevels)
        if (logger->typedConfigurations()->toStandardOutput(level)) levels |= static_cast<unsigned>(level);
    if (levels == 0) return;  // no console copy, or moved already
    el::Loggers::reconfigureLogger("default", el::ConfigurationType::ToStandardOutput, "false");
    el::Helpers::installLogDispatchCallback<StandardErrorDispatch>(kStandardErrorDispatch);
    gStandardErrorLevels.fetch_or(levels, std::memory_order_relaxed);
}

std::string settingLine(const char* key, const char* value) { return format("    %-24s=   %s\n", key, value); }

// The configuration escapes a backslash as two; on this platform the folder separator is "/".
std::string portablePaths(const std::string& conf) {
    std::string out;
    std::istringstream in(conf);
    std::string line;
    while (std::getline(in, line)) {
        // The process id is not a pattern of the logging library: put it in as a number.
        for (size_t at = line.find("%process"); at != std::string::npos; at = line.find("%process"))
            line.replace(at, 8, std::to_string(::getpid()));
        if (trim(line).substr(0, 8) == "FILENAME") {
            std::string fixed;
            for (size_t i = 0; i < line.size(); ++i) {
                if (line[i] == '\\') {
                    fixed += '/';
                    if (i + 1 < line.size() && line[i + 1] == '\\') ++i;
                } else {
                    fixed += line[i];
                }
            }
            line = fixed;
        }
        out += line;
        out += '\n';
    }
    return out;
}

// Creates a folder with mode 0700, or takes group and other access away from an existing one of
// ours (crash dumps hold stack memory; logs hold addresses).
void makePrivateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return;
    struct stat st {};
    if (errno != EEXIST || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & 07700);
}

}  // namespace

void setLogGate(int debugLogLevel, int debugLogType) {
    gLevel.store(debugLogLevel, std::memory_order_relaxed);
    gType.store(debugLogType, std::memory_order_relaxed);
}

bool logEnabled(int level) {
    const int current = gLevel.load(std::memory_order_relaxed);
    return current != 0 && gType.load(std::memory_order_relaxed) != 0 && current >= level;
}

void Log(int level, const char* fmt, ...) {
    if (!logEnabled(level)) return;
    char buffer[kLogBuffer];
    const ClassicNumbers classic;
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    if (n < 0) return;
    std::string_view message(buffer, std::min(static_cast<size_t>(n), kLogCut));
    message = cutUtf8(message, kLogCut);
    const int type = gType.load(std::memory_order_relaxed);
    if (type & kLogToFile) LOG(INFO) << message;
    if (type & kLogToDebugger) {
        std::string line(message);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

void logInfo(const std::string& message) { LOG(INFO) << message; }

std::string defaultLogConfText() {
    const char* global = "\"log\\\\log_%datetime{%Y%M%d}_global.log\"";
    std::string text = "* GLOBAL:\n";
    text += settingLine("ENABLED", "true");
    text += settingLine("TO_FILE", "true");
    text += settingLine("TO_STANDARD_OUTPUT", "true");
    text += settingLine("FORMAT", "\"[%process | %datetime] %msg\"");
    text += settingLine("FILENAME", global);
    text += settingLine("MILLISECONDS_WIDTH", "3");
    text += settingLine("PERFORMANCE_TRACKING", "false");
    text += settingLine("MAX_LOG_FILE_SIZE", "1048576");
    text += settingLine("LOG_FLUSH_THRESHOLD", "0");
    text += " * WARNING:\n";
    text += settingLine("FILENAME", "\"log\\\\log_%datetime{%Y%M%d}_warning.log\"");
    text += "* ERROR:\n";
    text += settingLine("FILENAME", "\"log\\\\log_%datetime{%Y%M%d}_error.log\"");
    text += "* INFO:\n";
    text += settingLine("FILENAME", "\"log\\\\log_%datetime{%Y%M%d}_info.log\"");
    return text;
}

void setupLogger(const std::string& workingFolder, ConsoleLog console) {
    namespace fs = std::filesystem;
    const fs::path settingDir = fs::path(workingFolder) / "setting";
    const fs::path confPath = settingDir / "log.conf";
    std::error_code ec;
    if (!fs::exists(confPath, ec)) {
        fs::create_directories(settingDir, ec);
        const fs::path temporary = confPath.string() + ".tmp";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << defaultLogConfText();
        }
        fs::rename(temporary, confPath, ec);
    }
    std::ifstream in(confPath, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    std::string conf = portablePaths(content.str());
    // Relative log paths are taken from the working folder.
    const std::string cwd = fs::current_path(ec).string();
    if (fs::path(workingFolder) != fs::path(cwd)) {
        std::string rooted;
        std::istringstream lines(conf);
        std::string line;
        while (std::getline(lines, line)) {
            const size_t quote = line.find("\"log/");
            if (trim(line).substr(0, 8) == "FILENAME" && quote != std::string::npos)
                line.insert(quote + 1, workingFolder + "/");
            rooted += line + "\n";
        }
        conf = rooted;
    }
    // The log files and crash dumps go to log/: the owner's folder alone, made before the logging
    // library creates it (with the default mode) for its files.
    makePrivateFolder((fs::path(workingFolder) / "log").string());
    el::Configurations configuration;
    configuration.setToDefault();
    configuration.parseFromText(conf);
    if (console == ConsoleLog::Off)
        configuration.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "false");
    el::Loggers::reconfigureLogger("default", configuration);
    gStandardErrorLevels.store(0, std::memory_order_relaxed);
    if (console == ConsoleLog::StandardError) moveConsoleCopyToStandardError();
    LOG(INFO) << "***** MFC InitInstance InitLogger ******";
}

void keepLogOffStandardOutput() { moveConsoleCopyToStandardError(); }

}  // namespace tarnix
