/*
 * Builds each per-miner operation step on top of CMinerInterface. detectApi condenses one budgeted
 * detection into a DetectedApi, and refusalOf turns an unusable answer into a Failed result before
 * anything else is sent. typedCommand or legacyCommand then makes one exchange, and
 * judgeCommandReply or judgeLegacyReply turns its reply into an OperationResult. The result
 * builders keep status -1 for "no reply judged" and 0 for a judged reply, and consult the calling
 * thread's stop condition so a stopped run reads as stopped rather than unreachable or silent.
 */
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
    // Prefers the error code's text; a missing, malformed or foreign reply leaves its text in
    // CommState instead.
    const std::string& description = scratch.get(column::StatusDescription);
    return description.empty() ? scratch.get(column::CommState) : description;
}

}  // namespace

DetectedApi detectApi(const CMinerInterface& client, std::string_view address) {
    const ApiDetection found = client.detectApiBudgeted(address);
    DetectedApi api;
    api.answer = found.answer;
    // Version and auxiliary are zeroed unless the answer is Version, so a failed detection never
    // carries a stale number into a frame.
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

std::string connectFailureReason() { return stopRequested() ? kReasonStoppedBefore : kReasonUnreachable; }

OperationResult unknownAfterSending() {
    OperationResult result;
    result.word = StatusWord::Unknown;
    result.reason = stopRequested() ? kReasonStoppedAfter : kReasonNoReply;
    return result;
}

OperationResult refusedWithCode(int code, std::string errorText) {
    OperationResult result;
    result.status = 0;
    // With the miner's text, the reason is that text and cause stays empty, so the bucket is the
    // text itself. Without it, code 5 gives the reason "refused by the miner (error code 5)" and
    // the cause "refused by the miner", so the summary counts every code-less refusal together.
    if (!errorText.empty()) {
        result.reason = errorText;
    } else {
        result.reason = format("%s (error code %d)", kReasonRefused, code);
        result.cause = kReasonRefused;
    }
    result.errorText = std::move(errorText);
    return result;
}

OperationResult invalidReply(std::string_view detail) {
    OperationResult result;
    result.reason = kReasonInvalidReply;
    // Cause is set only with a detail, since only then does the reason differ from the bare word:
    // "truncated" gives "invalid reply (truncated)".
    if (!detail.empty()) {
        result.reason += " (" + std::string(detail) + ")";
        result.cause = kReasonInvalidReply;
    }
    return result;
}

std::optional<OperationResult> refusalOf(const DetectedApi& api) {
    switch (api.answer) {
        case ApiAnswer::Unreachable:
            return failedBecause(connectFailureReason());
        case ApiAnswer::Silent:
            return failedBecause(stopRequested() ? kReasonStoppedBefore : kReasonNoAnswer);
        case ApiAnswer::Invalid:
            return failedBecause(stopRequested() ? kReasonStoppedBefore : kReasonNoValidAnswer);
        case ApiAnswer::Version:
            break;
    }
    // A Version answer below 1 is still refused as no answer. The check is version >= 15, so 14 is
    // operated on and 15 is refused.
    if (api.version < 1) return failedBecause(kReasonNoAnswer);
    if (api.version >= kFirstUnsupportedApiVersion)
        return failedBecause(format("unsupported API version %d", api.version));
    return std::nullopt;
}

OperationResult typedCommand(const CMinerInterface& client, std::string_view address, const DetectedApi& api,
                             uint32_t type, std::string_view data) {
    // The frame carries the detected version and auxiliary, not the record list's copy, so it
    // works for miners no scan has seen.
    SentFrame sent = client.sendTypedFrameAs(address, type, data.data(), data.size(), api.version, api.auxiliary);
    if (!sent) {
        return failedBecause(sent.error() == SendFailure::NotFramed ? std::string("request too long")
                                                                    : connectFailureReason());
    }
    std::array<uint8_t, kReplyBufferSize> reply{};
    // The firmware transfer waits 100 reply polls instead of 10.
    const int polls = type == command::FirmwareTransfer ? 100 : 10;
    const ReceivedReply read = client.readReplyUntilComplete(std::move(*sent), reply.data(), reply.size(), polls);
    if (read.received == 0) return unknownAfterSending();
    return judgeCommandReply(client, reply.data(), read, type);
}

OperationResult judgeCommandReply(const CMinerInterface& client, const uint8_t* reply, const ReceivedReply& read,
                                  uint32_t type) {
    // Repeated here because callers may pass a reply they read themselves.
    if (read.received == 0) return unknownAfterSending();
    MinerRecord scratch;
    const CMinerInterface::CommandReply judged = client.interpretCommandReply(reply, read.received, type, scratch);
    const auto parsed = parseTypedReply(reply, read.received);
    // A non-zero status means interpretCommandReply found the reply missing, malformed or foreign.
    // If the run stopped mid-read, the outcome is Unknown, since the miner may have acted.
    if (judged.status != 0 || !parsed) {
        // Foreign, of another type, or shorter than a header.
        if (!read.complete && stopRequested()) return unknownAfterSending();
        OperationResult result = invalidReply();
        result.errorText = errorTextOf(scratch);
        return result;
    }
    if (!read.complete) {
        // The header arrived, its payload did not: no success can be read from a part of a reply.
        if (stopRequested()) return unknownAfterSending();
        return invalidReply("truncated");
    }
    // Success needs a complete reply whose word is Success.
    if (judged.word == StatusWord::Success) {
        OperationResult result;
        result.word = StatusWord::Success;
        result.status = 0;
        return result;
    }
    // Any other result code is a refusal, judged with status 0, carrying the header's code and the
    // miner's error text.
    return refusedWithCode(int(parsed->result()), errorTextOf(scratch));
}

OperationResult typedCommandRenewed(const CMinerInterface& client, std::string_view address, uint32_t type,
                                    std::string_view data) {
    // A single detection attempt. Only a failed connection stops here; a silent or invalid answer
    // yields version 0 and 0, and the frame is still sent with them.
    const auto identity = client.detectApiVersion(address);
    if (!identity) return failedBecause(connectFailureReason());
    DetectedApi fresh;
    fresh.version = identity->version;
    fresh.auxiliary = identity->auxiliary;
    return typedCommand(client, address, fresh, type, data);
}

OperationResult configurationItem(const CMinerInterface& client, std::string_view address, const DetectedApi& api,
                                  int item, std::string_view value) {
    // An item without a known minimum version is refused like one above the miner's version. The
    // %.*s form bounds the string_view, so item 3 with "abc" sends "3=abc".
    if (!api.speaksTypedFrames()) return notSupported(api);
    const auto minimum = configurationItemMinimumVersion(item);
    if (!minimum || api.version < *minimum) return notSupported(api);
    return typedCommand(client, address, api, command::ConfigurationItem,
                        format("%d=%.*s", item, int(value.size()), value.data()));
}

OperationResult configurationItem(const CMinerInterface& client, std::string_view address, const DetectedApi& api,
                                  int item, int value) {
    // Item 2 with value 1 sends "2=1".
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
    // An empty frame means the login block or data did not fit; no connection is made.
    if (frame.empty()) {
        result.reason = "request too long";
        return result;
    }
    Connection s = client.connect(address, kManagementPort);
    if (!s) {
        result.reason = connectFailureReason();
        return result;
    }
    // A failed send after connecting is reported as unreachable, with status -1.
    if (!sendAll(s->get(), frame.data(), frame.size())) {
        result.reason = kReasonUnreachable;
        return result;
    }
    std::array<uint8_t, kReplyBufferSize> reply{};
    const size_t received = client.readReplyOnce(std::move(*s), reply.data(), reply.size());
    return judgeLegacyReply(reply.data(), received, code);
}

OperationResult judgeLegacyReply(const uint8_t* reply, size_t received, std::string_view code) {
    // No shape from legacyOutcomeOf gives "invalid reply". Outcome byte 0 is a refusal with status
    // 0 and no cause; any other value is Success.
    if (received == 0) return unknownAfterSending();
    const auto outcome = legacyOutcomeOf(reply, received, code);
    if (!outcome) return invalidReply();
    OperationResult result;
    result.status = 0;
    if (*outcome == 0) {
        result.reason = kReasonRefused;
    } else {
        result.word = StatusWord::Success;
    }
    return result;
}

std::optional<int> firmwareDate(CMinerInterface& client, const std::string& address, const DetectedApi& api) {
    // Both the version and auxiliary are handed on, since the type-1 request is framed with them.
    return askFirmwareDate(client, address, api.version, api.auxiliary);
}

}  // namespace tarnix
