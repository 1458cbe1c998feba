#pragma once
// The steps every per-miner operation is made of: the API version detection that picks the
// protocol generation, one typed command sent with the version and auxiliary number that
// detection found, one legacy command, and the firmware date that chooses credentials and texts
// by firmware age.
//
// Typed commands carry the detected version and number in their login text and key choice
// rather than the record list's copy, so an operation gives a version-14 miner key B and the
// fifth login field whether or not a scan has seen the miner (the command-line verbs have no
// record list).

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/frame.h"
#include "protocol/miner_interface.h"
#include "protocol/operation_params.h"

namespace tarnix {

// What one detection found: the API version (0 no answer, 1 to 3 legacy, 4 and above typed) and
// the auxiliary number of version 14 and higher.
struct DetectedApi {
    int version = 0;
    uint32_t auxiliary = 0;
    bool speaksTypedFrames() const { return version >= 4; }
};

// Get API version: up to ten detection attempts.
DetectedApi detectApi(const CMinerInterface& client, std::string_view address);

// One typed command: the frame with `api` in its login text and key choice, the reply read and
// interpreted as a plain result into a scratch record. "成功" for result 0; otherwise "失败" with
// the error text the reply left ("Status Description", or "CommState" for a foreign reply).
// Status -1 when nothing could be sent, else the interpretation status.
OperationResult typedCommand(const CMinerInterface& client, std::string_view address, const DetectedApi& api,
                             uint32_t type, std::string_view data = {});

// The same after one detection attempt just before sending (types 3 and 8): the fresh version
// and number go into the frame; when that attempt cannot connect nothing is sent.
OperationResult typedCommandRenewed(const CMinerInterface& client, std::string_view address, uint32_t type,
                                    std::string_view data = {});

// Type 13 "item=value", refused without an exchange ("失败", status -1) when the miner does not
// speak typed frames or its version is below the item's.
OperationResult configurationItem(const CMinerInterface& client, std::string_view address, const DetectedApi& api,
                                  int item, std::string_view value);
OperationResult configurationItem(const CMinerInterface& client, std::string_view address, const DetectedApi& api,
                                  int item, int value);

// One legacy command of the given form: connect, send, read once, "成功" when byte 6 is
// non-zero. Status -1 when the exchange failed before a reply.
OperationResult legacyCommand(const CMinerInterface& client, std::string_view address, LegacyForm form,
                              std::string_view code, std::string_view credential, std::string_view data = {});

// The firmware date (yyyymmdd, 0 unknown) of a miner whose API version is known: the type-1
// reply for typed miners, MT14 for legacy ones.
int firmwareDate(CMinerInterface& client, const std::string& address, const DetectedApi& api);

// The operation's outcome when nothing is sent.
inline OperationResult notSent() { return OperationResult{}; }

}  // namespace tarnix
