#include "status/summary_parse.h"

#include <cstdio>

#include "common/strings.h"
#include "common/time_text.h"
#include "settings/tool_settings.h"
#include "status/board_pool_parse.h"
#include "status/parse_sections.h"
#include "status/power_table.h"

namespace tarnix {

namespace {

// Amperes drawn by one fan at the listed speeds.
struct FanPoint {
    int rpm;
    double amperes;
};
constexpr FanPoint kFanCurrent[] = {
    {3210, 0.41}, {3690, 0.63}, {4410, 1.05}, {5100, 1.63}, {5580, 2.19},
    {6300, 3.38}, {6930, 4.6},  {7110, 4.76}, {7260, 5.4},
};

// Upper bound of ",Error Code %d=" keys read: a corrupt count must not make the parser loop
// for ever or build a huge text.
constexpr int kMaxErrorCodes = 64;

std::string fixed(const char* fmt, double value) { return format(fmt, value); }

}  // namespace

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

void sections::summary(std::string_view text, MinerRecord& record, std::string_view modelVersion,
                       double measuredPower, const ParseContext& context) {
    const SummarySettings& settings = context.settings;

    record.set(column::UpTime, durationText(parseLeadingInteger(lookupValue(text, ",Uptime="))));
    record.set(column::Elapsed, durationText(parseLeadingInteger(lookupValue(text, ",Elapsed="))));

    const std::string_view average = lookupValue(text, ",MHS av=");
    std::string averageText = fixed("%.3f", parseLeadingReal(average) / 1000000.0);
    const long long gigaHash = parseLeadingInteger(average) / 1000;
    const std::string_view realTime = lookupValue(text, ",HS RT=");
    record.set(column::ThsRt, !realTime.empty() ? fixed("%.3f", parseLeadingReal(realTime) / 1000000.0) : averageText);
    record.set(column::ThsAvg, std::move(averageText));

    const std::string_view voltage = lookupValue(text, ",Voltage=");
    record.set(column::Volt, voltage);
    const int volt = parseLeadingInt(voltage);

    const std::string_view temperature = lookupValue(text, ",Temperature=");
    record.set(column::Temp1, temperature.empty() ? std::string() : fixed("%.1f", parseLeadingReal(temperature)));
    const std::string_view environment = lookupValue(text, ",Env Temp=");
    record.set(column::Temp2, environment.empty() ? std::string() : fixed("%.1f", parseLeadingReal(environment)));

    const std::string_view fanIn = lookupValue(text, ",Fan Speed In=");
    record.set(column::SpdIn, fanIn);
    const std::string_view fanOut = lookupValue(text, ",Fan Speed Out=");
    record.set(column::SpdOut, fanOut);

    const std::string_view frequency = lookupValue(text, ",freq_avg=");
    record.set(column::FreqAvg, frequency);
    const int averageFrequency = parseLeadingInt(frequency);

    record.set(column::RejectRate, fixed("%.3f", parseLeadingReal(lookupValue(text, ",Pool Rejected%="))));

    // Power: as reported, else estimated from the supply's output or from the power table.
    double power = parseLeadingInt(lookupValue(text, ",Power="));
    double tableEfficiency = 0.0;
    if (power <= 0) {
        power = 0.0;
        if (measuredPower > 0) {
            const double fans = fanPower(parseLeadingInt(fanIn), settings.fanInputVoltage) +
                                fanPower(parseLeadingInt(fanOut), settings.fanInputVoltage);
            power = (measuredPower + fans) * 100.0 / clampPowerEfficiency(settings.powerEfficiency);
        } else if (context.powerTables != nullptr) {
            const PowerTableMatch match = context.powerTables->lookup(modelVersion, volt, averageFrequency, gigaHash);
            if (match.found) {
                tableEfficiency = match.efficiency;
                if (match.divisor > 0) power = static_cast<double>(gigaHash) * match.efficiency / 1000.0 / match.divisor;
            }
        }
    }
    record.set(column::Power, power > 0 ? fixed("%.0f", power) : std::string("0"));

    const double fee = settings.powerRate * power * 24.0 / 1000.0;
    // A network hash rate of 0 gives no earnings rather than an infinite figure.
    const double earn = settings.netHashRate != 0.0 ? settings.coinbaseValue * 6 * 24 * settings.bitcoinPrice *
                                                          static_cast<double>(gigaHash) * 0.001 / settings.netHashRate
                                                    : 0.0;
    const double net = earn - fee;

    const std::string_view reportedEfficiency = lookupValue(text, ",Power Rate=");
    if (!reportedEfficiency.empty()) {
        record.set(column::Efficiency, reportedEfficiency);
    } else {
        const double x = gigaHash > 0 ? power * 1000.0 / static_cast<double>(gigaHash) : tableEfficiency;
        record.set(column::Efficiency, x > 0 ? fixed("%.2f", x) : std::string("0"));
    }

    record.set(column::PowerFee, fixed("%.2f", fee));
    record.set(column::TotalEarn, fixed("%.2f", earn));
    record.set(column::NetEarn, fixed("%.2f", net));

    int errorCount = parseLeadingInt(lookupValue(text, ",Error Code Count="));
    if (errorCount > kMaxErrorCodes) errorCount = kMaxErrorCodes;
    std::string errors;
    char key[40];
    for (int i = 0; i < errorCount; ++i) {
        std::snprintf(key, sizeof key, ",Error Code %d=", i);
        if (i > 0) errors += '-';
        errors += lookupValue(text, key);
    }
    record.set(column::ErrorCode, std::move(errors));

    record.set(column::PowerSpd, lookupValue(text, ",Power Fanspeed="));
    record.set(column::PowerVIn, lookupValue(text, ",Power Voltage Input="));
    record.set(column::PowerIIn, lookupValue(text, ",Power Current Input="));

    const std::string_view chipMax = lookupValue(text, ",Chip Temp Max=");
    const std::string_view chipMin = lookupValue(text, ",Chip Temp Min=");
    const std::string_view chipAvg = lookupValue(text, ",Chip Temp Avg=");
    if (!chipMax.empty() || !chipMin.empty() || !chipAvg.empty()) {
        std::string chips;
        chips.append(chipMax).append("_").append(chipMin).append("_").append(chipAvg);
        record.set(column::Temp3, std::move(chips));
    } else {
        record.set(column::Temp3, "");
    }

    const std::string_view chipData = lookupValue(text, ",Chip Data=");
    record.set(column::ChipData, chipData);
    if (!chipData.empty() && record.get(column::ChipType0).empty())
        record.set(column::ChipType0, chipTypeText(chipData));
}

}  // namespace tarnix
