/*
 * Sends a firmware image to one miner and later interprets the miner's upgrade result.
 * upgradeOneMiner refuses unreachable miners, then takes one of two paths and records whether the
 * whole image went out. The typed path sends a type 7 frame followed by a length-prefixed stream.
 * The legacy path checks compatibility, then sends an MT03 short frame and the same stream on one
 * connection. pollUpgradeResult asks type 21 from kUpgradeResultVersion on, and
 * interpretUpgradeReply, upgradeValueOf and classifyUpgradeWord reduce the reply's upgrade= value
 * to a final word or to a pending state that is asked again.
 */
#include "protocol/firmware_transfer.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <span>

#include "common/log.h"
#include "common/strings.h"
#include "protocol/command_set.h"

namespace tarnix {
namespace {

// The scan's record for the address, empty when the context has none; both transfers use it to
// pick an image.
std::optional<MinerRecord> recordOf(const CMinerInterface& client, const std::string& address) {
    return client.context().lookupRecord(address);
}

// Major and minor number of a "Power Version" text: the first "-" field without its first
// character, and the lowest 4 bits of the third field.
std::pair<uint32_t, uint32_t> minerPowerVersion(std::string_view text) {
    // Example: V12-x-35 gives major 12 and minor 35 & 0xF = 3. A first field of one character
    // gives major 0, and fewer than three fields give minor 0.
    const auto parts = split(text, '-');
    const std::string_view first = parts.empty() ? std::string_view{} : parts[0];
    const uint32_t major = first.size() > 1 ? uint32_t(parseLeadingInteger(first.substr(1))) : 0;
    const uint32_t minor = parts.size() > 2 ? uint32_t(parseLeadingInteger(parts[2])) & 0xFu : 0;
    return {major, minor};
}

// A stream that did not go out whole: the miner has no image to install.
OperationResult streamBrokeOff() {
    // A stop request and a send failure end the same way; only the reason text tells them apart.
    OperationResult result =
        failedBecause(stopRequested() ? "stopped during the transfer" : "the firmware stream broke off");
    return result;
}

OperationResult typedTransfer(CMinerInterface& client, const std::string& address, const DetectedApi& api,
                              const FirmwareSource* firmware, const FirmwareTransferOptions& options, bool& imageSent) {
    // The miner's answer to the brand option does not matter to the transfer.
    if (options.brandOption) configurationItem(client, address, api, config_item::BrandOption, 1);

    // The brand option has already gone out by this point, even when no firmware is given.
    if (firmware == nullptr) return failedBecause("no firmware");
    const auto record = recordOf(client, address);
    // The image is chosen by generation (imageGeneration) and, when the scan knows the miner, by
    // its record.
    const std::span<const uint8_t> image =
        firmware->imageFor(imageGeneration(api.version), record ? &*record : nullptr);
    if (image.empty()) {
        Log(3, "<%s> no firmware image fits API version %d", address.c_str(), api.version);
        return failedBecause(format("no firmware image fits API %d", api.version));
    }
    SentFrame sent =
        client.sendTypedFrameAs(address, command::FirmwareTransfer, nullptr, 0, api.version, api.auxiliary);
    if (!sent) return failedBecause(connectFailureReason());
    if (!sendFirmwareStream(sent->get(), image, options.burst)) {
        Log(3, "<%s> firmware stream of %zu bytes broke off", address.c_str(), image.size());
        return streamBrokeOff();
    }
    // Set only after the length prefix and every image byte went out, so the caller learns that
    // the image was delivered even when the reply turns out bad.
    imageSent = true;
    std::array<uint8_t, kReplyBufferSize> reply{};
    // 100 polls, the reply allowance the catalogue gives the firmware transfer.
    const ReceivedReply read = client.readReplyUntilComplete(std::move(*sent), reply.data(), reply.size(), 100);
    // A miner that closes the connection without a word has not taken the image (it cut the
    // stream short, or refused it); one that stays silent with the connection open may be
    // installing it (Unknown: followed up).
    if (read.received == 0 && read.closed) return failedBecause(kReasonClosedWithoutReply);
    return judgeCommandReply(client, reply.data(), read, command::FirmwareTransfer);
}

OperationResult legacyTransfer(CMinerInterface& client, const std::string& address, const DetectedApi& api,
                               const FirmwareSource* firmware, const FirmwareTransferOptions& options,
                               bool& imageSent) {
    const LegacyImageFacts facts = firmware != nullptr ? firmware->legacyFacts() : LegacyImageFacts{};
    const auto record = recordOf(client, address);
    int date = 0;
    std::string powerVersion;
    // Platform 0 images are judged against the miner's firmware date and platform 1 images against
    // its Power Version text; other platforms fail in legacyCompatible.
    if (facts.platform == 0) {
        // Whether the file fits depends on the miner's firmware age: nothing is sent without it.
        const auto known = firmwareDate(client, address, api);
        if (!known) return failedBecause(kReasonFirmwareDateUnknown);
        date = *known;
    }
    if (facts.platform == 1) {
        // A row callback, when given, takes precedence over the stored record's Power Version
        // column.
        if (options.rowPowerVersion) powerVersion = options.rowPowerVersion(address);
        else if (record) powerVersion = record->get(column::PowerVersion);
    }
    if (!legacyCompatible(facts, date, powerVersion)) {
        Log(3, "<%s> the firmware does not fit this legacy miner", address.c_str());
        return failedBecause("the firmware does not fit this legacy miner");
    }
    if (firmware == nullptr) return failedBecause("no firmware");
    const std::span<const uint8_t> image =
        firmware->imageFor(imageGeneration(api.version), record ? &*record : nullptr);
    if (image.empty()) return failedBecause(format("no firmware image fits API %d", api.version));

    Connection s = client.connect(address, kManagementPort);
    if (!s) return failedBecause(connectFailureReason());
    const std::vector<uint8_t> start = buildLegacyShort(legacy::FirmwareTransfer);
    // The MT03 short frame and the stream share one connection; a failure in either counts as a
    // broken stream.
    if (!sendAll(s->get(), start.data(), start.size()) || !sendFirmwareStream(s->get(), image, options.burst)) {
        Log(3, "<%s> firmware stream of %zu bytes broke off", address.c_str(), image.size());
        return streamBrokeOff();
    }
    imageSent = true;
    std::array<uint8_t, kReplyBufferSize> reply{};
    // Legacy miners get a single read instead of the polled reader.
    const size_t received = client.readReplyOnce(std::move(*s), reply.data(), reply.size());
    return judgeLegacyReply(reply.data(), received, legacy::FirmwareTransfer);
}

}  // namespace

int imageGeneration(int apiVersion) {
    // Example: API 12 gives generation 2, API 7 gives 1, and API 5 or any legacy version gives 0.
    if (apiVersion >= 10) return 2;
    if (apiVersion >= 6) return 1;
    return 0;
}

int localDateNumber(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return 0;
    // tm_year counts from 1900 and tm_mon from 0, so the sum gives the same yyyymmdd number as
    // firmware dates. A failed conversion gives 0.
    return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

bool legacyCompatible(const LegacyImageFacts& facts, int minerFirmwareDate, std::string_view powerVersionText) {
    switch (facts.platform) {
        case 0:
            // The image passes when the miner is dated before kLegacyBuildDateThreshold (date 0
            // included) or when the image has no build time. Otherwise its build day, in local
            // time, must be on or after the threshold.
            if (minerFirmwareDate < kLegacyBuildDateThreshold || !facts.buildTime) return true;
            return localDateNumber(*facts.buildTime) >= kLegacyBuildDateThreshold;
        case 1: {
            const auto [major, minor] = minerPowerVersion(powerVersionText);
            // Both numbers must match exactly; an empty Power Version text gives 0 and 0.
            return major == facts.powerMajor && minor == facts.powerMinor;
        }
        default:
            return false;
    }
}

bool sendFirmwareStream(int socket, std::span<const uint8_t> image, bool burst, FirmwareSend send) {
    const uint32_t length = uint32_t(image.size());
    // Four-byte little-endian length comes first: an image of 0x00012345 bytes sends 45 23 01 00.
    const uint8_t prefix[4] = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
    if (!send(socket, prefix, sizeof prefix)) return false;
    const int bufferSize = kFirmwareSendBuffer;
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    // Burst sends the whole image in one call; an empty image succeeds with only the prefix sent.
    if (burst) return image.empty() || send(socket, image.data(), image.size());
    size_t offset = 0;
    // Otherwise the image goes as full kFirmwarePiece chunks, then the remainder: 2.5 pieces of
    // data give two full sends and one of half a piece.
    for (; offset + kFirmwarePiece <= image.size(); offset += kFirmwarePiece)
        if (!send(socket, image.data() + offset, kFirmwarePiece)) return false;
    if (offset < image.size() && !send(socket, image.data() + offset, image.size() - offset)) return false;
    return true;
}

FirmwareTransferResult upgradeOneMiner(CMinerInterface& client, const std::string& address, const DetectedApi& api,
                                       const FirmwareSource* firmware, const FirmwareTransferOptions& options) {
    FirmwareTransferResult result;
    result.api = api;
    // The refusal is checked first, so neither transfer runs for a miner the detection turned
    // away, and imageSent stays false.
    if (auto refused = refusalOf(api)) {
        result.outcome = *refused;
    } else if (api.speaksTypedFrames()) {
        result.outcome = typedTransfer(client, address, api, firmware, options, result.imageSent);
    } else {
        result.outcome = legacyTransfer(client, address, api, firmware, options, result.imageSent);
    }
    const std::string_view word = internalWord(result.outcome.word);
    // Every outcome is logged with its status word and reason, refusals included.
    Log(3, "<%s> firmware transfer (API version %d): %.*s %s", address.c_str(), api.version, int(word.size()),
        word.data(), result.outcome.reason.c_str());
    return result;
}

FirmwareTransferResult upgradeOneMiner(CMinerInterface& client, const std::string& address,
                                       const FirmwareSource* firmware, const FirmwareTransferOptions& options) {
    // Calls detectApi itself, then runs the overload above.
    return upgradeOneMiner(client, address, detectApi(client, address), firmware, options);
}

UpgradeReport pollUpgradeResult(CMinerInterface& client, const std::string& address, const DetectedApi& api) {
    // Nothing to ask: the image went over, how the miner's installation ends is not known.
    if (api.version < kUpgradeResultVersion) return UpgradeFinal{std::string(internalWord(StatusWord::Transferred))};
    const auto noAnswer = [] { return Unexpected(UpgradePending{UpgradeWait::NoAnswer, {}, {}}); };
    DetectedApi current = api;
    // Detects afresh and uses the new version and number only if the miner still speaks typed
    // frames; otherwise the frame carries the version given for the transfer.
    const auto identity = client.detectApiVersion(address);
    if (!identity) return noAnswer();
    DetectedApi fresh;
    fresh.version = identity->version;
    fresh.auxiliary = identity->auxiliary;
    if (fresh.speaksTypedFrames()) current = fresh;
    SentFrame sent =
        client.sendTypedFrameAs(address, command::UpgradeResult, nullptr, 0, current.version, current.auxiliary);
    if (!sent) return noAnswer();
    std::array<uint8_t, kReplyBufferSize> reply{};
    const ReceivedReply read = client.readReplyUntilComplete(std::move(*sent), reply.data(), reply.size(), 10);
    // A failed detection, a failed send and an empty read all become a NoAnswer pending state.
    if (read.received == 0) return noAnswer();
    UpgradeReport report = interpretUpgradeReply(reply.data(), read.received, read.complete);
    // Only a rejected reply is logged; progress and no-report states go back silently.
    if (!report && report.error().why == UpgradeWait::Rejected)
        Log(3, "<%s> upgrade result: %s", address.c_str(), report.error().reason.c_str());
    return report;
}

UpgradeReport interpretUpgradeReply(const uint8_t* bytes, size_t received, bool complete) {
    const auto rejected = [](std::string reason) {
        return Unexpected(UpgradePending{UpgradeWait::Rejected, {}, std::move(reason)});
    };
    const auto reply = parseTypedReply(bytes, received);
    // The checks run in order: framing, magic and type, then completeness, then the result code. A
    // truncated reply of the right type is therefore reported apart from a foreign one.
    if (!reply || reply->header.magic != kFrameMagic || reply->header.type != command::UpgradeResult)
        return rejected(kReasonInvalidReply);
    if (!complete) return rejected(std::string(kReasonInvalidReply) + " (truncated)");
    if (reply->result() != 0) {
        // A result code with a known text uses that text: code 5 gives the incorrect-password
        // text, and code 9 gives kReasonRefused followed by "(error code 9)".
        const std::string_view text = errorCodeText(reply->result(), Language::English);
        return rejected(text.empty() ? format("%s (error code %d)", kReasonRefused, int(reply->result()))
                                     : std::string(text));
    }
    std::string_view payload = reply->payload;
    // Only the text before the first zero byte is searched for upgrade=.
    payload = payload.substr(0, payload.find('\0'));
    return interpretUpgradeReport(payload);
}

namespace {

// The words of the value of "upgrade", lower case.
constexpr std::string_view kUpgradeFailureWords[] = {
    "fail",    "failed", "fails",  "failure", "unsuccessful", "unsuccessfully", "error",   "errors", "fault",
    "aborted", "abort",  "denied", "refused", "rejected",     "invalid",        "timeout", "broken", "mismatch"};
constexpr std::string_view kUpgradeSuccessWords[] = {"success", "successful", "successfully", "succeeded", "succeed",
                                                     "ok",      "done",       "complete",     "completed", "finished"};
constexpr std::string_view kUpgradeProgressWords[] = {
    "installing", "writing",   "upgrading", "downloading", "receiving", "verifying", "checking", "flashing",
    "erasing",    "rebooting", "updating",  "preparing",   "starting",  "started",   "running",  "progress",
    "pending",    "waiting",   "busy",      "copying",     "unpacking", "burning"};
// A negation word covers the next two words (see classifyUpgradeWord).
constexpr std::string_view kNegationWords[] = {"not", "no", "non", "never", "cannot", "without"};

bool oneOf(std::string_view word, std::span<const std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Characters that may stand just before upgrade= for it to count as the key, so fooupgrade= is
// skipped.
bool isKeySeparator(char c) {
    return c == ',' || c == ';' || c == '&' || c == '|' || c == '\n' || c == '\r' || c == ' ' || c == '\t' ||
           c == '{' || c == '?';
}

// A value ends at one of these or at the payload's end. Spaces do not end it, so multi-word values
// stay whole.
bool endsValue(char c) { return c == ',' || c == ';' || c == '&' || c == '|' || c == '\n' || c == '\r' || c == '\0'; }

}  // namespace

std::optional<std::string_view> upgradeValueOf(std::string_view payload) {
    static constexpr std::string_view kKey = "upgrade=";
    // Example: "state=1,upgrade= done ;x" gives "done". Only the first occurrence at the start or
    // after a separator counts, and "upgrade=," gives an empty value.
    for (size_t at = payload.find(kKey); at != std::string_view::npos; at = payload.find(kKey, at + 1)) {
        if (at > 0 && !isKeySeparator(payload[at - 1])) continue;
        std::string_view value = payload.substr(at + kKey.size());
        size_t end = 0;
        while (end < value.size() && !endsValue(value[end])) ++end;
        value = value.substr(0, end);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        return value;
    }
    return std::nullopt;
}

UpgradeReportWord classifyUpgradeWord(std::string_view value) {
    bool success = false;
    bool progress = false;
    bool digits = false;
    bool letters = false;
    int negation = 0;  // words left that a "not" or "no" before them still negates
    // Words are runs of letters compared in lower case; any other character only separates words,
    // and digits set the digits flag.
    for (size_t i = 0; i < value.size();) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (std::isdigit(c)) digits = true;
        if (!std::isalpha(c)) {
            ++i;
            continue;
        }
        letters = true;
        std::string word;
        for (; i < value.size() && std::isalpha(static_cast<unsigned char>(value[i])); ++i)
            word += char(std::tolower(static_cast<unsigned char>(value[i])));
        if (oneOf(word, kNegationWords)) {
            negation = 2;  // "not successful", "not been successful"
            continue;
        }
        // Example: in "not been successful", the not covers been and successful, so the result is
        // Failed. In "not yet been successful", the cover runs out before successful, which then
        // counts as success.
        const bool negated = negation > 0;
        if (negation > 0) --negation;
        // A failure word decides Failed at once, negated or not.
        if (oneOf(word, kUpgradeFailureWords)) return UpgradeReportWord::Failed;
        if (oneOf(word, kUpgradeSuccessWords)) {
            if (negated) return UpgradeReportWord::Failed;
            success = true;
        } else if (oneOf(word, kUpgradeProgressWords)) {
            progress = true;
        }
    }
    // Progress outranks success, so "done, rebooting" gives Progress.
    if (progress) return UpgradeReportWord::Progress;
    if (success) return UpgradeReportWord::Succeeded;
    // "45%", "3/5": how far it got.
    if (digits && !letters) return UpgradeReportWord::Progress;
    return UpgradeReportWord::Unrecognised;
}

UpgradeReport interpretUpgradeReport(std::string_view payload) {
    const std::optional<std::string_view> value = upgradeValueOf(payload);
    // No key, or a key with an empty value, gives a NoReport pending state that already carries
    // the UpgradeFailed word.
    if (!value || value->empty()) {
        return Unexpected(UpgradePending{UpgradeWait::NoReport, std::string(internalWord(StatusWord::UpgradeFailed)),
                                         value ? "no upgrade result (empty value)" : "no upgrade result"});
    }
    const std::string shown = "upgrade=" + std::string(*value);
    switch (classifyUpgradeWord(*value)) {
        case UpgradeReportWord::Succeeded:
            // Success carries only the word; Failed and Unrecognised also carry the upgrade= text
            // to show and a reason.
            return UpgradeFinal{std::string(internalWord(StatusWord::UpgradeSuccess))};
        case UpgradeReportWord::Failed:
            return UpgradeFinal{std::string(internalWord(StatusWord::UpgradeFailed)), shown, "upgrade failed"};
        case UpgradeReportWord::Unrecognised:
            return UpgradeFinal{std::string(internalWord(StatusWord::UpgradeFailed)), shown,
                                "unrecognised upgrade result"};
        case UpgradeReportWord::Progress:
            break;
    }
    // A progress text of the miner ("installing"): shown as it is, and asked again.
    return Unexpected(UpgradePending{UpgradeWait::Progress, std::string(*value), {}});
}

bool upgradeWordSucceeded(std::string_view word) {
    // Transferred counts as success: pollUpgradeResult returns it as the final word for miners
    // below kUpgradeResultVersion, which are not asked.
    return word == internalWord(StatusWord::UpgradeSuccess) || word == internalWord(StatusWord::Transferred);
}

}  // namespace tarnix
