/*
 * Turns a summary text into the cells of a MinerRecord: one ReplyKeys pass gives every field, then
 * each cell is set from its value. When the miner reports no power, it is estimated, and the fee,
 * earnings and efficiency are derived from that power. parseSummary first wraps the text in
 * ValidUtf8Text and hands its view to sections::summary. fanPower turns a fan speed into watts
 * through a piecewise-linear table; it is used only when power is estimated from a measured supply
 * output.
 */
#include "status/summary_parse.h"

#include "common/strings.h"
#include "common/time_text.h"
#include "settings/tool_settings.h"
#include "status/board_pool_parse.h"
#include "status/parse_sections.h"
#include "status/power_table.h"
#include "status/reply_keys.h"

namespace tarnix {

namespace {

// Amperes drawn by one fan at the listed speeds.
struct FanPoint {
    int rpm;
    double amperes;
};
// Must stay sorted by rising rpm, since fanPower's bounds and segment search rely on that order.
constexpr FanPoint kFanCurrent[] = {
    {3210, 0.41}, {3690, 0.63}, {4410, 1.05}, {5100, 1.63}, {5580, 2.19},
    {6300, 3.38}, {6930, 4.6},  {7110, 4.76}, {7260, 5.4},
};

// Upper bound of ",Error Code %d=" keys read: a corrupt count must not make the parser loop
// for ever or build a huge text.
constexpr int kMaxErrorCodes = static_cast<int>(ReplyKeys::kIndexedValues);

// The keys of a summary, found in one pass over it.
enum SummaryKey : size_t {
    // The order must match the key list in summaryKeys, since v[i] returns the value of the i-th
    // key given.
    Uptime,
    Elapsed,
    MhsAverage,
    HsRealTime,
    Voltage,
    Temperature,
    EnvTemp,
    FanSpeedIn,
    FanSpeedOut,
    FreqAverage,
    PoolRejected,
    Power,
    PowerRate,
    ErrorCodeCount,
    PowerFanspeed,
    PowerVoltageInput,
    PowerCurrentInput,
    ChipTempMax,
    ChipTempMin,
    ChipTempAverage,
    ChipData,
};
// Built once, on first call; "Error Code " makes ",Error Code 0=" and up the indexed family.
const ReplyKeys& summaryKeys() {
    static const ReplyKeys keys({",Uptime=",
                                 ",Elapsed=",
                                 ",MHS av=",
                                 ",HS RT=",
                                 ",Voltage=",
                                 ",Temperature=",
                                 ",Env Temp=",
                                 ",Fan Speed In=",
                                 ",Fan Speed Out=",
                                 ",freq_avg=",
                                 ",Pool Rejected%=",
                                 ",Power=",
                                 ",Power Rate=",
                                 ",Error Code Count=",
                                 ",Power Fanspeed=",
                                 ",Power Voltage Input=",
                                 ",Power Current Input=",
                                 ",Chip Temp Max=",
                                 ",Chip Temp Min=",
                                 ",Chip Temp Avg=",
                                 ",Chip Data="},
                                "Error Code ");
    return keys;
}

}  // namespace

// Below 3210 rpm the current is scaled linearly from zero, so 1605 rpm gives 0.205 A. Between
// points it is interpolated, so 3450 rpm gives 0.41 + 0.22 * 240 / 480 = 0.52 A. From 7260 rpm up
// it stays at 5.4 A. The current is then multiplied by the voltage: 0.52 A at 12 V is 6.24 W.
double fanPower(int rpm, double fanInputVoltage) {
    double amperes;
    if (rpm <= 0) {
        amperes = 0.0;
    } else if (rpm <= kFanCurrent[0].rpm) {
        amperes = rpm * kFanCurrent[0].amperes / kFanCurrent[0].rpm;
    } else if (rpm >= kFanCurrent[std::size(kFanCurrent) - 1].rpm) {
        amperes = kFanCurrent[std::size(kFanCurrent) - 1].amperes;
    } else {
        amperes = 0.0;
        // The outer branches leave rpm strictly between the first and last points, so one segment
        // with lo <= rpm < hi always matches.
        for (size_t i = 0; i + 1 < std::size(kFanCurrent); ++i) {
            const FanPoint& lo = kFanCurrent[i];
            const FanPoint& hi = kFanCurrent[i + 1];
            if (lo.rpm <= rpm && rpm < hi.rpm) {
                amperes = lo.amperes + (hi.amperes - lo.amperes) * (rpm - lo.rpm) / (hi.rpm - lo.rpm);
                break;
            }
        }
    }
    return amperes * fanInputVoltage;
}

void parseSummary(std::string_view text, MinerRecord& record, std::string_view modelVersion, double measuredPower,
                  const ParseContext& context) {
    const ValidUtf8Text utf8(text);
    sections::summary(utf8.view(), record, modelVersion, measuredPower, context);
}

void sections::summary(std::string_view text, MinerRecord& record, std::string_view modelVersion, double measuredPower,
                       const ParseContext& context) {
    const SummarySettings& settings = context.settings;
    // One pass gives all the values as views into `text`.
    const ReplyKeys::Values v = summaryKeys().find(text);

    record.set(column::UpTime, durationText(parseLeadingInteger(v[Uptime])));
    record.set(column::Elapsed, durationText(parseLeadingInteger(v[Elapsed])));

    const std::string_view average = v[MhsAverage];
    // "MHS av" is divided by 1e6 for three decimals and its integer part by 1000 for gigaHash:
    // "13500000" gives "13.500" and 13500.
    std::string averageText = fixedText(parseLeadingReal(average) / 1000000.0, 3);
    const long long gigaHash = parseLeadingInteger(average) / 1000;
    const std::string_view realTime = v[HsRealTime];
    // The real-time rate falls back to the average when the miner omits it.
    record.set(column::ThsRt, !realTime.empty() ? fixedText(parseLeadingReal(realTime) / 1000000.0, 3) : averageText);
    record.set(column::ThsAvg, std::move(averageText));

    const std::string_view voltage = v[Voltage];
    record.set(column::Volt, voltage);
    const int volt = parseLeadingInt(voltage);

    const std::string_view temperature = v[Temperature];
    // One decimal, or an empty cell when the field is absent.
    record.set(column::Temp1, temperature.empty() ? std::string() : fixedText(parseLeadingReal(temperature), 1));
    const std::string_view environment = v[EnvTemp];
    record.set(column::Temp2, environment.empty() ? std::string() : fixedText(parseLeadingReal(environment), 1));

    const std::string_view fanIn = v[FanSpeedIn];
    record.set(column::SpdIn, fanIn);
    const std::string_view fanOut = v[FanSpeedOut];
    record.set(column::SpdOut, fanOut);

    const std::string_view frequency = v[FreqAverage];
    record.set(column::FreqAvg, frequency);
    const int averageFrequency = parseLeadingInt(frequency);

    record.set(column::RejectRate, fixedText(parseLeadingReal(v[PoolRejected]), 3));

    // Power: as reported, else estimated from the supply's output or from the power table.
    double power = parseLeadingInt(v[Power]);
    double tableEfficiency = 0.0;
    // Reported power wins; otherwise the measured supply output is used first, and the power table
    // only without one.
    if (power <= 0) {
        power = 0.0;
        if (measuredPower > 0) {
            const double fans = fanPower(parseLeadingInt(fanIn), settings.fanInputVoltage) +
                                fanPower(parseLeadingInt(fanOut), settings.fanInputVoltage);
            // The fans are added to the measured output, then divided by the efficiency percent:
            // 3000 W and 40 W of fans at 95 give 3040 * 100 / 95 = 3200 W.
            power = (measuredPower + fans) * 100.0 / clampPowerEfficiency(settings.powerEfficiency);
        } else if (context.powerTables != nullptr) {
            const PowerTableMatch match = context.powerTables->lookup(modelVersion, volt, averageFrequency, gigaHash);
            if (match.found) {
                tableEfficiency = match.efficiency;
                // A table match with no divisor keeps its efficiency but leaves power at 0.
                if (match.divisor > 0)
                    power = static_cast<double>(gigaHash) * match.efficiency / 1000.0 / match.divisor;
            }
        }
    }
    // Whole watts, or "0" when no power was found.
    record.set(column::Power, power > 0 ? fixedText(power, 0) : std::string("0"));

    // Rate times watts times 24 hours over 1000: rate 0.1 at 3200 W gives 7.68.
    const double fee = settings.powerRate * power * 24.0 / 1000.0;
    // A network hash rate of 0 gives no earnings rather than an infinite figure.
    const double earn = settings.netHashRate != 0.0 ? settings.coinbaseValue * 6 * 24 * settings.bitcoinPrice *
                                                          static_cast<double>(gigaHash) * 0.001 / settings.netHashRate
                                                    : 0.0;
    const double net = earn - fee;

    const std::string_view reportedEfficiency = v[PowerRate];
    if (!reportedEfficiency.empty()) {
        record.set(column::Efficiency, reportedEfficiency);
    } else {
        // Watts per TH/s: 3200 W at 13500 GH/s gives 237.04. With no hash rate, the table's
        // efficiency is used.
        const double x = gigaHash > 0 ? power * 1000.0 / static_cast<double>(gigaHash) : tableEfficiency;
        record.set(column::Efficiency, x > 0 ? fixedText(x, 2) : std::string("0"));
    }

    record.set(column::PowerFee, fixedText(fee, 2));
    record.set(column::TotalEarn, fixedText(earn, 2));
    record.set(column::NetEarn, fixedText(net, 2));

    int errorCount = parseLeadingInt(v[ErrorCodeCount]);
    // The count is capped at 64 so the loop and the text stay bounded; a count of 0 or less gives
    // an empty cell.
    if (errorCount > kMaxErrorCodes) errorCount = kMaxErrorCodes;
    std::string errors;
    // Codes are joined with "-", and a missing index adds an empty piece: codes "a" and "b" give
    // "a-b".
    for (int i = 0; i < errorCount; ++i) {
        if (i > 0) errors += '-';
        errors += v.indexed(i);
    }
    record.set(column::ErrorCode, std::move(errors));

    record.set(column::PowerSpd, v[PowerFanspeed]);
    record.set(column::PowerVIn, v[PowerVoltageInput]);
    record.set(column::PowerIIn, v[PowerCurrentInput]);

    const std::string_view chipMax = v[ChipTempMax];
    const std::string_view chipMin = v[ChipTempMin];
    const std::string_view chipAvg = v[ChipTempAverage];
    // Written as max_min_avg with empty parts kept in place, so a missing minimum gives "80__70".
    if (!chipMax.empty() || !chipMin.empty() || !chipAvg.empty()) {
        std::string chips;
        chips.reserve(chipMax.size() + chipMin.size() + chipAvg.size() + 2);
        chips.append(chipMax).append("_").append(chipMin).append("_").append(chipAvg);
        record.set(column::Temp3, std::move(chips));
    } else {
        record.set(column::Temp3, "");
    }

    const std::string_view chipData = v[ChipData];
    record.set(column::ChipData, chipData);
    // The chip type is filled only when no earlier query has set it.
    if (!chipData.empty() && record.get(column::ChipType0).empty())
        record.set(column::ChipType0, chipTypeText(chipData));
}

}  // namespace tarnix
