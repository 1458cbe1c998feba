#pragma once
// The miner-information replies of the typed frames: type 1 ("|" sections) and types 19 and
// 22 ("#" sections), each section handed to its parser in the order that lets the power
// supply's powered-off word and the extra measurements have the last say.

#include <string>
#include <string_view>

#include "common/result.h"
#include "protocol/frame.h"
#include "record/miner_record.h"
#include "status/reply_context.h"

namespace tarnix {

enum class TypedReplyType : int { MinerInfo = 1, MinerInfoWithStatus = 19, MinerInfoKeyList = 22 };

// text: the reply text (from byte 16 of the reply, cut at its first zero byte here too).
// Fills the record for type 1, 19 or 22 (ReplyFailure::UnknownType for any other, the record
// untouched). The value: the miner's status word, the running or fault word of the status
// section (types 19 and 22) or the powered-off word of the power-supply section, which has the
// last say; empty when neither gave one.
Result<std::string, ReplyFailure> parseTypedReply(int replyType, std::string_view text, MinerRecord& record,
                                                  const ParseContext& context);

}  // namespace tarnix
