// A build without the window (-DTARNIX_WITH_WINDOW=OFF, for servers): started without a mode it
// says that it has no window and exits with status 2; --help still works. (No network.)

#include <gtest/gtest.h>

#include <chrono>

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

}  // namespace
}  // namespace tarnix
