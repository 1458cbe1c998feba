/*
 * Turns table records into history readings. historyReadingOf reads each figure from a cell
 * through the helpers below. Those helpers drop cells that hold no finite number, and for rates,
 * speeds and power they also drop negative values. historyCycleOf applies this to every record of
 * one cycle.
 */
#include "app/history_feed.h"

#include <algorithm>
#include <cmath>

#include "common/strings.h"
#include "export/metrics.h"
#include "record/columns.h"

namespace tarnix {

namespace {

std::optional<double> number(const MinerRecord& r, int column) {
    const std::optional<double> v = cellNumber(r.get(column));
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

// A rate, a speed or a power: negative is unknown.
std::optional<double> positive(const MinerRecord& r, int column) {
    const std::optional<double> v = number(r, column);
    return v && *v >= 0 ? v : std::nullopt;
}

// Either value when the other is missing, and none when both are.
std::optional<double> highest(std::optional<double> a, std::optional<double> b) {
    if (!a) return b;
    if (!b) return a;
    return std::max(*a, *b);
}

}  // namespace

history::MinerReading historyReadingOf(const MinerRecord& r) {
    using namespace history;
    MinerReading m;
    m.address = std::string(trim(r.get(column::Ip)));
    m.mac = std::string(trim(r.get(column::MacAddr)));
    const std::string_view status = englishStatus(r.get(column::Status));
    m.status = status == "Running"    ? MinerStatus::Running
               : status == "Fault"    ? MinerStatus::Fault
               : status == "Shutdown" ? MinerStatus::Shutdown
                                      : MinerStatus::Other;
    m.figures[HashRateRt] = positive(r, column::ThsRt);
    m.figures[HashRateAvg] = positive(r, column::ThsAvg);
    // "Temp1" holds one temperature, or the boards' joined by "_".
    const std::string temperatures(r.get(column::Temp1));
    // Each part that reads as a finite number counts, even a negative one, and the highest wins:
    // "65_71_x" gives 71.
    for (std::string_view part : split(temperatures, '_')) {
        const std::optional<double> v = cellNumber(part);
        if (v && std::isfinite(*v)) m.figures[HottestBoard] = highest(m.figures[HottestBoard], v);
    }
    m.figures[FanSpeed] = highest(positive(r, column::SpdIn), positive(r, column::SpdOut));
    // A power of 0 is one nobody reported or estimated.
    const std::optional<double> power = positive(r, column::Power);
    if (power && *power > 0) m.figures[Power] = power;
    // Unlike power and the rated hash rate below, a reject rate of 0 is kept as a figure.
    m.figures[RejectRate] = positive(r, column::RejectRate);
    const std::optional<double> rated = positive(r, column::TaggedHashRate);
    if (rated && *rated > 0) m.ratedHashRate = rated;
    return m;
}

history::CycleReading historyCycleOf(const std::vector<MinerRecord>& records, int64_t time) {
    history::CycleReading c;
    c.time = time;
    c.miners.reserve(records.size());
    for (const MinerRecord& r : records) {
        history::MinerReading m = historyReadingOf(r);
        // Records with a blank address are left out, so a cycle can hold fewer miners than
        // records.
        if (!m.address.empty()) c.miners.push_back(std::move(m));
    }
    return c;
}

}  // namespace tarnix
