#pragma once
// Start-up steps shared by the window, the headless mode and the command-line verbs.

#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/text_table.h"
#include "settings/ini_file.h"
#include "settings/paths.h"
#include "settings/tool_settings.h"

namespace tarnix {

// Raises the soft limit of open files to the hard limit (thousands of workers each hold a socket).
void raiseOpenFileLimit();

// How a run uses the program folder.
enum class ProgramFolderUse {
    Exclusive,  // changes its files (the window, headless monitoring, --init): takes the folder's lock
    ReadOnly,   // only reads them (one headless cycle): no lock, no clean-up
};

// Why the program should not go on as asked; the message is ready to show.
struct StartupProblem {
    enum class Kind {
        UnreadableFile,  // a settings file exists but cannot be read: end (exit status 2)
        FolderInUse,     // another process holds the program folder's lock
    };
    Kind kind;
    std::string message;  // in the language of the settings; in both languages when unknown
};

// Logger set-up below the working folder, program folders, the folder lock, the check that every
// settings file that exists can be read, the removal of temporary files an interrupted save left
// in `setting/`, settings load (one reading of system.ini), log gate and the start-up log lines.
struct StartupResult {
    ProgramPaths paths;
    ToolSettings settings;
    std::optional<StartupProblem> problem;
    std::vector<std::string> warnings;  // already logged (missing power tables)
};
// `console`: where the logging library's console copy of the records goes (the headless mode and
// the verbs keep standard output for what they print). The lock of an Exclusive run is held until
// the process ends.
StartupResult initialiseProgram(const std::string& home, const std::string& workingFolder,
                                ConsoleLog console = ConsoleLog::StandardOutput,
                                ProgramFolderUse use = ProgramFolderUse::Exclusive);

// Writes into the lock files this process holds that it reloads its files on SIGHUP (the
// headless service, once its signal handling is in place).
void announceReloadOnHangup();

// The first settings file of the program folder (system.ini, given as read, then ip.ini,
// listheaders.ini and ip-binding.ini) that exists but cannot be read.
std::optional<StartupProblem> findUnreadableSettingsFile(const ProgramPaths& paths, const IniDocument& systemIni);

// The settings of a read-only command-line verb: system.ini read once; no lock, no logger.
// A problem when the file exists but cannot be read (the verb then ends with status 2).
std::optional<StartupProblem> loadVerbSettings(const std::string& home, ToolSettings& settings);

// The power tables the program folder lacks, named in one warning (empty when none is missing):
// the tables of the installed share folder (`shippedDataFolder`, may be empty) that `dataFolder`
// does not hold, or, without a share folder, a data folder that holds no table at all.
std::string missingPowerTablesWarning(const std::string& dataFolder, const std::string& shippedDataFolder,
                                      Language lang);

// What an empty scan list at the start of monitoring says: how to add a section from the
// command line (for this program folder) or in the window.
std::string emptyScanListMessage(const std::string& home, Language lang);

// The texts of the problems. Without a language, English and Chinese on two lines.
std::string unreadableFileMessage(const std::string& path, int errorNumber, std::optional<Language> lang);
std::string folderInUseMessage(const std::string& home, std::optional<Language> lang, bool askToQuit);

}  // namespace tarnix
