/*
 * Tests the logging set-up: the exact default configuration text, the level and type gate that
 * decides whether a message is written, how setup writes setting/log.conf and log files under a
 * working folder, and where the console copy of each record goes in each mode. Tests that open the
 * gate close it again with setLogGate(0, 0). The console test ends by setting the logger up for
 * the window again, so later tests start from the default. capture points descriptors 1 and 2 at
 * temporary files while a callback runs.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>

#include "common/log.h"
#include "common/strings.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

TEST(LogConf, DefaultTextIsExact) {
    // The comparison is byte for byte, spacing included. Each "\\\\" in the source is two
    // backslash characters in the expected text.
    const std::string expected =
        "* GLOBAL:\n"
        "    ENABLED                 =   true\n"
        "    TO_FILE                 =   true\n"
        "    TO_STANDARD_OUTPUT      =   true\n"
        "    FORMAT                  =   \"[%process | %datetime] %msg\"\n"
        "    FILENAME                =   \"log\\\\log_%datetime{%Y%M%d}_global.log\"\n"
        "    MILLISECONDS_WIDTH      =   3\n"
        "    PERFORMANCE_TRACKING    =   false\n"
        "    MAX_LOG_FILE_SIZE       =   1048576\n"
        "    LOG_FLUSH_THRESHOLD     =   0\n"
        " * WARNING:\n"
        "    FILENAME                =   \"log\\\\log_%datetime{%Y%M%d}_warning.log\"\n"
        "* ERROR:\n"
        "    FILENAME                =   \"log\\\\log_%datetime{%Y%M%d}_error.log\"\n"
        "* INFO:\n"
        "    FILENAME                =   \"log\\\\log_%datetime{%Y%M%d}_info.log\"\n";
    EXPECT_EQ(defaultLogConfText(), expected);
}

TEST(LogGate, NeedsLevelAndTypeNonZero) {
    struct Case {
        int level, type, message;
        bool written;
    };
    // Every case fits one rule: a message is written when level and type are both non-zero and the
    // message is at most the level. Level 2 admits message 2 but not 3, and level 1 admits message
    // 1.
    const Case cases[] = {
        {0, 3, 1, false}, {3, 0, 1, false}, {3, 3, 3, true}, {2, 1, 3, false}, {2, 1, 2, true}, {1, 2, 1, true},
    };
    for (const Case& c : cases) {
        setLogGate(c.level, c.type);
        EXPECT_EQ(logEnabled(c.message), c.written) << c.level << "/" << c.type << "/" << c.message;
    }
    // Closing the gate keeps later tests from inheriting an open one.
    setLogGate(0, 0);
}

TEST(LogSetup, WritesTheConfigurationOnceAndLogsBelowTheWorkingFolder) {
    testing::TempDir dir;
    setupLogger(dir.path());
    const std::string conf = dir.file("setting/log.conf");
    ASSERT_TRUE(std::filesystem::exists(conf));
    EXPECT_EQ(testing::readFile(conf), defaultLogConfText());
    // An operator's edit is kept.
    testing::writeFile(conf, defaultLogConfText() + "# edited\n");
    // The second call finds the file already there and must leave it as the operator left it.
    setupLogger(dir.path());
    EXPECT_EQ(testing::readFile(conf), defaultLogConfText() + "# edited\n");

    setLogGate(3, 1);
    // Gate 3/1 lets a level-3 message through, and the 10000-byte argument is long enough to force
    // the cut.
    Log(3, "hello %s", std::string(10000, 'x').c_str());
    setLogGate(0, 0);
    bool found = false;
    // The record may land in the info file or the global file, so both are searched. Files without
    // "hello " are skipped.
    for (const auto& e : std::filesystem::directory_iterator(dir.file("log")))
        if (e.path().filename().string().find("_info.log") != std::string::npos ||
            e.path().filename().string().find("_global.log") != std::string::npos) {
            const std::string content = testing::readFile(e.path().string());
            const size_t at = content.find("hello ");
            if (at == std::string::npos) continue;
            found = true;
            // The format puts %msg last, so the distance from "hello " to the newline measures the
            // message alone.
            const size_t end = content.find('\n', at);
            EXPECT_EQ(end - at, 8190u);  // the message is cut to 8190 bytes
        }
    EXPECT_TRUE(found);
}

// What `body` writes to the standard output and the standard error.
struct Captured {
    std::string out, err;
};
// Both C++ and C buffers are flushed before redirecting, so earlier output does not land in the
// capture files. They are flushed again after body so its buffered output reaches the files before
// descriptors 1 and 2 are restored from the dup'ed copies.
Captured capture(const std::function<void()>& body) {
    testing::TempDir dir;
    std::cout.flush();
    std::fflush(nullptr);
    const int savedOut = ::dup(1), savedErr = ::dup(2);
    const int out = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    body();
    std::cout.flush();
    std::fflush(nullptr);
    ::dup2(savedOut, 1);
    ::dup2(savedErr, 2);
    // All four descriptors are closed only after 1 and 2 point back at the saved originals.
    for (int fd : {out, err, savedOut, savedErr}) ::close(fd);
    return {testing::readFile(dir.file("out")), testing::readFile(dir.file("err"))};
}

// Scans only the top level of folder and returns true on the first file containing text.
bool logFilesHold(const std::string& folder, const std::string& text) {
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (testing::readFile(e.path().string()).find(text) != std::string::npos) return true;
    return false;
}

// The console copy of the records: standard output for the window (as log.conf says), standard
// error or nothing for the modes whose standard output carries data; the log files always.
TEST(LogSetup, TheConsoleCopyGoesWhereTheModeSays) {
    testing::TempDir dir;
    struct Case {
        const char* name;
        std::function<void()> setUp;
        bool onStandardOutput, onStandardError;
    };
    // All cases share one folder, so log files pile up. The numbered marker keeps each case's
    // checks apart.
    const Case cases[] = {
        {"window", [&] { setupLogger(dir.path()); }, true, false},
        {"headless", [&] { setupLogger(dir.path(), ConsoleLog::StandardError); }, false, true},
        {"once", [&] { setupLogger(dir.path(), ConsoleLog::Off); }, false, false},
        {"verb after a set-up for the window",
         [&] {
             setupLogger(dir.path());
             keepLogOffStandardOutput();
             keepLogOffStandardOutput();  // twice: still one copy
         },
         false, true},
    };
    // A record starts with "[<pid> | " under the configured format.
    const std::string recordStart = format("[%d | ", static_cast<int>(::getpid()));
    int n = 0;
    for (const Case& c : cases) {
        const std::string marker = format("console-copy-%d", ++n);
        const Captured got = capture([&] {
            c.setUp();
            logInfo(marker);
        });
        EXPECT_EQ(got.out.find(marker) != std::string::npos, c.onStandardOutput) << c.name << "\n" << got.out;
        EXPECT_EQ(got.err.find(marker) != std::string::npos, c.onStandardError) << c.name << "\n" << got.err;
        if (c.onStandardError) {
            // One line, formatted as log.conf says ("[%process | %datetime] %msg").
            EXPECT_EQ(got.err.rfind(recordStart, 0), 0u) << got.err;
            // If the first and last positions of the marker match, it appears exactly once.
            EXPECT_EQ(got.err.find(marker), got.err.rfind(marker)) << got.err;
        }
        EXPECT_TRUE(logFilesHold(dir.file("log"), marker)) << c.name;
    }
    // Restores the window set-up so later tests log to standard output as by default.
    setupLogger(dir.path());
}

}  // namespace
}  // namespace tarnix
