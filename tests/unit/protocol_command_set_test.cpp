// The command catalogue: version conditions, legacy framing and error texts.

#include <gtest/gtest.h>

#include "protocol/command_set.h"

namespace tarnix {
namespace {

// Each typed command has a version range. RestoreDhcp needs version 4 or later, SuspendMining
// works only up to 11, MinerStatusOld only from 5 to 7, MinerStatus from 8, and ExportLog from 7.
// Type 15 is not in the catalogue and is refused.
TEST(ProtocolCommandSet, TypedCommandVersionConditions) {
    struct Case {
        uint32_t type;
        int version;
        bool allowed;
    } cases[] = {
        {command::ApiVersion, 0, true},     {command::RestoreDhcp, 3, false},    {command::RestoreDhcp, 4, true},
        {command::SuspendMining, 11, true}, {command::SuspendMining, 12, false}, {command::MinerStatusOld, 4, false},
        {command::MinerStatusOld, 5, true}, {command::MinerStatusOld, 7, true},  {command::MinerStatusOld, 8, false},
        {command::MinerStatus, 7, false},   {command::MinerStatus, 8, true},     {command::ExportLog, 6, false},
        {command::ExportLog, 7, true},      {command::UpgradeResult, 7, true},   {15, 14, false},
        {command::Reboot, 14, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(typedCommandAllowed(c.type, c.version), c.allowed) << c.type << "@" << c.version;
    // Beyond the version check, the catalogue entries carry flags such as renewVersion, and a
    // per-command count of reply polls, which is 100 for a firmware transfer.
    EXPECT_TRUE(typedCommandInfo(command::Reboot)->renewVersion);
    EXPECT_TRUE(typedCommandInfo(command::SetStaticAddress)->renewVersion);
    EXPECT_FALSE(typedCommandInfo(command::RestoreDhcp)->renewVersion);
    EXPECT_EQ(typedCommandInfo(command::FirmwareTransfer)->replyPolls, 100);
}

// Items 2 and 9 have no minimum version, so nullopt is returned for them.
TEST(ProtocolCommandSet, ConfigurationItemVersions) {
    struct Case {
        int item;
        std::optional<int> version;
    } cases[] = {{1, 4}, {3, 4}, {4, 9}, {5, 7}, {6, 4}, {7, 4}, {8, 12}, {2, std::nullopt}, {9, std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(configurationItemMinimumVersion(c.item), c.version) << c.item;
}

// The form and credential depend on the code, the version and a firmware date written as a
// yyyymmdd integer. For MT09, version 1 uses Version1 with no credential. From version 2, dates up
// to 20181120 give Root, later dates give Maintenance, and from 20190626 Administrator. A date of
// 0 gives Maintenance for MT09 but Root for MT25.
TEST(ProtocolCommandSet, LegacyFramingAndConditions) {
    using enum LegacyForm;
    using C = LegacyCredential;
    struct Case {
        const char* code;
        int version;
        int date;
        LegacyForm form;
        LegacyCredential credential;
    } cases[] = {
        {"MT00", 3, 0, Short, C::None},
        {"MT01", 3, 0, Short, C::None},
        {"MT03", 3, 0, Short, C::None},
        {"MT14", 1, 0, Short, C::None},
        {"MT15", 1, 0, Short, C::None},
        {"MT17", 1, 0, Short, C::None},
        {"MT11", 3, 0, Version1, C::None},
        // Pools: version 1 without a login block; from version 2 the credential by its own dates.
        {"MT09", 1, 20190801, Version1, C::None},
        {"MT09", 2, 0, Version2, C::Maintenance},
        {"MT09", 2, 20181120, Version2, C::Root},
        {"MT09", 2, 20181121, Version2, C::Maintenance},
        {"MT09", 3, 20190625, Version2, C::Maintenance},
        {"MT09", 3, 20190626, Version2, C::Administrator},
        {"MT09", 3, 20240101, Version2, C::Administrator},
        {"MT16", 2, 0, Version2, C::Administrator},
        {"MT18", 3, 0, Short, C::None},
        {"MT18", 3, 20190625, Short, C::None},
        {"MT18", 3, 20190626, Version2, C::Administrator},
        // The standard legacy credential: an unknown date is old firmware.
        {"MT25", 3, 0, Version2, C::Root},
        {"MT25", 3, 20181120, Version2, C::Root},
        {"MT25", 3, 20181121, Version2, C::Maintenance},
        {"MT26", 3, 20190626, Version2, C::Maintenance},
        {"MT99", 1, 20190801, Version1, C::None},
        {"MT99", 2, 0, Version2, C::Root},
        {"MT99", 3, 20190801, Version2, C::Maintenance},
    };
    for (const auto& c : cases) {
        const auto f = legacyFraming(c.code, c.version, c.date);
        ASSERT_TRUE(f) << c.code;
        EXPECT_EQ(f->form, c.form) << c.code << "@" << c.version << "/" << c.date;
        EXPECT_EQ(f->credential, c.credential) << c.code << "@" << c.version << "/" << c.date;
    }
    // MT42 gets no framing at all, while MT99 does.
    EXPECT_FALSE(legacyFraming("MT42", 3, 0));
    // Whether a legacy command is allowed is checked separately from its framing: MT16 needs
    // version 2, MT25 and MT26 need version 3, and MT42 is refused.
    struct Allowed {
        const char* code;
        int version;
        bool allowed;
    } conditions[] = {
        {"MT16", 1, false}, {"MT16", 2, true}, {"MT16", 3, true}, {"MT25", 2, false}, {"MT25", 3, true},
        {"MT26", 1, false}, {"MT26", 3, true}, {"MT09", 1, true}, {"MT99", 1, true},  {"MT42", 3, false},
    };
    for (const auto& c : conditions)
        EXPECT_EQ(legacyCommandAllowed(c.code, c.version), c.allowed) << c.code << "@" << c.version;
}

// Only codes 2 to 7 have texts; 0, 1, 8 and 65535 map to an empty string in both languages.
TEST(ProtocolCommandSet, ErrorTextsInBothLanguages) {
    struct Case {
        int code;
        const char* english;
        const char* chinese;
    } cases[] = {
        {0, "", ""},
        {1, "", ""},
        {2, "NetPacket Error", "网络包错误"},
        {3, "Invalid Command", "非法命令"},
        {4, "Data Error", "数据错误"},
        {5, "Incorrect Password", "账号密码错误"},
        {6, "No Permission", "没有权限"},
        {7, "Miner Sys Error", "矿机系统错误"},
        {8, "", ""},
        {65535, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorCodeText(c.code, Language::English), c.english) << c.code;
        EXPECT_EQ(errorCodeText(c.code, Language::Chinese), c.chinese) << c.code;
    }
}

}  // namespace
}  // namespace tarnix
