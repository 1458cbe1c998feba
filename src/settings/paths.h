#pragma once
// The program folder and the paths below it.

#include <string>

namespace tarnix {

struct ProgramPaths {
    std::string home;           // program folder, no trailing separator
    std::string settingDir;     // home/setting
    std::string dataDir;        // home/data
    std::string releaseHistoryDir;
    std::string updateDir;
    std::string ipDir;          // home/IP (imported address files)
    std::string systemIni;      // setting/system.ini
    std::string ipIni;          // setting/ip.ini
    std::string listHeadersIni; // setting/listheaders.ini
    std::string ipBindingIni;   // setting/ip-binding.ini

    static ProgramPaths forHome(const std::string& home);
    // Creates setting, data, ReleaseHistory and update when missing; failures are silent.
    void createFolders() const;
};

// The program folder: the --home value when given, else TARNIXTOOL_HOME, else the folder of
// the running executable.
std::string resolveHome(const std::string& homeOption);
std::string executableFolder();

}  // namespace tarnix
