#pragma once
// The packed form of samples inside the store's blobs. Several samples share a row: a chunk
// holds one miner's samples of one span (an hour at full resolution, a day of 5-minute buckets,
// 30 days of 1-hour buckets); a cycle row holds every miner of one cycle until its hour is over.
// Integers are LEB128 varints; a figure is 0 when unknown, else its zigzag value + 1. A chunk
// sample of several cycles (format 2) tells which figures were known in only some of them and in
// how many; format 1 (older files) read as every figure known in all of its cycles.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/sample.h"

namespace tarnix::history {

inline constexpr int64_t kMissing = INT64_MIN;

// A sample in stored units.
struct StoredSample {
    int64_t time = 0;
    uint32_t count = 1;  // cycles behind it (1 at full resolution)
    MinerStatus status = MinerStatus::Other;
    std::array<int64_t, kFigureCount> values{kMissing, kMissing, kMissing, kMissing, kMissing, kMissing};
    // Per figure, the cycles in which it was known (0 when missing, at most count).
    std::array<uint32_t, kFigureCount> known{};
};

StoredSample storedSampleOf(int64_t time, const MinerReading& reading);
Figures figuresOf(const StoredSample& sample);

// One miner's samples in time order, from `chunkStart`.
std::string encodeChunk(int64_t chunkStart, const std::vector<StoredSample>& samples);
// False when the blob is damaged (what was read before the damage stays in `out`).
bool decodeChunk(std::string_view blob, int64_t chunkStart, std::vector<StoredSample>& out);
// The time of a chunk's first sample; none when it holds none (or is damaged at once).
std::optional<int64_t> firstChunkTime(std::string_view blob, int64_t chunkStart);

// Every miner of a cycle, by ascending miner id.
struct CycleEntry {
    int64_t minerId = 0;
    StoredSample sample;
};
std::string encodeCycle(const std::vector<CycleEntry>& entries);
bool decodeCycle(std::string_view blob, int64_t time, std::vector<CycleEntry>& out);
// The entry of one miner, without decoding the others' figures; none when the cycle does not hold
// it (or is damaged before it).
std::optional<StoredSample> findInCycle(std::string_view blob, int64_t time, int64_t minerId);

// Means of consecutive samples by bucket (floor(time / bucket) × bucket), each figure weighted by
// the cycles in which it was known; the status is the least healthy one of the bucket. `samples`
// in time order.
std::vector<StoredSample> rollUp(const std::vector<StoredSample>& samples, int64_t bucketSeconds);

}  // namespace tarnix::history
