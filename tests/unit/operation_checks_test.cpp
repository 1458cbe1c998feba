// The front-end checks of the batch operations: the first failure with its text and field.

#include <gtest/gtest.h>
#include <unistd.h>
#include <filesystem>

#include <functional>

#include "operations/operation_checks.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

// What a case expects from a check; slot and argument default to 0 and empty, which is what the
// checks give when a failure is tied to no pool row or named value.
struct Expected {
    TextId text;
    CheckField field;
    int slot = 0;
    std::string argument;
};

// Compares text, field, slot and argument of the first failure a check returns, or checks that it
// returned none; name labels the case in the failure output.
void expectFailure(const std::optional<CheckFailure>& got, const std::optional<Expected>& want,
                   const std::string& name) {
    if (!want) {
        // GoogleTest evaluates the streamed message only when the expectation fails, so got is
        // dereferenced only when it holds a failure.
        EXPECT_FALSE(got) << name << ": " << got->message(Language::English);
        return;
    }
    // ASSERT leaves the helper on an empty result, so the comparisons below never read an empty
    // optional.
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got->text, want->text) << name << ": " << got->message(Language::English);
    EXPECT_EQ(got->field, want->field) << name;
    EXPECT_EQ(got->slot, want->slot) << name;
    EXPECT_EQ(got->argument, want->argument) << name;
}

TEST(OperationChecks, Selection) {
    // With no rows at all the scan text is reported; with rows but none checked, the select text;
    // one checked row passes.
    expectFailure(checkSelection(0, 0), Expected{TextId::OpScanMinerIp, CheckField::Selection}, "empty table");
    expectFailure(checkSelection(5, 0), Expected{TextId::OpSelectMinerIp, CheckField::Selection}, "none checked");
    expectFailure(checkSelection(5, 1), std::nullopt, "one checked");
}

// A baseline that passes every pool check: only row 1 is enabled and rows 2 and 3 are blank and
// disabled, so a failure in a case comes from that case's edit.
PoolSnapshot validPools() {
    PoolSnapshot p;
    p.pools[0] = PoolSlot{true, "stratum+tcp://pool.example:3333", "rig", "x", SuffixRule::None, ""};
    p.pools[1] = PoolSlot{false, "", "", "", SuffixRule::None, ""};
    p.pools[2] = PoolSlot{false, "", "", "", SuffixRule::None, ""};
    return p;
}

TEST(OperationChecks, PoolPanelInTheOrderOfItsChecks) {
    struct Case {
        const char* name;
        std::function<void(PoolSnapshot&)> edit;
        std::optional<Expected> expected;
    };
    // Limits are taken at both sides: 192 URL characters pass and 193 fail, 64 worker characters
    // pass and 65 fail.
    const std::string url192(192, 'u'), url193(193, 'u'), worker64(64, 'w'), worker65(65, 'w');
    // The cases also pin the order of the checks: where two fields or rows are wrong, the expected
    // failure names the one checked first.
    const Case cases[] = {
        {"valid", [](PoolSnapshot&) {}, std::nullopt},
        {"pool 1 unchecked though 2 and 3 are filled",
         [](PoolSnapshot& p) {
             // Rows 2 and 3 filled and enabled while row 1 is off is refused on the row 1 check
             // box, slot 1.
             p.pools[0].enabled = false;
             p.pools[1] = p.pools[2] = PoolSlot{true, "u", "w", "", SuffixRule::None, ""};
         },
         Expected{TextId::OpSelectPool1, CheckField::Pool1Check, 1}},
        {"url of 192 passes", [&](PoolSnapshot& p) { p.pools[0].url = url192; }, std::nullopt},
        {"url of 193", [&](PoolSnapshot& p) { p.pools[0].url = url193; },
         Expected{TextId::OpPool1UrlTooLong, CheckField::PoolUrl, 1}},
        {"url with a blank", [](PoolSnapshot& p) { p.pools[0].url = "a b"; },
         Expected{TextId::OpIllegalInputCharacter, CheckField::PoolUrl, 1}},
        {"url with a tab", [](PoolSnapshot& p) { p.pools[0].url = "a\tb"; },
         Expected{TextId::OpIllegalInputCharacter, CheckField::PoolUrl, 1}},
        {"url with ;", [](PoolSnapshot& p) { p.pools[0].url = "a;b"; },
         Expected{TextId::OpIllegalInputCharacter, CheckField::PoolUrl, 1}},
        {"url with |", [](PoolSnapshot& p) { p.pools[0].url = "a|b"; },
         Expected{TextId::OpIllegalInputCharacter, CheckField::PoolUrl, 1}},
        {"too long url before its bad character", [&](PoolSnapshot& p) { p.pools[0].url = url193 + ","; },
         Expected{TextId::OpPool1UrlTooLong, CheckField::PoolUrl, 1}},
        {"worker of 64 passes", [&](PoolSnapshot& p) { p.pools[0].worker = worker64; }, std::nullopt},
        {"worker of 65", [&](PoolSnapshot& p) { p.pools[0].worker = worker65; },
         Expected{TextId::OpPool1WorkerTooLong, CheckField::PoolWorker, 1}},
        {"worker with a comma", [](PoolSnapshot& p) { p.pools[0].worker = "rig,1"; },
         Expected{TextId::OpIllegalInputCharacter, CheckField::PoolWorker, 1}},
        {"url checked before worker",
         [](PoolSnapshot& p) {
             // Both fields hold a comma and the URL is reported, so the URL is checked before the
             // worker.
             p.pools[0].url = "a,b";
             p.pools[0].worker = "c,d";
         },
         Expected{TextId::OpIllegalInputCharacter, CheckField::PoolUrl, 1}},
        // The password goes into the same pool text: the same characters are refused, and "::"
        // (the text's field separator) anywhere, which would let a field rewrite the others.
        {"password with '::' would rewrite the worker",
         [](PoolSnapshot& p) { p.pools[0].password = "x::worker1::evil"; },
         Expected{TextId::OpIllegalInputCharacter, CheckField::PoolPassword, 1}},
        {"password with a blank in row 3",
         [](PoolSnapshot& p) { p.pools[2] = PoolSlot{true, "u", "w", "a b", SuffixRule::None, ""}; },
         Expected{TextId::OpIllegalInputCharacter, CheckField::PoolPassword, 3}},
        {"password with a single ':' passes", [](PoolSnapshot& p) { p.pools[0].password = "d:1024"; }, std::nullopt},
        {"worker with '::'", [](PoolSnapshot& p) { p.pools[0].worker = "rig::pwd1::y"; },
         Expected{TextId::OpIllegalInputCharacter, CheckField::PoolWorker, 1}},
        {"url with '::'", [](PoolSnapshot& p) { p.pools[0].url = "stratum+tcp://a::worker1::b"; },
         Expected{TextId::OpIllegalInputCharacter, CheckField::PoolUrl, 1}},
        {"worker checked before password",
         [](PoolSnapshot& p) {
             // Worker and password are both bad and the worker is reported, so within a row the
             // order is URL, worker, password.
             p.pools[0].worker = "c,d";
             p.pools[0].password = "e,f";
         },
         Expected{TextId::OpIllegalInputCharacter, CheckField::PoolWorker, 1}},
        {"row 2 unchecked with a bad password", [](PoolSnapshot& p) { p.pools[1].password = "a::b"; }, std::nullopt},
        {"row 2 unchecked with an over-long url", [&](PoolSnapshot& p) { p.pools[1].url = url193; }, std::nullopt},
        {"row 2 checked with an over-long url",
         [&](PoolSnapshot& p) { p.pools[1] = PoolSlot{true, url193, "w", "", SuffixRule::None, ""}; },
         Expected{TextId::OpPool2UrlTooLong, CheckField::PoolUrl, 2}},
        {"row 3 worker too long",
         [&](PoolSnapshot& p) { p.pools[2] = PoolSlot{true, "u", worker65, "", SuffixRule::None, ""}; },
         Expected{TextId::OpPool3WorkerTooLong, CheckField::PoolWorker, 3}},
        {"custom suffix empty in row 3",
         [](PoolSnapshot& p) { p.pools[2] = PoolSlot{true, "u", "w", "", SuffixRule::Custom, ""}; },
         Expected{TextId::OpSuffix3Empty, CheckField::CustomSuffix, 3}},
        {"custom with ip, suffix empty in row 1", [](PoolSnapshot& p) { p.pools[0].suffix = SuffixRule::CustomWithIp; },
         Expected{TextId::OpSuffix1Empty, CheckField::CustomSuffix, 1}},
        {"custom suffix of 33 in row 2",
         [](PoolSnapshot& p) { p.pools[1] = PoolSlot{true, "u", "w", "", SuffixRule::Custom, std::string(33, 'a')}; },
         Expected{TextId::OpSuffix2TooLong, CheckField::CustomSuffix, 2}},
        {"custom suffix of 32 passes",
         [](PoolSnapshot& p) {
             // 32 characters is the longest custom suffix accepted; the row 2 case above shows 33
             // refused.
             p.pools[0].suffix = SuffixRule::Custom;
             p.pools[0].customSuffix = std::string(32, 'a');
         },
         std::nullopt},
        {"ip suffix ignores an empty custom suffix", [](PoolSnapshot& p) { p.pools[0].suffix = SuffixRule::Ip; },
         std::nullopt},
        {"row 1 fails before row 2",
         [&](PoolSnapshot& p) {
             // Row 1 has a bad worker and row 2 a bad URL; the row 1 failure is returned, so rows
             // are checked in order and only the first failure is kept.
             p.pools[0].worker = worker65;
             p.pools[1] = PoolSlot{true, url193, "w", "", SuffixRule::None, ""};
         },
         Expected{TextId::OpPool1WorkerTooLong, CheckField::PoolWorker, 1}},
    };
    // Each case edits its own fresh copy of the baseline, so edits never carry over to the next
    // case.
    for (const Case& c : cases) {
        PoolSnapshot p = validPools();
        c.edit(p);
        // Disabled rows are not checked, as the unchecked row 2 cases with a bad password or an
        // over-long URL show by passing.
        expectFailure(checkPoolPanel(p), c.expected, c.name);
    }
}

TEST(OperationChecks, CustomSuffixTakesLettersAndDigitsOnly) {
    // Any mix of letters and digits passes; the empty text passes here because emptiness is
    // refused earlier by the panel check.
    expectFailure(checkCustomSuffixText("Rack12b", 2), std::nullopt, "letters and digits");
    expectFailure(checkCustomSuffixText("", 1), std::nullopt, "empty (checked at start)");
    expectFailure(checkCustomSuffixText("ab-c", 1),
                  Expected{TextId::OpInvalidSuffixCharacter, CheckField::CustomSuffix, 1, "-"}, "dash");
    // The second argument comes back as the slot, and a multi-byte UTF-8 character is reported as
    // one whole character, not as its first byte.
    expectFailure(checkCustomSuffixText("a矿b", 3),
                  Expected{TextId::OpInvalidSuffixCharacter, CheckField::CustomSuffix, 3, "矿"},
                  "a multi-byte character is named whole");
    // The refused character is the failure's argument and is put into the text of both languages.
    const CheckFailure f{TextId::OpInvalidSuffixCharacter, CheckField::CustomSuffix, 1, "-"};
    EXPECT_EQ(f.message(Language::English), "Invalid character -");
    EXPECT_EQ(f.message(Language::Chinese), "不支持字符 - (仅支持字母和数字)");
}

TEST(OperationChecks, PasswordPanel) {
    struct Case {
        const char *oldPassword, *newPassword, *confirmation;
        std::optional<Expected> expected;
    };
    const std::string p32(32, 'p'), p33(33, 'p');
    // Cases in check order: an empty old password first, even when all three are empty; then an
    // empty new one; then an empty confirmation, reported with the new-password text but on the
    // confirmation field; then a mismatch; then the 32-character limit, which a 33-character
    // password with a wrong confirmation never reaches.
    const Case cases[] = {
        {"old", "new", "new", std::nullopt},
        {"", "new", "new", Expected{TextId::OpInputOldPassword, CheckField::OldPassword}},
        {"", "", "", Expected{TextId::OpInputOldPassword, CheckField::OldPassword}},
        {"old", "", "new", Expected{TextId::OpInputNewPassword, CheckField::NewPassword}},
        {"old", "new", "", Expected{TextId::OpInputNewPassword, CheckField::ConfirmPassword}},
        {"old", "new", "newer", Expected{TextId::OpPasswordsDiffer, CheckField::ConfirmPassword}},
        {"old", p32.c_str(), p32.c_str(), std::nullopt},
        {"old", p33.c_str(), p33.c_str(), Expected{TextId::OpMaxPasswordLength, CheckField::NewPassword}},
        {"old", p33.c_str(), "x", Expected{TextId::OpPasswordsDiffer, CheckField::ConfirmPassword}},
    };
    // The label joins the three inputs with slashes, for example "old/new/newer".
    for (const Case& c : cases)
        expectFailure(checkPasswordPanel(c.oldPassword, c.newPassword, c.confirmation), c.expected,
                      std::string(c.oldPassword) + "/" + c.newPassword + "/" + c.confirmation);
    // Each listed account is accepted; root, which is not in the list, is refused with that name
    // as the argument.
    for (const char* account : kPasswordAccounts) expectFailure(checkPasswordAccount(account), std::nullopt, account);
    expectFailure(checkPasswordAccount("root"), Expected{TextId::OpUnknownAccount, CheckField::Account, 0, "root"},
                  "root");
}

TEST(OperationChecks, FrequencyFieldAndBounds) {
    ToolSettings settings;
    // A default ToolSettings gives bounds of -10 to 100 percent.
    const FrequencyBounds bounds = frequencyBounds(settings);
    EXPECT_EQ(bounds.minimum, -10);
    EXPECT_EQ(bounds.maximum, 100);
    // An empty field gives no value, so no adjustment is made.
    EXPECT_EQ(frequencyFromField("", false), std::nullopt) << "an empty field does nothing";
    // The down flag negates the number, so "10" down is -10; trailing letters are ignored, so
    // "12ab" reads 12.
    EXPECT_EQ(frequencyFromField("10", true), -10);
    EXPECT_EQ(frequencyFromField("12ab", false), 12);
    struct Case {
        const char* field;
        bool down;
        bool refused;
    };
    // Boundary cases: 10 down gives -10, the minimum, and passes while 11 down fails; 100 up
    // passes and 101 fails; 0 passes in either direction.
    const Case cases[] = {{"10", true, false},  {"11", true, true},  {"100", false, false},
                          {"101", false, true}, {"0", false, false}, {"0", true, false}};
    for (const Case& c : cases) {
        // Every field in the table is non-empty, so frequencyFromField returns a value each time
        // and the dereference has something to read.
        const auto failure = checkFrequencyPercent(*frequencyFromField(c.field, c.down), bounds);
        EXPECT_EQ(failure.has_value(), c.refused) << c.field << (c.down ? " down" : " up");
        if (failure) {
            // Each out-of-range value gets the same text, the one listed for OpValueOutOfRange
            // below.
            EXPECT_EQ(failure->message(Language::Chinese), "输入数值超出允许范围");
        }
    }
    // Bounds follow the settings: with -5 to 5, 6 is refused while -5, the minimum itself, is
    // accepted.
    settings.freqAdjustPercentMinimum = -5;
    settings.freqAdjustPercentMaximum = 5;
    EXPECT_TRUE(checkFrequencyPercent(6, frequencyBounds(settings)));
    EXPECT_FALSE(checkFrequencyPercent(-5, frequencyBounds(settings)));
}

TEST(OperationChecks, ExportFolderLevelsAndCoins) {
    testing::TempDir dir;
    // An existing writable folder passes; each failing case carries the tested path as its
    // argument.
    expectFailure(checkExportFolder(dir.path()), std::nullopt, "existing folder");
    expectFailure(checkExportFolder(dir.file("gone")),
                  Expected{TextId::OpFolderMissing, CheckField::ExportFolder, 0, dir.file("gone")}, "missing folder");
    testing::writeFile(dir.file("plain"), "x");
    expectFailure(checkExportFolder(dir.file("plain")),
                  Expected{TextId::OpFolderNotAFolder, CheckField::ExportFolder, 0, dir.file("plain")}, "a file");
    const std::string locked = dir.file("locked");
    // Owner read and execute without write leaves the folder present but not writable.
    std::filesystem::create_directory(locked);
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    if (::geteuid() != 0)  // the superuser may write anywhere
        expectFailure(checkExportFolder(locked),
                      Expected{TextId::OpFolderNotWritable, CheckField::ExportFolder, 0, locked}, "read-only folder");
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);

    ToolSettings settings;
    // user2Sel keeps its default, which reads back as level 0.
    settings.user1Sel = 2;
    settings.user3Sel = 1;
    const PermissionLevels stored = storedPermissionLevels(settings);
    EXPECT_EQ(stored.user1, 2);
    EXPECT_EQ(stored.user2, 0);
    EXPECT_EQ(stored.user3, 1);
    expectFailure(checkPermissionLevels(stored), std::nullopt, "stored");
    // Levels 0 to 2 are accepted while 3 and -1 are refused, with the user's number as the slot
    // and the user's name as the argument.
    expectFailure(checkPermissionLevels({0, 3, 0}),
                  Expected{TextId::OpLevelOutOfRange, CheckField::PermissionLevel, 2, "user2"},
                  "LEVEL_255 is for super only");
    expectFailure(checkPermissionLevels({-1, 0, 0}),
                  Expected{TextId::OpLevelOutOfRange, CheckField::PermissionLevel, 1, "user1"}, "negative");

    // Coin indices 0 to 2 map to names and 3 gives an empty name; isCoinName matches case by case,
    // so "btc" is not a coin.
    EXPECT_EQ(coinName(0), "BTC");
    EXPECT_EQ(coinName(1), "DCR");
    EXPECT_EQ(coinName(2), "HC");
    EXPECT_EQ(coinName(3), "") << "no coin chosen";
    EXPECT_TRUE(isCoinName("HC"));
    EXPECT_FALSE(isCoinName("btc"));
}

// Pins the exact texts of both languages, including the full-width punctuation of the Chinese
// ones.
TEST(OperationChecks, MessagesInBothLanguages) {
    struct Case {
        TextId id;
        const char *english, *chinese;
    };
    const Case cases[] = {
        {TextId::OpScanMinerIp, "Please scan the miner IP.", "请扫描矿机IP"},
        {TextId::OpSelectMinerIp, "Please select the miner IP.", "请选择矿机IP"},
        {TextId::OpSelectPool1, "Please select Pool 1.", "请勾选矿池1"},
        {TextId::OpIllegalInputCharacter, "Illegal input character.", "输入字符非法"},
        {TextId::OpPool2UrlTooLong, "Pool 2 url is too long.", "矿池2 Url太长"},
        {TextId::OpPool3WorkerTooLong, "Pool 3 worker is too long.", "矿池3 矿工太长"},
        {TextId::OpSuffix1Empty, "The custom suffix of worker 1 can not be empty.", "矿工1自定义后缀不能为空"},
        {TextId::OpSuffix2TooLong, "The custom suffix of worker 2 is too long.", "矿工2自定义后缀太长"},
        {TextId::OpInputOldPassword, "Please input old password.", "请输入旧密码！"},
        {TextId::OpInputNewPassword, "Please input new password.", "请输入新密码！"},
        {TextId::OpPasswordsDiffer, "The new passwords are different, input again.", "新密码不一致，请重新输入！"},
        {TextId::OpMaxPasswordLength, "The max password length is 32.", "密码长度最大为32位！"},
        {TextId::OpValueOutOfRange, "The input value is out of range", "输入数值超出允许范围"},
        {TextId::OpExportStarting, "Starting", "正在导出"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(c.id, Language::English), c.english);
        EXPECT_EQ(text(c.id, Language::Chinese), c.chinese);
    }
}

}  // namespace
}  // namespace tarnix

namespace tarnix {
namespace {

TEST(OperationChecks, UpgradeFilesOfTheCommandLine) {
    // The cases below hold references to these two selections, which live until the loop ends.
    FirmwareSelection one{{"a.bin"}};
    FirmwareSelection two{{"a.bin", "b.bin"}};
    struct Case {
        const char* name;
        const FirmwareSelection& selection;
        bool liquid;
        bool confirmed;
        const char* refusal;  // the start of the message; nullptr: accepted
    } cases[] = {
        {"one ordinary file", one, false, false, nullptr},
        {"several files: no image would fit any miner", two, false, false, "one firmware file at a time: 2"},
        {"several files, even confirmed", two, true, true, "one firmware file at a time"},
        {"liquid cooling without --liquid", one, true, false, "the firmware is a liquid-cooling firmware"},
        {"liquid cooling confirmed", one, true, true, nullptr},
        {"--liquid with an ordinary file does no harm", one, false, true, nullptr},
    };
    // Several files are refused whatever the flags, with the file count after the colon; a
    // liquid-cooling firmware needs the confirmation flag, which does nothing for an ordinary
    // file.
    for (const Case& c : cases) {
        // The result is empty on acceptance and holds the refusal message otherwise.
        const auto refused = checkUpgradeFiles(c.selection, c.liquid, c.confirmed);
        if (c.refusal == nullptr) {
            // value_or is evaluated only when the expectation fails, to print the unexpected
            // message.
            EXPECT_FALSE(refused) << c.name << ": " << refused.value_or("");
        } else {
            ASSERT_TRUE(refused) << c.name;
            // rfind from position 0 can only match at the start, so a result of 0 means the
            // message begins with the expected text.
            EXPECT_EQ(refused->rfind(c.refusal, 0), 0u) << c.name << ": " << *refused;
        }
    }
}

}  // namespace
}  // namespace tarnix
