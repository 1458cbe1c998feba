// The data texts of the per-miner operations: worker suffixes, pool texts in both forms,
// password and permission texts, LED values, the legacy pool credential and the log file name.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "protocol/account_commands.h"
#include "protocol/device_commands.h"
#include "protocol/log_export.h"
#include "protocol/pool_commands.h"

namespace tarnix {
namespace {

TEST(PoolTexts, IpSuffixKeepsTheLastGroups) {
    struct Case {
        const char* address;
        int sel;
        const char* suffix;
    } cases[] = {
        {"192.168.1.20", 0, "20"},
        {"192.168.1.20", 1, "1x20"},
        {"192.168.1.20", 2, "168x1x20"},
        {"192.168.1.20", 3, "192x168x1x20"},
        {"10.0.3.7", 2, "0x3x7"},
        // Out of range: never more than the whole address, never less than nothing.
        {"10.0.3.7", 7, "10x0x3x7"},
        {"10.0.3.7", -2, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ipSuffix(c.address, c.sel), c.suffix) << c.address << " " << c.sel;
}

TEST(PoolTexts, WorkerNameBySuffixRule) {
    struct Case {
        SuffixRule rule;
        const char* name;
    } cases[] = {
        {SuffixRule::None, "rig"},           {SuffixRule::Ip, "rig.1x20"},
        {SuffixRule::Custom, "rig.A"},       {SuffixRule::CustomWithIp, "rig.Ax1x20"},
        {static_cast<SuffixRule>(9), "rig"},  // an unknown rule counts as no suffix
    };
    for (const auto& c : cases) {
        // The slot has worker "rig" and custom text "A". The Ip rule appends '.' and the given IP
        // suffix, Custom appends '.' and the custom text, and CustomWithIp appends both, joined by
        // 'x'.
        const PoolSlot slot{true, "URL", "rig", "PWD", c.rule, "A"};
        EXPECT_EQ(workerName(slot, "1x20"), c.name) << int(c.rule);
    }
}

// Builds three slots numbered 1 to 3, with URLn and PWDn, all using the IP suffix rule with
// selector 2. Only the listed slots are switched on; the rest keep their default.
PoolSnapshot snapshotOf(std::initializer_list<int> enabledSlots) {
    PoolSnapshot s;
    s.ipSuffixSel = 2;
    for (int n = 1; n <= 3; ++n) {
        PoolSlot& slot = s.pools[size_t(n - 1)];
        slot.url = "URL" + std::to_string(n);
        slot.worker = "rig";
        slot.password = "PWD" + std::to_string(n);
        slot.suffix = SuffixRule::Ip;
    }
    for (int n : enabledSlots) s.pools[size_t(n - 1)].enabled = true;
    return s;
}

TEST(PoolTexts, KeyValueText) {
    struct Case {
        const char* name;
        PoolSnapshot snapshot;
        const char* text;
    } cases[] = {
        {"slot 1 with IP suffix", snapshotOf({1}), "pool1::URL1::worker1::rig.0x3x7::ipadd1::1::pwd1::PWD1::endpool1"},
        {"slots 1 and 3 keep their numbers", snapshotOf({1, 3}),
         "pool1::URL1::worker1::rig.0x3x7::ipadd1::1::pwd1::PWD1::endpool1"
         "::pool3::URL3::worker3::rig.0x3x7::ipadd3::1::pwd3::PWD3::endpool3"},
        {"only slot 2", snapshotOf({2}), "::pool2::URL2::worker2::rig.0x3x7::ipadd2::1::pwd2::PWD2::endpool2"},
        {"nothing enabled", snapshotOf({}), ""},
    };
    // Each enabled slot gives pool, URL, worker, worker name, ipadd flag and password fields, all
    // tagged with its own slot number and closed by endpool. Blocks are joined by "::", and any
    // block after slot 1 is preceded by "::" even when slot 1 is off.
    for (const auto& c : cases) EXPECT_EQ(keyValuePoolText(c.snapshot, "10.0.3.7"), c.text) << c.name;

    PoolSnapshot plain = snapshotOf({1});
    plain.pools[0].suffix = SuffixRule::None;
    // With no suffix rule, the worker name is bare and the ipadd flag is 0 instead of 1.
    EXPECT_EQ(keyValuePoolText(plain, "10.0.3.7"), "pool1::URL1::worker1::rig::ipadd1::0::pwd1::PWD1::endpool1");
}

TEST(PoolTexts, ListText) {
    // Each entry is the slot index, the URL, the worker name and FAILOVER, followed by a trailing
    // ",|"; the text is empty when no slot is enabled.
    EXPECT_EQ(listPoolText(snapshotOf({1}), "10.0.3.7"), "0,URL1,rig.0x3x7,FAILOVER,|");
    // Slot numbers minus one, no passwords.
    EXPECT_EQ(listPoolText(snapshotOf({1, 3}), "10.0.3.7"), "0,URL1,rig.0x3x7,FAILOVER,|2,URL3,rig.0x3x7,FAILOVER,|");
    EXPECT_EQ(listPoolText(snapshotOf({}), "10.0.3.7"), "");
}

TEST(PoolTexts, LegacyPoolCredentialByFirmwareDate) {
    struct Case {
        int date;
        const char* credential;
    } cases[] = {
        {20240611, "admin"}, {20190626, "admin"}, {20190625, "MAINT6"}, {20181121, "MAINT6"},
        {20181120, "root"},  {20170101, "root"},  {0, "MAINT6"},
    };
    // From 20190626 on the third argument is used, from 20181121 to 20190625 the second, and up to
    // 20181120 "root". Date 0 falls to the second, unlike standardLegacyCredential, which gives
    // "root" for 0.
    for (const auto& c : cases) EXPECT_EQ(legacyPoolCredential(c.date, "MAINT6", "admin"), c.credential) << c.date;
}

TEST(AccountTexts, PasswordTextCountsBytes) {
    struct Case {
        PasswordChange change;
        const char* text;
    } cases[] = {
        {{"super", "old12", "newpass1"}, "5,5,8,superold12newpass1"},
        {{"user1", "user1", "twelve-chars"}, "5,5,12,user1user1twelve-chars"},
        {{"super", "", "newpass1"}, "5,0,8,supernewpass1"},
        // Two characters of three bytes each.
        {{"user2", "密码", "abc"}, "5,6,3,user2密码abc"},
    };
    // The three lengths are the byte counts of the user, the old password and the new password,
    // followed by the three texts with no separator. An empty old password counts as 0.
    for (const auto& c : cases) EXPECT_EQ(passwordText(c.change), c.text) << c.text;
}

TEST(AccountTexts, PermissionText) {
    // Each value goes to userN, with N counting from 1 in the order given.
    EXPECT_EQ(permissionText({0, 2, 1}), "user1=0,user2=2,user3=1");
    EXPECT_EQ(permissionText({2, 2, 2}), "user1=2,user2=2,user3=2");
}

TEST(DeviceTexts, LedValueByFirmwareDate) {
    struct Case {
        bool flash;
        int date;
        const char* value;
    } cases[] = {
        {true, 20190802, "red 200 100 0|green 200 100 0"},
        {false, 20190802, "auto"},
        {true, 20240101, "red 200 100 0|green 200 100 0"},
        {true, 20190801, "1"},
        {false, 20190801, "0"},
        {true, 0, "1"},
    };
    // From 20190802 on, flashing gives the red and green pattern and not flashing gives "auto";
    // earlier dates, and 0, give "1" or "0".
    for (const auto& c : cases) EXPECT_EQ(ledItemValue(c.flash, c.date), c.value) << c.flash << " " << c.date;
}

TEST(LogExportName, FolderAddressAndLocalTime) {
    const char* previous = std::getenv("TZ");
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    // The archive path is the folder, '/', the address, '.', the local time as fourteen digits
    // from year to second, then ".tgz". Calling tzset after each change of TZ makes the local-time
    // conversion follow it.
    EXPECT_EQ(logArchivePath("/srv/logs", "192.168.1.20", 1704465005), "/srv/logs/192.168.1.20.20240105143005.tgz");
    ::setenv("TZ", "CET-1", 1);
    ::tzset();
    // The same instant under CET-1 is one hour later in local time, so only the hour digits
    // change.
    EXPECT_EQ(logArchivePath("out", "10.0.0.1", 1704465005), "out/10.0.0.1.20240105153005.tgz");
    // TZ is restored, or removed if it was unset before, so later tests see the original zone.
    if (previous != nullptr) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace tarnix
