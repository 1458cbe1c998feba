/*
 * Works out where the program keeps its files. resolveHome picks the home folder from the option,
 * TARNIXTOOL_HOME, or defaultProgramFolder. defaultProgramFolder uses the executable's folder for
 * a writable unpacked layout; otherwise it uses a per-user folder, seeded with missing data files
 * when an installed share folder exists. ProgramPaths::forHome derives every folder and ini path
 * from that home, and createFolders makes the main folders with fixed modes.
 */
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
    for (const std::string* dir : {&settingDir, &dataDir, &releaseHistoryDir, &updateDir}) {
        // An explicit mode, whatever the umask (000 under some service managers): only the owner
        // writes; `setting/` (passwords and keys) is the owner's alone.
        if (!fs::create_directories(*dir, ec)) continue;
        // 0700 for setting, 0755 for the other folders.
        const fs::perms mode = dir == &settingDir
                                   ? fs::perms::owner_all
                                   : fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec;
        fs::permissions(*dir, mode, ec);
    }
}

std::string executableFolder() {
    std::error_code ec;
    // /proc/self/exe names the running executable on Linux; when it cannot be read, the current
    // directory is used instead.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path(ec).string();
    return exe.parent_path().string();
}

std::string installedShareFolder(const std::string& executableFolder) {
    // Example: "/usr/local/bin/" normalizes with its trailing separator, so filename() is empty;
    // stepping up gives "/usr/local/bin", and the result is "/usr/local/share/tarnixtool" if that
    // directory exists.
    fs::path bin = fs::path(executableFolder).lexically_normal();
    if (bin.filename().empty()) bin = bin.parent_path();  // a trailing separator
    if (bin.filename() != "bin") return {};
    const fs::path share = bin.parent_path() / "share" / "tarnixtool";
    std::error_code ec;
    return fs::is_directory(share, ec) ? share.string() : std::string();
}

std::string userProgramFolder() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Relative values are to be ignored (XDG base directory rules).
    if (xdg != nullptr && xdg[0] == '/') return (fs::path(xdg) / "tarnixtool").lexically_normal().string();
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return (fs::path(home) / ".local" / "share" / "tarnixtool").lexically_normal().string();
    return {};
}

size_t copyMissingPowerTables(const std::string& sourceDataFolder, const std::string& home) {
    std::error_code ec;
    const fs::path target = fs::path(home) / "data";
    fs::create_directories(target, ec);
    size_t copied = 0;
    // A directory error, such as a missing source folder, ends the loop; an error on one file only
    // skips that file.
    for (fs::directory_iterator it(sourceDataFolder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fileError;
        if (!it->is_regular_file(fileError)) continue;
        const fs::path destination = target / it->path().filename();
        // symlink_status also counts a dangling symlink, so any existing entry is left alone, and
        // a copy the user has edited is never overwritten.
        if (fs::exists(fs::symlink_status(destination, fileError))) continue;
        if (fs::copy_file(it->path(), destination, fs::copy_options::skip_existing, fileError)) {
            // Copies get 0644 whatever the source file's mode.
            fs::permissions(
                destination,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                fileError);
            ++copied;
        }
    }
    return copied;
}

std::string defaultProgramFolder(const std::string& executableFolder, bool executableFolderWritable) {
    const std::string share = installedShareFolder(executableFolder);
    // Not under an installed bin/share layout and writable: the executable's folder is the home.
    // Otherwise a per-user folder is used, or the executable's folder if no absolute XDG_DATA_HOME
    // or HOME exists.
    if (share.empty() && executableFolderWritable) return executableFolder;
    const std::string user = userProgramFolder();
    if (user.empty()) return executableFolder;
    std::error_code ec;
    // Settings hold pool passwords and keys: a new per-user folder is the user's alone.
    if (fs::create_directories(user, ec)) fs::permissions(user, fs::perms::owner_all, ec);
    // Runs on every resolution, so data files added to the share folder later are still copied
    // once.
    if (!share.empty()) copyMissingPowerTables((fs::path(share) / "data").string(), user);
    return user;
}

std::string resolveHome(const std::string& homeOption) {
    std::error_code ec;
    std::string chosen = homeOption;
    if (chosen.empty()) {
        const char* env = std::getenv("TARNIXTOOL_HOME");
        if (env != nullptr && *env != '\0') chosen = env;
    }
    if (chosen.empty()) {
        const std::string exe = executableFolder();
        return defaultProgramFolder(exe, ::access(exe.c_str(), W_OK) == 0);
    }
    // A relative choice is resolved against the current directory and normalized: "h/../x" in /srv
    // becomes "/srv/x"; if that fails, the value is returned as given.
    fs::path absolute = fs::absolute(chosen, ec);
    return ec ? chosen : absolute.lexically_normal().string();
}

}  // namespace tarnix
