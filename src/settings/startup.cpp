/*
 * Runs the start-up sequence shared by every mode and builds the texts of its problems and
 * warnings. initialiseProgram sets up logging, crash dumps and the open-file limit, derives the
 * paths and creates the folders, then reads system.ini once and passes that one reading to the
 * readability check, the language lookup and loadAllSettings. An unreadable file returns before
 * any lock is taken. A folder held elsewhere is only recorded as a problem, so loading still goes
 * on and the caller gets the settings together with it. Locks won by Exclusive runs are kept in a
 * function-local static list, which announceReloadOnHangup later walks.
 */
#include "settings/startup.h"

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "common/log.h"
#include "common/strings.h"
#include "common/version.h"
#include "diagnostics/crash_handler.h"
#include "settings/atomic_file.h"
#include "settings/folder_lock.h"

namespace tarnix {

namespace {

// Puts the arguments in place of the "%s" of a text in order (the texts come from the table).
std::string fillIn(std::string_view pattern, std::initializer_list<std::string_view> arguments) {
    std::string out;
    auto next = arguments.begin();
    for (size_t i = 0; i < pattern.size(); ++i) {
        // Each "%s" takes the next argument. Once the arguments run out, later "%s" are copied as
        // they stand, and surplus arguments are dropped. For example, "%s in %s" with {"a"} gives
        // "a in %s". A lone '%' at the end is copied unchanged.
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's' && next != arguments.end()) {
            out += *next++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

std::string inLanguage(std::optional<Language> lang, const std::function<std::string(Language)>& compose) {
    if (lang) return compose(*lang);
    // With no known language the text is composed twice, English first, and the two are joined by
    // a newline.
    return compose(Language::English) + "\n" + compose(Language::Chinese);
}

std::optional<Language> languageOf(const IniDocument& systemIni) {
    // No language when system.ini cannot be read, so messages about it then come in both
    // languages. A missing LangTypeSel key passes 0 to languageFromSetting.
    if (!systemIni.readable()) return std::nullopt;
    return languageFromSetting(systemIni.readInt("SETTING", "LangTypeSel", 0));
}

// The locks of the program folders this process changes, held until it ends.
std::vector<std::unique_ptr<ProgramFolderLock>>& heldLocks() {
    // Function-local static: built on first use and destroyed at process exit, so the locks it
    // owns last for the whole run.
    static std::vector<std::unique_ptr<ProgramFolderLock>> locks;
    return locks;
}

// File names of the power tables in a folder (*.tsv), sorted.
std::vector<std::string> powerTableNames(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // An error opening or advancing the folder ends the listing with whatever was gathered so far,
    // so a missing folder simply yields an empty list.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fileError;
        const std::string name = it->path().filename().string();
        // The size test excludes a file named just ".tsv". An entry whose type cannot be read
        // counts as not regular and is skipped.
        if (it->is_regular_file(fileError) && name.size() > 4 && name.ends_with(".tsv")) names.push_back(name);
    }
    // Sorted so missingPowerTablesWarning can run binary_search on the list of present tables.
    std::sort(names.begin(), names.end());
    return names;
}

// A word or path as a shell reads it back: quoted when it holds anything but plain characters.
std::string shellWord(const std::string& word) {
    // An empty word is not plain, so it comes out as a pair of quotes.
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+:@%=,", c) != nullptr;
    });
    if (plain) return word;
    std::string out = "'";
    // A single quote inside is written as '\'' (close the quote, an escaped quote, reopen). For
    // example, it's becomes 'it'\''s'.
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

std::string missingPowerTablesWarning(const std::string& dataFolder, const std::string& shippedDataFolder,
                                      Language lang) {
    const std::vector<std::string> present = powerTableNames(dataFolder);
    std::string names;
    if (!shippedDataFolder.empty()) {
        for (const std::string& shipped : powerTableNames(shippedDataFolder)) {
            // Only shipped names absent from the data folder are kept, joined with ", " in the
            // sorted order of the share folder.
            if (std::binary_search(present.begin(), present.end(), shipped)) continue;
            names += names.empty() ? shipped : ", " + shipped;
        }
        if (names.empty()) return {};
        names = fillIn(text(TextId::PowerTablesCopyFrom, lang), {names, shippedDataFolder});
    } else {
        // Without a share folder there is nothing to compare against, so the only warning left is
        // a data folder holding no table at all.
        if (!present.empty()) return {};
        names = std::string(text(TextId::PowerTablesNone, lang));
    }
    return fillIn(text(TextId::PowerTablesMissing, lang), {dataFolder, names});
}

std::string emptyScanListMessage(const std::string& home, Language lang) {
    // The option carries its leading blank so it drops straight into both the table text and the
    // English hint.
    const std::string homeOption = " --home " + shellWord(home);
    std::string message = fillIn(text(TextId::IpListEmptyHowToAdd, lang), {homeOption});
    // Chinese is the default language: say, in English, how to change it.
    if (lang == Language::Chinese)
        message += "\nEnglish: tarnixtool" + homeOption + " settings set LangTypeSel 1 (or --lang en)";
    return message;
}

void raiseOpenFileLimit() {
    rlimit limit{};
    // The limit is raised only when the soft limit is below the hard one. A failing getrlimit or
    // setrlimit leaves the limit as it was, with no report.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::string unreadableFileMessage(const std::string& path, int errorNumber, std::optional<Language> lang) {
    return inLanguage(lang, [&](Language l) {
        std::string reason;
        // EACCES and EPERM share the permission text. EFBIG names the size limit in MiB
        // (kMaxSettingsFileBytes shifted right by 20). Any other error number falls back to
        // strerror.
        if (errorNumber == EACCES || errorNumber == EPERM)
            reason = std::string(text(TextId::ReasonPermissionDenied, l));
        else if (errorNumber == EISDIR) reason = std::string(text(TextId::ReasonIsFolder, l));
        else if (errorNumber == ENODEV) reason = std::string(text(TextId::ReasonNotRegularFile, l));
        else if (errorNumber == EFBIG)
            reason = fillIn(text(TextId::ReasonFileTooLarge, l), {std::to_string(kMaxSettingsFileBytes >> 20)});
        else reason = fillIn(text(TextId::ReasonReadError, l), {std::strerror(errorNumber)});
        return fillIn(text(TextId::SettingsFileUnreadable, l), {path, reason});
    });
}

std::string folderInUseMessage(const std::string& home, std::optional<Language> lang, bool askToQuit) {
    return inLanguage(lang, [&](Language l) {
        return fillIn(text(askToQuit ? TextId::ProgramFolderInUseQuit : TextId::ProgramFolderInUse, l), {home});
    });
}

void announceReloadOnHangup() {
    for (const auto& lock : heldLocks()) lock->announceReloadOnHangup();
}

std::optional<StartupProblem> findUnreadableSettingsFile(const ProgramPaths& paths, const IniDocument& systemIni) {
    // The language always comes from system.ini, so once it is readable, messages about the other
    // three files use a single language.
    const std::optional<Language> lang = languageOf(systemIni);
    if (!systemIni.readable())
        return StartupProblem{StartupProblem::Kind::UnreadableFile,
                              unreadableFileMessage(paths.systemIni, systemIni.errorNumber(), lang)};
    // The other files are loaded here only to test that they can be read, in this order, and the
    // first failure wins.
    for (const std::string* path : {&paths.ipIni, &paths.listHeadersIni, &paths.ipBindingIni}) {
        const IniDocument document = IniDocument::load(*path);
        if (!document.readable())
            return StartupProblem{StartupProblem::Kind::UnreadableFile,
                                  unreadableFileMessage(*path, document.errorNumber(), lang)};
    }
    return std::nullopt;
}

std::optional<StartupProblem> loadVerbSettings(const std::string& home, ToolSettings& settings) {
    const ProgramPaths paths = ProgramPaths::forHome(home);
    const IniDocument systemIni = IniDocument::load(paths.systemIni);
    // No language is known here, so the message always comes in both languages. No lock is taken
    // and no logger is set up.
    if (!systemIni.readable())
        return StartupProblem{StartupProblem::Kind::UnreadableFile,
                              unreadableFileMessage(paths.systemIni, systemIni.errorNumber(), std::nullopt)};
    settings = loadAllSettings(systemIni);
    return std::nullopt;
}

StartupResult initialiseProgram(const std::string& home, const std::string& workingFolder, ConsoleLog console,
                                ProgramFolderUse use) {
    // The logger comes first so every later step can log. The folders are created before any
    // settings file is read.
    setupLogger(workingFolder, console);
    InitMinDump();
    raiseOpenFileLimit();
    StartupResult r;
    r.paths = ProgramPaths::forHome(home);
    r.paths.createFolders();

    // One reading of system.ini serves the checks and the settings.
    const IniDocument systemIni = IniDocument::load(r.paths.systemIni);
    r.problem = findUnreadableSettingsFile(r.paths, systemIni);
    // Returning before the lock step means an unreadable file never leaves the folder locked.
    if (r.problem) return r;
    bool locked = false;
    // ReadOnly runs skip both the lock and the clean-up of temporary files.
    if (use == ProgramFolderUse::Exclusive) {
        auto lock = std::make_unique<ProgramFolderLock>();
        switch (lock->acquire(r.paths.settingDir)) {
            case ProgramFolderLock::Result::Acquired:
                heldLocks().push_back(std::move(lock));
                locked = true;
                break;
            case ProgramFolderLock::Result::HeldElsewhere:
                // The caller decides: headless and --init end, the window asks.
                r.problem = StartupProblem{StartupProblem::Kind::FolderInUse,
                                           folderInUseMessage(r.paths.home, languageOf(systemIni), false)};
                break;
            case ProgramFolderLock::Result::Unavailable:
                break;  // a read-only folder: nothing can be written there anyway
        }
    }
    // Only the holder of the lock may remove them: another instance could be writing one now.
    if (locked) removeLeftoverTemporaryFiles(r.paths.settingDir);

    // Settings are loaded even when the folder is held elsewhere, so the caller has them while it
    // decides what to do.
    r.settings = loadAllSettings(systemIni);
    // The log gate is set from the loaded settings before the start-up lines, so those lines
    // follow the configured level and destinations.
    setLogGate(r.settings.debugLogLevel, r.settings.debugLogType);
    logInfo(format("level: %d, type:%d", r.settings.debugLogLevel, r.settings.debugLogType));
    logInfo(kToolName);
    for (const std::string& problem : settingProblems(systemIni)) logInfo("setting/system.ini: " + problem);
    // Named once, here: every power lookup would otherwise fail without a word.
    const std::string share = installedShareFolder(executableFolder());
    // An empty share folder is passed on as empty, which switches the warning to the check for a
    // data folder with no tables.
    const std::string tables = missingPowerTablesWarning(r.paths.dataDir, share.empty() ? share : share + "/data",
                                                         languageFromSetting(r.settings.langTypeSel));
    if (!tables.empty()) {
        logInfo(tables);
        r.warnings.push_back(tables);
    }
    return r;
}

}  // namespace tarnix
