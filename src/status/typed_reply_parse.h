#pragma once
// The miner-information replies of the typed frames: type 1 ("|" sections) and types 19 and
// 22 ("#" sections), each section handed to its parser in the order that lets the power
// supply's powered-off word and the extra measurements have the last say.

#include <string>
#include <string_view>

#include "record/miner_record.h"
#include "status/reply_context.h"

namespace tarnix {

enum class TypedReplyType : int { MinerInfo = 1, MinerInfoWithStatus = 19, MinerInfoKeyList = 22 };

// text: the reply text (from byte 16 of the reply, cut at its first zero byte here too).
// Returns 0 when the type is 1, 19 or 22 and the record was filled, -1 for any other type.
// status: set to the running or fault word by the status section (types 19 and 22) and to
// the powered-off word by the power-supply section; otherwise left alone.
int parseTypedReply(int replyType, std::string_view text, MinerRecord& record, std::string& status,
                    const ParseContext& context);

}  // namespace tarnix
