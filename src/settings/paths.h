#pragma once
// The program folder and the paths below it.

#include <string>

namespace tarnix {

struct ProgramPaths {
    std::string home;        // program folder, no trailing separator
    std::string settingDir;  // home/setting
    std::string dataDir;     // home/data
    std::string releaseHistoryDir;
    std::string updateDir;
    std::string ipDir;           // home/IP (imported address files)
    std::string systemIni;       // setting/system.ini
    std::string ipIni;           // setting/ip.ini
    std::string listHeadersIni;  // setting/listheaders.ini
    std::string ipBindingIni;    // setting/ip-binding.ini

    static ProgramPaths forHome(const std::string& home);
    // Creates setting, data, ReleaseHistory and update when missing; failures are silent.
    void createFolders() const;
};

// The program folder: the --home value when given, else TARNIXTOOL_HOME, else the default
// program folder (defaultProgramFolder).
std::string resolveHome(const std::string& homeOption);
std::string executableFolder();

// The shipped read-only files of an installed tool (power tables in data/): the folder
// share/tarnixtool beside the executable's bin folder (/usr/share/tarnixtool for /usr/bin).
// Empty when the executable is not in such a layout (a build or a portable copy).
std::string installedShareFolder(const std::string& executableFolder);

// The per-user program folder of an installed tool: $XDG_DATA_HOME/tarnixtool, else
// $HOME/.local/share/tarnixtool. Empty when neither variable is set.
std::string userProgramFolder();

// The program folder without --home or TARNIXTOOL_HOME. The executable's folder when it is
// writable and the tool is not installed (a build or a portable copy); otherwise the per-user
// folder, created when missing, with the power tables of the installed share folder copied into
// its data/ (tables already there are kept). The executable's folder when there is no per-user one.
std::string defaultProgramFolder(const std::string& executableFolder, bool executableFolderWritable);

// Copies the files of `sourceDataFolder` missing from `home`/data into it (0644). Returns how
// many were copied; failures are silent (a later power lookup then finds no table).
size_t copyMissingPowerTables(const std::string& sourceDataFolder, const std::string& home);

}  // namespace tarnix
