#pragma once
// The steps every per-miner operation is made of: the API version detection that picks the
// protocol generation (one per miner and operation, with the budget of detectApiBudgeted), the
// refusal of miners that gave no usable answer, one typed command sent with the version and
// auxiliary number that detection found, one legacy command, and the firmware date that chooses
// credentials and texts by firmware age.
//
// Typed commands carry the detected version and number in their login text and key choice
// rather than the record list's copy, so an operation gives a version-14 miner key B and the
// fifth login field whether or not a scan has seen the miner (the command-line verbs have no
// record list).
//
// Every failure says why in OperationResult::reason.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/frame.h"
#include "protocol/miner_interface.h"
#include "protocol/operation_params.h"

namespace tarnix {

// The first API version the tool does not speak (the scan shows "Version Err" from here on).
constexpr int kFirstUnsupportedApiVersion = 15;

// What one detection found: how the miner answered, the API version (0 no answer, 1 to 3 legacy,
// 4 and above typed) and the auxiliary number of version 14 and higher.
struct DetectedApi {
    ApiAnswer answer = ApiAnswer::Version;
    int version = 0;
    uint32_t auxiliary = 0;
    bool speaksTypedFrames() const { return version >= 4; }
};

// The budgeted detection (detectApiBudgeted): a host that cannot be connected or stays silent is
// tried once, one that answers garbage a few times.
DetectedApi detectApi(const CMinerInterface& client, std::string_view address);

// Reasons shared by the operations.
inline constexpr const char* kReasonUnreachable = "unreachable";
inline constexpr const char* kReasonNoAnswer = "no answer";
inline constexpr const char* kReasonNoValidAnswer = "no valid answer";
inline constexpr const char* kReasonNoReply = "no reply";
inline constexpr const char* kReasonStopped = "stopped";
inline constexpr const char* kReasonRefused = "refused by the miner";
inline constexpr const char* kReasonInvalidReply = "invalid reply";

// "Failed" with a reason; nothing was sent (status -1).
OperationResult failedBecause(std::string reason);
// "not supported on API N".
OperationResult notSupported(const DetectedApi& api);
// The refusal of a miner no operation may touch: it could not be reached, gave no usable answer
// (API version 0: "no answer", "no valid answer"), or speaks an API version the tool does not
// ("unsupported API version N"). Nothing beyond the detection is sent to it. None for a miner
// that may be operated on.
std::optional<OperationResult> refusalOf(const DetectedApi& api);
// "unreachable", or "stopped" when the calling thread's stop condition ended the attempt.
std::string connectFailureReason();

// One typed command: the frame with `api` in its login text and key choice, the reply read and
// interpreted as a plain result into a scratch record. Success for result 0; otherwise Failed with
// the error text the reply left ("Status Description", or "CommState" for a foreign reply) in
// errorText and reason ("no reply" when nothing came, "unreachable" when no connection).
// Status -1 when nothing could be sent, else the interpretation status.
OperationResult typedCommand(const CMinerInterface& client, std::string_view address, const DetectedApi& api,
                             uint32_t type, std::string_view data = {});

// The same after one detection attempt just before sending (the static-address command): the
// fresh version and number go into the frame; when that attempt cannot connect nothing is sent.
OperationResult typedCommandRenewed(const CMinerInterface& client, std::string_view address, uint32_t type,
                                    std::string_view data = {});

// Type 13 "item=value", refused without an exchange (Failed, status -1, "not supported on API
// N") when the miner does not speak typed frames or its version is below the item's.
OperationResult configurationItem(const CMinerInterface& client, std::string_view address, const DetectedApi& api,
                                  int item, std::string_view value);
OperationResult configurationItem(const CMinerInterface& client, std::string_view address, const DetectedApi& api,
                                  int item, int value);

// One legacy command of the given form: connect, send, read once, Success when byte 6 is
// non-zero ("refused by the miner" when it is 0). Status -1 when the exchange failed before a
// reply.
OperationResult legacyCommand(const CMinerInterface& client, std::string_view address, LegacyForm form,
                              std::string_view code, std::string_view credential, std::string_view data = {});

// The firmware date (yyyymmdd, 0 unknown) of a miner whose API version is known: the type-1
// reply for typed miners, MT14 for legacy ones.
int firmwareDate(CMinerInterface& client, const std::string& address, const DetectedApi& api);

// The operation's outcome when nothing is sent.
inline OperationResult notSent() { return OperationResult{}; }

}  // namespace tarnix
