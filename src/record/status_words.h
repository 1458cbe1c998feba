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
};

// The internal word (as operations report it).
std::string_view internalWord(StatusWord word);
// The word as the Status cell shows it in a language.
std::string_view displayWord(StatusWord word, Language lang);

// The text to show for an operation's result text: an internal word translated by the table when
// the language is English; anything else unchanged.
std::string_view statusDisplayText(std::string_view resultText, Language lang);

}  // namespace tarnix
