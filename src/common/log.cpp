#include "common/log.h"

#include <easylogging++.h>

#include <fcntl.h>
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

// The logger of Log(): the default logger's files, never its console copy.
constexpr const char* kFilesLogger = "files";
std::atomic<bool> gFilesLogger{false};  // set up by setupLogger

void appendEscaped(std::string& out, unsigned char c) {
    static const char* const kDigits = "0123456789abcdef";
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
}

// A log line as text: C0 and C1 controls, DEL, the line and paragraph separators and the
// bidirectional controls written as \xNN escapes (each byte); everything else as it is.
std::string escapeForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
        size_t escape = 0;  // bytes to write escaped from here
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
            escape = 1;
        } else if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
            escape = 2;  // U+0080..U+009F
        } else if (c == 0xE2 && next(1) == 0x80 && next(2) >= 0xA8 && next(2) <= 0xAE) {
            escape = 3;  // U+2028..U+202E
        } else if (c == 0xE2 && next(1) == 0x81 && next(2) >= 0xA6 && next(2) <= 0xA9) {
            escape = 3;  // U+2066..U+2069
        }
        if (escape == 0) {
            out += static_cast<char>(c);
            continue;
        }
        for (size_t k = 0; k < escape; ++k) appendEscaped(out, static_cast<unsigned char>(text[i + k]));
        i += escape - 1;
    }
    return out;
}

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

// The configuration text of log.conf: the default one when the file is not a regular file of at
// most kMaxLogConfBytes (a link to /dev/zero or a pipe would never end or never come), with why
// in `problem`.
constexpr off_t kMaxLogConfBytes = 1 << 20;
std::string readLogConf(const std::string& path, std::string& problem) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return defaultLogConfText();
    struct stat st {};
    std::string content;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        problem = path + " is not a regular file: the default log configuration is used";
    } else if (st.st_size > kMaxLogConfBytes) {
        problem = path + " is larger than 1 MiB: the default log configuration is used";
    } else {
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            content.append(buffer, static_cast<size_t>(n));
            if (content.size() > static_cast<size_t>(kMaxLogConfBytes)) {
                problem = path + " is larger than 1 MiB: the default log configuration is used";
                break;
            }
        }
    }
    ::close(fd);
    return problem.empty() ? content : defaultLogConfText();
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
    std::string_view cut(buffer, std::min(static_cast<size_t>(n), kLogCut));
    cut = cutUtf8(cut, kLogCut);
    // Miner texts reach these lines: no control character reaches a terminal or the journal.
    const std::string message = escapeForLog(cut);
    const int type = gType.load(std::memory_order_relaxed);
    // The files alone (bit 0): the logger without a console copy.
    if (type & kLogToFile) {
        if (gFilesLogger.load(std::memory_order_acquire)) {
            CLOG(INFO, kFilesLogger) << message;
        } else {
            LOG(INFO) << message;  // no logger set up (a verb): as the library's default is configured
        }
    }
    if (type & kLogToDebugger) {
        std::string line = message;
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
        const std::string temporary = confPath.string() + ".tmp";
        // An explicit mode: the process's umask (000 under some service managers) is not trusted.
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            const std::string text = defaultLogConfText();
            const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ::fchmod(fd, 0644);
            ::close(fd);
            if (written) fs::rename(temporary, confPath, ec);
        }
    }
    std::string problem;
    std::string conf = portablePaths(readLogConf(confPath.string(), problem));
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
    // Log()'s own logger: the same files, no console copy (DebugLogType bit 1 is that).
    el::Configurations files = configuration;
    files.set(el::Level::Global, el::ConfigurationType::ToStandardOutput, "false");
    el::Loggers::getLogger(kFilesLogger, true);
    el::Loggers::reconfigureLogger(kFilesLogger, files);
    gFilesLogger.store(true, std::memory_order_release);
    gStandardErrorLevels.store(0, std::memory_order_relaxed);
    if (console == ConsoleLog::StandardError) moveConsoleCopyToStandardError();
    LOG(INFO) << "***** MFC InitInstance InitLogger ******";
    if (!problem.empty()) LOG(INFO) << problem;
}

void keepLogOffStandardOutput() { moveConsoleCopyToStandardError(); }

}  // namespace tarnix
