/*
 * Tests IniFile reading and writing, ToolSettings loading and saving, and home folder resolution.
 * Each test builds its files in a fresh TempDir, writes raw bytes with writeFile, drives IniFile
 * or the settings functions and checks the values returned or the exact file bytes read back with
 * readFile. The reading tests cover case-blind names, trimming, leading-digit numbers, buffer
 * sizes and GBK bytes; the writing tests cover kept lines, a failed write under a file size limit
 * and concurrent writers. The ToolSettings tests check defaults, clamping and truncation, the key
 * order of both saves, and overrides of the protocol constants.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "settings/ini_file.h"
#include "settings/paths.h"
#include "settings/tool_settings.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

TEST(IniFile, ReadsWithProfileSemantics) {
    TempDir dir;
    const std::string path = dir.file("a.ini");
    writeFile(path,
              "; comment\r\n[ Setting ]\r\n  LangTypeSel =  1  \r\nTimeout=250ms\r\nName=  two words  \r\n"
              "[Other]\nLangTypeSel=9\n");
    IniFile ini(path);
    EXPECT_EQ(ini.readInt("SETTING", "langtypesel", 0), 1);
    // "250ms" reads as 250: readInt takes the leading digits and ignores the rest.
    EXPECT_EQ(ini.readInt("setting", "TIMEOUT", 0), 250);
    // The value is trimmed at both ends; the inner space stays.
    EXPECT_EQ(ini.readString("setting", "Name", ""), "two words");
    EXPECT_EQ(ini.readInt("other", "LangTypeSel", 0), 9);
    EXPECT_EQ(ini.readInt("setting", "Missing", -3), -3);
    EXPECT_EQ(ini.readString("nosection", "x", "def"), "def");
    // A missing file gives the default, the same as a missing key.
    EXPECT_EQ(IniFile(dir.file("missing.ini")).readInt("a", "b", 5), 5);
}

TEST(IniFile, WritesKeepTheRestOfTheFile) {
    TempDir dir;
    const std::string path = dir.file("a.ini");
    writeFile(path, "; keep me\n[A]\nx=1\ny=2\n\n[B]\nz=3\n");
    IniFile ini(path);
    // Matching ignores case: y is updated in place and keeps its original spelling.
    ASSERT_TRUE(ini.writeString("a", "Y", "20"));
    ASSERT_TRUE(ini.writeString("A", "w", "new"));
    ASSERT_TRUE(ini.writeInt("C", "k", -5));
    ASSERT_TRUE(ini.deleteKey("b", "z"));
    // w goes after the last key of A and before the blank line, the new section C goes at the end,
    // and deleting z leaves the [B] header with no keys.
    EXPECT_EQ(readFile(path), "; keep me\n[A]\nx=1\ny=20\nw=new\n\n[B]\n[C]\nk=-5\n");
    // A value never starts a new line.
    ASSERT_TRUE(ini.writeString("A", "x", "1\n[B]\nz=9"));
    EXPECT_EQ(ini.readString("B", "z", "none"), "none");
}

TEST(IniFile, SectionReadAtOnceFollowsTheSameRules) {
    TempDir dir;
    const std::string path = dir.file("a.ini");
    // "Count = 2x" reads as 2, IP0 and ip0 are one key, and IP1 sits in another section, so
    // neither reader may find it in IP.
    writeFile(path, "[IP]\nCount = 2x\nIP0=first\nip0=second\nLong=" + std::string(200, 'v') + "\n[Other]\nIP1=x\n");
    const IniFile ini(path);
    const IniSection section = ini.section("ip");
    for (const char* key : {"Count", "IP0", "Long", "IP1"}) {
        // With a buffer size of 128 both readers must cut the 200-character value the same way.
        EXPECT_EQ(section.readString(key, "def", 128), ini.readString("IP", key, "def", 128)) << key;
        EXPECT_EQ(section.readInt(key, -1), ini.readInt("IP", key, -1)) << key;
    }
    EXPECT_EQ(section.readInt("count", 0), 2);
    EXPECT_EQ(section.readString("IP0", ""), "first");  // the first of two keys wins
}

TEST(IniFile, BufferSizeCutsLongValues) {
    TempDir dir;
    IniFile ini(dir.file("a.ini"));
    ini.writeString("S", "k", std::string(200, 'x'));
    // A buffer size of 128 gives 127 characters; with no size the whole value is returned.
    EXPECT_EQ(ini.readString("S", "k", "", 128).size(), 127u);
    EXPECT_EQ(ini.readString("S", "k", "").size(), 200u);
}

TEST(IniFile, ReadsGbkFiles) {
    TempDir dir;
    const std::string path = dir.file("a.ini");
    writeFile(path, "[S]\nremark=\xBF\xF3\xBB\xFA\n");  // GBK
    EXPECT_EQ(IniFile(path).readString("S", "remark", ""), "矿机");
}

TEST(IniFile, FailedWriteLeavesThePreviousFile) {
    TempDir dir;
    const std::string path = dir.file("system.ini");
    IniFile ini(path);
    ASSERT_TRUE(ini.writeString("SETTING", "AccountName", "super"));
    const std::string before = readFile(path);

    // A file size limit makes the write fail the way a full disk does.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit tiny = saved;
    // 64 bytes cannot hold the 4096-character value, so the write fails the way it would on a full
    // disk.
    tiny.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    const bool written = ini.writeString("POOLS", "PoolUrl1", std::string(4096, 'u'));
    // The limit and the signal handler are restored before any assertion, so a failing check
    // cannot leave them in place.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_FALSE(written);
    EXPECT_EQ(readFile(path), before);
    // Any name besides system.ini would be a temporary file left by the failed write.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "system.ini") << "temporary file left behind";
}

// Four threads each write 25 distinct keys through one IniFile; finding all 100 after the joins
// shows that no concurrent write lost another thread's key.
TEST(IniFile, ConcurrentWritersLoseNoKey) {
    TempDir dir;
    IniFile ini(dir.file("a.ini"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&ini, t] {
            for (int i = 0; i < 25; ++i) ini.writeInt("S", "k" + std::to_string(t) + "_" + std::to_string(i), i);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(ini.readSection("S").size(), 100u);
}

TEST(ToolSettings, EmptyFileGivesTheDefaults) {
    TempDir dir;
    writeFile(dir.file("system.ini"), "");
    const ToolSettings s = loadAllSettings(IniFile(dir.file("system.ini")));
    EXPECT_EQ(s.langTypeSel, 0);
    EXPECT_EQ(s.accountName, "super");
    EXPECT_EQ(s.autoScanInterval, 30);
    EXPECT_EQ(s.minerTimeout, 1000);
    EXPECT_EQ(s.minerConnections, 100);
    // Both values are selection indices; adding one gives the third choice.
    EXPECT_EQ(s.upgradeThreadsSel + 1, 3);
    EXPECT_EQ(s.ipSuffixSel + 1, 3);
    EXPECT_EQ(s.minimizeTypeSel, 0);
    EXPECT_EQ(s.onStartupSel, 0);
    EXPECT_EQ(s.listColumnDisplaySel, 0);
    EXPECT_EQ(s.toolOnlineUpdateSel, 1);
    EXPECT_EQ(s.httpPort, 8800);
    EXPECT_EQ(s.httpTimeoutTimes, 3);
    EXPECT_EQ(s.freqAdjustPercentMinimum, -10);
    EXPECT_DOUBLE_EQ(s.powerEfficiency, 93.0);
    EXPECT_DOUBLE_EQ(s.fanInputVoltage, 12.25);
    EXPECT_DOUBLE_EQ(s.netHashRate, 100000000.0);
    // The default first and third pools share a URL and the second differs.
    EXPECT_EQ(s.pools[0].url, s.pools[2].url);
    EXPECT_NE(s.pools[0].url, s.pools[1].url);
    EXPECT_EQ(s.pools[1].worker, "velmora");
    EXPECT_EQ(s.pools[0].password.size(), 3u);
    EXPECT_EQ(s.broadCast, "192.168.2.255");
    EXPECT_EQ(s.superSel, 3);
    EXPECT_EQ(s.protocol.legacyScrambleKey.size(), 14u);
    EXPECT_EQ(s.protocol.maintenanceCredential.size(), 6u);
}

TEST(ToolSettings, PowerEfficiencyIsClamped) {
    struct Case {
        const char* stored;
        double used;
    };
    // A stored value of zero, below zero or not a number falls back to 93; anything above 100 is
    // clamped to 100.
    const Case cases[] = {{"0", 93}, {"-4", 93}, {"150", 100}, {"85.5", 85.5}, {"100", 100}, {"abc", 93}};
    for (const Case& c : cases) {
        TempDir dir;
        IniFile ini(dir.file("system.ini"));
        ini.writeString("POWER", "PowerEfficiency", c.stored);
        EXPECT_DOUBLE_EQ(loadAllSettings(ini).powerEfficiency, c.used) << c.stored;
    }
}

TEST(ToolSettings, AccountNameIsCutToItsBuffer) {
    TempDir dir;
    IniFile ini(dir.file("system.ini"));
    ini.writeString("SETTING", "AccountName", std::string(300, 'a'));
    ini.writeString("FIRMWARE", "FirmwareName", std::string(5000, 'f'));
    const ToolSettings s = loadAllSettings(ini);
    // AccountName is cut to 127 characters and FirmwareName to 4095.
    EXPECT_EQ(s.accountName.size(), 127u);
    EXPECT_EQ(s.firmwareName.size(), 4095u);
}

// Settings whose close-time values all differ from the defaults.
ToolSettings everyCloseValueChanged() {
    ToolSettings s;
    for (size_t r = 0; r < 3; ++r) {
        s.pools[r].check = 0;
        s.pools[r].url = "stratum+tcp://changed" + std::to_string(r) + ":3333";
        s.pools[r].worker = "w" + std::to_string(r);
        s.pools[r].password = "p" + std::to_string(r);
        s.pools[r].ipCheck = 0;
    }
    s.fixedPools = 0;
    s.coinType = 2;
    s.firmwareName = "/fw.bin";
    s.debugLogLevel = 3;
    s.debugLogType = 1;
    return s;
}

// Every close-time value differs from the defaults passed as the baseline, so the close save
// writes all of its keys and the checks cover the full order of both saves.
TEST(ToolSettings, SaveOrdersAreKept) {
    TempDir dir;
    IniFile ini(dir.file("system.ini"));
    ToolSettings s = everyCloseValueChanged();
    ASSERT_TRUE(saveToolSettings(ini, s));
    ASSERT_TRUE(saveOnClose(ini, s, ToolSettings()));
    const std::string text = readFile(dir.file("system.ini"));
    auto keysOf = [&](const std::string& section) {
        std::string keys;
        for (const auto& [k, v] : ini.readSection(section)) keys += k + " ";
        return keys;
    };
    EXPECT_EQ(keysOf("SETTING"),
              "AccountSel AccountName AutoScanInterval MinerTimeout MinerConnections UpgradeThreadsSel IPSuffixSel "
              "LangTypeSel MinimizeTypeSel OnStartupSel ListColumnDisplaySel ToolOnlineUpdateSel ");
    EXPECT_EQ(keysOf("POOLS"),
              "PoolCheck1 PoolCheck2 PoolCheck3 PoolUrl1 PoolUrl2 PoolUrl3 Worker1 Worker2 Worker3 Pwd1 Pwd2 Pwd3 "
              "IPCheck1 IPCheck2 IPCheck3 FixedPools CoinType ");
    EXPECT_LT(text.find("[POOLS]"), text.find("[FIRMWARE]"));
    EXPECT_LT(text.find("FirmwareName"), text.find("DebugLogLevel"));
    EXPECT_LT(text.find("DebugLogLevel"), text.find("DebugLogType"));
    // Nothing of the protocol constants is written.
    EXPECT_EQ(text.find("PROTOCOL"), std::string::npos);
}

TEST(ToolSettings, RoundTripsThroughTheFile) {
    TempDir dir;
    IniFile ini(dir.file("system.ini"));
    ToolSettings s;
    s.langTypeSel = 1;
    s.accountName = "user1";
    s.minerConnections = 5000;
    s.pools[1].url = "stratum+tcp://10.0.0.1:3333";
    s.pools[2].check = 0;
    s.firmwareName = "/tmp/fw.bin";
    // saveOnClose gets default settings as the baseline, so each value changed from the defaults
    // is written too.
    saveToolSettings(ini, s);
    saveOnClose(ini, s, ToolSettings());
    const ToolSettings back = loadAllSettings(ini);
    EXPECT_EQ(back.langTypeSel, 1);
    EXPECT_EQ(back.accountName, "user1");
    EXPECT_EQ(back.minerConnections, 5000);
    EXPECT_EQ(back.pools[1].url, "stratum+tcp://10.0.0.1:3333");
    EXPECT_EQ(back.pools[2].check, 0);
    EXPECT_EQ(back.firmwareName, "/tmp/fw.bin");
}

TEST(ToolSettings, ProtocolConstantsComeFromTheSettingWhenValid) {
    TempDir dir;
    IniFile ini(dir.file("system.ini"));
    const ToolSettings builtIn;
    ini.writeString("PROTOCOL", "FrameKeyA", std::string(64, 'a'));
    ini.writeString("PROTOCOL", "FrameKeyB", "not hex");
    ini.writeString("PROTOCOL", "MaintenanceCredential", "abcdef");
    const ToolSettings s = loadAllSettings(ini);
    // 64 hex digits 'a' decode to bytes of 0xAA; the invalid FrameKeyB leaves the built-in key.
    for (uint8_t b : s.protocol.frameKeyA) EXPECT_EQ(b, 0xAA);
    EXPECT_EQ(s.protocol.frameKeyB, builtIn.protocol.frameKeyB);
    EXPECT_EQ(s.protocol.maintenanceCredential, "abcdef");
    EXPECT_EQ(s.protocol.legacyScrambleKey, builtIn.protocol.legacyScrambleKey);
}

TEST(ProgramPaths, HomeOptionThenEnvironmentThenExecutable) {
    TempDir dir;
    ::setenv("TARNIXTOOL_HOME", dir.path().c_str(), 1);
    EXPECT_EQ(resolveHome("/opt/x"), "/opt/x");
    EXPECT_EQ(resolveHome(""), dir.path());
    ::unsetenv("TARNIXTOOL_HOME");
    EXPECT_EQ(resolveHome(""), executableFolder());
    // The trailing slash on home does not double the separator in the derived paths.
    const ProgramPaths p = ProgramPaths::forHome(dir.path() + "/");
    EXPECT_EQ(p.systemIni, dir.path() + "/setting/system.ini");
}

}  // namespace
}  // namespace tarnix
