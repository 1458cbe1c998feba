#include <gtest/gtest.h>

#include <filesystem>

#include "common/log.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

TEST(LogConf, DefaultTextIsExact) {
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
    const Case cases[] = {
        {0, 3, 1, false}, {3, 0, 1, false}, {3, 3, 3, true}, {2, 1, 3, false}, {2, 1, 2, true}, {1, 2, 1, true},
    };
    for (const Case& c : cases) {
        setLogGate(c.level, c.type);
        EXPECT_EQ(logEnabled(c.message), c.written) << c.level << "/" << c.type << "/" << c.message;
    }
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
    setupLogger(dir.path());
    EXPECT_EQ(testing::readFile(conf), defaultLogConfText() + "# edited\n");

    setLogGate(3, 1);
    Log(3, "hello %s", std::string(10000, 'x').c_str());
    setLogGate(0, 0);
    bool found = false;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("log")))
        if (e.path().filename().string().find("_info.log") != std::string::npos ||
            e.path().filename().string().find("_global.log") != std::string::npos) {
            const std::string content = testing::readFile(e.path().string());
            const size_t at = content.find("hello ");
            if (at == std::string::npos) continue;
            found = true;
            const size_t end = content.find('\n', at);
            EXPECT_EQ(end - at, 8190u);  // the message is cut to 8190 bytes
        }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tarnix
