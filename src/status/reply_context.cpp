/*
 * Builds the parser context from the tool settings: copies the calculator values, clamping the
 * efficiency, maps the language setting, and attaches the power tables and the position list.
 */
#include "status/reply_context.h"

#include "settings/tool_settings.h"
#include "status/identity_parse.h"

namespace tarnix {

SummarySettings SummarySettings::from(const ToolSettings& s) {
    SummarySettings out;
    out.powerEfficiency = clampPowerEfficiency(s.powerEfficiency);
    out.fanInputVoltage = s.fanInputVoltage;
    out.bitcoinPrice = s.bitcoinPrice;
    out.powerRate = s.powerRate;
    out.netHashRate = s.netHashRate;
    out.coinbaseValue = s.coinbaseValue;
    return out;
}

void ParseContext::setPositions(const PositionList* list) {
    positions = list;
    // The index is rebuilt on each call and shared by copies of the context; it keeps a reference
    // to *list, which must outlive it.
    positionIndex = list != nullptr ? std::make_shared<const PositionIndex>(*list) : nullptr;
}

ParseContext ParseContext::from(const ToolSettings& s, PowerTables* powerTables, const PositionList* positions) {
    ParseContext context;
    context.settings = SummarySettings::from(s);
    context.language = languageFromSetting(s.langTypeSel);
    context.powerTables = powerTables;
    context.setPositions(positions);
    return context;
}

}  // namespace tarnix
