#pragma once
// The status words of the table's Status cell. Operations and the scan keep their outcomes as the
// internal (Chinese) words; this one table gives the word to show: translated when the language is
// English, unchanged in Chinese. Any other text (an error text of the protocol client, "Version
// Err", "Starting") is shown as it is.

#include <string>
#include <string_view>

#include "common/text_table.h"

namespace tarnix {

enum class StatusWord {
    Success,         // "成功"
    Failed,          // "失败"
    Running,         // "正常运行"
    Fault,           // "故障"
    Shutdown,        // "关机"
    Transferring,    // "传输固件"
    Upgrading,       // "正在升级"
    UpgradeSuccess,  // "升级成功"
    UpgradeFailed,   // "升级失败"
    Transferred,     // "已传输": the image went over to a miner that cannot report how its upgrade ends
    Unknown,         // "结果未知": the request went out and no answer came (or the run stopped meanwhile):
                     // the miner may have acted
};

// What a per-miner outcome means to the one who asked: the result lines ("ok" true, false or
// null in JSON), the exit status, the summary's buckets and the HTTP jobs all read it from here.
enum class Outcome {
    Succeeded,
    Failed,
    Unknown,  // the miner may or may not have acted: not to be repeated blindly
};
// Success, UpgradeSuccess, Transferred: Succeeded; Failed, UpgradeFailed: Failed; Unknown, and an
// upgrade still Transferring or Upgrading when its line is written: Unknown. The scan's words
// (Running, Fault, Shutdown) are no outcome of an operation: Unknown.
Outcome outcomeOf(StatusWord word);
// The JSON value of "ok": "true", "false" or "null".
std::string_view outcomeJson(Outcome outcome);

// The internal word (as operations report it).
std::string_view internalWord(StatusWord word);
// The word as the Status cell shows it in a language.
std::string_view displayWord(StatusWord word, Language lang);

// The text to show for an operation's result text: an internal word translated by the table when
// the language is English; anything else unchanged.
std::string_view statusDisplayText(std::string_view resultText, Language lang);

}  // namespace tarnix
