#pragma once
// The history store: an SQLite file (WAL) below the program folder that keeps, per cycle, every
// miner's status and figures and the fleet's totals, at full resolution for FullResolutionHours,
// as 5-minute means for FiveMinuteDays after that, as 1-hour means for HourlyDays after that, and
// under MaxSizeMB (the oldest data goes first).
//
// Layout (chosen by measurement, docs/benchmarks.md): a cycle is one row (`cycles`: every miner's
// packed sample by miner id) written in one transaction with the fleet's row (`fleet`, one narrow
// row per cycle or bucket). When a cycle's hour is over, its samples move into one row per miner
// and hour (`chunks`: packed samples); roll-ups turn old chunks into 5-minute and 1-hour buckets.
// Addresses are numbered once (`miners`: address, MAC, rated hash rate).
//
// A file that is not a history store or is damaged is never deleted: it is renamed beside itself
// ("history.sqlite.damaged-YYYYMMDD-HHMMSS") and a new store is started, with a message saying so.
//
// Not thread-safe: one thread writes (HistoryWriter's); readers open a HistoryReader of their own.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "history/clock.h"
#include "history/history_settings.h"
#include "history/sample.h"
#include "history/sqlite_handle.h"

namespace tarnix::history {

// Spans of the three resolutions: the bucket of a sample and the span of one chunk row.
inline constexpr int64_t kFiveMinutes = 300;
inline constexpr int64_t kHour = 3600;
inline constexpr int64_t kDay = 86400;
inline constexpr int64_t kChunkSpan[3] = {kHour, kDay, 30 * kDay};
inline constexpr int64_t kBucket[3] = {0, kFiveMinutes, kHour};

// The file below a program folder.
std::string historyFilePath(const std::string& home);

class HistoryStore {
public:
    HistoryStore(std::string path, HistorySettings settings, const Clock& clock);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Opens (or creates) the file; a damaged one is moved aside and a new one started. False when
    // no store could be opened (the reason in problem()).
    bool open();
    bool isOpen() const { return db_.isOpen(); }
    // What the operator should know about the file (moved aside, cannot be written); empty when
    // all is well. The latest message stays until another replaces it.
    const std::string& problem() const { return problem_; }
    // Where the last damaged file was moved; empty when none was.
    const std::string& movedAsidePath() const { return movedAside_; }

    // Writes one cycle in one transaction; when an hour has ended since the last upkeep, the upkeep
    // follows (in a transaction of its own). False when the write failed (nothing of the cycle is
    // in the file; the next append may succeed). A failure's cause is logged once, and its end.
    bool append(const CycleReading& cycle);
    // Moves finished hours into per-miner rows, rolls up and expires by age, keeps the size cap.
    // Ages are judged at `now` unless it is more than ClockAheadHours ahead of the time they were
    // last judged at (a clock set wrong): then nothing ages until the clock has kept its time that
    // long (logged).
    bool upkeep(int64_t now);

    // The bytes of the file in use (pages not on the free list) and of the file on disk.
    int64_t usedBytes();
    int64_t fileBytes() const;

    Database& database() { return db_; }
    const std::string& path() const { return path_; }

private:
    // Why the file did not open: SQLite's or the check's message, and whether the file itself is
    // damaged (or foreign), so that it is moved aside.
    struct OpenFailure {
        std::string message;
        bool damaged = false;
    };
    Result<void, OpenFailure> openFile();
    bool moveAside();
    // Copies what can still be read of a file moved aside into the new one; what was kept, for the
    // message (empty: nothing).
    std::string salvage(const std::string& from);
    void report();  // logs problem_ unless it was the last one logged
    // Rolls back and says why (once per cause); false.
    bool handleWriteError(int rc);
    // After failed writes, a good one: the end of the trouble is logged.
    void reportWritten();
    int loadMiners();  // SQLite's result (SQLITE_DONE when read)
    void loadAgeClock();
    bool saveAgeClock();
    // The time ages are judged at: the clock, unless it is far ahead of the stored data.
    int64_t agesJudgedAt(int64_t now);
    std::optional<int64_t> oldestMinerTime();
    int64_t minerId(const MinerReading& reading);
    bool transposeFinishedHours(int64_t now);
    bool rollUpChunks(int tier, int64_t cutoff);
    bool expireChunks(int tier, int64_t cutoff);
    bool rollUpFleet(int tier, int64_t cutoff);
    bool keepSizeCap();

    std::string path_;
    HistorySettings settings_;
    const Clock& clock_;
    Database db_;
    std::string problem_;
    std::string movedAside_;
    std::string reported_;
    struct KnownMiner {
        int64_t id = 0;
        std::string mac;
        std::optional<double> rated;
    };
    std::unordered_map<std::string, KnownMiner> miners_;  // by address
    bool minersStale_ = false;                            // read again before the next write
    int64_t lastUpkeepHour_ = INT64_MIN;
    uint64_t failures_ = 0;     // writes failed since the last good one
    std::string failingCause_;  // of those failures ("disk full")
    // The time ages were last judged at (kept in the file), and since when the clock has been far
    // ahead of it (INT64_MIN: it is not).
    int64_t ageClock_ = INT64_MIN;
    int64_t aheadSince_ = INT64_MIN;
};

// Reads a store (its own connection; safe from any one thread at a time, guarded inside).
class HistoryReader {
public:
    explicit HistoryReader(std::string path);
    // Opens the file when it exists (done at once when the file it has open is still the one at the
    // path; a file started anew there, after damage, is opened instead); otherwise the reason.
    Result<void, std::string> open();

    // The fleet over [from, to]: every stored point when `step` is 0, else the means of the
    // buckets floor(time / step) × step, weighted by the cycles behind each point.
    std::vector<FleetPoint> fleet(int64_t from, int64_t to, int64_t step);
    // One miner over [from, to] (same buckets); nothing when the address was never stored.
    std::optional<std::vector<MinerPoint>> miner(const std::string& address, int64_t from, int64_t to, int64_t step);
    // Several miners summed per bucket (an IP section): hash rates and power added, the others
    // averaged; status counts as in the fleet.
    std::vector<FleetPoint> minersTotal(const std::vector<std::string>& addresses, int64_t from, int64_t to,
                                        int64_t step);
    std::optional<MinerInfo> minerInfo(const std::string& address);
    std::vector<MinerInfo> miners();
    const std::string& path() const { return path_; }

private:
    std::mutex mutex_;
    std::string path_;
    Database db_;
    // The file it has open (a new file at the path is opened by the next open()).
    uint64_t inode_ = 0, device_ = 0;
};

// Why the last query of this thread (a HistoryReader's or one below) read less than it asked
// ("the file is locked by another program", "the file is damaged (…)", "stopped"); empty when it
// read everything.
const std::string& lastReadFailure();

// The same queries over an open connection (the store's own, in tests and benchmarks).
std::vector<FleetPoint> queryFleet(Database& db, int64_t from, int64_t to, int64_t step);
std::optional<std::vector<MinerPoint>> queryMiner(Database& db, const std::string& address, int64_t from, int64_t to,
                                                  int64_t step);

// Bucketing of points already read (step 0: unchanged).
std::vector<FleetPoint> bucketFleet(const std::vector<FleetPoint>& points, int64_t step);
std::vector<MinerPoint> bucketMiner(const std::vector<MinerPoint>& points, int64_t step);

}  // namespace tarnix::history
