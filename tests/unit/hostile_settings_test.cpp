// Settings and files an attacker or a slip of the hand can leave: values out of range or of the
// wrong kind (refused by `settings set`, bounded or defaulted where they are read, and named by
// settingProblems), settings files that are not regular files or are huge (never read whole), a
// lock file that names the service, and a snapshot that slow hosts must not blank.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/time_text.h"
#include "export/data_table.h"
#include "record/columns.h"
#include "settings/atomic_file.h"
#include "settings/folder_lock.h"
#include "settings/ini_file.h"
#include "settings/paths.h"
#include "settings/startup.h"
#include "settings/tool_settings.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

using testing::TempDir;
using testing::writeFile;

// Each case goes through the same path `settings set` uses: findSettingKey finds the key's spec
// and checkSettingValue returns a problem text, or nothing when the value is accepted. A refusal
// must name the key. For example, AutoScanInterval=2147484 is refused because 2147484 × 1000 =
// 2,147,484,000 ms is above the int32 maximum of 2,147,483,647, while 86400 is accepted.
TEST(HostileSettings, SettingsSetRefusesValuesOutsideTheKeysRanges) {
    struct Case {
        const char* key;
        const char* value;
        bool accepted;
    };
    // The cases set the boundaries of each rule: an exponent form ("1e8") is accepted for
    // NetHashRate, but hexadecimal, NaN and infinity are refused. A netmask needs exactly four
    // octets of at most 255. Dns takes addresses split by one space and nothing else.
    const Case cases[] = {
        {"HttpPort", "0", false},
        {"HttpPort", "65535", true},
        {"NetHashRate", "-1", false},
        {"NetHashRate", "0", false},  // a divisor
        {"NetHashRate", "1e8", true},
        {"BitcoinPrice", "0x10", false},
        {"PowerRate", "nan", false},
        {"PowerRate", "inf", false},
        {"PowerRate", "0", true},
        {"NetMask", "255.255.255.256", false},
        {"NetMask", "255.255.255", false},
        {"NetMask", "255.255.255.0", true},
        {"GateWay", "10.0.0.1; reboot", false},
        {"Dns", "8.8.8.8;rm -rf", false},
        {"Dns", "8.8.8.8  1.1.1.1", false},
        {"Dns", "8.8.8.8 1.1.1.1", true},
        {"AutoScanInterval", "2147484", false},  // the pause in ms would overflow
        {"AutoScanInterval", "0", false},
        {"AutoScanInterval", "86400", true},
        {"AutoScanInterval", "yes", false},
        {"AutoScanInterval", "30s", false},
        {"MinerTimeout", "0", false},
        {"MinerTimeout", "60001", false},
        {"HttpTimeoutTimes", "1001", false},
        {"DebugLogLevel", "4", false},
        {"LangTypeSel", "yes", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // ASSERT leaves the whole test, not just this iteration, so an unknown key is never
        // dereferenced below.
        const SettingKeySpec* spec = findSettingKey(c.key);
        ASSERT_NE(spec, nullptr);
        const auto problem = checkSettingValue(*spec, c.value);
        // The refusal text is printed only when a value expected to be accepted was refused.
        EXPECT_EQ(!problem.has_value(), c.accepted) << problem.value_or("");
        if (problem) {
            // Checked only for refusals, because an accepted value has no text to search.
            EXPECT_NE(problem->find(c.key), std::string::npos) << *problem;
        }
    }
}

// Read from a file, a bad value is never fatal. It is clamped to its bound or replaced by its
// default, and settingProblems names it. AutoScanInterval gives 2147484→86400 (top bound), 0→1
// (bottom bound), yes→30 (default), and 45 is kept. PowerEfficiency=0 becomes 93.0 with no problem
// named. HttpPort=0 stays 0 but is named.
TEST(HostileSettings, ValuesReadFromTheFileAreBoundedOrDefaultedAndNamed) {
    struct Case {
        const char* line;  // under its section
        const char* section;
        // Checks the one field that this line feeds. For NetMask it always passes, so only the
        // naming is tested.
        std::function<bool(const ToolSettings&)> used;
        // The empty string means settingProblems must return nothing for this line.
        const char* named;  // in settingProblems; empty: no problem
    };
    const Case cases[] = {
        {"AutoScanInterval=2147484", "SETTING", [](const ToolSettings& s) { return s.autoScanInterval == 86400; },
         "AutoScanInterval"},
        {"AutoScanInterval=0", "SETTING", [](const ToolSettings& s) { return s.autoScanInterval == 1; },
         "AutoScanInterval"},
        {"AutoScanInterval=yes", "SETTING", [](const ToolSettings& s) { return s.autoScanInterval == 30; },
         "AutoScanInterval"},
        {"AutoScanInterval=45", "SETTING", [](const ToolSettings& s) { return s.autoScanInterval == 45; }, ""},
        {"MinerTimeout=-5", "SETTING", [](const ToolSettings& s) { return s.minerTimeout == 1; }, "MinerTimeout"},
        {"LangTypeSel=yes", "SETTING", [](const ToolSettings& s) { return s.langTypeSel == 0; }, "LangTypeSel"},
        {"HttpTimeoutTimes=99999999", "TOOL", [](const ToolSettings& s) { return s.httpTimeoutTimes == 1000; },
         "HttpTimeoutTimes"},
        {"NetHashRate=-1", "CALCULATOR", [](const ToolSettings& s) { return s.netHashRate == 100000000.0; },
         "NetHashRate"},
        {"NetHashRate=0x10", "CALCULATOR", [](const ToolSettings& s) { return s.netHashRate == 100000000.0; },
         "NetHashRate"},
        {"BitcoinPrice=inf", "CALCULATOR", [](const ToolSettings& s) { return s.bitcoinPrice == 50000.0; },
         "BitcoinPrice"},
        {"BitcoinPrice=1e999", "CALCULATOR", [](const ToolSettings& s) { return s.bitcoinPrice == 50000.0; },
         "BitcoinPrice"},
        {"PowerRate=0.25", "CALCULATOR", [](const ToolSettings& s) { return s.powerRate == 0.25; }, ""},
        {"PowerEfficiency=0", "POWER", [](const ToolSettings& s) { return s.powerEfficiency == 93.0; }, ""},
        {"NetMask=255.255.255.256", "NETWORK", [](const ToolSettings&) { return true; }, "NetMask"},
        {"HttpPort=0", "TOOL", [](const ToolSettings& s) { return s.httpPort == 0; }, "HttpPort"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The document is built in memory, a section header and then the one line, so no file is
        // touched.
        const IniDocument ini = IniDocument::fromBytes("[" + std::string(c.section) + "]\n" + c.line + "\n");
        EXPECT_TRUE(c.used(loadAllSettings(ini)));
        const std::vector<std::string> problems = settingProblems(ini);
        // Compares the first character with NUL, which is the empty-string test for `named`.
        if (*c.named == '\0') {
            // gtest evaluates the streamed message only when the check fails, so front() runs only
            // on a non-empty vector.
            EXPECT_TRUE(problems.empty()) << problems.front();
        } else {
            // ASSERT keeps problems[0] from being read when the count is wrong. Each bad line must
            // give exactly one problem.
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_NE(problems[0].find(c.named), std::string::npos) << problems[0];
        }
    }
}

// The second key differs only in case and still counts as a repeat. The first value, 40, wins over
// 5, and the repeat is the only problem named.
TEST(HostileSettings, ARepeatedKeyIsNamedAndTheFirstValueCounts) {
    const IniDocument ini = IniDocument::fromBytes("[SETTING]\nAutoScanInterval=40\nautoscaninterval=5\n");
    EXPECT_EQ(loadAllSettings(ini).autoScanInterval, 40);
    const std::vector<std::string> problems = settingProblems(ini);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("given more than once"), std::string::npos) << problems[0];
}

// A problem raised for a secret key must not quote its value. Searching for the bare word also
// covers the untrimmed value with its spaces. The loop passes trivially when no problem is raised.
TEST(HostileSettings, SecretsAreNeverInTheProblems) {
    const IniDocument ini =
        IniDocument::fromBytes("[PROTOCOL]\nMaintenanceCredential=sesame-long\n[POOLS]\nPwd1= hunter2 \n");
    for (const std::string& problem : settingProblems(ini)) {
        EXPECT_EQ(problem.find("sesame"), std::string::npos) << problem;
        EXPECT_EQ(problem.find("hunter2"), std::string::npos) << problem;
    }
}

// A settings file is read only when it is a regular file of at most 16 MiB; anything else is an
// unreadable file that names why, at once (a pipe without a writer does not hold up the read).
TEST(HostileSettingsFiles, OnlyRegularFilesOfBoundedSizeAreRead) {
    TempDir dir;
    const std::string link = dir.file("to-zero.ini"), fifo = dir.file("fifo.ini"), huge = dir.file("huge.ini"),
                      folder = dir.file("folder.ini"), fine = dir.file("fine.ini");
    // The link is followed: its target is a character device that reads endless zeros, so it must
    // be refused by type and not read until the size limit.
    ASSERT_EQ(::symlink("/dev/zero", link.c_str()), 0);
    // Under POSIX, opening a FIFO for reading blocks until a writer appears. This case returns
    // only if load checks the type without such a blocking open.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directories(folder);
    {
        std::ofstream out(huge, std::ios::binary);
        out << "[SETTING]\n";
        // Seeking past the end and writing one byte makes a sparse file of kMaxSettingsFileBytes +
        // 2 bytes without writing them, which is just over the limit.
        out.seekp(static_cast<std::streamoff>(kMaxSettingsFileBytes) + 1);
        out << "\n";
    }
    // The control case: a readable file whose one value, LangTypeSel=1, must come through.
    writeFile(fine, "[SETTING]\nLangTypeSel=1\n");
    struct Case {
        std::string path;
        int error;  // 0: read
        const char* reason;
    };
    const Case cases[] = {
        {link, ENODEV, "not a regular file"},
        {fifo, ENODEV, "not a regular file"},
        {huge, EFBIG, "larger than 16 MiB"},
        {folder, EISDIR, "it is a folder"},
        {fine, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // load does not throw. It returns a document that carries readable() and the errno that
        // explains a refusal.
        const IniDocument document = IniDocument::load(c.path);
        if (c.error == 0) {
            EXPECT_TRUE(document.readable());
            EXPECT_EQ(loadAllSettings(document).langTypeSel, 1);
            continue;
        }
        EXPECT_FALSE(document.readable());
        EXPECT_EQ(document.errorNumber(), c.error);
        // The user-facing message must hold both the path and the plain reason for its errno.
        const std::string message = unreadableFileMessage(c.path, document.errorNumber(), Language::English);
        EXPECT_NE(message.find(c.path), std::string::npos) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
}

TEST(HostileSettingsFiles, TheLockFileNamesItsHolderAndWhetherItReloads) {
    TempDir dir;
    // A folder where no lock was ever taken reads as Free.
    EXPECT_EQ(ProgramFolderLock::holderOf(dir.path()).state, ProgramFolderLock::Holder::State::Free);
    {
        ProgramFolderLock lock;
        ASSERT_EQ(lock.acquire(dir.path()), ProgramFolderLock::Result::Acquired);
        ProgramFolderLock::Holder holder = ProgramFolderLock::holderOf(dir.path());
        EXPECT_EQ(holder.state, ProgramFolderLock::Holder::State::Held);
        EXPECT_EQ(holder.pid, ::getpid());
        // Hangup reloading is reported only after announceReloadOnHangup has written it into the
        // lock file.
        EXPECT_FALSE(holder.reloadsOnHangup);
        ASSERT_TRUE(lock.announceReloadOnHangup());
        holder = ProgramFolderLock::holderOf(dir.path());
        EXPECT_EQ(holder.pid, ::getpid());
        EXPECT_TRUE(holder.reloadsOnHangup);
        // Looking did not take the lock from its holder.
        ProgramFolderLock other;
        // A second lock object in the same process is refused, which shows that holderOf only read
        // the file and released nothing.
        EXPECT_EQ(other.acquire(dir.path()), ProgramFolderLock::Result::HeldElsewhere);
    }
    // Released: the file stays with the last holder's id, but nobody holds it.
    EXPECT_EQ(ProgramFolderLock::holderOf(dir.path()).state, ProgramFolderLock::Holder::State::Free);
}

// With umask 0, any mode left to the umask would come out wider. So 0700 and 0755 prove that
// createFolders sets the modes itself.
TEST(HostileSettingsFiles, FoldersGetTheirModesWhateverTheUmask) {
    TempDir dir;
    const mode_t previous = ::umask(0);
    const ProgramPaths paths = ProgramPaths::forHome(dir.file("home"));
    paths.createFolders();
    ::umask(previous);
    struct stat st {};
    ASSERT_EQ(::stat(paths.settingDir.c_str(), &st), 0);
    // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "setting/ holds passwords and keys";
    ASSERT_EQ(::stat(paths.dataDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The snapshot expires by the wall clock only while no cycle moves: a cycle made long by silent
// hosts keeps serving the miners the last cycle saw.
TEST(SnapshotExpiry, ACycleThatKeepsMovingKeepsTheLastSnapshot) {
    // With an 18 s expiry: at +10 the snapshot is fresh (1 row). At +30 with no progress it has
    // expired (0 rows). Progress at +25 asked at +30 is 5 s old, so 1 row. Asked at +44, that
    // progress is 19 s old, more than 18, so 0 rows.
    const std::time_t taken = 1'800'000'000;
    const int expiry = 18;
    MinerRecord record;
    record.set(column::Ip, "127.134.2.1");
    struct Case {
        const char* name;
        std::time_t progress;  // 0: none
        std::time_t asked;
        size_t rows;
    };
    const Case cases[] = {
        {"within the expiry", 0, taken + 10, 1},
        {"past it, no cycle moving", 0, taken + 30, 0},
        {"past it, the cycle moved 5 s ago", taken + 25, taken + 30, 1},
        {"the cycle stopped moving an expiry ago", taken + 25, taken + 25 + expiry + 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Snapshot snapshot;
        snapshot.replace({record}, localDateTimeText(taken));
        if (c.progress != 0) snapshot.noteCycleProgress(c.progress);
        // 99 matches no expected count, so read must call the callback even when the snapshot has
        // expired, handing it an empty list.
        size_t rows = 99;
        snapshot.read(expiry, c.asked,
                      [&](const std::vector<MinerRecord>& records, const std::string&) { rows = records.size(); });
        EXPECT_EQ(rows, c.rows);
    }
    // A new snapshot starts without the old cycle's progress.
    Snapshot snapshot;
    // Progress noted before replace must not carry over. At +30, 30 s after `taken`, the new
    // snapshot has expired and its miner's IP is absent.
    snapshot.noteCycleProgress(taken + 100);
    snapshot.replace({record}, localDateTimeText(taken));
    EXPECT_EQ(snapshot.renderJson(expiry, taken + 30).find("127.134.2.1"), std::string::npos);
}

}  // namespace
}  // namespace tarnix
