/*
 * Turns miner readings into samples of scaled integers, packs them into varint blobs and reads
 * them back, and rolls samples up into bucket means. A chunk holds one miner's samples over time:
 * each time is stored as its difference from the one before, starting at chunkStart, and each
 * figure as its difference from that figure's last known value. A cycle row holds many miners'
 * samples of one time: each miner id is stored as its difference from the one before, and each
 * figure as its plain value. The status helpers and the fleet totals also live here.
 */
#include "history/sample_codec.h"

#include <cmath>

namespace tarnix::history {

const char* statusName(MinerStatus status) {
    switch (status) {
        case MinerStatus::Running:
            return "running";
        case MinerStatus::Fault:
            return "fault";
        case MinerStatus::Shutdown:
            return "shutdown";
        case MinerStatus::Other:
            break;
    }
    // A value outside the four enumerators also reads as "other".
    return "other";
}

MinerStatus worseStatus(MinerStatus a, MinerStatus b) {
    // A higher rank is less healthy; on a tie a is kept. Example: worseStatus(Running, Shutdown)
    // gives Shutdown.
    auto concern = [](MinerStatus s) {
        switch (s) {
            case MinerStatus::Fault:
                return 3;
            case MinerStatus::Other:
                return 2;
            case MinerStatus::Shutdown:
                return 1;
            case MinerStatus::Running:
                break;
        }
        return 0;
    };
    return concern(b) > concern(a) ? b : a;
}

FleetTotals fleetTotalsOf(const std::vector<MinerReading>& miners) {
    FleetTotals t;
    for (const MinerReading& m : miners) {
        // Every miner is counted, but only known average hash rates and powers are summed.
        t.miners += 1;
        if (m.figures[HashRateAvg]) t.hashRate += *m.figures[HashRateAvg];
        if (m.figures[Power]) t.power += *m.figures[Power];
        switch (m.status) {
            case MinerStatus::Running:
                t.running += 1;
                break;
            case MinerStatus::Fault:
                t.fault += 1;
                break;
            case MinerStatus::Shutdown:
                t.shutdown += 1;
                break;
            case MinerStatus::Other:
                t.other += 1;
                break;
        }
    }
    // In the units the miners' figures are kept in (a sum of many doubles carries their noise).
    t.hashRate = std::round(t.hashRate * 1000) / 1000;
    t.power = std::round(t.power);
    return t;
}

StoredSample storedSampleOf(int64_t time, const MinerReading& reading) {
    StoredSample s;
    s.time = time;
    s.status = reading.status;
    for (int f = 0; f < kFigureCount; ++f) {
        const std::optional<double>& v = reading.figures[static_cast<size_t>(f)];
        // A missing or non-finite figure stays kMissing with known 0.
        if (!v || !std::isfinite(*v)) continue;
        const double scaled = *v * kFigureScale[static_cast<size_t>(f)];
        // Far beyond any real figure: kept out rather than overflowing.
        if (std::fabs(scaled) > 1e15) continue;
        // Example: a hottest board of 71.26 °C times 10 is 712.6, which is stored as 713.
        s.values[static_cast<size_t>(f)] = std::llround(scaled);
        s.known[static_cast<size_t>(f)] = 1;
    }
    return s;
}

Figures figuresOf(const StoredSample& sample) {
    Figures out{};
    for (size_t f = 0; f < kFigureCount; ++f)
        if (sample.values[f] != kMissing) out[f] = static_cast<double>(sample.values[f]) / kFigureScale[f];
    return out;
}

namespace {

constexpr unsigned char kFormat = 1;       // of cycle rows, and of chunks written before known counts
constexpr unsigned char kChunkFormat = 2;  // of chunks: with the known count of partly known figures

// LEB128, low seven bits first. Example: 300 is written as 0xAC 0x02.
void putVarint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>(static_cast<unsigned char>(v) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

bool getVarint(std::string_view in, size_t& at, uint64_t& v) {
    v = 0;
    // At most ten bytes are read; input that runs out, or a tenth byte that still has its high bit
    // set, gives false.
    for (int shift = 0; shift < 64; shift += 7) {
        if (at >= in.size()) return false;
        const auto byte = static_cast<unsigned char>(in[at++]);
        v |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

// Maps 0, -1, 1, -2 to 0, 1, 2, 3, so small negative differences stay one byte.
uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

// Within a chunk a figure is written as its difference from the same figure's last known value
// (`previous`), which is small for figures that change slowly; in a cycle row as itself.
using Previous = std::array<int64_t, kFigureCount>;

// The arithmetic goes through uint64_t so the difference of values far apart is defined;
// wrappingAdd on decoding restores the value exactly.
int64_t wrappingSub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t wrappingAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// With the count (chunks), a sample of several cycles is followed by a byte of the figures known
// in only some of them (bit f) and, per such figure, the cycles it was known in.
void putBody(std::string& out, const StoredSample& s, bool withCount, Previous* previous = nullptr) {
    if (withCount) putVarint(out, s.count);
    out += static_cast<char>(s.status);
    unsigned partly = 0;
    for (size_t f = 0; f < kFigureCount; ++f) {
        const int64_t v = s.values[f];
        if (v == kMissing) {
            putVarint(out, 0);
            continue;
        }
        // The +1 keeps 0 free to mean missing. Example: 713 after 710 is a difference of 3, zigzag
        // 6, written as 7. A missing figure leaves previous alone, so the next known value is
        // taken relative to the last known one.
        putVarint(out, zigzag(previous ? wrappingSub(v, (*previous)[f]) : v) + 1);
        if (previous) (*previous)[f] = v;
        // The bit is set only when the figure was known in some of the sample's cycles but not
        // all.
        if (s.known[f] > 0 && s.known[f] < s.count) partly |= 1u << f;
    }
    // The partly byte exists only in chunk samples of more than one cycle; getBody reads by the
    // same rule.
    if (!withCount || s.count <= 1) return;
    out += static_cast<char>(partly);
    for (size_t f = 0; f < kFigureCount; ++f)
        if (partly & (1u << f)) putVarint(out, s.known[f]);
}

bool getBody(std::string_view in, size_t& at, StoredSample& s, bool withCount, Previous* previous = nullptr,
             bool withKnown = false) {
    uint64_t v = 0;
    if (withCount) {
        // A count of 0, or one above UINT32_MAX, means damage.
        if (!getVarint(in, at, v) || v == 0 || v > UINT32_MAX) return false;
        s.count = static_cast<uint32_t>(v);
    } else {
        s.count = 1;
    }
    if (at >= in.size()) return false;
    const auto status = static_cast<unsigned char>(in[at++]);
    // Only the four status values 0 to 3 are accepted.
    if (status > static_cast<unsigned char>(MinerStatus::Shutdown)) return false;
    s.status = static_cast<MinerStatus>(status);
    for (size_t f = 0; f < kFigureCount; ++f) {
        if (!getVarint(in, at, v)) return false;
        if (v == 0) {
            s.values[f] = kMissing;
            continue;
        }
        const int64_t value = previous ? wrappingAdd((*previous)[f], unzigzag(v - 1)) : unzigzag(v - 1);
        s.values[f] = value;
        // By default a figure counts as known in every cycle; this is how format 1 is read.
        s.known[f] = s.count;
        if (previous) (*previous)[f] = value;
    }
    if (!withKnown || s.count <= 1) return true;
    if (at >= in.size()) return false;
    const auto partly = static_cast<unsigned char>(in[at++]);
    // Bits above the six figures mean damage.
    if (partly >> kFigureCount) return false;
    for (size_t f = 0; f < kFigureCount; ++f) {
        if (!(partly & (1u << f))) continue;
        // A partial count must be between 1 and count − 1, and must belong to a figure that is
        // present.
        if (s.values[f] == kMissing || !getVarint(in, at, v) || v == 0 || v >= s.count) return false;
        s.known[f] = static_cast<uint32_t>(v);
    }
    return true;
}

// Skips one body without keeping it.
bool skipBody(std::string_view in, size_t& at) {
    // Fits only cycle-row bodies: they have no count and no partly byte, so reading the status
    // byte and six varints steps over one body.
    if (at >= in.size()) return false;
    ++at;  // status
    uint64_t v = 0;
    for (int f = 0; f < kFigureCount; ++f)
        if (!getVarint(in, at, v)) return false;
    return true;
}

}  // namespace

std::string encodeChunk(int64_t chunkStart, const std::vector<StoredSample>& samples) {
    std::string out;
    out.reserve(1 + samples.size() * 16);
    out += static_cast<char>(kChunkFormat);
    // Time differences are cast to unsigned, so samples must be in time order and no earlier than
    // chunkStart.
    int64_t previous = chunkStart;
    // Figure differences start from zero in each chunk.
    Previous figures{};
    for (const StoredSample& s : samples) {
        putVarint(out, static_cast<uint64_t>(s.time - previous));  // samples are in time order
        previous = s.time;
        putBody(out, s, true, &figures);
    }
    return out;
}

bool decodeChunk(std::string_view blob, int64_t chunkStart, std::vector<StoredSample>& out) {
    if (blob.empty()) return false;
    const auto format = static_cast<unsigned char>(blob[0]);
    // Both formats can be read; samples decoded before any damage stay in out.
    if (format != kFormat && format != kChunkFormat) return false;
    size_t at = 1;
    int64_t time = chunkStart;
    Previous figures{};
    while (at < blob.size()) {
        uint64_t delta = 0;
        StoredSample s;
        // A time gap above 2^40 seconds is taken as damage.
        if (!getVarint(blob, at, delta) || delta > (uint64_t{1} << 40)) return false;
        time += static_cast<int64_t>(delta);
        s.time = time;
        if (!getBody(blob, at, s, true, &figures, format == kChunkFormat)) return false;
        out.push_back(s);
    }
    return true;
}

std::optional<int64_t> firstChunkTime(std::string_view blob, int64_t chunkStart) {
    // A blob that is only its format byte holds no sample.
    if (blob.size() < 2) return std::nullopt;
    const auto format = static_cast<unsigned char>(blob[0]);
    if (format != kFormat && format != kChunkFormat) return std::nullopt;
    size_t at = 1;
    uint64_t delta = 0;
    if (!getVarint(blob, at, delta) || delta > (uint64_t{1} << 40)) return std::nullopt;
    return chunkStart + static_cast<int64_t>(delta);
}

std::string encodeCycle(const std::vector<CycleEntry>& entries) {
    std::string out;
    out.reserve(1 + entries.size() * 16);
    // Cycle rows are always format 1 and carry no count.
    out += static_cast<char>(kFormat);
    int64_t previous = 0;
    for (const CycleEntry& e : entries) {
        // Entries must come in ascending id order for the unsigned difference.
        putVarint(out, static_cast<uint64_t>(e.minerId - previous));
        previous = e.minerId;
        putBody(out, e.sample, false);
    }
    return out;
}

bool decodeCycle(std::string_view blob, int64_t time, std::vector<CycleEntry>& out) {
    if (blob.empty() || static_cast<unsigned char>(blob[0]) != kFormat) return false;
    size_t at = 1;
    int64_t id = 0;
    while (at < blob.size()) {
        uint64_t delta = 0;
        if (!getVarint(blob, at, delta) || delta > (uint64_t{1} << 40)) return false;
        id += static_cast<int64_t>(delta);
        CycleEntry e;
        e.minerId = id;
        e.sample.time = time;
        if (!getBody(blob, at, e.sample, false)) return false;
        out.push_back(e);
    }
    return true;
}

std::optional<StoredSample> findInCycle(std::string_view blob, int64_t time, int64_t minerId) {
    if (blob.empty() || static_cast<unsigned char>(blob[0]) != kFormat) return std::nullopt;
    size_t at = 1;
    int64_t id = 0;
    while (at < blob.size()) {
        uint64_t delta = 0;
        if (!getVarint(blob, at, delta) || delta > (uint64_t{1} << 40)) return std::nullopt;
        id += static_cast<int64_t>(delta);
        // This early exit depends on encodeCycle's ascending ids.
        if (id > minerId) return std::nullopt;  // ascending ids: not in this cycle
        if (id == minerId) {
            StoredSample found;
            found.time = time;
            if (!getBody(blob, at, found, false)) return std::nullopt;
            return found;
        }
        if (!skipBody(blob, at)) return std::nullopt;
    }
    return std::nullopt;
}

std::vector<StoredSample> rollUp(const std::vector<StoredSample>& samples, int64_t bucketSeconds) {
    std::vector<StoredSample> out;
    size_t i = 0;
    auto bucketOf = [bucketSeconds](int64_t t) {
        const int64_t q = t / bucketSeconds;
        // Rounds down for negative times too. Example: t = −1 with 300 s buckets gives −300, not
        // 0.
        return (t % bucketSeconds < 0 ? q - 1 : q) * bucketSeconds;
    };
    while (i < samples.size()) {
        const int64_t bucket = bucketOf(samples[i].time);
        StoredSample r;
        r.time = bucket;
        r.count = 0;
        // Seeded from the first sample, then made worse by each sample in the bucket.
        r.status = samples[i].status;
        std::array<long double, kFigureCount> sum{};
        std::array<uint64_t, kFigureCount> weight{};
        for (; i < samples.size() && bucketOf(samples[i].time) == bucket; ++i) {
            const StoredSample& s = samples[i];
            r.count += s.count;
            r.status = worseStatus(r.status, s.status);
            for (size_t f = 0; f < kFigureCount; ++f) {
                if (s.values[f] == kMissing || s.known[f] == 0) continue;
                // Example: value 700 known in 3 cycles, then 720 known in 1, gives (2100 + 720) /
                // 4 = 705, with known 4.
                sum[f] += static_cast<long double>(s.values[f]) * s.known[f];
                weight[f] += s.known[f];
            }
        }
        for (size_t f = 0; f < kFigureCount; ++f) {
            // A figure unknown throughout the bucket stays kMissing with known 0.
            if (weight[f] == 0) continue;
            r.values[f] = std::llround(sum[f] / static_cast<long double>(weight[f]));
            r.known[f] = static_cast<uint32_t>(weight[f]);
        }
        out.push_back(r);
    }
    return out;
}

}  // namespace tarnix::history
