/*
 * Reads one miner's record into MinerFacts. The status word becomes a state, and the rate, power
 * and efficiency cells become numbers. The board temperatures and chip counts reduce to the
 * hottest and the fewest, and the rated rate is converted to TH/s. The text fields stay views into
 * the record, so the facts must not outlive it. miningStopped compares the current rate with one
 * percent of the rated rate.
 */
#include "automation/miner_facts.h"

#include <algorithm>

#include "common/strings.h"
#include "record/columns.h"
#include "record/status_words.h"

namespace tarnix {

namespace {

// Both the internal word and the English display word are accepted, so either form gives the same
// state; any other text is Other.
MinerFacts::State stateOf(std::string_view status) {
    if (status == internalWord(StatusWord::Running) || status == displayWord(StatusWord::Running, Language::English))
        return MinerFacts::State::Running;
    if (status == internalWord(StatusWord::Fault) || status == displayWord(StatusWord::Fault, Language::English))
        return MinerFacts::State::Fault;
    if (status == internalWord(StatusWord::Shutdown) || status == displayWord(StatusWord::Shutdown, Language::English))
        return MinerFacts::State::Shutdown;
    return MinerFacts::State::Other;
}

PowerModeWord powerModeOf(std::string_view word) {
    if (word == "Low") return PowerModeWord::Low;
    if (word == "Normal") return PowerModeWord::Normal;
    if (word == "High") return PowerModeWord::High;
    return PowerModeWord::Unknown;
}

// The highest of the numbers joined by "_" ("66_63_67"); a board reading 0 has no sensor.
std::optional<double> hottestOf(std::string_view cell) {
    std::optional<double> hottest;
    for (std::string_view part : split(cell, '_')) {
        part = trim(part);
        if (part.empty()) continue;
        const double t = parseLeadingReal(part);
        // Zero and negative readings are skipped, so a cell of only zeros gives no value rather
        // than 0.
        if (t > 0 && (!hottest || t > *hottest)) hottest = t;
    }
    return hottest;
}

}  // namespace

std::optional<bool> MinerFacts::miningStopped() const {
    const std::optional<double> rate = realTimeRate ? realTimeRate : hashRate;
    if (!rate) return std::nullopt;
    // For a rated 110 TH/s the floor is 1.1 TH/s. Without a rated rate, a rate of 0.01 TH/s or
    // less counts as stopped.
    const double floor = ratedRate > 0 ? ratedRate * 0.01 : 0.01;
    return *rate <= floor;
}

double ratedRateTh(std::string_view text) {
    text = trim(text);
    if (text.empty()) return 0;
    const double value = parseLeadingReal(text);
    if (!(value > 0)) return 0;
    // The unit is the first character that is neither a digit, '.', '+', '-' nor a space. For
    // "95000G" that is 'G', giving 95 TH/s; with no letter the value is already TH/s.
    const size_t unit = text.find_first_not_of("0123456789.+- ");
    const char u = unit == std::string_view::npos ? 'T' : text[unit];
    switch (u) {
        case 'G':
        case 'g':
            return value / 1000;
        case 'P':
        case 'p':
            return value * 1000;
        case 'M':
        case 'm':
            return value / 1e6;
        default:
            return value;
    }
}

MinerFacts factsOf(const MinerRecord& record) {
    MinerFacts f;
    f.address = record.get(column::Ip);
    f.state = stateOf(record.get(column::Status));
    f.hashRate = knownRate(record.get(column::ThsAvg));
    f.realTimeRate = knownRate(record.get(column::ThsRt));
    f.ratedRate = ratedRateTh(record.get(column::TaggedHashRate));
    f.hottestBoard = hottestOf(record.get(column::Temp1));
    for (int id = column::ChipsSm0; id <= column::ChipsSm3; ++id) {
        const std::string_view cell = trim(record.get(id));
        if (cell.empty()) continue;
        const int chips = parseLeadingInt(cell);
        // Only non-empty board cells take part, so an empty cell never counts as zero chips.
        if (!f.fewestChips || chips < *f.fewestChips) f.fewestChips = chips;
    }
    if (const auto power = knownRate(record.get(column::Power))) f.powerWatts = *power;
    if (const auto efficiency = knownRate(record.get(column::Efficiency))) f.efficiency = *efficiency;
    f.powerMode = powerModeOf(trim(record.get(column::Performance)));
    f.pool = trim(record.get(column::Pool1));
    f.model = trim(record.get(column::MinerType));
    return f;
}

std::vector<MinerFacts> factsOf(const std::vector<MinerRecord>& records) {
    std::vector<MinerFacts> facts;
    facts.reserve(records.size());
    for (const MinerRecord& r : records) facts.push_back(factsOf(r));
    return facts;
}

}  // namespace tarnix
