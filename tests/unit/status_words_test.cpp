// The one table of status words: internal word ↔ the word the Status cell shows.

#include <gtest/gtest.h>

#include "record/status_words.h"

namespace tarnix {
namespace {

// For every word: the Chinese display is the internal word itself, and statusDisplayText maps the
// internal text to the same display as displayWord. English is not one to one: Success and
// UpgradeSuccess both show "Success", and Failed and UpgradeFailed both show "Failed". So only
// internal to display is checked.
TEST(StatusWords, InternalWordsAndTheirEnglishDisplay) {
    struct Case {
        StatusWord word;
        const char* internal;
        const char* english;
    };
    const Case cases[] = {
        {StatusWord::Success, "成功", "Success"},          {StatusWord::Failed, "失败", "Failed"},
        {StatusWord::Running, "正常运行", "Running"},      {StatusWord::Fault, "故障", "Fault"},
        {StatusWord::Shutdown, "关机", "Shutdown"},        {StatusWord::Transferring, "传输固件", "Transferring"},
        {StatusWord::Upgrading, "正在升级", "Upgrading"},  {StatusWord::UpgradeSuccess, "升级成功", "Success"},
        {StatusWord::UpgradeFailed, "升级失败", "Failed"}, {StatusWord::Transferred, "已传输", "Transferred"},
        {StatusWord::Unknown, "结果未知", "Unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(internalWord(c.word), c.internal);
        EXPECT_EQ(displayWord(c.word, Language::English), c.english);
        EXPECT_EQ(displayWord(c.word, Language::Chinese), c.internal);
        EXPECT_EQ(statusDisplayText(c.internal, Language::English), c.english);
        EXPECT_EQ(statusDisplayText(c.internal, Language::Chinese), c.internal);
    }
}

// What each word means to the one who asked: "ok" true, false or null.
TEST(StatusWords, OutcomesOfTheWords) {
    // Finished successes map to true and failures to false. Unknown and the two in-progress words
    // map to null.
    const std::pair<StatusWord, const char*> cases[] = {
        {StatusWord::Success, "true"},   {StatusWord::UpgradeSuccess, "true"}, {StatusWord::Transferred, "true"},
        {StatusWord::Failed, "false"},   {StatusWord::UpgradeFailed, "false"}, {StatusWord::Unknown, "null"},
        {StatusWord::Upgrading, "null"}, {StatusWord::Transferring, "null"},
    };
    // outcomeJson gives the JSON literal as text; the internal word labels any failure.
    for (const auto& [word, ok] : cases) EXPECT_EQ(outcomeJson(outcomeOf(word)), ok) << internalWord(word);
}

TEST(StatusWords, OtherTextsAreShownUnchanged) {
    // Only an exact internal word is translated. "成功 " with a trailing space, the empty string and
    // texts outside the table come back unchanged in both languages.
    for (const char* other : {"Incorrect Password", "账号密码错误", "Version Err", "Starting", "", "成功 "}) {
        EXPECT_EQ(statusDisplayText(other, Language::English), other);
        EXPECT_EQ(statusDisplayText(other, Language::Chinese), other);
    }
}

}  // namespace
}  // namespace tarnix
