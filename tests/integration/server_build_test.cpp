// A build without the window (-DTARNIX_WITH_WINDOW=OFF, for servers): started without a mode it
// says that it has no window and exits with status 2; --help still works. A build with the window
// started without a display says so and exits with status 2 (the toolkit would abort). (No network.)

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

TEST(ServerBuild, WithoutAModeSaysThereIsNoWindow) {
    if (TARNIX_TOOL_HAS_WINDOW) GTEST_SKIP() << "this build has the window (TARNIX_WITH_WINDOW=ON)";
    testing::TempDir home, working;
    const auto result =
        testing::runCommand({TARNIX_TOOL_BINARY, "--home", home.path()}, working.path(), std::chrono::seconds(30));
    EXPECT_EQ(result.exitCode, 2) << result.output;
    EXPECT_NE(result.output.find("this build has no desktop window"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("--headless"), std::string::npos) << result.output;

    const auto help = testing::runCommand({TARNIX_TOOL_BINARY, "--help"}, working.path(), std::chrono::seconds(30));
    EXPECT_EQ(help.exitCode, 0) << help.output;
    EXPECT_NE(help.output.find("/metrics"), std::string::npos) << help.output;
}

TEST(ServerBuild, TheWindowWithoutADisplaySaysSo) {
    if (!TARNIX_TOOL_HAS_WINDOW) GTEST_SKIP() << "this build has no window";
    testing::TempDir home, working;
    struct Case {
        const char* display;  // nullptr: not set
        const char* message;
    } cases[] = {
        {nullptr, "no display: DISPLAY and WAYLAND_DISPLAY are not set"},
        {":87", "no display can be reached (DISPLAY=:87)"},  // no X server behind it
    };
    const std::string saved = std::getenv("QT_QPA_PLATFORM") != nullptr ? std::getenv("QT_QPA_PLATFORM") : "";
    const std::string savedDisplay = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
    ::unsetenv("QT_QPA_PLATFORM");
    ::unsetenv("WAYLAND_DISPLAY");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        if (c.display != nullptr) {
            ::setenv("DISPLAY", c.display, 1);
        } else {
            ::unsetenv("DISPLAY");
        }
        const auto result =
            testing::runCommand({TARNIX_TOOL_BINARY, "--home", home.path()}, working.path(), std::chrono::seconds(30));
        EXPECT_EQ(result.exitCode, 2) << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("--headless"), std::string::npos) << result.output;
        EXPECT_FALSE(std::filesystem::exists(working.file("log"))) << "no crash, no dump";
    }
    if (!saved.empty()) ::setenv("QT_QPA_PLATFORM", saved.c_str(), 1);
    if (!savedDisplay.empty()) {
        ::setenv("DISPLAY", savedDisplay.c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
    }
}

}  // namespace
}  // namespace tarnix
