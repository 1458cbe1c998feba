#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "diagnostics/crash_handler.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;

TEST(CrashDump, DeliberateCrashWritesTheDumpBelowTheWorkingFolder) {
    testing::TempDir working;
    // Under the address sanitizer the tool's own handler must be allowed to take the signal.
    ::setenv("ASAN_OPTIONS", "handle_segv=0:allow_user_segv_handler=1:detect_leaks=0", 1);
    const auto result = testing::runCommand({TARNIX_TOOL_BINARY, "--crash-test"}, working.path());
    EXPECT_EQ(result.exitCode, -1) << "the process ends by its signal";
    std::vector<fs::path> dumps;
    for (const auto& e : fs::directory_iterator(working.file("log")))
        if (e.path().filename().string().rfind("minidump", 0) == 0) dumps.push_back(e.path());
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(dumps[0].extension(), ".dmp");
    EXPECT_EQ(dumps[0].filename().string().size(), std::string("minidump20240105153012.dmp").size());
    // The dump holds raw stack memory: the owner's alone, in a folder of the owner's alone.
    struct stat st {};
    ASSERT_EQ(::stat(dumps[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(working.file("log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string content = testing::readFile(dumps[0].string());
    EXPECT_NE(content.find("signal: 11"), std::string::npos);
    EXPECT_NE(content.find("== loaded modules =="), std::string::npos);
    EXPECT_NE(content.find("tarnixtool"), std::string::npos);
}

TEST(CrashDump, NameFollowsTheLocalTime) {
    char name[64];
    // 2024-01-05 15:30:12 as seconds since 1970 in the local clock.
    crashDumpName(1704468612, name, sizeof name);
    EXPECT_STREQ(name, "log/minidump20240105153012.dmp");
    crashDumpName(951782400, name, sizeof name);  // 2000-02-29 00:00:00
    EXPECT_STREQ(name, "log/minidump20000229000000.dmp");
}

TEST(CrashDump, HandlerReplacedByALibraryIsRestored) {
    InitMinDump();
    EXPECT_EQ(ensureCrashHandler(), 0);
    struct sigaction other {};
    other.sa_handler = SIG_DFL;
    sigaction(SIGSEGV, &other, nullptr);
    sigaction(SIGABRT, &other, nullptr);
    EXPECT_EQ(ensureCrashHandler(), 2);
    EXPECT_EQ(ensureCrashHandler(), 0);
}

}  // namespace
}  // namespace tarnix
