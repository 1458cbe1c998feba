// Where the program folder is without --home: beside a build or portable copy, per user for an
// installed tool.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "settings/paths.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Sets (or unsets) an environment variable for the life of the object.
class ScopedEnv {
public:
    // The old value is copied into a std::string before setenv runs, because setenv may invalidate
    // the pointer getenv returned. An empty optional unsets the variable. Only the name pointer is
    // kept, so the name must outlive the object; every caller here passes a string literal.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    // Restores exactly what existed at construction: the saved value if there was one, otherwise
    // no variable at all. Each loop iteration therefore starts from the environment the test
    // process had.
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    // Copies are deleted so that only one object restores the variable when it goes out of scope.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    // Empty when the variable was unset at construction; the destructor then unsets it again.
    std::optional<std::string> old_;
};

// root/usr/bin (the executable's folder) and, when installed, root/usr/share/tarnixtool/data with
// two power tables.
struct FakeTree {
    // Every path of the fake layout lies under this one temporary root.
    TempDir root;
    std::string bin() const { return root.path() + "/usr/bin"; }
    std::string shareData() const { return root.path() + "/usr/share/tarnixtool/data"; }
    // Only the installed layout gets the share data folder. The tests check only whether and where
    // the two tables arrive, not their rows.
    explicit FakeTree(bool installed) {
        fs::create_directories(bin());
        if (installed) {
            writeFile(shareData() + "/t3_v20.tsv", "a\t1360\t650\t3000\t110000\n");
            writeFile(shareData() + "/t2_v10.tsv", "b\t1200\t600\t2000\t60000\n");
        }
    }
};

// Each case builds a fresh tree and a fresh user folder, so no case sees folders or tables left by
// an earlier one.
TEST(ProgramFolder, DefaultDependsOnLayoutAndWritability) {
    struct Case {
        const char* name;
        bool installed;
        bool writable;
        bool xdgSet;  // else HOME decides
        bool expectUserFolder;
    };
    // Only the first case, a copy that is neither installed nor read-only, expects the
    // executable's folder. Every other case, including an installed tree that is writable, expects
    // the per-user folder.
    const Case cases[] = {
        {"build or portable copy", false, true, true, false},
        {"read-only copy, XDG_DATA_HOME", false, false, true, true},
        {"read-only copy, HOME only", false, false, false, true},
        {"installed, not writable", true, false, true, true},
        {"installed, writable (root)", true, true, false, true},
    };
    for (const Case& c : cases) {
        FakeTree tree(c.installed);
        TempDir user;
        // When xdgSet is false the variable is unset, so HOME decides and the expected folder
        // becomes HOME/.local/share/tarnixtool.
        ScopedEnv xdg("XDG_DATA_HOME", c.xdgSet ? std::optional<std::string>(user.path() + "/xdg") : std::nullopt);
        ScopedEnv home("HOME", user.path());
        // For example, the "read-only copy, XDG_DATA_HOME" case expects user/xdg/tarnixtool, and
        // the "HOME only" case expects user/.local/share/tarnixtool.
        const std::string expected = !c.expectUserFolder ? tree.bin()
                                     : c.xdgSet          ? user.path() + "/xdg/tarnixtool"
                                                         : user.path() + "/.local/share/tarnixtool";
        // Writability is passed in by the test rather than read from the tree, so read-only cases
        // behave the same even when the tests run as root.
        EXPECT_EQ(defaultProgramFolder(tree.bin(), c.writable), expected) << c.name;
        // A chosen user folder must already exist after the call, with permissions 0700; masking
        // with 0777 drops the file-type bits from st_mode.
        if (c.expectUserFolder) {
            EXPECT_TRUE(fs::is_directory(expected)) << c.name;
            struct stat st {};
            ASSERT_EQ(::stat(expected.c_str(), &st), 0) << c.name;
            EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
        }
        // Power tables come along only from an installed tree.
        EXPECT_EQ(fs::exists(expected + "/data/t3_v20.tsv"), c.installed) << c.name;
    }
}

// A table the operator already edited in the user folder survives, and only the table missing
// there is copied from the share data folder.
TEST(ProgramFolder, InstalledCopiesMissingTablesAndKeepsEditedOnes) {
    FakeTree tree(true);
    TempDir user;
    // Only XDG_DATA_HOME is set, so the folder resolves to user/tarnixtool.
    ScopedEnv xdg("XDG_DATA_HOME", user.path());
    const std::string folder = user.path() + "/tarnixtool";
    // The edited t3 table is seeded before the first call, so the copy must skip it.
    writeFile(folder + "/data/t3_v20.tsv", "edited by the operator\n");
    EXPECT_EQ(defaultProgramFolder(tree.bin(), false), folder);
    EXPECT_EQ(readFile(folder + "/data/t3_v20.tsv"), "edited by the operator\n");
    // The missing t2 table arrives byte for byte as written in the share tree.
    EXPECT_EQ(readFile(folder + "/data/t2_v10.tsv"), "b\t1200\t600\t2000\t60000\n");
    // A second start copies nothing more.
    EXPECT_EQ(copyMissingPowerTables(tree.shareData(), folder), 0u);
}

// A relative XDG_DATA_HOME is ignored, and with HOME unset no per-user folder can be formed.
TEST(ProgramFolder, NoUserFolderFallsBackToTheExecutablesFolder) {
    FakeTree tree(true);
    ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
    ScopedEnv home("HOME", std::nullopt);
    // An empty string means that no per-user folder could be formed.
    EXPECT_EQ(userProgramFolder(), "");
    // Without a user folder even a read-only installed tree falls back to the executable's folder.
    EXPECT_EQ(defaultProgramFolder(tree.bin(), false), tree.bin());
}

// The share folder is found only for a folder named bin that has share/tarnixtool beside it under
// the same parent. A trailing slash is tolerated; a portable tree, or a path that stops at usr,
// yields an empty string.
TEST(ProgramFolder, InstalledShareFolderNeedsABinFolderWithShareBeside) {
    FakeTree installed(true);
    FakeTree portable(false);
    EXPECT_EQ(installedShareFolder(installed.bin()), installed.root.path() + "/usr/share/tarnixtool");
    EXPECT_EQ(installedShareFolder(installed.bin() + "/"), installed.root.path() + "/usr/share/tarnixtool");
    EXPECT_EQ(installedShareFolder(portable.bin()), "");
    EXPECT_EQ(installedShareFolder(installed.root.path() + "/usr"), "");
}

}  // namespace
}  // namespace tarnix
