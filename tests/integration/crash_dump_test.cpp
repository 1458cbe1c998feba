#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/crash_handler.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;

// The number after `key` in a dump ("process: 123").
unsigned long long dumpNumber(const std::string& dump, const std::string& key) {
    const size_t at = dump.find("\n" + key);
    return at == std::string::npos ? 0 : std::stoull(dump.substr(at + 1 + key.size()));
}

TEST(CrashDump, DeliberateCrashWritesTheDumpBelowTheWorkingFolder) {
    // Under the address sanitizer the tool's own handler must be allowed to take the signal.
    ::setenv("ASAN_OPTIONS", "handle_segv=0:allow_user_segv_handler=1:detect_leaks=0", 1);
    struct Case {
        const char* option;
        bool inWorker;  // the crash happens on a thread the tool started, not the main thread
    };
    const Case cases[] = {
        {"--crash-test", false},
        // A worker's stack exhausted: only an alternate stack of that thread lets the handler run.
        {"--crash-test=worker-stack", true},
    };
    for (const Case& c : cases) {
        testing::TempDir working;
        const auto result = testing::runCommand({TARNIX_TOOL_BINARY, c.option}, working.path());
        EXPECT_EQ(result.exitCode, -1) << c.option << ": the process ends by its signal";
        std::vector<fs::path> dumps;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(working.file("log"), ec))
            if (e.path().filename().string().rfind("minidump", 0) == 0) dumps.push_back(e.path());
        ASSERT_EQ(dumps.size(), 1u) << c.option;
        EXPECT_EQ(dumps[0].extension(), ".dmp");
        EXPECT_EQ(dumps[0].filename().string().size(), std::string("minidump20240105153012.dmp").size());
        // The dump holds raw stack memory: the owner's alone, in a folder of the owner's alone.
        struct stat st {};
        ASSERT_EQ(::stat(dumps[0].c_str(), &st), 0) << c.option;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.option;
        ASSERT_EQ(::stat(working.file("log").c_str(), &st), 0) << c.option;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << c.option;
        const std::string content = testing::readFile(dumps[0].string());
        EXPECT_NE(content.find("signal: 11"), std::string::npos) << c.option;
        EXPECT_NE(content.find("== loaded modules =="), std::string::npos) << c.option;
        EXPECT_NE(content.find("tarnixtool"), std::string::npos) << c.option;
        const auto process = dumpNumber(content, "process: "), thread = dumpNumber(content, "thread: ");
        EXPECT_NE(process, 0u) << c.option;
        EXPECT_EQ(thread != process, c.inWorker) << c.option << ": the crashing thread is named";
    }
}

TEST(CrashDump, EveryThreadTheToolStartsHasItsOwnAlternateStack) {
    std::atomic<int> plain{-1}, started{-1}, afterGuard{-1};
    std::thread([&] {
        plain = threadHasAlternateSignalStack() ? 1 : 0;
        {
            AlternateSignalStack guard;
            EXPECT_TRUE(threadHasAlternateSignalStack());
        }
        afterGuard = threadHasAlternateSignalStack() ? 1 : 0;
    }).join();
    startThread([&] { started = threadHasAlternateSignalStack() ? 1 : 0; }).join();
    EXPECT_EQ(started, 1);
    // The guard removes what it installed; a thread that had one already (the sanitizers give
    // their threads one) keeps it.
    EXPECT_EQ(afterGuard, plain);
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
