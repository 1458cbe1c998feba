#pragma once
// The reply parsers behind the public ones of summary_parse.h, board_pool_parse.h and
// identity_parse.h, over text that is valid UTF-8 already. Each public parser converts its text
// once (ValidUtf8Text) and calls its counterpart here; a parser that hands parts of its text to
// others (the typed replies, the status section) calls these, so no part is looked at twice.

#include <string>
#include <string_view>

#include "common/text_table.h"
#include "record/miner_record.h"
#include "status/reply_context.h"

namespace tarnix::sections {

void summary(std::string_view utf8, MinerRecord& record, std::string_view modelVersion, double measuredPower,
             const ParseContext& context);
void boardList(std::string_view utf8, MinerRecord& record);
void poolList(std::string_view utf8, MinerRecord& record);
void statusSection(std::string_view utf8, MinerRecord& record, std::string& status, const ParseContext& context);

void identityDashForm(std::string_view utf8, MinerRecord& record);
void identityKeyList(std::string_view utf8, MinerRecord& record, Language lang);
void mac(std::string_view utf8, MinerRecord& record, const PositionList* positions);
void mac(std::string_view utf8, MinerRecord& record, const ParseContext& context);
void powerSupplyMt17(std::string_view utf8, MinerRecord& record, double& measuredPower, std::string& status,
                     Language lang);
void powerSupplyDashForm(std::string_view utf8, MinerRecord& record, std::string& status, Language lang);
void powerSupplyKeyList(std::string_view utf8, MinerRecord& record, std::string& status, Language lang);
void switchStates(std::string_view utf8, MinerRecord& record, Language lang);
void permissions(std::string_view utf8, MinerRecord& record);
void extraMeasurements(std::string_view utf8, MinerRecord& record);

}  // namespace tarnix::sections
