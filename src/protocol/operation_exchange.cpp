#include "protocol/operation_exchange.h"

#include <array>

#include "common/strings.h"
#include "protocol/command_set.h"
#include "protocol/firmware_date.h"
#include "protocol/socket_io.h"

namespace tarnix {
namespace {

// The error text a refused or foreign reply left in the scratch record.
std::string errorTextOf(const MinerRecord& scratch) {
    const std::string& description = scratch.get(column::StatusDescription);
    return description.empty() ? scratch.get(column::CommState) : description;
}

std::string noReplyReason() { return stopRequested() ? kReasonStopped : kReasonNoReply; }

}  // namespace

DetectedApi detectApi(const CMinerInterface& client, std::string_view address) {
    const ApiDetection found = client.detectApiBudgeted(address);
    DetectedApi api;
    api.answer = found.answer;
    api.version = found.answered() ? found.version : 0;
    api.auxiliary = found.answered() ? found.auxiliary : 0;
    return api;
}

OperationResult failedBecause(std::string reason) {
    OperationResult result;
    result.reason = std::move(reason);
    return result;
}

OperationResult notSupported(const DetectedApi& api) {
    return failedBecause(format("not supported on API %d", api.version));
}

std::string connectFailureReason() { return stopRequested() ? kReasonStopped : kReasonUnreachable; }

std::optional<OperationResult> refusalOf(const DetectedApi& api) {
    switch (api.answer) {
        case ApiAnswer::Unreachable:
            return failedBecause(connectFailureReason());
        case ApiAnswer::Silent:
            return failedBecause(stopRequested() ? kReasonStopped : kReasonNoAnswer);
        case ApiAnswer::Invalid:
            return failedBecause(stopRequested() ? kReasonStopped : kReasonNoValidAnswer);
        case ApiAnswer::Version:
            break;
    }
    if (api.version < 1) return failedBecause(kReasonNoAnswer);
    if (api.version >= kFirstUnsupportedApiVersion)
        return failedBecause(format("unsupported API version %d", api.version));
    return std::nullopt;
}

OperationResult typedCommand(const CMinerInterface& client, std::string_view address, const DetectedApi& api,
                             uint32_t type, std::string_view data) {
    OperationResult result;
    SentFrame sent = client.sendTypedFrameAs(address, type, data.data(), data.size(), api.version, api.auxiliary);
    if (!sent) {
        result.reason = connectFailureReason();
        return result;
    }
    std::array<uint8_t, kReplyBufferSize> reply{};
    const int polls = type == command::FirmwareTransfer ? 100 : 10;
    const size_t received = client.readReplyUntilComplete(std::move(*sent), reply.data(), reply.size(), polls).received;
    MinerRecord scratch;
    const CMinerInterface::CommandReply judged = client.interpretCommandReply(reply.data(), received, type, scratch);
    result.word = judged.word;
    result.status = judged.status;
    if (result.succeeded()) return result;
    if (received == 0) {
        result.reason = noReplyReason();
        return result;
    }
    result.errorText = errorTextOf(scratch);
    if (!result.errorText.empty()) {
        result.reason = result.errorText;
    } else if (const auto parsed = parseTypedReply(reply.data(), received)) {
        result.reason = format("error code %d", int(parsed->result()));
    } else {
        result.reason = kReasonInvalidReply;
    }
    return result;
}

OperationResult typedCommandRenewed(const CMinerInterface& client, std::string_view address, uint32_t type,
                                    std::string_view data) {
    const auto identity = client.detectApiVersion(address);
    if (!identity) return failedBecause(connectFailureReason());
    DetectedApi fresh;
    fresh.version = identity->version;
    fresh.auxiliary = identity->auxiliary;
    return typedCommand(client, address, fresh, type, data);
}

OperationResult configurationItem(const CMinerInterface& client, std::string_view address, const DetectedApi& api,
                                  int item, std::string_view value) {
    if (!api.speaksTypedFrames()) return notSupported(api);
    const auto minimum = configurationItemMinimumVersion(item);
    if (!minimum || api.version < *minimum) return notSupported(api);
    return typedCommand(client, address, api, command::ConfigurationItem,
                        format("%d=%.*s", item, int(value.size()), value.data()));
}

OperationResult configurationItem(const CMinerInterface& client, std::string_view address, const DetectedApi& api,
                                  int item, int value) {
    return configurationItem(client, address, api, item, format("%d", value));
}

OperationResult legacyCommand(const CMinerInterface& client, std::string_view address, LegacyForm form,
                              std::string_view code, std::string_view credential, std::string_view data) {
    OperationResult result;
    std::vector<uint8_t> frame;
    switch (form) {
        case LegacyForm::Short:
            frame = buildLegacyShort(code);
            break;
        case LegacyForm::Version1:
            frame = buildLegacyVersion1(code, data);
            break;
        case LegacyForm::Version2:
            frame = client.buildLegacyFrame(code, address, credential, data);
            break;
    }
    if (frame.empty()) {
        result.reason = "request too long";
        return result;
    }
    Connection s = client.connect(address, kManagementPort);
    if (!s) {
        result.reason = connectFailureReason();
        return result;
    }
    if (!sendAll(s->get(), frame.data(), frame.size())) {
        result.reason = kReasonUnreachable;
        return result;
    }
    std::array<uint8_t, kReplyBufferSize> reply{};
    const size_t received = client.readReplyOnce(std::move(*s), reply.data(), reply.size());
    if (received == 0) {
        result.reason = noReplyReason();
        return result;
    }
    result.status = 0;
    const auto byte6 = legacyOutcomeByte(reply.data(), received);
    if (!byte6) {
        result.reason = kReasonInvalidReply;
    } else if (*byte6 == 0) {
        result.reason = kReasonRefused;
    } else {
        result.word = StatusWord::Success;
    }
    return result;
}

int firmwareDate(CMinerInterface& client, const std::string& address, const DetectedApi& api) {
    return queryFirmwareDate(client, address, api.version, api.auxiliary);
}

}  // namespace tarnix
