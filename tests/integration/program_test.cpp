/*
 * Runs the built tool as a child process in fresh temporary folders and checks only what can be
 * seen from outside: which folders and files --init creates under the home folder and which under
 * the working folder, and the exit codes and exact text of --version, --help and arguments that
 * are not recognised.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "common/log.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;

TEST(Program, InitCreatesTheFoldersAndLogConfiguration) {
    testing::TempDir home;
    testing::TempDir working;
    // The working folder is the child's current directory, so the test can tell paths taken from
    // --home apart from paths taken from the process's own folder; the output is printed only when
    // the exit code is not 0.
    const auto result = testing::runCommand({TARNIX_TOOL_BINARY, "--home", home.path(), "--init"}, working.path());
    ASSERT_EQ(result.exitCode, 0) << result.output;
    for (const char* dir : {"setting", "data", "ReleaseHistory", "update"})
        EXPECT_TRUE(fs::is_directory(home.file(dir))) << dir;
    // --init makes the setting folder but writes no system.ini into it.
    EXPECT_FALSE(fs::exists(home.file("setting/system.ini")));
    // The log configuration and the log files belong to the working folder.
    EXPECT_EQ(testing::readFile(working.file("setting/log.conf")), defaultLogConfText());
    EXPECT_TRUE(fs::is_directory(working.file("log")));
    EXPECT_FALSE(fs::exists(home.file("setting/log.conf")));
}

TEST(Program, VersionHelpAndBadArguments) {
    testing::TempDir working;
    auto version = testing::runCommand({TARNIX_TOOL_BINARY, "--version"}, working.path());
    EXPECT_EQ(version.exitCode, 0);
    // rfind starting at position 0 can only match at the start, so this checks that the output
    // begins with the product name and a space.
    EXPECT_EQ(version.output.rfind("TarnixTool ", 0), 0u);
    auto help = testing::runCommand({TARNIX_TOOL_BINARY, "--help"}, working.path());
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("--home"), std::string::npos);
    auto bad = testing::runCommand({TARNIX_TOOL_BINARY, "--bogus"}, working.path());
    // An argument error exits with 2, not 1, and prints a single line that points to --help.
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_EQ(bad.output, "tarnixtool: unknown argument '--bogus'; tarnixtool --help lists the options and verbs\n");
    // A verb in capitals is named in the one line (nothing is sent).
    auto shouted = testing::runCommand({TARNIX_TOOL_BINARY, "REBOOT", "127.0.0.1"}, working.path());
    EXPECT_EQ(shouted.exitCode, 2);
    EXPECT_EQ(shouted.output,
              "tarnixtool: unknown argument 'REBOOT' (did you mean 'reboot'?); tarnixtool --help lists the options and "
              "verbs\n");
}

}  // namespace
}  // namespace tarnix
