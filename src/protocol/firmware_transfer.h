#pragma once
// Firmware transfer to one miner, and the poll that asks a miner how its upgrade ended.
//
// Typed generation (API version 4 and above): the brand option first when NoTarnixBrand asks for
// it (configuration item 3, outcome ignored), then command type 7 with an empty data part, the
// firmware stream on the same connection, and the plain result read with 100 polls.
// Legacy generation (API version 1 to 3): a compatibility check of the file against the miner
// (platform 0: firmware age against build date; platform 1: the power-supply version), then the
// short frame "MT03" followed by the stream; byte 6 of the reply judges.
//
// The firmware stream: the image length (4 bytes, little-endian), then the image bytes. The bytes
// are sent straight from the checked file's buffer; nothing is copied per miner.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/miner_interface.h"
#include "protocol/operation_exchange.h"
#include "protocol/operation_params.h"
#include "protocol/socket_io.h"

namespace tarnix {

// The final words of an upgrade, as the follow-up writes them into the Status cell, are
// StatusWord::UpgradeSuccess and UpgradeFailed; a miner that cannot report how its upgrade ended
// (below API version 7, legacy miners included) ends with StatusWord::Transferred: the image went
// over and the miner installs it. A success for the exit status, but not UpgradeSuccess, which
// the tool cannot know. The follow-up keeps a miner's last word as the internal text of the word
// (internalWord), or as the miner's own progress text.
// The final words that count as a success: UpgradeSuccess and Transferred.
bool upgradeWordSucceeded(std::string_view word);

// The send buffer of a transfer connection, set before the image goes out.
constexpr int kFirmwareSendBuffer = 65536;
// The piece size when SendFirmwareBurst is 0.
constexpr size_t kFirmwarePiece = 1024;
// Miners from this API version report how their upgrade ended (command type 21); older ones
// count as upgraded once the image was accepted.
constexpr int kUpgradeResultVersion = 7;
// A legacy miner of platform 0 dated this day or later takes only firmware built on or after it.
constexpr int kLegacyBuildDateThreshold = 20190717;

// Image generation of a miner: 2 from API version 10, 1 from 6 to 9, 0 up to 5.
int imageGeneration(int apiVersion);

// What the legacy compatibility check reads from the checked file.
struct LegacyImageFacts {
    int platform = 255;                 // 0 for P0, 1 for P1, 255 when nothing was parsed
    std::optional<uint32_t> buildTime;  // seconds since 1970; empty for kinds that carry none
    uint32_t powerMajor = 0;            // target power-supply version
    uint32_t powerMinor = 0;
};

// The checked firmware as the transfer sees it: read-only, shared by every transfer at once.
// The checked file (fleet/firmware_file.h) implements it.
class FirmwareSource {
public:
    virtual ~FirmwareSource() = default;
    // The bytes for a miner of image generation `generation` whose record list entry is `record`
    // (nullptr when none is known). Empty: nothing fits the miner.
    virtual std::span<const uint8_t> imageFor(int generation, const MinerRecord* record) const = 0;
    virtual LegacyImageFacts legacyFacts() const = 0;
};

// The local calendar date yyyymmdd of a time in seconds since 1970.
int localDateNumber(int64_t seconds);

// The legacy compatibility check. `minerFirmwareDate`: yyyymmdd, 0 unknown (only platform 0 reads
// it); `powerVersionText`: the "Power Version" text of the miner's row, empty without a row (only
// platform 1 reads it). A platform other than 0 and 1 (255: nothing parsed) never passes.
bool legacyCompatible(const LegacyImageFacts& facts, int minerFirmwareDate, std::string_view powerVersionText);

// A send routine: true when every byte went out.
using FirmwareSend = bool (*)(int socket, const void* bytes, size_t size);

// Writes the firmware stream: the four length bytes, the send buffer set to 64 KiB, then the image
// in one send (burst) or in pieces of 1024 bytes and the remainder. Stops at the first failed send
// and returns false (the caller then does not wait for a reply that cannot come).
bool sendFirmwareStream(int socket, std::span<const uint8_t> image, bool burst, FirmwareSend send = sendAll);

struct FirmwareTransferOptions {
    bool burst = true;         // SendFirmwareBurst non-zero
    bool brandOption = false;  // NoTarnixBrand non-zero
    // The "Power Version" text of a miner's table row (empty when it has no row), for the
    // legacy platform-1 check. Unset: the cell of the miner's record list entry.
    std::function<std::string(const std::string& address)> rowPowerVersion;
};

struct FirmwareTransferResult {
    // Success when the miner accepted the image; Unknown when the whole image went out and no
    // reply came (the miner may be installing it: imageSent); else Failed. Status -1 when nothing
    // fitted the miner, the legacy check refused the file, the connection failed or the stream
    // broke off.
    OperationResult outcome;
    // Every byte of the firmware stream went out (whatever the reply).
    bool imageSent = false;
    // The API version (and auxiliary number) the transfer found: the follow-up's poll needs it.
    DetectedApi api;
};

// Transfers the checked firmware to one miner, picking the generation by its API version.
// `firmware` nullptr: nothing to send (Failed, the miner is not contacted for a transfer). A
// miner refused by refusalOf (no answer, unsupported API version) gets nothing. The reason of
// a failure is in the outcome.
FirmwareTransferResult upgradeOneMiner(CMinerInterface& client, const std::string& address,
                                       const FirmwareSource* firmware, const FirmwareTransferOptions& options = {});
// The same with the operation's one detection of the miner.
FirmwareTransferResult upgradeOneMiner(CMinerInterface& client, const std::string& address, const DetectedApi& api,
                                       const FirmwareSource* firmware, const FirmwareTransferOptions& options = {});

// Why a poll of a miner's upgrade brought no final word (the caller asks again).
enum class UpgradeWait {
    NoAnswer,  // no connection, or no reply at all: the word shown so far stays
    Rejected,  // a reply that cannot be read (wrong magic or type, truncated) or that refuses the
               // question (a result code other than 0): the word shown so far stays, the reason is kept
    NoReport,  // a valid reply without a value for "upgrade": "升级失败" meanwhile
    Progress,  // a progress text of the miner ("installing"): shown as it is
};
// A poll short of a final word: why, the word to show meanwhile (empty for NoAnswer and
// Rejected), and what was wrong with the reply (Rejected, NoReport).
struct UpgradePending {
    UpgradeWait why = UpgradeWait::NoAnswer;
    std::string word;
    std::string reason;
};
// The final word of an upgrade ("升级成功", "升级失败", "已传输") and, for a failure, why: the
// miner's own value ("upgrade=not successful") with its cause in the table of reasons.
struct UpgradeFinal {
    std::string word;
    std::string reason;
    std::string cause;
    // Where only the word is wanted (a Status cell, an observer that counts successes).
    operator const std::string&() const { return word; }
};
using UpgradeReport = Result<UpgradeFinal, UpgradePending>;

// Asks a miner how its upgrade ended. `api` is what the transfer found. Below API version 7:
// "已传输" at once, without an exchange (such a miner cannot tell). Otherwise one detection
// attempt renews the version and auxiliary number for the frame (the new firmware may bring
// others), then command type 21. Only a whole reply with the right magic, the echoed type 21 and
// result 0 is read (interpretUpgradeReport); anything else is UpgradeWait::Rejected; no
// connection or no reply: UpgradeWait::NoAnswer.
UpgradeReport pollUpgradeResult(CMinerInterface& client, const std::string& address, const DetectedApi& api);
// The judgement of pollUpgradeResult over the bytes received (`complete`: a whole typed reply).
UpgradeReport interpretUpgradeReply(const uint8_t* reply, size_t received, bool complete);

// How the value of "upgrade" reads, word by word (letters only, any case), from one table:
// a failure word ("failed", "error", "unsuccessful"...) or a success word preceded by a negation
// ("not successful", "no success") is Failed; else a progress word ("installing", "writing"...)
// or a value of digits alone ("45%") is Progress; else a success word ("success",
// "successfully"...) is Succeeded; anything else is Unrecognised, which the report takes as a
// failure with the value as its reason (a final word the tool cannot read is no success).
enum class UpgradeReportWord { Succeeded, Failed, Progress, Unrecognised };
UpgradeReportWord classifyUpgradeWord(std::string_view value);

// The value of the key "upgrade" in a reply text: after "upgrade=" where the key starts the text
// or follows a separator, up to the next ",", ";", "&", "|", line end or NUL, blanks trimmed.
// None when the text has no such key.
std::optional<std::string_view> upgradeValueOf(std::string_view payload);

// The reply text of command type 21: without a value for "upgrade" (no key, or an empty value),
// UpgradeWait::NoReport; otherwise classified as above: "升级成功" or "升级失败" (with the value as
// the reason) for a final word; UpgradeWait::Progress with the value itself for a progress text.
UpgradeReport interpretUpgradeReport(std::string_view payload);

}  // namespace tarnix
