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

// The table of reasons: every per-miner outcome that is not a plain success says why in these
// words (docs/cli.md lists them). A miner's own error text ("No Permission", "Incorrect
// Password"...) stands for a typed refusal with an error code that has a text.
inline constexpr const char* kReasonUnreachable = "unreachable";               // no connection
inline constexpr const char* kReasonNoAnswer = "no answer";                    // connected, not a byte back
inline constexpr const char* kReasonNoValidAnswer = "no valid answer";         // bytes, but no API version
inline constexpr const char* kReasonNoReply = "no reply";                      // the request went out, no reply came
inline constexpr const char* kReasonStoppedBefore = "stopped before sending";  // the run stopped, nothing sent
inline constexpr const char* kReasonStoppedAfter = "stopped after sending";    // the run stopped awaiting the reply
inline constexpr const char* kReasonRefused = "refused by the miner";          // a refusal without a text
inline constexpr const char* kReasonInvalidReply = "invalid reply";            // a reply of the wrong shape
inline constexpr const char* kReasonClosedWithoutReply = "closed without a reply";  // a transfer cut short
inline constexpr const char* kReasonFirmwareDateUnknown = "firmware date unknown";  // nothing guessed, nothing sent

// "Failed" with a reason; nothing was sent (status -1).
OperationResult failedBecause(std::string reason);
// "not supported on API N".
OperationResult notSupported(const DetectedApi& api);
// The request went out and no reply came: Unknown (the miner may have acted) with "no reply", or
// "stopped after sending" when the calling thread's stop condition ended the wait.
OperationResult unknownAfterSending();
// A reply that refuses: the miner's error text when its code has one, else "refused by the miner
// (error code N)" (cause "refused by the miner").
OperationResult refusedWithCode(int code, std::string errorText);
// A reply of the wrong shape: "invalid reply" with what was wrong as its detail.
OperationResult invalidReply(std::string_view detail = {});
// The refusal of a miner no operation may touch: it could not be reached, gave no usable answer
// (API version 0: "no answer", "no valid answer"), or speaks an API version the tool does not
// ("unsupported API version N"). Nothing beyond the detection is sent to it. None for a miner
// that may be operated on.
std::optional<OperationResult> refusalOf(const DetectedApi& api);
// "unreachable", or "stopped before sending" when the calling thread's stop condition ended the
// attempt.
std::string connectFailureReason();

// One typed command: the frame with `api` in its login text and key choice, the reply read and
// judged: Success only for a whole reply of the right magic and echoed type with result 0;
// Failed with the miner's error text (refusedWithCode) for another result; Failed "invalid reply"
// for a foreign, other-typed or truncated reply; Unknown (unknownAfterSending) when the frame went
// out and nothing came back; Failed "unreachable" (or "stopped before sending") when no
// connection was made. Status -1 when nothing could be sent or no reply was judged.
OperationResult typedCommand(const CMinerInterface& client, std::string_view address, const DetectedApi& api,
                             uint32_t type, std::string_view data = {});

// The judgement of typedCommand over a reply read for a command of `type`.
OperationResult judgeCommandReply(const CMinerInterface& client, const uint8_t* reply, const ReceivedReply& read,
                                  uint32_t type);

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

// One legacy command of the given form: connect, send, read once. The reply must have the shape
// the miners give it (legacyOutcomeOf: the code echoed, a length, the outcome byte); Success when
// byte 6 is non-zero, "refused by the miner" when it is 0, "invalid reply" for any other shape;
// Unknown when the frame went out and no reply came. Status -1 when no reply was judged.
OperationResult legacyCommand(const CMinerInterface& client, std::string_view address, LegacyForm form,
                              std::string_view code, std::string_view credential, std::string_view data = {});

// The judgement of legacyCommand over the reply bytes to the command `code` (0 bytes: none came).
OperationResult judgeLegacyReply(const uint8_t* reply, size_t received, std::string_view code);

// The firmware date (yyyymmdd) of a miner whose API version is known: the type-1 reply for typed
// miners, MT14 for legacy ones. None when no usable reply came: the commands whose frame or text
// depends on the date then fail with kReasonFirmwareDateUnknown and send nothing (no guess).
std::optional<int> firmwareDate(CMinerInterface& client, const std::string& address, const DetectedApi& api);

// The operation's outcome when nothing is sent.
inline OperationResult notSent() { return OperationResult{}; }

}  // namespace tarnix
