/*
 * Validates operator input before a batch operation: the pool panel, a custom suffix, the password
 * panel and account, the frequency field and bounds, the export folder, the permission levels and
 * a command-line firmware choice. Each check tests its rules in a fixed order and returns only the
 * first failure as a CheckFailure, which carries a text id, the field to point at, a slot or user
 * number and an optional argument that message() puts into the translated text. The upgrade check
 * returns a plain message instead. A few helpers map settings to bounds and levels and coin types
 * to names.
 */
#include "operations/operation_checks.h"

#include <array>
#include <filesystem>

#include <unistd.h>

#include "common/strings.h"

namespace tarnix {
namespace {

// Each of these tables is indexed by slot number minus one, so slot 2 gets the second entry.
constexpr std::array<TextId, 3> kUrlTooLong = {TextId::OpPool1UrlTooLong, TextId::OpPool2UrlTooLong,
                                               TextId::OpPool3UrlTooLong};
constexpr std::array<TextId, 3> kWorkerTooLong = {TextId::OpPool1WorkerTooLong, TextId::OpPool2WorkerTooLong,
                                                  TextId::OpPool3WorkerTooLong};
constexpr std::array<TextId, 3> kSuffixEmpty = {TextId::OpSuffix1Empty, TextId::OpSuffix2Empty, TextId::OpSuffix3Empty};
constexpr std::array<TextId, 3> kSuffixTooLong = {TextId::OpSuffix1TooLong, TextId::OpSuffix2TooLong,
                                                  TextId::OpSuffix3TooLong};

// Only ASCII is accepted, so the result does not depend on the locale the way isalnum can.
bool isAsciiLetterOrDigit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Bytes of the UTF-8 character that starts with `lead` (1 for a stray byte).
size_t utf8Length(unsigned char lead) {
    // Continuation bytes 0x80..0xBF fall through to 1, so a stray byte is reported by itself.
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// The caller must pass a number from 1 to 3, because it indexes the three-entry text tables
// directly.
std::optional<CheckFailure> checkSlot(const PoolSlot& slot, int number) {
    const size_t i = static_cast<size_t>(number - 1);
    // Each field's length is checked before its characters, so an over-long URL with a space
    // reports its length.
    if (slot.url.size() > kMaxPoolUrlBytes) return CheckFailure{kUrlTooLong[i], CheckField::PoolUrl, number, {}};
    if (hasIllegalPoolCharacter(slot.url))
        return CheckFailure{TextId::OpIllegalInputCharacter, CheckField::PoolUrl, number, {}};
    if (slot.worker.size() > kMaxPoolWorkerBytes)
        return CheckFailure{kWorkerTooLong[i], CheckField::PoolWorker, number, {}};
    if (hasIllegalPoolCharacter(slot.worker))
        return CheckFailure{TextId::OpIllegalInputCharacter, CheckField::PoolWorker, number, {}};
    // The password goes into the same pool text as the URL and the worker: the same characters
    // would break it up, and a "::" would let it rewrite the other fields.
    if (hasIllegalPoolCharacter(slot.password))
        return CheckFailure{TextId::OpIllegalInputCharacter, CheckField::PoolPassword, number, {}};
    // Other suffix rules ignore customSuffix entirely, so leftover text there never fails.
    if (slot.suffix == SuffixRule::Custom || slot.suffix == SuffixRule::CustomWithIp) {
        if (slot.customSuffix.empty()) return CheckFailure{kSuffixEmpty[i], CheckField::CustomSuffix, number, {}};
        if (slot.customSuffix.size() > kMaxCustomSuffixBytes)
            return CheckFailure{kSuffixTooLong[i], CheckField::CustomSuffix, number, {}};
    }
    return std::nullopt;
}

}  // namespace

// Only patterns that contain %s get the argument, so texts without a placeholder come back
// unchanged even when an argument is set.
std::string CheckFailure::message(Language lang) const {
    const std::string pattern(tarnix::text(text, lang));
    if (pattern.find("%s") == std::string::npos) return pattern;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return format(pattern.c_str(), argument.c_str());
#pragma GCC diagnostic pop
}

// An empty table is reported first, and the number 0 means no slot.
std::optional<CheckFailure> checkSelection(int rowCount, int checkedCount) {
    if (rowCount <= 0) return CheckFailure{TextId::OpScanMinerIp, CheckField::Selection, 0, {}};
    if (checkedCount <= 0) return CheckFailure{TextId::OpSelectMinerIp, CheckField::Selection, 0, {}};
    return std::nullopt;
}

bool hasIllegalPoolCharacter(std::string_view text) {
    // "::" separates the fields of the key/value pool text.
    if (text.find("::") != std::string_view::npos) return true;
    // Only ASCII whitespace and the listed separators are refused; a single ':' passes, for
    // example in "host:3333".
    for (const char c : text) {
        switch (c) {
            case ' ':
            case '\t':
            case '\n':
            case '\v':
            case '\f':
            case '\r':
            case ';':
            case '|':
            case ',':
                return true;
            default:
                break;
        }
    }
    return false;
}

std::optional<CheckFailure> checkPoolPanel(const PoolSnapshot& pools) {
    // Pool 1 must be enabled, and a disabled Pool 1 fails before any slot is looked at.
    if (!pools.pools[0].enabled) return CheckFailure{TextId::OpSelectPool1, CheckField::Pool1Check, 1, {}};
    for (int n = 1; n <= 3; ++n) {
        const PoolSlot& slot = pools.pools[static_cast<size_t>(n - 1)];
        // Slot 1 is always validated, while slots 2 and 3 are validated only when enabled, so a
        // disabled slot may hold text that would otherwise fail.
        if (n > 1 && !slot.enabled) continue;
        if (auto failure = checkSlot(slot, n)) return failure;
    }
    return std::nullopt;
}

// An empty suffix passes here; checkSlot reports an empty one.
std::optional<CheckFailure> checkCustomSuffixText(std::string_view suffix, int slot) {
    for (size_t i = 0; i < suffix.size();) {
        const auto c = static_cast<unsigned char>(suffix[i]);
        if (isAsciiLetterOrDigit(c)) {
            ++i;
            continue;
        }
        // The reported character is clamped to the bytes that remain. For example, for "ab€" the
        // scan stops at index 2 on lead byte 0xE2, giving length 3 and the argument "€". A
        // sequence cut off at the end yields only its remaining bytes.
        const size_t length = std::min(utf8Length(c), suffix.size() - i);
        return CheckFailure{TextId::OpInvalidSuffixCharacter, CheckField::CustomSuffix, slot,
                            std::string(suffix.substr(i, length))};
    }
    return std::nullopt;
}

std::optional<CheckFailure> checkPasswordPanel(std::string_view oldPassword, std::string_view newPassword,
                                               std::string_view confirmation) {
    // Emptiness is tested first, then equality, then length, so an over-long new password that
    // differs from the confirmation reports the mismatch.
    if (oldPassword.empty()) return CheckFailure{TextId::OpInputOldPassword, CheckField::OldPassword, 0, {}};
    if (newPassword.empty()) return CheckFailure{TextId::OpInputNewPassword, CheckField::NewPassword, 0, {}};
    // An empty confirmation reuses the new-password text but points at the confirmation field.
    if (confirmation.empty()) return CheckFailure{TextId::OpInputNewPassword, CheckField::ConfirmPassword, 0, {}};
    if (newPassword != confirmation) return CheckFailure{TextId::OpPasswordsDiffer, CheckField::ConfirmPassword, 0, {}};
    if (newPassword.size() > kMaxNewPasswordBytes)
        return CheckFailure{TextId::OpMaxPasswordLength, CheckField::NewPassword, 0, {}};
    return std::nullopt;
}

std::optional<CheckFailure> checkPasswordAccount(std::string_view account) {
    // The match is exact and case-sensitive, so "Admin" fails and is named in the failure.
    for (const char* known : kPasswordAccounts)
        if (account == known) return std::nullopt;
    return CheckFailure{TextId::OpUnknownAccount, CheckField::Account, 0, std::string(account)};
}

FrequencyBounds frequencyBounds(const ToolSettings& settings) {
    return {settings.freqAdjustPercentMinimum, settings.freqAdjustPercentMaximum};
}

std::optional<int> frequencyFromField(std::string_view digits, bool down) {
    if (digits.empty()) return std::nullopt;
    // Parsing stops at the first non-digit, so "12x" with down gives -12, and "x5" gives 0, not
    // nothing.
    long long value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') break;
        // The clamp to 1000000000 keeps the value, and its negation, within int; "99999999999"
        // gives 1000000000, and the later range check rejects it.
        value = std::min<long long>(value * 10 + (c - '0'), 1000000000LL);
    }
    return static_cast<int>(down ? -value : value);
}

std::optional<CheckFailure> checkFrequencyPercent(int percent, const FrequencyBounds& bounds) {
    // Both bounds are inclusive; with the defaults -10 and 100, both -10 and 100 pass and 101
    // fails.
    if (percent < bounds.minimum || percent > bounds.maximum)
        return CheckFailure{TextId::OpValueOutOfRange, CheckField::Frequency, 0, {}};
    return std::nullopt;
}

std::optional<CheckFailure> checkExportFolder(const std::string& folder) {
    // The error_code overload does not throw, and a failed status query reads as not existing, so
    // it reports the folder as missing.
    std::error_code ec;
    const auto status = std::filesystem::status(folder, ec);
    if (folder.empty() || !std::filesystem::exists(status))
        return CheckFailure{TextId::OpFolderMissing, CheckField::ExportFolder, 0, folder};
    if (!std::filesystem::is_directory(status))
        return CheckFailure{TextId::OpFolderNotAFolder, CheckField::ExportFolder, 0, folder};
    // Each miner's archive is created there: a folder that refuses new files fails every miner.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return CheckFailure{TextId::OpFolderNotWritable, CheckField::ExportFolder, 0, folder};
    return std::nullopt;
}

PermissionLevels storedPermissionLevels(const ToolSettings& settings) {
    return {settings.user1Sel, settings.user2Sel, settings.user3Sel};
}

// The failure's number is the user from 1 to 3, and its argument is "user" followed by that
// number, for example "user2".
std::optional<CheckFailure> checkPermissionLevels(const PermissionLevels& levels) {
    const int values[] = {levels.user1, levels.user2, levels.user3};
    for (int i = 0; i < 3; ++i)
        if (values[i] < 0 || values[i] > 2)
            return CheckFailure{TextId::OpLevelOutOfRange, CheckField::PermissionLevel, i + 1,
                                "user" + std::to_string(i + 1)};
    return std::nullopt;
}

std::string coinName(int coinType) {
    static constexpr const char* kCoins[] = {"BTC", "DCR", "HC"};
    // An out-of-range type gives an empty string rather than indexing past the table.
    return coinType >= 0 && coinType < 3 ? kCoins[coinType] : std::string();
}

// The comparison is exact, so lowercase "btc" is not a coin name.
bool isCoinName(std::string_view coin) { return coin == "BTC" || coin == "DCR" || coin == "HC"; }

}  // namespace tarnix

namespace tarnix {

std::optional<std::string> checkUpgradeFiles(const FirmwareSelection& selection, bool liquidImage,
                                             bool liquidConfirmed) {
    // The count check comes before the liquid check, so several files are reported even when one
    // of them is liquid.
    if (selection.severalFiles())
        return "one firmware file at a time: " + std::to_string(selection.paths.size()) +
               " were given, and no image of several files fits any miner";
    if (liquidImage && !liquidConfirmed)
        return "the firmware is a liquid-cooling firmware: upgrading puts the miners in liquid-cooling mode, "
               "which affects their warranty; add --liquid to confirm";
    return std::nullopt;
}

}  // namespace tarnix
