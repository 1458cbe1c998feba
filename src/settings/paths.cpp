#include "settings/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tarnix {

namespace fs = std::filesystem;

ProgramPaths ProgramPaths::forHome(const std::string& home) {
    ProgramPaths p;
    std::string h = home;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    p.home = h;
    p.settingDir = h + "/setting";
    p.dataDir = h + "/data";
    p.releaseHistoryDir = h + "/ReleaseHistory";
    p.updateDir = h + "/update";
    p.ipDir = h + "/IP";
    p.systemIni = p.settingDir + "/system.ini";
    p.ipIni = p.settingDir + "/ip.ini";
    p.listHeadersIni = p.settingDir + "/listheaders.ini";
    p.ipBindingIni = p.settingDir + "/ip-binding.ini";
    return p;
}

void ProgramPaths::createFolders() const {
    std::error_code ec;
    for (const std::string* dir : {&settingDir, &dataDir, &releaseHistoryDir, &updateDir})
        fs::create_directories(*dir, ec);
}

std::string executableFolder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path(ec).string();
    return exe.parent_path().string();
}

std::string resolveHome(const std::string& homeOption) {
    std::error_code ec;
    std::string chosen = homeOption;
    if (chosen.empty()) {
        const char* env = std::getenv("TARNIXTOOL_HOME");
        if (env != nullptr && *env != '\0') chosen = env;
    }
    if (chosen.empty()) return executableFolder();
    fs::path absolute = fs::absolute(chosen, ec);
    return ec ? chosen : absolute.lexically_normal().string();
}

}  // namespace tarnix
