#pragma once
// The checks made before a batch operation starts, shared by the window's panels and dialogs and
// by the command-line verbs: each gives the first failure as the text to show and the field it
// is about (the window puts the focus there; the command line names it). Nothing here shows
// anything or sends anything.

#include <optional>
#include <string>
#include <string_view>

#include "common/text_table.h"
#include "operations/check_failure.h"
#include "operations/firmware_file.h"
#include "protocol/operation_params.h"
#include "settings/tool_settings.h"

namespace tarnix {

inline constexpr size_t kMaxPoolUrlBytes = 192;
inline constexpr size_t kMaxPoolWorkerBytes = 64;
inline constexpr size_t kMaxCustomSuffixBytes = 32;
inline constexpr size_t kMaxNewPasswordBytes = 32;

// Selection check: an empty table, then no checked row.
std::optional<CheckFailure> checkSelection(int rowCount, int checkedCount);

// The pool panel as copied for the operation, in the order of its checks: Pool 1 checked; then
// for slot 1 and each further checked slot the URL length and characters, the worker length and
// characters, the password's characters, and for the custom suffix rules an empty or over-long
// suffix.
std::optional<CheckFailure> checkPoolPanel(const PoolSnapshot& pools);
// A custom suffix as typed: letters and digits only. The failure names the first other character.
std::optional<CheckFailure> checkCustomSuffixText(std::string_view suffix, int slot);
// Characters a pool URL, worker or password may not hold: white space, ';', '|', ',' and the
// field separator "::" of the key/value pool text.
bool hasIllegalPoolCharacter(std::string_view text);

// The password panel: old password, new password, confirmation, equality, length of the new one.
std::optional<CheckFailure> checkPasswordPanel(std::string_view oldPassword, std::string_view newPassword,
                                               std::string_view confirmation);
// The accounts of the password panel, in the order its box offers them.
inline constexpr const char* kPasswordAccounts[] = {"admin", "super", "user1", "user2", "user3"};
std::optional<CheckFailure> checkPasswordAccount(std::string_view account);

// Frequency bounds of the settings (FreqAdjustPercentMinimum, FreqAdjustPercentMaximum).
struct FrequencyBounds {
    int minimum = -10;
    int maximum = 100;
};
FrequencyBounds frequencyBounds(const ToolSettings& settings);
// The frequency dialog's field: its leading digits, negated for "Down(-)". Nothing for an empty
// field (the dialog then stays open without a message).
std::optional<int> frequencyFromField(std::string_view digits, bool down);
std::optional<CheckFailure> checkFrequencyPercent(int percent, const FrequencyBounds& bounds);

// The log export's folder must exist.
std::optional<CheckFailure> checkExportFolder(const std::string& folder);

// The stored permission levels ([PERM] User1Sel..User3Sel) as the operation's input.
PermissionLevels storedPermissionLevels(const ToolSettings& settings);
// Each user level 0..2.
std::optional<CheckFailure> checkPermissionLevels(const PermissionLevels& levels);

// The firmware choice of a command-line upgrade, before anything is sent: one file only (several
// files give no image to any miner), and a liquid-cooling firmware only with the operator's
// explicit confirmation (`liquidConfirmed`, the command line's --liquid; the window asks twice
// instead). The message of the first failure, or nothing.
std::optional<std::string> checkUpgradeFiles(const FirmwareSelection& selection, bool liquidImage,
                                             bool liquidConfirmed);

// CoinType 0, 1, 2 → "BTC", "DCR", "HC"; any other value: no coin chosen (empty).
std::string coinName(int coinType);
bool isCoinName(std::string_view coin);

}  // namespace tarnix
