#include "protocol/firmware_transfer.h"

#include <sys/socket.h>

#include <array>
#include <cctype>
#include <ctime>

#include "common/log.h"
#include "common/strings.h"
#include "protocol/command_set.h"

namespace tarnix {
namespace {

// The error text a refused or foreign reply left in the scratch record.
std::string errorTextOf(const MinerRecord& scratch) {
    const std::string& description = scratch.get(column::StatusDescription);
    return description.empty() ? scratch.get(column::CommState) : description;
}

std::optional<MinerRecord> recordOf(const CMinerInterface& client, const std::string& address) {
    return client.context().lookupRecord(address);
}

// Major and minor number of a "Power Version" text: the first "-" field without its first
// character, and the lowest 4 bits of the third field.
std::pair<uint32_t, uint32_t> minerPowerVersion(std::string_view text) {
    const auto parts = split(text, '-');
    const std::string_view first = parts.empty() ? std::string_view{} : parts[0];
    const uint32_t major = first.size() > 1 ? uint32_t(parseLeadingInteger(first.substr(1))) : 0;
    const uint32_t minor = parts.size() > 2 ? uint32_t(parseLeadingInteger(parts[2])) & 0xFu : 0;
    return {major, minor};
}

OperationResult typedTransfer(CMinerInterface& client, const std::string& address, const DetectedApi& api,
                              const FirmwareSource* firmware, const FirmwareTransferOptions& options) {
    // The miner's answer to the brand option does not matter to the transfer.
    if (options.brandOption) configurationItem(client, address, api, config_item::BrandOption, 1);

    if (firmware == nullptr) return failedBecause("no firmware");
    const auto record = recordOf(client, address);
    const std::span<const uint8_t> image =
        firmware->imageFor(imageGeneration(api.version), record ? &*record : nullptr);
    if (image.empty()) {
        Log(3, "<%s> no firmware image fits API version %d", address.c_str(), api.version);
        return failedBecause(format("no firmware image fits API %d", api.version));
    }
    OperationResult result;
    SentFrame sent =
        client.sendTypedFrameAs(address, command::FirmwareTransfer, nullptr, 0, api.version, api.auxiliary);
    if (!sent) {
        result.reason = connectFailureReason();
        return result;
    }
    if (!sendFirmwareStream(sent->get(), image, options.burst)) {
        Log(3, "<%s> firmware stream of %zu bytes broke off", address.c_str(), image.size());
        result.reason = stopRequested() ? kReasonStopped : "the firmware stream broke off";
        return result;
    }
    std::array<uint8_t, kReplyBufferSize> reply{};
    const size_t received = client.readReplyUntilComplete(std::move(*sent), reply.data(), reply.size(), 100).received;
    MinerRecord scratch;
    const CMinerInterface::CommandReply judged =
        client.interpretCommandReply(reply.data(), received, command::FirmwareTransfer, scratch);
    result.word = judged.word;
    result.status = judged.status;
    if (!result.succeeded()) {
        result.errorText = errorTextOf(scratch);
        if (received == 0) result.reason = stopRequested() ? kReasonStopped : kReasonNoReply;
        else if (!result.errorText.empty()) result.reason = result.errorText;
        else result.reason = kReasonRefused;
    }
    return result;
}

OperationResult legacyTransfer(CMinerInterface& client, const std::string& address, const DetectedApi& api,
                               const FirmwareSource* firmware, const FirmwareTransferOptions& options) {
    const LegacyImageFacts facts = firmware != nullptr ? firmware->legacyFacts() : LegacyImageFacts{};
    const auto record = recordOf(client, address);
    int date = 0;
    std::string powerVersion;
    if (facts.platform == 0) date = firmwareDate(client, address, api);
    if (facts.platform == 1) {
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

    OperationResult result;
    Connection s = client.connect(address, kManagementPort);
    if (!s) {
        result.reason = connectFailureReason();
        return result;
    }
    const std::vector<uint8_t> start = buildLegacyShort(legacy::FirmwareTransfer);
    if (!sendAll(s->get(), start.data(), start.size()) || !sendFirmwareStream(s->get(), image, options.burst)) {
        Log(3, "<%s> firmware stream of %zu bytes broke off", address.c_str(), image.size());
        result.reason = stopRequested() ? kReasonStopped : "the firmware stream broke off";
        return result;
    }
    std::array<uint8_t, kReplyBufferSize> reply{};
    const size_t received = client.readReplyOnce(std::move(*s), reply.data(), reply.size());
    if (received == 0) {
        result.reason = stopRequested() ? kReasonStopped : kReasonNoReply;
        return result;
    }
    const auto byte6 = legacyOutcomeByte(reply.data(), received);
    if (byte6 && *byte6 != 0) result.word = StatusWord::Success;
    else result.reason = byte6 ? kReasonRefused : kReasonInvalidReply;
    result.status = 0;
    return result;
}

}  // namespace

int imageGeneration(int apiVersion) {
    if (apiVersion >= 10) return 2;
    if (apiVersion >= 6) return 1;
    return 0;
}

int localDateNumber(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return 0;
    return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

bool legacyCompatible(const LegacyImageFacts& facts, int minerFirmwareDate, std::string_view powerVersionText) {
    switch (facts.platform) {
        case 0:
            if (minerFirmwareDate < kLegacyBuildDateThreshold || !facts.buildTime) return true;
            return localDateNumber(*facts.buildTime) >= kLegacyBuildDateThreshold;
        case 1: {
            const auto [major, minor] = minerPowerVersion(powerVersionText);
            return major == facts.powerMajor && minor == facts.powerMinor;
        }
        default:
            return false;
    }
}

bool sendFirmwareStream(int socket, std::span<const uint8_t> image, bool burst, FirmwareSend send) {
    const uint32_t length = uint32_t(image.size());
    const uint8_t prefix[4] = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
    if (!send(socket, prefix, sizeof prefix)) return false;
    const int bufferSize = kFirmwareSendBuffer;
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    if (burst) return image.empty() || send(socket, image.data(), image.size());
    size_t offset = 0;
    for (; offset + kFirmwarePiece <= image.size(); offset += kFirmwarePiece)
        if (!send(socket, image.data() + offset, kFirmwarePiece)) return false;
    if (offset < image.size() && !send(socket, image.data() + offset, image.size() - offset)) return false;
    return true;
}

FirmwareTransferResult upgradeOneMiner(CMinerInterface& client, const std::string& address, const DetectedApi& api,
                                       const FirmwareSource* firmware, const FirmwareTransferOptions& options) {
    FirmwareTransferResult result;
    result.api = api;
    if (auto refused = refusalOf(api)) {
        result.outcome = *refused;
    } else if (api.speaksTypedFrames()) {
        result.outcome = typedTransfer(client, address, api, firmware, options);
    } else {
        result.outcome = legacyTransfer(client, address, api, firmware, options);
    }
    const std::string_view word = internalWord(result.outcome.word);
    Log(3, "<%s> firmware transfer (API version %d): %.*s %s", address.c_str(), api.version, int(word.size()),
        word.data(), result.outcome.reason.c_str());
    return result;
}

FirmwareTransferResult upgradeOneMiner(CMinerInterface& client, const std::string& address,
                                       const FirmwareSource* firmware, const FirmwareTransferOptions& options) {
    return upgradeOneMiner(client, address, detectApi(client, address), firmware, options);
}

UpgradeReport pollUpgradeResult(CMinerInterface& client, const std::string& address, const DetectedApi& api) {
    // Nothing to ask: the image went over, how the miner's installation ends is not known.
    if (api.version < kUpgradeResultVersion) return std::string(internalWord(StatusWord::Transferred));
    const auto noAnswer = [] { return Unexpected(UpgradePending{UpgradeWait::NoAnswer, {}}); };
    DetectedApi current = api;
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
    if (!read.complete) return noAnswer();
    const size_t received = read.received;
    const size_t payloadLength = size_t(reply[10]) | size_t(reply[11]) << 8;
    const size_t end = std::min(received, kFrameHeaderSize + payloadLength);
    std::string_view payload(reinterpret_cast<const char*>(reply.data()) + kFrameHeaderSize,
                             end > kFrameHeaderSize ? end - kFrameHeaderSize : 0);
    payload = payload.substr(0, payload.find('\0'));
    Log(3, "<%s> %.*s", address.c_str(), int(payload.size()), payload.data());
    return interpretUpgradeReport(payload);
}

UpgradeReportWord classifyUpgradeWord(std::string_view part) {
    static constexpr std::string_view kFailureWords[] = {"failed", "fail", "failure", "unsuccessful", "error"};
    static constexpr std::string_view kSuccessWords[] = {"success", "successful", "succeeded"};
    bool success = false;
    for (size_t i = 0; i < part.size();) {
        if (!std::isalpha(static_cast<unsigned char>(part[i]))) {
            ++i;
            continue;
        }
        std::string word;
        for (; i < part.size() && std::isalpha(static_cast<unsigned char>(part[i])); ++i)
            word += char(std::tolower(static_cast<unsigned char>(part[i])));
        for (std::string_view failure : kFailureWords)
            if (word == failure) return UpgradeReportWord::Failed;
        for (std::string_view good : kSuccessWords)
            if (word == good) success = true;
    }
    return success ? UpgradeReportWord::Succeeded : UpgradeReportWord::Progress;
}

UpgradeReport interpretUpgradeReport(std::string_view payload) {
    if (payload.find("upgrade=") == std::string_view::npos)
        return Unexpected(UpgradePending{UpgradeWait::NoReport, std::string(internalWord(StatusWord::UpgradeFailed))});
    const size_t first = payload.find('=');
    std::string_view part = payload.substr(first + 1);
    part = part.substr(0, part.find('='));
    switch (classifyUpgradeWord(part)) {
        case UpgradeReportWord::Succeeded:
            return std::string(internalWord(StatusWord::UpgradeSuccess));
        case UpgradeReportWord::Failed:
            return std::string(internalWord(StatusWord::UpgradeFailed));
        case UpgradeReportWord::Progress:
            break;
    }
    // A progress text of the miner ("installing"): shown as it is, and asked again.
    return Unexpected(UpgradePending{UpgradeWait::Progress, std::string(part)});
}

bool upgradeWordSucceeded(std::string_view word) {
    return word == internalWord(StatusWord::UpgradeSuccess) || word == internalWord(StatusWord::Transferred);
}

}  // namespace tarnix
