// The real program and its program folder (addresses 127.60.x.x): unreadable settings files end
// every mode with a clear error and stay as they are, one writer at a time per folder, a headless
// stop that keeps what others wrote, leftovers of interrupted saves, and private log files.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "fleet/ip_sections.h"
#include "settings/folder_lock.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Returns the permission and special bits, or 0xFFFFFFFF when stat fails, so a missing path never
// matches an expected mode.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFFFFFu;
}

// Runs the tool with only its standard error captured (standard output is thrown away).
testing::CommandResult runForStandardError(std::vector<std::string> toolArgs, const std::string& working) {
    // The shell's $0 is the tool and "$@" its arguments; 2>&1 first points standard error at the
    // captured output, then >/dev/null discards standard output alone.
    std::vector<std::string> args{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1 >/dev/null", TARNIX_TOOL_BINARY};
    args.insert(args.end(), toolArgs.begin(), toolArgs.end());
    return testing::runCommand(args, working, std::chrono::seconds(60));
}

// A program folder with quick settings and one range of addresses nobody holds.
struct Home {
    TempDir dir;
    Home() {
        // Quick timings and few connections keep each run of the real program short.
        testing::writeFile(dir.file("setting/system.ini"),
                           "[SETTING]\nLangTypeSel=1\nMinerTimeout=300\nMinerConnections=4\nAutoScanInterval=1\n"
                           "[POOLS]\nWorker1=old\n");
        // Two addresses that nothing answers on, so no mode finds a miner.
        saveIpSections(dir.file("setting/ip.ini"), {IpSection::range("127.60.0.1", "127.60.0.2", "nobody")});
    }
    std::string file(const std::string& name) const { return dir.file(name); }
    const std::string& path() const { return dir.path(); }
};

TEST(ProgramFolder, AnUnreadableSettingsFileEndsEveryModeAndIsLeftAlone) {
    struct Case {
        // This path is replaced by an empty folder, so reading it fails while it still exists.
        const char* file;               // made a folder
        std::vector<std::string> args;  // after --home
        bool bothLanguages;             // system.ini itself: the language is unknown
    };
    const std::vector<Case> cases = {
        {"setting/system.ini", {"--headless"}, true},
        {"setting/system.ini", {"--headless", "--once"}, true},
        {"setting/system.ini", {"--init"}, true},
        {"setting/ip.ini", {"--headless"}, false},
        {"setting/listheaders.ini", {"--headless", "--once"}, false},
        {"setting/ip-binding.ini", {"--init"}, false},
    };
    // A new folder per case, so one case's damage never affects the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Home home;
        TempDir working;
        fs::remove(home.file(c.file));
        // Removing the file first lets a folder take its path.
        fs::create_directories(home.file(c.file));
        std::vector<std::string> args{"--home", home.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = runForStandardError(args, working.path());
        // Exit code 2 is the settings error in every mode, --init included.
        EXPECT_EQ(result.exitCode, 2) << result.output;
        const std::string english = "Cannot read " + home.file(c.file) + ": it is a folder.";
        EXPECT_NE(result.output.find(english), std::string::npos) << result.output;
        // Only an unreadable system.ini also prints the Chinese message; for any other file the
        // language is known from system.ini.
        EXPECT_EQ(result.output.find("无法读取 " + home.file(c.file)) != std::string::npos, c.bothLanguages)
            << result.output;
        // Left as it was: still a folder and still empty, so nothing was written over it or into
        // it.
        EXPECT_TRUE(fs::is_directory(home.file(c.file)));
        EXPECT_TRUE(fs::is_empty(home.file(c.file)));
    }
}

TEST(ProgramFolder, DetectWithAnUnreadableSystemIni) {
    Home home;
    TempDir working;
    fs::remove(home.file("setting/system.ini"));
    fs::create_symlink("/proc/self/mem", home.file("setting/system.ini"));  // reading it fails with EIO
    const auto result = runForStandardError({"detect", "--home", home.path(), "127.60.0.1"}, working.path());
    EXPECT_EQ(result.exitCode, 2) << result.output;
    EXPECT_NE(result.output.find("Cannot read " + home.file("setting/system.ini") + ": read error ("),
              std::string::npos)
        << result.output;
    // The link is neither replaced nor removed after the failed read.
    EXPECT_TRUE(fs::is_symlink(home.file("setting/system.ini")));
}

TEST(ProgramFolder, OneWriterAtATime) {
    Home home;
    TempDir working;
    ProgramFolderLock other;  // another instance holding the folder
    // Acquired in this process, so each tool run below finds the folder held.
    ASSERT_EQ(other.acquire(home.file("setting")), ProgramFolderLock::Result::Acquired);
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        bool refused;
        const char* printed;  // on standard output, when it runs
    };
    const std::vector<Case> cases = {
        {{"--headless"}, 2, true, ""},
        {{"--init"}, 2, true, ""},
        // Read-only uses need no lock.
        {{"detect", "127.60.0.1"}, 0, false, "127.60.0.1 0 0\n"},
        {{"--headless", "--once"}, 0, false, "\"DataCount\" : \"0\""},
    };
    const std::string refusal = "Another TarnixTool is using the program folder " + home.path() + ":";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> args{TARNIX_TOOL_BINARY};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The --home pair goes after the subcommand for detect and right after the program for the
        // other modes.
        args.insert(args.begin() + (c.args.front() == "detect" ? 2 : 1), {"--home", home.path()});
        const auto result = testing::runCommand(args, working.path(), std::chrono::seconds(60));
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        EXPECT_EQ(result.output.find(refusal) != std::string::npos, c.refused) << result.output;
        EXPECT_NE(result.output.find(c.printed), std::string::npos) << result.output;
        // The refusal must also appear on standard error alone, not only in the combined output.
        if (c.refused) {
            const auto stderrOnly =
                runForStandardError(std::vector<std::string>(args.begin() + 1, args.end()), working.path());
            EXPECT_NE(stderrOnly.output.find(refusal), std::string::npos) << stderrOnly.output;
        }
    }
    other.release();
    // Once the lock is released, the same folder is usable again.
    EXPECT_EQ(testing::runCommand({TARNIX_TOOL_BINARY, "--home", home.path(), "--init"}, working.path()).exitCode, 0);
}

TEST(ProgramFolder, HeadlessStopKeepsWhatOthersWroteAndTurnsASecondInstanceAway) {
    Home home;
    TempDir working;
    testing::ChildProcess tool;
    ASSERT_TRUE(tool.start(
        {TARNIX_TOOL_BINARY, "--headless", "--home", home.path(), "--http-bind", "127.60.1.1", "--http-port", "0"},
        working.path()));
    // Waiting for "/datatable" on its output gives the service time to start and take the folder
    // before the second run.
    ASSERT_TRUE(tool.waitForOutput("/datatable\n", std::chrono::seconds(20))) << tool.output();

    const auto second = testing::runCommand({TARNIX_TOOL_BINARY, "--headless", "--home", home.path()}, working.path());
    EXPECT_EQ(second.exitCode, 2) << second.output;
    EXPECT_NE(second.output.find("Another TarnixTool is using the program folder " + home.path()), std::string::npos)
        << second.output;

    // The admin edits the pools while the service runs, then restarts it.
    const std::string edited =
        "[SETTING]\nLangTypeSel=1\nMinerTimeout=300\nMinerConnections=4\nAutoScanInterval=1\n"
        "[POOLS]\nWorker1=edited while running\nPoolUrl1=stratum+tcp://new.example:3333\n";
    // Written while the service runs, as another process would.
    testing::writeFile(home.file("setting/system.ini"), edited);
    tool.signal(SIGTERM);
    EXPECT_EQ(tool.finish(std::chrono::seconds(10)), 0) << tool.output();
    // The stop must not save its own settings over the edited file.
    EXPECT_EQ(testing::readFile(home.file("setting/system.ini")), edited);
}

TEST(ProgramFolder, StartRemovesLeftoversOfAnInterruptedSaveAndKeepsLogsPrivate) {
    Home home;
    TempDir working;
    // Only names with a .tmp<number>.<number> ending after a settings file name count as
    // leftovers; notes.tmp is a plain file and must stay.
    for (const char* name : {"setting/system.ini.tmp4242.0", "setting/ip.ini.tmp77.3", "setting/notes.tmp"})
        testing::writeFile(home.file(name), "half a file");
    fs::create_directories(working.file("log"));
    ::chmod(working.file("log").c_str(), 0755);  // made by an older version
    const auto result = testing::runCommand({TARNIX_TOOL_BINARY, "--home", home.path(), "--init"}, working.path());
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_FALSE(fs::exists(home.file("setting/system.ini.tmp4242.0")));
    EXPECT_FALSE(fs::exists(home.file("setting/ip.ini.tmp77.3")));
    EXPECT_TRUE(fs::exists(home.file("setting/notes.tmp")));
    // The existing log folder's mode is narrowed to 0700 at start.
    EXPECT_EQ(modeOf(working.file("log")), 0700u);

    // A working folder with no log folder yet shows a newly made one gets 0700 too.
    TempDir fresh;
    ASSERT_EQ(testing::runCommand({TARNIX_TOOL_BINARY, "--home", home.path(), "--init"}, fresh.path()).exitCode, 0);
    EXPECT_EQ(modeOf(fresh.file("log")), 0700u);
}

}  // namespace
}  // namespace tarnix
