// The settings files as files: one reading per load, encodings per line, unreadable files, file
// modes and links, leftovers of interrupted saves, the program folder's lock, the close save and
// the bounds of numbered lists.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "fleet/ip_sections.h"
#include "settings/atomic_file.h"
#include "settings/folder_lock.h"
#include "settings/ini_file.h"
#include "settings/startup.h"
#include "settings/tool_settings.h"
#include "status/column_layout.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Returns the permission bits of path (setuid, setgid and sticky included), following links; a
// failed stat gives 0xFFFFFFFF, which no mode can equal, so a missing file never passes a check
// such as 0600.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFFFFFu;
}

// Gives the entry names of a folder in sorted order, so comparisons with expected lists don't
// depend on iteration order; the tests use it to prove that no temporary or extra file remains
// after a write.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// --- one reading per load ---

TEST(SettingsLoad, ReadsSystemIniOncePerLoad) {
    // One file holding four sections lets a single load cover all of them, so the read counter
    // shows that loadAllSettings reads the file once rather than once per section.
    TempDir dir;
    writeFile(dir.file("system.ini"),
              "[SETTING]\nLangTypeSel=1\n[POOLS]\nWorker2=rig\n[TOOL]\nHttpPort=9000\n[CALCULATOR]\nPowerRate=0.5\n");
    const IniFile ini(dir.file("system.ini"));
    const ToolSettings s = loadAllSettings(ini);
    // fileReads counts reads of the file made through this IniFile; a load over four sections must
    // leave it at exactly 1.
    EXPECT_EQ(ini.fileReads(), 1u);
    EXPECT_EQ(s.langTypeSel, 1);
    // pools is zero-based: Worker2 lands in pools[1].
    EXPECT_EQ(s.pools[1].worker, "rig");
    EXPECT_EQ(s.httpPort, 9000);
    EXPECT_DOUBLE_EQ(s.powerRate, 0.5);

    // A second, separate load of SETTING alone raises the counter to 2, so every load goes back to
    // the file instead of keeping the earlier bytes.
    ToolSettings again;
    loadToolSettings(ini, again);  // the settings dialog's re-read of SETTING
    EXPECT_EQ(ini.fileReads(), 2u);
    EXPECT_EQ(again.langTypeSel, 1);
}

TEST(SettingsLoad, DocumentLookupsFollowTheProfileRules) {
    // The bytes hold a key before any section, a section name padded with spaces, spaces around
    // key and value, a commented duplicate key and a second section of the same name written in
    // another case.
    const IniDocument doc = IniDocument::fromBytes(
        "top=ignored\n[ Setting ]\n  LangTypeSel =  1  \nName=a\n; Name=comment\n[Other]\nx=1\n[setting]\nName=b\n");
    EXPECT_EQ(doc.readInt("SETTING", "langtypesel", 0), 1);
    EXPECT_EQ(doc.readString("setting", "NAME", ""), "a");  // the first occurrence wins
    EXPECT_EQ(doc.readString("", "top", "def"), "def");     // keys before any section belong to none
    // Name lives only in the setting sections, and Other holds only x; together with the calls
    // around it this shows that section and key names match regardless of case.
    EXPECT_FALSE(doc.hasKey("Other", "Name"));
    EXPECT_EQ(doc.readInt("other", "X", 0), 1);
    // A default-built document reports Missing, the same state as a file that does not exist.
    EXPECT_EQ(IniDocument().status(), IniDocument::Status::Missing);
}

// --- encoding per line, unchanged lines byte for byte ---

TEST(IniEncoding, EachLineIsDecodedAndKeptOnItsOwn) {
    const std::string gbkComment = "; \xB1\xB8\xD7\xA2";          // "备注" in GBK
    const std::string gbkWorker = "Worker3=\xBF\xF3\xB9\xA4two";  // "矿工two" in GBK
    struct Case {
        const char* name;
        std::string original;
        std::vector<IniChange> changes;
        std::string expected;                           // the file after the changes
        std::vector<std::array<std::string, 3>> reads;  // section, key, value read before the changes
    };
    // Each case writes its original bytes, checks the reads, applies all its changes in one call
    // and compares the whole file with expected, so any re-encoding, re-spacing or reordering of a
    // line the changes don't touch fails the case.
    const std::vector<Case> cases = {
        {"a GBK comment leaves a UTF-8 line UTF-8",
         gbkComment + "\n[POOLS]\nWorker1=矿工one\n",
         {{"POOLS", "Worker2", "x"}},
         gbkComment + "\n[POOLS]\nWorker1=矿工one\nWorker2=x\n",
         {{"POOLS", "Worker1", "矿工one"}}},
        {"a GBK line is read as GBK and kept as it was",
         "[POOLS]\nWorker1=矿工one\n" + gbkWorker + "\n",
         {{"POOLS", "Worker1", "w1"}},
         "[POOLS]\nWorker1=w1\n" + gbkWorker + "\n",
         {{"POOLS", "Worker1", "矿工one"}, {"POOLS", "Worker3", "矿工two"}}},
        {"a changed GBK line is written in UTF-8",
         "[POOLS]\n" + gbkWorker + "\n",
         {{"POOLS", "Worker3", "矿工three"}},
         "[POOLS]\nWorker3=矿工three\n",
         {}},
        {"CR LF endings, a byte order mark and odd spacing survive",
         "\xEF\xBB\xBF[SETTING]\r\n  LangTypeSel =  1  \r\nMinerTimeout=500\r\n",
         {{"SETTING", "MinerTimeout", "700"}, {"SETTING", "AccountName", "user1"}},
         "\xEF\xBB\xBF[SETTING]\r\n  LangTypeSel =  1  \r\nMinerTimeout=700\r\nAccountName=user1\r\n",
         {{"SETTING", "LangTypeSel", "1"}}},
        {"writing the value a line already holds changes nothing",
         "[A]\n  Key  =  v  \n" + gbkComment,
         {{"A", "key", "v"}},
         "[A]\n  Key  =  v  \n" + gbkComment,
         {{"A", "Key", "v"}}},
        {"a file without a final line feed",
         "[A]\nx=1",
         {{"A", "y", "2"}, {"B", "z", "3"}},
         "[A]\nx=1\ny=2\n[B]\nz=3\n",
         {{"A", "x", "1"}}},
        {"erasing keeps the other lines as they were",
         "[IP]\r\n" + gbkComment + "\r\nIPSection0=a\r\nRemark0=\xBF\xF3\r\n",
         {{"IP", "IPSection0", "", true}},
         "[IP]\r\n" + gbkComment + "\r\nRemark0=\xBF\xF3\r\n",
         {{"IP", "Remark0", "矿"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("system.ini");
        writeFile(path, c.original);
        IniFile ini(path);
        // The reads come before apply, so they show how the untouched original lines decode, GBK
        // bytes included.
        for (const auto& [section, key, value] : c.reads) EXPECT_EQ(ini.readString(section, key, "?"), value) << key;
        // If apply returns false the byte comparison would be meaningless, so the case stops here.
        ASSERT_TRUE(ini.apply(c.changes));
        EXPECT_EQ(readFile(path), c.expected);
    }
}

// --- unreadable files ---

// Ways a settings file can exist and still not be readable, each made at `path`; false when this
// machine cannot make it (a file without permission cannot stop root).
struct UnreadableKind {
    const char* name;
    // The errno the reader must report for this kind, such as EISDIR for a folder.
    int error;
    std::function<bool(const std::string& path)> make;
};

// Three kinds: a folder at the path, a link to the process's memory file, and a plain file with
// mode 0.
std::vector<UnreadableKind> unreadableKinds() {
    return {
        {"a folder", EISDIR, [](const std::string& p) { return fs::create_directory(p); }},
        {"an I/O error", EIO,
         [](const std::string& p) {
             // Reading the process's memory at offset 0 fails with EIO.
             fs::create_symlink("/proc/self/mem", p);
             return true;
         }},
        {"no permission", EACCES,
         [](const std::string& p) {
             // Root is not stopped by permission bits, so a mode 0 file would still be readable;
             // returning false skips the kind.
             if (::geteuid() == 0) return false;
             writeFile(p, "[SETTING]\nLangTypeSel=1\n");
             // Mode 0 removes every read bit; whether chmod succeeded decides if the kind runs.
             return ::chmod(p.c_str(), 0) == 0;
         }},
    };
}

// What the path was before: a folder, a link or a file with its bytes.
std::string describe(const std::string& path) {
    // The error_code overloads keep describe from throwing on odd paths such as a link into /proc.
    std::error_code ec;
    // symlink_status does not follow links, so a link is described as itself and its target is
    // never opened.
    const auto status = fs::symlink_status(path, ec);
    if (fs::is_symlink(status)) return "link to " + fs::read_symlink(path, ec).string();
    // Counting the entries catches any file created inside the folder.
    if (fs::is_directory(status))
        return "folder of " + std::to_string(std::distance(fs::directory_iterator(path), fs::directory_iterator{}));
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Size together with the permission bits catches both a rewrite and a chmod of the file.
    return "file of " + std::to_string(st.st_size) + " bytes, mode " + std::to_string(st.st_mode & 0777);
}

// For each kind the path is read, loaded, written three ways and handed to the column layout
// preparation; the description and the folder listing taken afterwards must match those from
// before.
TEST(UnreadableSettings, AreNeverWrittenNorDeleted) {
    for (const UnreadableKind& kind : unreadableKinds()) {
        SCOPED_TRACE(kind.name);
        TempDir dir;
        const std::string path = dir.file("system.ini");
        // Skips kinds this machine cannot make, such as no permission when running as root.
        if (!kind.make(path)) continue;
        const std::string before = describe(path);

        // The read must report Unreadable with the errno, which keeps it apart from Missing.
        const IniDocument doc = IniFile(path).read();
        EXPECT_EQ(doc.status(), IniDocument::Status::Unreadable);
        EXPECT_EQ(doc.errorNumber(), kind.error);
        EXPECT_EQ(loadAllSettings(IniFile(path)).langTypeSel, 0);  // defaults, as for a missing file

        IniFile ini(path);
        // Each writer must refuse: a write that went through would replace the path with a new
        // file and change what describe reports.
        EXPECT_FALSE(ini.writeString("SETTING", "LangTypeSel", "1"));
        EXPECT_FALSE(saveToolSettings(ini, ToolSettings()));
        EXPECT_FALSE(saveIpSections(path, {IpSection::range("10.0.0.1", "10.0.0.2", "x")}));
        // The column layout is not deleted as a stale one.
        prepareColumnMapping(2, path);
        // The description catches a replaced path; the listing next catches a temporary file left
        // beside it by a refused write.
        EXPECT_EQ(describe(path), before);
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"system.ini"});
    }
}

// An absent file reads as Missing yet counts as readable, and the first write creates it, after
// which it reads as Ok.
TEST(UnreadableSettings, MissingIsNotUnreadable) {
    TempDir dir;
    const IniDocument doc = IniFile(dir.file("none.ini")).read();
    EXPECT_EQ(doc.status(), IniDocument::Status::Missing);
    EXPECT_TRUE(doc.readable());
    IniFile ini(dir.file("none.ini"));
    EXPECT_TRUE(ini.writeInt("SETTING", "LangTypeSel", 1));
    EXPECT_EQ(ini.read().status(), IniDocument::Status::Ok);
}

TEST(UnreadableSettings, StartupNamesTheFileInTheRightLanguage) {
    struct Case {
        const char* file;
        bool systemIniReadable;
    };
    const Case cases[] = {
        {"setting/system.ini", false},
        {"setting/ip.ini", true},
        {"setting/listheaders.ini", true},
        {"setting/ip-binding.ini", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir home;
        // forHome gives the file paths below the test home; createFolders makes their folders, so
        // the only problem left is the folder the case adds.
        const ProgramPaths paths = ProgramPaths::forHome(home.path());
        paths.createFolders();
        if (c.systemIniReadable) writeFile(paths.systemIni, "[SETTING]\nLangTypeSel=1\n");
        // Before the folder exists nothing is unreadable, so the later finding can come from that
        // folder alone.
        EXPECT_FALSE(findUnreadableSettingsFile(paths, IniDocument::load(paths.systemIni)));
        fs::create_directory(home.file(c.file));

        const auto problem = findUnreadableSettingsFile(paths, IniDocument::load(paths.systemIni));
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->kind, StartupProblem::Kind::UnreadableFile);
        const std::string english = "Cannot read " + home.file(c.file) + ": it is a folder.";
        const std::string chinese = "无法读取 " + home.file(c.file) + "：它是一个文件夹。";
        // rfind with position 0 is a starts-with check: the English wording opens the message in
        // every case.
        EXPECT_EQ(problem->message.rfind(english, 0), 0u) << problem->message;
        // Without a readable system.ini the language is unknown: both are given.
        EXPECT_EQ(problem->message.find(chinese) != std::string::npos, !c.systemIniReadable) << problem->message;
    }
}

// unreadableFileMessage turns an errno into wording for each language; the EIO wording carries the
// error's own text in parentheses.
TEST(UnreadableSettings, ReasonsAreWordedInBothLanguages) {
    struct Case {
        int error;
        const char* english;
        const char* chinese;
    };
    const Case cases[] = {
        {EACCES, "Cannot read /x: permission denied.", "无法读取 /x：没有读取权限。"},
        {EISDIR, "Cannot read /x: it is a folder.", "无法读取 /x：它是一个文件夹。"},
        {EIO, "Cannot read /x: read error (Input/output error).", "无法读取 /x：读取错误（Input/output error）。"},
    };
    for (const Case& c : cases) {
        // Only the start of the message is checked, so any text after it is free.
        EXPECT_EQ(unreadableFileMessage("/x", c.error, Language::English).rfind(c.english, 0), 0u);
        EXPECT_EQ(unreadableFileMessage("/x", c.error, Language::Chinese).rfind(c.chinese, 0), 0u);
    }
}

// --- file modes and links ---

TEST(SettingsFileModes, NewFilesArePrivateAndReplacedFilesKeepModeAndOwner) {
    struct Case {
        const char* name;
        int existingMode;  // -1: no file yet
        bool otherOwner;   // give the file another owner first (root only)
        // The permission bits expected once the write has finished.
        unsigned expectedMode;
    };
    const Case cases[] = {
        {"new file", -1, false, 0600},    {"0640 kept", 0640, false, 0640},           {"0644 kept", 0644, false, 0644},
        {"0600 kept", 0600, false, 0600}, {"owner and group kept", 0640, true, 0640},
    };
    // Under umask 022 a plain create would give 0644, so an expected 0600 for a new file cannot
    // come from the mask; the old mask is put back after the loop.
    const mode_t previousMask = ::umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // chown to another user needs root, so other runs skip that case.
        if (c.otherOwner && ::geteuid() != 0) continue;
        TempDir dir;
        const std::string path = dir.file("system.ini");
        if (c.existingMode >= 0) {
            writeFile(path, "[SETTING]\nLangTypeSel=1\n");
            ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.existingMode)), 0);
            if (c.otherOwner) {
                // The write must leave these user and group IDs in place.
                ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
            }
        }
        IniFile ini(path);
        ASSERT_TRUE(ini.writeString("POOLS", "Pwd1", "secret"));
        // A new file gets 0600 whatever the umask; a file that already existed keeps its mode
        // unchanged.
        EXPECT_EQ(modeOf(path), c.expectedMode);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // Without the chown, owner and group are the test process's effective user and group.
        EXPECT_EQ(st.st_uid, c.otherOwner ? 4321u : ::geteuid());
        EXPECT_EQ(st.st_gid, c.otherOwner ? 8765u : ::getegid());
        EXPECT_EQ(ini.readString("POOLS", "Pwd1", ""), "secret");
    }
    ::umask(previousMask);
}

// Each case points setting/system.ini through one or more links at a file in a sibling shared
// folder; the write must land in that file while every link stays a link.
TEST(SettingsFileModes, WritesThroughSymbolicLinks) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link (below setting/) → its text
        std::string target;                                      // the file that is written, below the test folder
        bool targetExists;
    };
    TempDir probe;
    const std::vector<Case> cases = {
        {"relative link", {{"system.ini", "../shared/system.ini"}}, "shared/system.ini", true},
        {"absolute link", {{"system.ini", "@/shared/system.ini"}}, "shared/system.ini", true},
        {"chain of links",
         {{"system.ini", "second.ini"}, {"second.ini", "../shared/system.ini"}},
         "shared/system.ini",
         true},
        {"link to a file not made yet", {{"system.ini", "../shared/new.ini"}}, "shared/new.ini", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir.file("setting"));
        fs::create_directories(dir.file("shared"));
        if (c.targetExists) {
            writeFile(dir.file(c.target), "[SETTING]\nLangTypeSel=1\n");
            ::chmod(dir.file(c.target).c_str(), 0640);
        }
        for (const auto& [link, to] : c.links)
            fs::create_symlink(to[0] == '@' ? dir.path() + to.substr(1) : to, dir.file("setting/" + link));

        IniFile ini(dir.file("setting/system.ini"));
        ASSERT_TRUE(ini.writeString("POOLS", "Worker1", "rig"));
        // Renaming a new file over the link path would turn the link into a plain file, so each
        // link is checked to still be one.
        for (const auto& [link, to] : c.links) EXPECT_TRUE(fs::is_symlink(dir.file("setting/" + link))) << link;
        const std::string content = readFile(dir.file(c.target));
        EXPECT_NE(content.find("Worker1=rig"), std::string::npos) << content;
        if (c.targetExists) {
            // The earlier lines still open the file, with the new key added after them.
            EXPECT_EQ(content.rfind("[SETTING]\nLangTypeSel=1\n", 0), 0u);
        }
        // An existing target keeps its 0640; a target first created through the link gets 0600.
        EXPECT_EQ(modeOf(dir.file(c.target)), c.targetExists ? 0640u : 0600u);
        // The temporary file was made beside the target and is gone.
        std::vector<std::string> shared = namesIn(dir.file("shared"));
        // Only the target remains in shared.
        EXPECT_EQ(shared.size(), 1u);
        // setting/ holds nothing beyond the links themselves.
        EXPECT_EQ(namesIn(dir.file("setting")).size(), c.links.size());
    }
}

// --- leftovers of an interrupted save ---

TEST(SettingsLeftovers, TemporaryFilesOfInterruptedSavesAreRecognised) {
    struct Case {
        const char* name;
        bool leftover;
    };
    // A leftover name is a file name followed by ".tmp", digits, a dot and digits, with nothing
    // after; every false case lacks one of those parts or has extra characters at the end.
    const Case cases[] = {
        {"system.ini.tmp1234.0", true}, {"ip.ini.tmp7.15", true},    {"listheaders.ini.tmp99.3", true},
        {"system.ini", false},          {"system.ini.tmp", false},   {"system.ini.tmp12", false},
        {"system.ini.tmp12.", false},   {"system.ini.tmp.1", false}, {"system.ini.tmpx1.2", false},
        {"system.ini.tmp1.2x", false},  {"notes.tmp", false},        {"tarnixtool.lock", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isLeftoverTemporaryName(c.name), c.leftover) << c.name;

    TempDir dir;
    // Every name becomes a real file, leftover or not, so the removal has to choose by name.
    for (const Case& c : cases) writeFile(dir.file(c.name), "x");
    fs::create_directory(dir.file("folder.tmp1.2"));  // not a file: left alone
    // The return value counts removed files: only the three leftovers go.
    EXPECT_EQ(removeLeftoverTemporaryFiles(dir.path()), 3u);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(dir.file(c.name)), !c.leftover) << c.name;
    // A folder whose name matches the pattern is not touched.
    EXPECT_TRUE(fs::is_directory(dir.file("folder.tmp1.2")));
}

// --- the program folder's lock ---

TEST(ProgramFolderLock, OneHolderAtATime) {
    TempDir dir;
    ProgramFolderLock first;
    ProgramFolderLock second;
    // Two lock objects in one process exclude each other; the second gets HeldElsewhere.
    EXPECT_EQ(first.acquire(dir.path()), ProgramFolderLock::Result::Acquired);
    EXPECT_EQ(second.acquire(dir.path()), ProgramFolderLock::Result::HeldElsewhere);
    // A failed acquire leaves held() false.
    EXPECT_FALSE(second.held());
    // The lock file is created with mode 0600.
    EXPECT_EQ(modeOf(ProgramFolderLock::lockFilePath(dir.path())), 0600u);
    first.release();
    // After release the other object can take the lock.
    EXPECT_EQ(second.acquire(dir.path()), ProgramFolderLock::Result::Acquired);
    // A folder that does not exist gives Unavailable, apart from HeldElsewhere.
    EXPECT_EQ(first.acquire(dir.file("no-such-folder")), ProgramFolderLock::Result::Unavailable);
}

TEST(ProgramFolderLock, MessagesNameTheFolder) {
    // The third argument adds a question: with false the English text ends after "Stop the other
    // one first.", with true it contains "Quit this one?".
    EXPECT_EQ(folderInUseMessage("/srv/farm", Language::English, false),
              "Another TarnixTool is using the program folder /srv/farm: two instances would overwrite each "
              "other's files. Stop the other one first.");
    EXPECT_NE(folderInUseMessage("/srv/farm", Language::Chinese, true).find("/srv/farm"), std::string::npos);
    EXPECT_NE(folderInUseMessage("/srv/farm", Language::English, true).find("Quit this one?"), std::string::npos);
}

// --- the close save writes only what this process changed ---

TEST(CloseSave, WritesOnlyTheValuesThatChanged) {
    using Change = std::function<void(ToolSettings&)>;
    struct Case {
        const char* name;
        Change change;
        std::vector<std::string> written;  // "SECTION/Key" added to the file, in order
    };
    // Each case changes a copy of the loaded settings; the last one changes the URL and then
    // restores it, so only a value that differs at close time may be written.
    const std::vector<Case> cases = {
        {"nothing changed (headless)", [](ToolSettings&) {}, {}},
        {"one worker", [](ToolSettings& s) { s.pools[1].worker = "rig7"; }, {"POOLS/Worker2"}},
        {"check box, coin and firmware",
         [](ToolSettings& s) {
             // pools[2] is the third pool, so its key is PoolCheck3.
             s.pools[2].check = 0;
             s.coinType = 1;
             s.firmwareName = "/fw.bin";
         },
         {"POOLS/PoolCheck3", "POOLS/CoinType", "FIRMWARE/FirmwareName"}},
        {"debug keys", [](ToolSettings& s) { s.debugLogType = 2; }, {"TOOL/DebugLogType"}},
        {"changed and changed back",
         [](ToolSettings& s) {
             s.pools[0].url += "x";
             s.pools[0].url.pop_back();
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("system.ini");
        writeFile(path, "; the admin's file\n[POOLS]\nWorker1=old\nPwd1=123\n[PROTOCOL]\nx=1\n");
        IniFile ini(path);
        const ToolSettings loaded = loadAllSettings(ini);
        ToolSettings now = loaded;
        c.change(now);
        // Meanwhile the admin edits the file; the close must not revert the edit.
        const std::string edited = "; the admin's file\n[POOLS]\nWorker1=edited by hand\nPwd1=456\n[PROTOCOL]\nx=1\n";
        // The file on disk now differs from the bytes loaded came from.
        writeFile(path, edited);
        // saveOnClose compares now with loaded rather than with the file, so keys edited by hand
        // stay out of the write.
        ASSERT_TRUE(saveOnClose(ini, now, loaded));
        const std::string after = readFile(path);
        if (c.written.empty()) {
            // With nothing to write, the file stays the hand-edited bytes exactly.
            EXPECT_EQ(after, edited);
            continue;
        }
        // The hand edits survive a save that writes other keys.
        EXPECT_EQ(IniFile(path).readString("POOLS", "Worker1", ""), "edited by hand");
        EXPECT_EQ(IniFile(path).readString("POOLS", "Pwd1", ""), "456");
        std::vector<std::string> keys;
        // Collects the keys of these three sections in file order, leaving out the two hand-edited
        // ones; they must be exactly the changed keys in the listed order.
        for (const char* section : {"POOLS", "FIRMWARE", "TOOL"})
            for (const auto& [key, value] : IniFile(path).readSection(section))
                if (key != "Worker1" && key != "Pwd1") keys.push_back(std::string(section) + "/" + key);
        EXPECT_EQ(keys, c.written) << after;
    }
}

// --- numbered lists: the count is a bound, not a promise ---

TEST(IpSectionsBound, AHugeCountCostsOnlyTheEntriesInTheFile) {
    TempDir dir;
    const std::string path = dir.file("ip.ini");
    // The count is the largest int, but only entries 0 and 5 exist; IPSection007 has a leading
    // zero and IPSectionX has no number, so neither is a numbered entry.
    writeFile(path,
              "[IP]\nIPSectionCount=2147483647\nCheckState0=1\nIPSection0=10.0.0.1 ~ 10.0.0.3\nRemark0=a\n"
              "CheckState5=1\nIPSection5=list.txt\nRemark5=IP File\nIPSection007=ignored\nIPSectionX=ignored\n");
    const auto sections = loadIpSections(path);
    // The gap between 0 and 5 is skipped, and the huge count adds no entries.
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].startIp, "10.0.0.1");
    // Entry 5 loads as a file entry named list.txt.
    EXPECT_TRUE(sections[1].isFile);
    EXPECT_EQ(sections[1].fileName, "list.txt");

    // Saving over it removes the numbered keys the file held and keeps the rest.
    ASSERT_TRUE(saveIpSections(path, {IpSection::range("10.1.0.1", "10.1.0.2", "b")}));
    // The lines left in IP after the save, each as key=value, in file order.
    std::vector<std::string> keys;
    for (const auto& [key, value] : IniFile(path).readSection("IP")) keys.push_back(key + "=" + value);
    // The keys that are not numbered entries stay at the front; the old entry 0 and all of entry 5
    // are gone, and the new count and entry follow.
    EXPECT_EQ(keys, (std::vector<std::string>{"IPSection007=ignored", "IPSectionX=ignored", "IPSectionCount=1",
                                              "CheckState0=1", "IPSection0=10.1.0.1 ~ 10.1.0.2", "Remark0=b"}));

    // A count below the entries still cuts the list.
    writeFile(path, "[IP]\nIPSectionCount=1\nIPSection0=a ~ b\nIPSection1=c ~ d\n");
    // Two entries with a count of 1 load as one.
    EXPECT_EQ(loadIpSections(path).size(), 1u);
}

// Keys count as a prefix followed by a decimal index; "Key03" with its leading zero and "Key-1"
// never match, and "key3" shows prefixes match regardless of case.
TEST(IpSectionsBound, NumberedIndicesOfASection) {
    const IniSection section =
        IniDocument::fromBytes("[S]\nKey0=a\nkey3=b\nOther2=c\nKey03=d\nKey-1=e\nKey9=f\n").section("s");
    // The bound 5 drops Key9, so only indices below the bound are returned.
    EXPECT_EQ(section.numberedIndices({"Key"}, 5), (std::vector<int>{0, 3}));
    // Indices from all prefixes come back merged and sorted.
    EXPECT_EQ(section.numberedIndices({"Key", "Other"}, 2147483647), (std::vector<int>{0, 2, 3, 9}));
    // A bound of 0 admits no index.
    EXPECT_TRUE(section.numberedIndices({"Key"}, 0).empty());
}

}  // namespace
}  // namespace tarnix
