// What a first start says: how to fill an empty scan list, and which power tables are missing.

#include <gtest/gtest.h>

#include <string>

#include "settings/startup.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

using testing::TempDir;
using testing::writeFile;

// Each home folder is tried in both languages. The expected command line uses shell quoting: a
// home with a space is wrapped in single quotes, and a quote inside the home becomes '\'' (close
// the quote, an escaped quote, reopen). It ends in "sections add " with the section left for the
// operator to type.
TEST(StartupMessages, EmptyScanListSaysHowToAddASectionForThisProgramFolder) {
    // One home folder and the exact command prefix its message must contain.
    const struct {
        const char* home;
        const char* commandLine;
    } cases[] = {
        {"/var/lib/tarnixtool", "tarnixtool --home /var/lib/tarnixtool sections add "},
        {"/srv/farm one", "tarnixtool --home '/srv/farm one' sections add "},
        {"/srv/it's", "tarnixtool --home '/srv/it'\\''s' sections add "},
    };
    for (const auto& c : cases) {
        for (Language lang : {Language::English, Language::Chinese}) {
            const std::string message = emptyScanListMessage(c.home, lang);
            // The whole prefix must appear verbatim, so a change in quoting or spacing fails here.
            EXPECT_NE(message.find(c.commandLine), std::string::npos) << message;
            // The old words stay first: scripts and operators know them.
            EXPECT_EQ(message.rfind(lang == Language::English ? "The IP list is empty" : "IP 列表为空", 0), 0u)
                << message;
            // A fresh program folder speaks Chinese: the message says how to change that.
            const bool saysHowToSwitch = message.find(std::string(c.commandLine)
                                                          .replace(std::string(c.commandLine).find("sections add"), 12,
                                                                   "settings set LangTypeSel 1")) != std::string::npos;
            // The switch command is the same prefix with its 12 characters "sections add"
            // replaced. For the first case that is "tarnixtool --home /var/lib/tarnixtool settings
            // set LangTypeSel 1 ". It must appear in the Chinese message and must not appear in
            // the English one.
            EXPECT_EQ(saysHowToSwitch, lang == Language::Chinese) << message;
        }
    }
}

// The shipped folder holds two .tsv tables and a README. The README must never be named as
// missing. Each case gets a fresh data folder, and its warning is checked in both languages.
TEST(StartupMessages, MissingPowerTablesAreNamedOnce) {
    // Shared by every case that has a shipped folder; only the data folder changes per case.
    TempDir shipped;
    writeFile(shipped.file("t2_v10.tsv"), "x\n");
    writeFile(shipped.file("t3_v20.tsv"), "x\n");
    writeFile(shipped.file("README.md"), "not a table\n");
    // withShipped false passes an empty shipped path, the build-tree case. There, any .tsv file in
    // the data folder is enough for no warning. A folder with only other files gets ": there is
    // none."
    const struct {
        const char* name;
        std::vector<std::string> present;
        bool withShipped;
        const char* expected;  // a part of the English warning; empty: no warning
    } cases[] = {
        {"all there", {"t2_v10.tsv", "t3_v20.tsv"}, true, ""},
        {"one missing", {"t2_v10.tsv"}, true, ": t3_v20.tsv (copy them from "},
        {"none", {}, true, ": t2_v10.tsv, t3_v20.tsv (copy them from "},
        {"build tree, some table", {"mine.tsv"}, false, ""},
        {"build tree, no table", {"NotificationMessageEnglish.txt"}, false, ": there is none."},
    };
    // A new TempDir per case, so tables written for one case never leak into the next.
    for (const auto& c : cases) {
        TempDir data;
        for (const std::string& name : c.present) writeFile(data.file(name), "x\n");
        const std::string english =
            missingPowerTablesWarning(data.path(), c.withShipped ? shipped.path() : "", Language::English);
        const std::string chinese =
            missingPowerTablesWarning(data.path(), c.withShipped ? shipped.path() : "", Language::Chinese);
        // An empty expected tail means both languages must return exactly the empty string, not
        // just a warning without the tail.
        if (*c.expected == '\0') {
            EXPECT_EQ(english, "") << c.name;
            EXPECT_EQ(chinese, "") << c.name;
            continue;
        }
        // The data path is followed directly by the tail. For "one missing" that is "power tables
        // missing in <data>: t3_v20.tsv (copy them from ", naming only the absent table.
        EXPECT_NE(english.find("power tables missing in " + data.path() + c.expected), std::string::npos)
            << c.name << ": " << english;
        EXPECT_NE(english.find("left out of the /metrics totals"), std::string::npos) << english;
        // The Chinese text is only checked for the folder and the word for power table, not for
        // the table list.
        EXPECT_NE(chinese.find(data.path()), std::string::npos) << chinese;
        EXPECT_NE(chinese.find("功耗表"), std::string::npos) << chinese;
    }
}

}  // namespace
}  // namespace tarnix
