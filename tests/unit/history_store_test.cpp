// The history store: the packed samples, a month written through the fake clock and read back
// at each resolution, expiry and the size cap, a writer killed in the middle of its cycles,
// damaged files moved aside, and the writer thread's bounded queue.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "app/history_endpoints.h"
#include "history/history_store.h"
#include "history/history_writer.h"
#include "history/sample_codec.h"
#include "support/temp_dir.h"

namespace tarnix::history {
namespace {

using testing::TempDir;

// Being a whole number of days past the epoch, kStart is also a multiple of 300 and 3600, so every
// 5-minute, hourly and daily bucket used below starts on a sum of kStart and whole steps.
constexpr int64_t kStart = 1699920000;  // a midnight, UTC

// --- Settings ---

TEST(HistorySettingsFile, KeysAreReadAndHeldToTheirBounds) {
    // Each case pairs an INI text with the settings it must yield after bounds are applied. The
    // empty text gives the defaults (48 h, 30 days, 730 days, 2048 MB, 24 h). The third case shows
    // that section and key names match in any case and that out-of-range values are clamped: 0
    // hours becomes 1, -5 days becomes 1, 99999999 days becomes 36600 and 1 MB becomes 8. The
    // second case shows the Prometheus URL losing its surrounding spaces.
    const struct {
        const char* ini;
        bool enabled;
        int full, five, hourly, size, clockAhead;
        const char* prometheus;
    } cases[] = {
        {"", true, 48, 30, 730, 2048, 24, ""},
        {"[History]\nEnabled=0\nFullResolutionHours=6\nFiveMinuteDays=7\nHourlyDays=0\nMaxSizeMB=100\n"
         "ClockAheadHours=72\nPrometheusUrl= http://127.0.0.1:9090 \n",
         false, 6, 7, 0, 100, 72, "http://127.0.0.1:9090"},
        {"[history]\nfullresolutionhours=0\nFiveMinuteDays=-5\nHourlyDays=99999999\nMaxSizeMB=1\nClockAheadHours=0\n",
         true, 1, 1, 36600, 8, 1, ""},
        {"[History]\nFullResolutionHours=2147483647\nMaxSizeMB=2147483647\nClockAheadHours=2147483647\n", true, 8784,
         30, 730, 1048576, 8784, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        const HistorySettings s = loadHistorySettings(IniDocument::fromBytes(c.ini));
        EXPECT_EQ(s.enabled, c.enabled);
        EXPECT_EQ(s.fullResolutionHours, c.full);
        EXPECT_EQ(s.fiveMinuteDays, c.five);
        EXPECT_EQ(s.hourlyDays, c.hourly);
        EXPECT_EQ(s.maxSizeMB, c.size);
        EXPECT_EQ(s.clockAheadHours, c.clockAhead);
        EXPECT_EQ(s.prometheusUrl, c.prometheus);
        // The last case pushes every hour and size field to its upper bound. A derived value that
        // wrapped past the integer range would come out zero or negative.
        EXPECT_GT(s.hourlyEndSeconds(), 0);  // no overflow at the bounds
        EXPECT_GT(s.maxSizeBytes(), 0);
    }
}

// --- Packed samples ---

TEST(HistoryCodec, ChunksAndCyclesReadBackWhatWasWritten) {
    // Stored values are integers in each figure's stored unit, as the rounding test below shows:
    // hash rates in thousandths, so 110123 reads back as 110.123.
    StoredSample a;
    a.time = kStart + 7;
    a.status = MinerStatus::Running;
    a.values = {110123, 109999, 785, 6120, 3250, 12};
    StoredSample b;  // unknown figures, a temperature below zero, a bucket of 60 cycles
    b.time = kStart + 3600;
    b.count = 60;
    b.status = MinerStatus::Fault;
    // kMissing marks an unknown figure. A negative temperature and a very large value check that
    // the encoding keeps both sign and width.
    b.values = {kMissing, 0, -125, kMissing, INT64_MAX / 4, kMissing};
    std::vector<StoredSample> decoded;
    // The decoder is given the same base time the encoder used. The round trip must return every
    // field, including the count of 60 cycles behind sample b.
    ASSERT_TRUE(decodeChunk(encodeChunk(kStart, {a, b}), kStart, decoded));
    ASSERT_EQ(decoded.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const StoredSample& want = i == 0 ? a : b;
        EXPECT_EQ(decoded[i].time, want.time);
        EXPECT_EQ(decoded[i].count, want.count);
        EXPECT_EQ(decoded[i].status, want.status);
        EXPECT_EQ(decoded[i].values, want.values);
    }

    // A cycle blob holds one sample per miner id, and the ids are given in ascending order.
    // findInCycle must find id 9 and must return nothing for id 4, which falls between stored ids,
    // and for id 300000, which lies past the last one.
    const std::string cycle = encodeCycle({{3, a}, {9, b}, {200000, a}});
    std::vector<CycleEntry> entries;
    ASSERT_TRUE(decodeCycle(cycle, kStart, entries));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].minerId, 200000);
    const auto found = findInCycle(cycle, kStart, 9);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->values, b.values);
    EXPECT_FALSE(findInCycle(cycle, kStart, 4));
    EXPECT_FALSE(findInCycle(cycle, kStart, 300000));
}

TEST(HistoryCodec, DamagedBlobsAreRefused) {
    StoredSample a;
    a.time = kStart;
    const std::string chunk = encodeChunk(kStart, {a, a});
    std::vector<StoredSample> out;
    // Each blob is corrupted in one way: emptied, first byte altered, tail cut off, a byte at
    // offset 3 replaced, or made of 0xff bytes whose continuation bit never ends the varint.
    // decodeChunk must reject every one of them instead of returning partial data.
    const struct {
        const char* name;
        std::string blob;
    } cases[] = {
        {"empty", ""},
        {"unknown format", "\x07" + chunk.substr(1)},
        {"cut short", chunk.substr(0, chunk.size() - 3)},
        {"bad status", chunk.substr(0, 3) + "\x09" + chunk.substr(4)},
        {"endless varint", std::string(1, '\x01') + std::string(20, '\xff')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied per case so that nothing left from an earlier decode can hide a result.
        out.clear();
        EXPECT_FALSE(decodeChunk(c.blob, kStart, out));
    }
}

TEST(HistoryCodec, FiguresAreKeptInTheirUnits) {
    MinerReading r;
    r.status = MinerStatus::Running;
    r.figures = {110.1234, 109.9996, 78.46, 6120.4, 3250.5, 0.125};
    // Converting to the stored sample and back rounds each figure to its stored precision. Hash
    // rates keep three decimals (110.1234 becomes 110.123, 109.9996 becomes 110.0), temperature
    // keeps one (78.46 becomes 78.5), fan and power keep whole numbers (3250.5 becomes 3251), and
    // reject rate keeps two (0.125 becomes 0.13).
    const Figures back = figuresOf(storedSampleOf(kStart, r));
    EXPECT_DOUBLE_EQ(*back[HashRateRt], 110.123);
    EXPECT_DOUBLE_EQ(*back[HashRateAvg], 110.0);
    EXPECT_DOUBLE_EQ(*back[HottestBoard], 78.5);
    EXPECT_DOUBLE_EQ(*back[FanSpeed], 6120);
    EXPECT_DOUBLE_EQ(*back[Power], 3251);
    EXPECT_DOUBLE_EQ(*back[RejectRate], 0.13);
    // NaN, infinity, a missing value and 1e300 all read back as unknown. A plain negative power of
    // -5 is kept as it is.
    r.figures = {std::nan(""), INFINITY, std::nullopt, 1e300, -5, std::nullopt};
    const Figures none = figuresOf(storedSampleOf(kStart, r));
    EXPECT_FALSE(none[HashRateRt] || none[HashRateAvg] || none[HottestBoard] || none[FanSpeed]);
    EXPECT_DOUBLE_EQ(*none[Power], -5);
}

// --- A month through the fake clock ---

// Miner m's figures at time t: a base that changes every hour, and within each 5-minute bucket a
// per-minute wobble that averages out, so every roll-up is exact in the stored units.
constexpr int kMiners = 3;
// Miner m's address ends in m + 1, so miner 0 is 10.26.0.1. The format test below relies on that
// last digit.
std::string addressOf(int m) { return "10.26.0." + std::to_string(m + 1); }
// Whole hours since kStart. For example, t = kStart + 27 h + 59 s gives 27.
int hourOf(int64_t t) { return static_cast<int>((t - kStart) / 3600); }
// The rate is constant within each hour. For example, miner 1 in hour 27 has 100 + 27 % 24 + 1 =
// 104.
double baseRate(int m, int64_t t) { return 100 + hourOf(t) % 24 + m; }
// The minute within the 5-minute bucket (0 to 4) maps to -0.002, -0.001, 0, +0.001 and +0.002.
// These sum to zero, so every 5-minute or longer mean of HashRateRt equals the base rate exactly.
double wobble(int64_t t) { return (static_cast<int>((t - kStart) / 60 % 5) - 2) * 0.001; }
// Only miner 0 faults, and only in hour 5 of each day. That makes the fleet's fault count 1 for
// one hour in 24 and 0 otherwise.
MinerStatus statusOf(int m, int64_t t) {
    return m == 0 && hourOf(t) % 24 == 5 ? MinerStatus::Fault : MinerStatus::Running;
}

CycleReading cycleAt(int64_t t) {
    CycleReading c;
    c.time = t;
    for (int m = 0; m < kMiners; ++m) {
        MinerReading r;
        r.address = addressOf(m);
        r.mac = "AA:BB:CC:00:00:0" + std::to_string(m);
        r.status = statusOf(m, t);
        r.ratedHashRate = 120;
        // The figure order is HashRateRt, HashRateAvg, HottestBoard, FanSpeed, Power, RejectRate.
        // Miner 2's reject rate is always unknown, which exercises known counts inside every
        // roll-up.
        r.figures = {
            baseRate(m, t) + wobble(t),  baseRate(m, t), 60 + hourOf(t) % 10,
            5000 + 10 * (hourOf(t) % 7), 3000 + m,       m == 2 ? std::optional<double>() : std::optional<double>(0.5)};
        c.miners.push_back(r);
    }
    return c;
}

// Every test of this suite reads the same store, built once because writing 34 days of one-minute
// cycles is costly. These tests only query it and must not append to it.
class HistoryMonth : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        clock_ = new FakeClock(kStart);
        store_ = new HistoryStore(dir_->file("history/history.sqlite"), HistorySettings{}, *clock_);
        ASSERT_TRUE(store_->open());
        // The clock is set to each cycle's time before its append, so the store's own roll-ups and
        // expiry see time advance as in real use.
        for (int64_t t = kStart; t < kEnd; t += 60) {
            clock_->set(t);
            ASSERT_TRUE(store_->append(cycleAt(t)));
        }
        // A final upkeep at the last cycle's time settles all the tiers before the tests query
        // them.
        ASSERT_TRUE(store_->upkeep(kNow));
    }
    // The store is deleted before the clock and temp directory it was built with.
    static void TearDownTestSuite() {
        delete store_;
        delete clock_;
        delete dir_;
    }

    static constexpr int64_t kEnd = kStart + 34 * 86400;  // past 48 h + 30 days: every resolution
    static constexpr int64_t kNow = kEnd - 60;            // the last cycle
    static inline TempDir* dir_ = nullptr;
    static inline FakeClock* clock_ = nullptr;
    static inline HistoryStore* store_ = nullptr;
};

TEST_F(HistoryMonth, EachSpanReadsBackAtItsResolution) {
    const HistorySettings s;
    // This is where full-resolution data begins: now minus the full-resolution span, floored to a
    // 5-minute boundary. With the default 48 hours and kNow = kStart + 34 days - 60, it comes out
    // at kStart + 32 days - 300.
    const int64_t fullFrom = (kNow - s.fullResolutionSeconds()) / 300 * 300;
    // Older than this, the data is held only as hourly buckets. The cutoff is floored to an hour
    // so the first 5-minute bucket starts on an hour boundary.
    const int64_t fiveFrom = (kNow - s.fiveMinuteEndSeconds()) / 3600 * 3600;
    ASSERT_GT(fiveFrom, kStart);  // the month reaches the hourly tier
    // A step of 0 returns points at the resolution they are stored in. A step of 3600 groups them
    // into hours. samplesEach is the number of one-minute cycles behind each point: 1 at full
    // resolution, 5 per 5-minute bucket, 60 per hour.
    const struct {
        const char* name;
        int64_t from, to, step;
        size_t points;
        uint32_t samplesEach;  // cycles behind each point
        bool withWobble;       // full resolution: the per-minute values themselves
    } spans[] = {
        {"last 2 hours, every cycle", kNow - 7200 + 60, kNow, 0, 120, 1, true},
        {"first hours at full resolution", fullFrom, fullFrom + 3599, 0, 60, 1, true},
        {"a day of 5-minute buckets", kStart + 10 * 86400, kStart + 11 * 86400 - 1, 0, 288, 5, false},
        {"the last 5-minute hour", fullFrom - 3600, fullFrom - 1, 0, 12, 5, false},
        {"hours of the first day", kStart, kStart + 86400 - 1, 0, 24, 60, false},
        {"the first hourly buckets up to the 5-minute ones", fiveFrom - 3 * 3600, fiveFrom - 1, 0, 3, 60, false},
        {"full resolution asked in hours", kNow - 5 * 3600 - 59 * 60, kNow - 59 * 60 - 1, 3600, 5, 60, false},
        {"5-minute data asked in hours", kStart + 10 * 86400, kStart + 10 * 86400 + 6 * 3600 - 1, 3600, 6, 60, false},
    };
    // In "full resolution asked in hours", kNow - 59 min = kEnd - 3600 is an hour boundary, so the
    // span covers exactly 5 whole hours of 60 cycles each.
    for (const auto& span : spans) {
        SCOPED_TRACE(span.name);
        for (int m = 0; m < kMiners; ++m) {
            const auto points = queryMiner(store_->database(), addressOf(m), span.from, span.to, span.step);
            ASSERT_TRUE(points.has_value());
            ASSERT_EQ(points->size(), span.points);
            for (const MinerPoint& p : *points) {
                SCOPED_TRACE(p.time);
                EXPECT_EQ(p.samples, span.samplesEach);
                // Only full-resolution points carry the per-minute wobble. In any bucket it
                // averages away, leaving the base rate.
                EXPECT_DOUBLE_EQ(*p.figures[HashRateRt], baseRate(m, p.time) + (span.withWobble ? wobble(p.time) : 0));
                EXPECT_DOUBLE_EQ(*p.figures[HashRateAvg], baseRate(m, p.time));
                EXPECT_DOUBLE_EQ(*p.figures[HottestBoard], 60 + hourOf(p.time) % 10);
                EXPECT_DOUBLE_EQ(*p.figures[FanSpeed], 5000 + 10 * (hourOf(p.time) % 7));
                EXPECT_DOUBLE_EQ(*p.figures[Power], 3000 + m);
                EXPECT_EQ(p.figures[RejectRate].has_value(), m != 2);
                EXPECT_EQ(p.status, statusOf(m, p.time));
            }
        }
        // Fleet points cover the same spans and must line up one for one with each miner's points.
        const std::vector<FleetPoint> fleet = queryFleet(store_->database(), span.from, span.to, span.step);
        ASSERT_EQ(fleet.size(), span.points);
        for (const FleetPoint& p : fleet) {
            SCOPED_TRACE(p.time);
            EXPECT_EQ(p.samples, span.samplesEach);
            double rate = 0;
            for (int m = 0; m < kMiners; ++m) rate += baseRate(m, p.time);
            // At full resolution each real-time rate is off from the base by the wobble. A total
            // matching the base-rate sum to 1e-9 therefore matches the sum of the HashRateAvg
            // figures.
            EXPECT_NEAR(p.totals.hashRate, rate, 1e-9);
            // The three miners' powers are 3000, 3001 and 3002, summing to 9003.
            EXPECT_DOUBLE_EQ(p.totals.power, 3 * 3000 + 3);
            EXPECT_DOUBLE_EQ(p.totals.miners, kMiners);
            // Miner 0 is the only one that faults, and only in hour 5 of each day. The remaining
            // miners count as running, so the two counts together always equal 3.
            EXPECT_DOUBLE_EQ(p.totals.fault, hourOf(p.time) % 24 == 5 ? 1 : 0);
            EXPECT_DOUBLE_EQ(p.totals.running + p.totals.fault, kMiners);
        }
    }
}

TEST_F(HistoryMonth, TheWholeMonthInDaysWeighsEveryCycleOnce) {
    // The daily query spans all three tiers. Each day must still weigh each of its 1440 one-minute
    // cycles once, whether the data behind it is full-resolution points, 5-minute buckets (weight
    // 5) or hourly buckets (weight 60).
    const auto days = queryMiner(store_->database(), addressOf(1), kStart, kNow, 86400);
    ASSERT_TRUE(days.has_value());
    ASSERT_EQ(days->size(), 34u);
    for (const MinerPoint& d : *days) {
        EXPECT_EQ(d.samples, 1440u);
        // Over a day, hourOf % 24 takes each of 0 to 23 for 60 cycles, with a mean of 11.5. Miner
        // 1's daily mean is therefore 100 + 11.5 + 1 = 112.5.
        EXPECT_NEAR(*d.figures[HashRateAvg], 100 + 11.5 + 1, 1e-9);
    }
    const auto fleet = queryFleet(store_->database(), kStart, kNow, 86400);
    ASSERT_EQ(fleet.size(), 34u);
    // One fault hour in 24 gives a daily mean fault count of 1/24.
    for (const FleetPoint& d : fleet) EXPECT_NEAR(d.totals.fault, 1.0 / 24, 1e-12);
}

TEST_F(HistoryMonth, UnknownMinersAndEmptySpansGiveNothing) {
    // An unknown address yields no result at all, which differs from a known miner with no points
    // in the span.
    EXPECT_FALSE(queryMiner(store_->database(), "10.26.9.9", kStart, kNow, 0).has_value());
    // For a known miner, a span past the last cycle yields an empty list.
    EXPECT_TRUE(queryMiner(store_->database(), addressOf(0), kNow + 60, kNow + 86400, 0)->empty());
    EXPECT_TRUE(queryFleet(store_->database(), kStart - 86400, kStart - 1, 0).empty());
    // A span before the data, or one whose end precedes its start, gives an empty fleet list.
    EXPECT_TRUE(queryFleet(store_->database(), kNow, kStart, 0).empty());  // reversed
}

TEST_F(HistoryMonth, AReaderOfItsOwnSeesTheSameAndTheMinersAddressAndMac) {
    // The reader opens the file on its own connection, next to the store's open writer connection.
    HistoryReader reader(store_->path());
    const auto opened = reader.open();
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(reader.fleet(kStart, kNow, 3600).size(), queryFleet(store_->database(), kStart, kNow, 3600).size());
    const auto info = reader.minerInfo(addressOf(2));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->mac, "AA:BB:CC:00:00:02");
    EXPECT_EQ(info->ratedHashRate, 120);
    EXPECT_EQ(reader.miners().size(), static_cast<size_t>(kMiners));
    // Two miners summed: their hash rates and powers added, one count each.
    const auto total = reader.minersTotal({addressOf(0), addressOf(1), "10.26.9.9"}, kNow - 3600, kNow, 0);
    ASSERT_FALSE(total.empty());
    EXPECT_NEAR(total.back().totals.hashRate, baseRate(0, kNow) + baseRate(1, kNow), 1e-9);
    EXPECT_DOUBLE_EQ(total.back().totals.miners, 2);
}

// --- Means of figures known in only some cycles ---

TEST(HistoryMeans, AFigureKnownInSomeCyclesReadsItsTrueMeanAtEveryResolution) {
    // Per miner, minute m of every hour: the status, and the hash rate when it is known.
    struct Minute {
        MinerStatus status;
        std::optional<double> rate;
    };
    // Each case gives one miner's status and HashRateAvg for each minute of the hour, repeated
    // every hour. The miner at 10.26.4.i follows case i.
    const struct {
        const char* name;
        std::function<Minute(int)> minute;
    } cases[] = {
        {"ten running minutes among faults",
         [](int m) {
             return m < 10 ? Minute{MinerStatus::Running, 80.0 + m * 0.9} : Minute{MinerStatus::Fault, std::nullopt};
         }},
        {"one running cycle in five",
         [](int m) {
             return m % 5 == 2 ? Minute{MinerStatus::Running, 100.0 + (m % 7)}
                               : Minute{MinerStatus::Fault, std::nullopt};
         }},
        {"known every other minute, running throughout",
         [](int m) {
             return Minute{MinerStatus::Running, m % 2 ? std::optional<double>(90.0 + m * 0.37) : std::nullopt};
         }},
        {"known in the first half hour only",
         [](int m) {
             return m < 30 ? Minute{MinerStatus::Running, 110.0 - m * 0.11}
                           : Minute{MinerStatus::Shutdown, std::nullopt};
         }},
        {"always known",
         [](int m) {
             return Minute{MinerStatus::Running, 95.0 + (m * 13 % 17) * 0.25};
         }},
        {"never known",
         [](int) {
             return Minute{MinerStatus::Other, std::nullopt};
         }},
    };
    const size_t n = std::size(cases);
    TempDir dir;
    // One hour at full resolution and one day of 5-minute buckets. Over three days the last hour
    // stays per cycle, the hours a few back are 5-minute buckets, and the first day is hourly.
    HistorySettings s;
    s.fullResolutionHours = 1;
    s.fiveMinuteDays = 1;
    const int64_t end = kStart + 3 * kDay;
    FakeClock clock(kStart);
    HistoryStore store(dir.file("h.sqlite"), s, clock);
    ASSERT_TRUE(store.open());
    for (int64_t t = kStart; t < end; t += 60) {
        CycleReading c;
        c.time = t;
        for (size_t i = 0; i < n; ++i) {
            // The minute of the hour, from 0 to 59, chooses what each case reports.
            const Minute m = cases[i].minute(static_cast<int>((t - kStart) / 60 % 60));
            MinerReading r;
            r.address = "10.26.4." + std::to_string(i);
            r.status = m.status;
            r.figures[HashRateAvg] = m.rate;
            c.miners.push_back(r);
        }
        clock.set(t);
        ASSERT_TRUE(store.append(c));
    }
    // Upkeep at the last cycle's time rolls the older hours into their tiers before the hours
    // below are read.
    ASSERT_TRUE(store.upkeep(end - 60));
    // The hours are chosen to fall in each tier: the last hour is kept per cycle (60 points),
    // three hours back lies in the 5-minute tier (12 points), and kStart lies in the hourly tier
    // (1 point).
    const struct {
        const char* resolution;
        int64_t hour;
        uint32_t pointsInHour;  // as stored
    } hours[] = {{"every cycle", end - 3600, 60}, {"5-minute means", end - 3 * 3600, 12}, {"1-hour means", kStart, 1}};
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].name);
        // The truth: the mean of the known values (in the stored unit), the cycles they were known in.
        long double sum = 0;
        uint32_t known = 0;
        bool fault = false, otherThanRunning = false;
        for (int m = 0; m < 60; ++m) {
            const Minute x = cases[i].minute(m);
            fault |= x.status == MinerStatus::Fault;
            otherThanRunning |= x.status != MinerStatus::Running;
            if (!x.rate) continue;
            // Each value is rounded to thousandths as the store keeps it. The expected mean is
            // taken over the known minutes only. For example, "ten running minutes among faults"
            // has 80.0 to 88.1 in minutes 0 to 9, a mean of 84.05, and 10 known.
            sum += std::llround(*x.rate * 1000) / 1000.0L;
            ++known;
        }
        for (const auto& h : hours) {
            SCOPED_TRACE(h.resolution);
            const std::string address = "10.26.4." + std::to_string(i);
            const auto stored = queryMiner(store.database(), address, h.hour, h.hour + 3599, 0);
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(stored->size(), h.pointsInHour);
            // Read as one hourly point, every tier must report 60 cycles. known holds how many of
            // them carried the figure, so the mean never counts unknown minutes as zero.
            const auto hour = queryMiner(store.database(), address, h.hour, h.hour + 3599, 3600);
            ASSERT_TRUE(hour.has_value());
            ASSERT_EQ(hour->size(), 1u);
            const MinerPoint& p = hour->front();
            EXPECT_EQ(p.samples, 60u);
            EXPECT_EQ(p.known[HashRateAvg], known);
            ASSERT_EQ(p.figures[HashRateAvg].has_value(), known > 0);
            if (known > 0) {
                EXPECT_NEAR(*p.figures[HashRateAvg], static_cast<double>(sum / known), 0.001);
            }
            // A miner that was not running all hour never reads as running.
            if (fault) {
                // A single fault minute makes the whole hour read as a fault.
                EXPECT_EQ(p.status, MinerStatus::Fault);
            }
            // An hour reads as running only when all 60 minutes were running. Shutdown or Other
            // minutes, with no fault among them, make it something else than running.
            EXPECT_EQ(p.status == MinerStatus::Running, !otherThanRunning);
        }
    }
}

TEST(HistoryCodec, KnownCountsOfRolledUpSamplesReadBackAndOldChunksStillRead) {
    StoredSample a;
    a.time = kStart;
    a.count = 5;
    a.status = MinerStatus::Fault;
    a.values = {110123, 109999, kMissing, 6120, 3250, 12};
    a.known = {1, 5, 0, 4, 5, 2};
    std::vector<StoredSample> decoded;
    // Per-figure known counts for a 5-cycle sample must survive the round trip along with the
    // values.
    ASSERT_TRUE(decodeChunk(encodeChunk(kStart, {a}), kStart, decoded));
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].known, a.known);
    EXPECT_EQ(decoded[0].values, a.values);
    // A chunk as files written before the known counts hold it (format 1): every figure known in
    // every cycle of its sample.
    const std::string old("\x01\x00\x05\x02\x00\x00\x02\x00\x00\x00", 10);
    // Emptied so the size check counts only the samples of the older-format chunk.
    decoded.clear();
    ASSERT_TRUE(decodeChunk(old, kStart, decoded));
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].count, 5u);
    // A chunk in the older format gets its known counts from the decoder, since the bytes hold
    // none.
    EXPECT_EQ(decoded[0].known, (std::array<uint32_t, kFigureCount>{0, 0, 5, 0, 0, 0}));
    EXPECT_EQ(decoded[0].values[HottestBoard], -1);
}

// --- Expiry and the size cap ---

TEST(HistoryUpkeep, DataPastTheLastResolutionIsDroppedAndTheRestKept) {
    // One hour of full resolution, one day of 5-minute buckets and one day of hourly buckets. Four
    // days of 5-minute cycles run past all three.
    TempDir dir;
    FakeClock clock(kStart);
    HistorySettings s;
    s.fullResolutionHours = 1;
    s.fiveMinuteDays = 1;
    s.hourlyDays = 1;
    HistoryStore store(dir.file("h.sqlite"), s, clock);
    ASSERT_TRUE(store.open());
    const int64_t end = kStart + 4 * 86400;
    for (int64_t t = kStart; t < end; t += 300) {
        clock.set(t);
        ASSERT_TRUE(store.append(cycleAt(t)));
    }
    const int64_t now = end - 300;
    ASSERT_TRUE(store.upkeep(now));
    // Expiry keeps the whole hourly bucket that contains the cutoff. The oldest surviving point is
    // therefore the cutoff floored to an hour, for each miner and for the fleet alike.
    const int64_t oldest = (now - s.hourlyEndSeconds()) / 3600 * 3600;
    const auto points = queryMiner(store.database(), addressOf(0), kStart, now, 0);
    ASSERT_TRUE(points.has_value());
    ASSERT_FALSE(points->empty());
    EXPECT_EQ(points->front().time, oldest);
    EXPECT_EQ(points->back().time, now);
    const auto fleet = queryFleet(store.database(), kStart, now, 0);
    ASSERT_FALSE(fleet.empty());
    EXPECT_EQ(fleet.front().time, oldest);
}

TEST(HistoryUpkeep, TheSizeCapDropsTheOldestFirst) {
    TempDir dir;
    FakeClock clock(kStart);
    HistorySettings s;
    // The smallest allowed cap, which the settings test clamps to 8 MB.
    s.maxSizeMB = HistoryLimits::kMinMaxSizeMB;
    HistoryStore store(dir.file("h.sqlite"), s, clock);
    ASSERT_TRUE(store.open());
    // 400 miners every minute for two days: well above 8 MB.
    const int64_t end = kStart + 2 * 86400;
    // No upkeep is called in this test. The cap is checked right after the last append, so append
    // must enforce it on its own.
    for (int64_t t = kStart; t < end; t += 60) {
        CycleReading c;
        c.time = t;
        for (int m = 0; m < 400; ++m) {
            MinerReading r;
            r.address = "10.26.1." + std::to_string(m);
            r.status = MinerStatus::Running;
            // The figures vary with t so consecutive samples differ.
            r.figures = {
                100.0 + m + (t % 977) * 0.001, 100.0 + m, 70.0 + (t % 13), 6000.0 + (t % 91), 3000.0, 0.01 * (t % 7)};
            c.miners.push_back(r);
        }
        clock.set(t);
        ASSERT_TRUE(store.append(c));
    }
    EXPECT_LE(store.usedBytes(), s.maxSizeBytes());
    const auto points = queryMiner(store.database(), "10.26.1.7", kStart, end, 0);
    ASSERT_TRUE(points.has_value());
    ASSERT_FALSE(points->empty());
    // The oldest data goes first while the newest cycle stays.
    EXPECT_GT(points->front().time, kStart);   // the oldest hours went
    EXPECT_EQ(points->back().time, end - 60);  // the newest cycle stayed
}

// --- A writer killed at any moment ---

TEST(HistoryDurability, AWriterKilledMidCycleLeavesEveryCompleteCycle) {
    TempDir dir;
    const std::string path = dir.file("history/history.sqlite");
    // All three rounds write to the same file on different days. Every round after the first opens
    // a file left behind by a writer that was killed.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        int ack[2];
        ASSERT_EQ(::pipe(ack), 0);
        // The child writes cycles without end and reports each one through the pipe only after
        // append returned. Every time the parent reads was fully written at that moment.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ack[0]);
            FakeClock clock(kStart + round * 86400);
            HistoryStore store(path, HistorySettings{}, clock);
            // _exit leaves the child without running the parent process's test-framework exit
            // handlers. A failing child closes the pipe, so the parent's read fails at once
            // instead of waiting.
            if (!store.open()) ::_exit(3);
            // Ten-minute cycles of 500 miners: the upkeep of a new hour runs every sixth one.
            for (int64_t i = 0;; ++i) {
                // Ten-minute cycles mean every sixth append starts a new hour and runs that hour's
                // upkeep, so the kill can land inside one.
                const int64_t t = kStart + round * 86400 + i * 600;
                clock.set(t);
                CycleReading c;
                c.time = t;
                for (int m = 0; m < 500; ++m) {
                    MinerReading r;
                    r.address = "10.26.2." + std::to_string(m);
                    r.figures[HashRateAvg] = 100.0 + m;
                    c.miners.push_back(r);
                }
                if (!store.append(c)) ::_exit(4);
                if (::write(ack[1], &t, sizeof t) != sizeof t) ::_exit(5);
            }
        }
        ::close(ack[1]);
        // Rounds wait for 40, 47 and 54 acknowledgements, so the kill falls at a different point
        // in the cycle pattern each time.
        int64_t last = 0;
        int acknowledged = 0;
        while (acknowledged < 40 + 7 * round) {
            ASSERT_EQ(::read(ack[0], &last, sizeof last), static_cast<ssize_t>(sizeof last));
            ++acknowledged;
        }
        ::kill(child, SIGKILL);
        // Reaped before the file is reopened, so the killed writer holds no lock on it.
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(ack[0]);
        // Confirms the child died from the kill and not from one of its own failure exits.
        ASSERT_TRUE(WIFSIGNALED(status));

        // Reopening at the last acknowledged time must succeed with no problem reported. Recovery
        // from the interrupted write is left to the database.
        FakeClock clock(last);
        HistoryStore store(path, HistorySettings{}, clock);
        ASSERT_TRUE(store.open());
        EXPECT_EQ(store.problem(), "");
        const auto fleet = queryFleet(store.database(), kStart + round * 86400, last, 0);
        // Every acknowledged cycle must be present at its own time, with all 500 miners in it.
        ASSERT_GE(fleet.size(), static_cast<size_t>(acknowledged));
        for (size_t i = 0; i < static_cast<size_t>(acknowledged); ++i) {
            EXPECT_EQ(fleet[i].time, kStart + round * 86400 + static_cast<int64_t>(i) * 600);
            EXPECT_DOUBLE_EQ(fleet[i].totals.miners, 500);
        }
        const auto miner = queryMiner(store.database(), "10.26.2.499", kStart + round * 86400, last, 0);
        ASSERT_TRUE(miner.has_value());
        EXPECT_EQ(miner->size(), static_cast<size_t>(acknowledged));
    }
}

// --- Damaged files ---

std::string storeWithData(const std::string& path) {
    // Builds a store with three hours of one-minute cycles and one upkeep. It returns "" when the
    // store opened and a message otherwise, so callers inside lambdas can check it with ASSERT_EQ.
    // Append and upkeep results are not checked.
    FakeClock clock(kStart);
    HistoryStore store(path, HistorySettings{}, clock);
    if (!store.open()) return "not opened";
    for (int64_t t = kStart; t < kStart + 3 * 3600; t += 60) {
        clock.set(t);
        store.append(cycleAt(t));
    }
    store.upkeep(kStart + 3 * 3600);
    return "";
}

TEST(HistoryDamage, ADamagedFileIsMovedAsideAndANewStoreStarted) {
    // Each case leaves a different kind of bad file at the store's path before the store opens it.
    const struct {
        const char* name;
        std::function<void(const std::string&)> damage;
    } cases[] = {
        {"not a database", [](const std::string& p) { testing::writeFile(p, std::string(9000, 'x')); }},
        {"another program's database",
         [](const std::string& p) {
             // A valid SQLite database that has none of the store's tables.
             Database db;
             ASSERT_TRUE(db.open(p, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
             db.exec("CREATE TABLE notes(x); INSERT INTO notes VALUES(1);");
         }},
        {"pages overwritten",
         [](const std::string& p) {
             ASSERT_EQ(storeWithData(p), "");
             std::string bytes = testing::readFile(p);
             ASSERT_GT(bytes.size(), 5u * 4096);
             // Bytes 100 to 299 are overwritten at every 4096-byte step after the first, which
             // spreads damage across the file's body.
             for (size_t i = 4096; i < bytes.size(); i += 4096) bytes.replace(i + 100, 200, std::string(200, '\x5a'));
             testing::writeFile(p, bytes);
         }},
        {"header overwritten",
         [](const std::string& p) {
             ASSERT_EQ(storeWithData(p), "");
             std::string bytes = testing::readFile(p);
             // The first 100 bytes, the SQLite file header, are zeroed.
             bytes.replace(0, 100, std::string(100, '\0'));
             testing::writeFile(p, bytes);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("history/history.sqlite");
        // The folder is created first so each damage function can write the file into it.
        std::filesystem::create_directories(dir.file("history"));
        c.damage(path);
        // The damaged bytes are kept so the moved-aside copy can be compared with them.
        const std::string before = testing::readFile(path);
        FakeClock clock(kStart + 86400);
        HistoryStore store(path, HistorySettings{}, clock);
        ASSERT_TRUE(store.open()) << store.problem();
        // open must still succeed on a new file, and the problem text must name where the old file
        // went.
        EXPECT_NE(store.problem().find("moved to " + store.movedAsidePath()), std::string::npos) << store.problem();
        EXPECT_EQ(store.movedAsidePath(), path + ".damaged-20231115-000000");
        // Moving the file aside must leave its contents unchanged.
        EXPECT_TRUE(testing::readFile(store.movedAsidePath()) == before);  // kept byte for byte
        ASSERT_TRUE(store.append(cycleAt(kStart + 86400)));
        // The new cycle, and of the old file only what could still be read of it as it was.
        const auto fleet = queryFleet(store.database(), kStart, kStart + 2 * 86400, 0);
        ASSERT_FALSE(fleet.empty());
        EXPECT_EQ(fleet.back().time, kStart + 86400);
        // Any point before the new cycle can only come from the old file's three hours, and it
        // must be complete with all three miners.
        for (size_t i = 0; i + 1 < fleet.size(); ++i) {
            SCOPED_TRACE(fleet[i].time);
            EXPECT_LT(fleet[i].time, kStart + 3 * 3600);
            EXPECT_EQ(fleet[i].totals.miners, kMiners);
        }
        // Earlier points appear exactly when the problem text says part of the old file was
        // recovered.
        EXPECT_EQ(fleet.size() > 1, store.problem().find("what could still be read") != std::string::npos)
            << store.problem();
    }
}

TEST(HistoryDamage, AFolderThatCannotBeWrittenLeavesNoStoreAndSaysSo) {
    TempDir dir;
    // A plain file sits where the store needs its folder, so the database cannot be created.
    testing::writeFile(dir.file("history"), "a file where the folder should be");
    FakeClock clock(kStart);
    HistoryStore store(dir.file("history/history.sqlite"), HistorySettings{}, clock);
    EXPECT_FALSE(store.open());
    EXPECT_NE(store.problem().find("cannot be opened"), std::string::npos) << store.problem();
    // After a failed open, append refuses to write.
    EXPECT_FALSE(store.append(cycleAt(kStart)));
    // The file in the folder's place must be left as it was, neither removed nor replaced.
    EXPECT_EQ(testing::readFile(dir.file("history")), "a file where the folder should be");
}

// --- A file of an earlier version ---

// tests/data/history/format1.sqlite: written by the version before the known counts (format 1):
// three miners (10.26.5.1-3), 3 days of 5-minute cycles from 2025-12-13, full resolution for an
// hour, 5-minute buckets for a day, then hourly buckets; rated 110; miner m's rate in hour h is
// 99 + m + h % 5.
TEST(HistoryFormat, AFileOfTheEarlierFormatIsReadWrittenAndRolledUp) {
    constexpr int64_t kOld = 1765584000;
    HistorySettings s;
    s.fullResolutionHours = 1;
    s.fiveMinuteDays = 1;
    TempDir dir;
    const std::string path = dir.file("history/history.sqlite");
    std::filesystem::create_directories(dir.file("history"));
    // The fixture is copied into the temp directory, so opening it with the store changes only the
    // copy.
    testing::writeFile(path, testing::readFile(std::string(TARNIX_TEST_DATA) + "/history/format1.sqlite"));
    {
        // A reader alone reads it as it is.
        HistoryReader reader(path);
        const auto opened = reader.open();
        ASSERT_TRUE(opened) << opened.error();
        // A reader opened alone reads the file as it was written, without upgrading it.
        EXPECT_EQ(reader.fleet(kOld, kOld + 3 * kDay, 0).size(), 358u);
        EXPECT_EQ(reader.minerInfo("10.26.5.2")->ratedHashRate, 110);
    }
    FakeClock clock(kOld + 3 * kDay);
    HistoryStore store(path, s, clock);
    // Opening the older format must neither report a problem nor move the file aside.
    ASSERT_TRUE(store.open());
    EXPECT_EQ(store.problem(), "");
    EXPECT_EQ(store.movedAsidePath(), "");
    Statement format(store.database(), "SELECT value FROM meta WHERE key='format'");
    ASSERT_EQ(format.step(), SQLITE_ROW);
    // After open, the meta table records format 2.
    EXPECT_EQ(format.text(0), "tarnixtool-history 2");
    // Daily means from the first day of the copied data, one point per day over three days.
    auto dayMeans = [&](int m) {
        return queryMiner(store.database(), "10.26.5." + std::to_string(m), kOld, kOld + 3 * kDay - 1, kDay);
    };
    for (int m = 1; m <= 3; ++m) {
        SCOPED_TRACE(m);
        const auto days = dayMeans(m);
        ASSERT_TRUE(days.has_value());
        ASSERT_EQ(days->size(), 3u);
        // Hour h's rate is 99 + m + h % 5: day d's 24 hours add up to 46 + d of h % 5.
        for (size_t d = 0; d < 3; ++d) {
            EXPECT_EQ((*days)[d].samples, 288u);
            // Day d covers hours 24d to 24d + 23, whose h % 5 values sum to 46 + d. For example,
            // day 0 has four runs of 0 to 4 (40) plus 0, 1, 2, 3 (6), giving 46. Each day's mean
            // rate is therefore 99 + m + (46 + d) / 24.
            EXPECT_NEAR(*(*days)[d].figures[HashRateAvg], 99 + m + (46.0 + static_cast<double>(d)) / 24, 1e-3);
        }
    }
    // Another day of cycles: the old chunks roll on with the new ones and read the same.
    for (int64_t t = kOld + 3 * kDay; t < kOld + 4 * kDay; t += 300) {
        clock.set(t);
        CycleReading c = cycleAt(t);
        for (MinerReading& r : c.miners) r.address = "10.26.5." + std::string(1, r.address.back());
        ASSERT_TRUE(store.append(c));
    }
    for (int m = 1; m <= 3; ++m) {
        SCOPED_TRACE(m);
        const auto days = dayMeans(m);
        ASSERT_TRUE(days.has_value());
        ASSERT_EQ(days->size(), 3u);
        for (size_t d = 0; d < 3; ++d) {
            // Appending a new day, and the roll-ups it triggers, must leave the three older days'
            // samples and means unchanged.
            EXPECT_EQ((*days)[d].samples, 288u);
            EXPECT_NEAR(*(*days)[d].figures[HashRateAvg], 99 + m + (46.0 + static_cast<double>(d)) / 24, 1e-3);
            EXPECT_EQ((*days)[d].status, MinerStatus::Running);
        }
    }
    // Three days from the file plus one newly written.
    EXPECT_EQ(queryFleet(store.database(), kOld, kOld + 4 * kDay, kDay).size(), 4u);
}

// --- Writes that fail, and what follows ---

// A cycle of `count` miners from 10.26.3.`first` on.
CycleReading minersCycle(int64_t t, int first, int count) {
    // Addresses run 10.26.3.first up to first + count - 1. Each miner's HashRateAvg is 100 plus
    // its number.
    CycleReading c;
    c.time = t;
    for (int m = first; m < first + count; ++m) {
        MinerReading r;
        r.address = "10.26.3." + std::to_string(m);
        r.mac = "AA:BB:CC:00:03:" + std::to_string(m % 100);
        r.status = MinerStatus::Running;
        r.figures[HashRateAvg] = 100.0 + m;
        c.miners.push_back(r);
    }
    return c;
}

TEST(HistoryWriteFailure, AFullDiskStopsOnlyTheCyclesItMetAndTheHistoryResumes) {
    TempDir dir;
    FakeClock clock(kStart);
    HistoryStore store(dir.file("h.sqlite"), HistorySettings{}, clock);
    ASSERT_TRUE(store.open());
    ASSERT_TRUE(store.append(minersCycle(kStart, 0, 50)));
    // The file may not grow (as on a full disk): a cycle with new miners cannot be written.
    const int64_t pages = store.database().integer("PRAGMA page_count");
    ASSERT_EQ(store.database().exec(("PRAGMA max_page_count=" + std::to_string(pages)).c_str()), SQLITE_OK);
    // 250 miners, 200 of them new to the store, need more pages than the cap allows, so each of
    // the three appends fails as a whole.
    CycleReading big = minersCycle(kStart + 60, 0, 250);
    for (int i = 0; i < 3; ++i) {
        big.time = kStart + 60 * (i + 1);
        EXPECT_FALSE(store.append(big));
    }
    // The problem must name a full disk and must not describe it as harmless.
    EXPECT_NE(store.problem().find("disk full"), std::string::npos) << store.problem();
    EXPECT_EQ(store.problem().find("not an error"), std::string::npos);
    // Room again: the next cycles (the miners of before, and the new ones) are written.
    ASSERT_EQ(store.database().exec("PRAGMA max_page_count=2147483646"), SQLITE_OK);
    // Once the cap is lifted, the appends at kStart + 240, 300 and 360 succeed and clear the
    // problem.
    for (int i = 4; i < 7; ++i) {
        big.time = kStart + 60 * i;
        ASSERT_TRUE(store.append(big)) << store.problem();
    }
    EXPECT_EQ(store.problem(), "");
    const auto fleet = queryFleet(store.database(), kStart, kStart + 3600, 0);
    ASSERT_EQ(fleet.size(), 4u);
    EXPECT_DOUBLE_EQ(fleet.back().totals.miners, 250);
    // Miners 0 to 49 have kStart plus the three later cycles, 4 points. Miners 50 to 249 have only
    // the three later cycles. The failed cycles left nothing half-written for any miner.
    const struct {
        const char* address;
        size_t points;
    } miners[] = {{"10.26.3.0", 4}, {"10.26.3.49", 4}, {"10.26.3.50", 3}, {"10.26.3.249", 3}};
    for (const auto& m : miners) {
        SCOPED_TRACE(m.address);
        const auto points = queryMiner(store.database(), m.address, kStart, kStart + 3600, 0);
        ASSERT_TRUE(points.has_value());
        EXPECT_EQ(points->size(), m.points);
    }
}

TEST(HistoryWriteFailure, TheWriterTriesAFailedCycleAgainAndCountsWhatItDropped) {
    TempDir dir;
    const std::string path = dir.file("history.sqlite");
    FakeClock clock(kStart);
    {
        // Opening the store once creates the file. The scope then closes it so only the writer
        // uses it.
        HistoryStore store(path, HistorySettings{}, clock);
        ASSERT_TRUE(store.open());
    }
    // The last field is the queue capacity, as the queue test shows: 5 submits with capacity 2
    // drop 3.
    HistoryWriter writer({path, HistorySettings{}, &clock, 2});
    writer.start();
    writer.submit(minersCycle(kStart - 60, 0, 5));
    ASSERT_TRUE(writer.flush(std::chrono::seconds(30)));
    ASSERT_EQ(writer.written(), 1u);
    // Another program holds the file's write lock: the writer waits for it (5 s), then gives up
    // on this cycle for now.
    Database other;
    ASSERT_TRUE(other.open(path, SQLITE_OPEN_READWRITE));
    // BEGIN IMMEDIATE takes the write lock on this second connection until it commits. The writer
    // cannot write while it is held.
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    writer.submit(minersCycle(kStart, 0, 5));
    ASSERT_TRUE(writer.flush(std::chrono::seconds(30)));
    // The cycle was not written, it counted one failure, and it is held for retrying rather than
    // dropped.
    EXPECT_EQ(writer.written(), 1u);
    EXPECT_EQ(writer.failed(), 1u);
    EXPECT_EQ(writer.retrying(), 1u);
    EXPECT_NE(writer.problem().find("locked by another program"), std::string::npos) << writer.problem();
    // /metrics tells it.
    ToolHealth health;
    health.families = historyMetricFamilies(writer);
    const std::string metrics = renderMetrics({}, health);
    // Each counter appears as its own metric line with its current value.
    for (const char* line : {"tarnix_history_cycles_written_total 1\n", "tarnix_history_write_failures_total 1\n",
                             "tarnix_history_cycles_dropped_total 0\n", "tarnix_history_cycles_waiting 1\n",
                             "tarnix_history_write_failing 1\n"})
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
    ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
    // The lock is gone: the failed cycle is written before the new one.
    writer.submit(minersCycle(kStart + 60, 0, 5));
    ASSERT_TRUE(writer.flush(std::chrono::seconds(30)));
    // Both the held cycle and the new one are written, making 3 in all, with none waiting and none
    // dropped.
    EXPECT_EQ(writer.written(), 3u);
    EXPECT_EQ(writer.retrying(), 0u);
    EXPECT_EQ(writer.dropped(), 0u);
    EXPECT_EQ(writer.problem(), "");
    writer.stop();
    HistoryReader reader(path);
    ASSERT_TRUE(reader.open());
    EXPECT_EQ(reader.fleet(kStart - 60, kStart + 3600, 0).size(), 3u);
}

// --- A clock that jumps ---

TEST(HistoryClockJump, AClockFarAheadOfTheDataExpiresNothingUntilItKeepsItsTime) {
    TempDir dir;
    FakeClock clock(kStart);
    HistorySettings s;  // 48 hours at full resolution, ClockAheadHours 24
    const std::string path = dir.file("h.sqlite");
    auto store = std::make_unique<HistoryStore>(path, s, clock);
    ASSERT_TRUE(store->open());
    // Cycles at kStart + 7 + 600 i sit 7 s into a 5-minute bucket. A point still at t % 300 == 7
    // has not been rolled up, since roll-ups move points to a multiple of 300.
    for (int i = 0; i < 36; ++i) {  // six hours of 10-minute cycles, 7 s past a 5-minute bucket
        clock.set(kStart + 7 + i * 600);
        ASSERT_TRUE(store->append(cycleAt(kStart + 7 + i * 600)));
    }
    // The cycles still at their own times (a roll-up puts them at their bucket's start).
    auto fullResolution = [&] {
        const auto points = queryMiner(store->database(), addressOf(0), kStart, kStart + 6 * 3600, 0);
        size_t asTaken = 0;
        for (const MinerPoint& p : *points) asTaken += p.time % 300 == 7;
        return asTaken;
    };
    ASSERT_EQ(fullResolution(), 36u);
    // Two jumps, one of about three years and one of five days. Both are far beyond the 48
    // full-resolution hours, so a clock that was believed would roll the six hours up.
    const int64_t jumps[] = {3 * 365 * kDay, 5 * kDay};
    for (const int64_t jump : jumps) {
        SCOPED_TRACE(jump);
        // The clock jumps (and the tool starts again under it): nothing is rolled up or dropped.
        const int64_t ahead = kStart + 6 * 3600 + jump;
        clock.set(ahead);
        // The store is reopened under the jumped clock to match the tool restarting.
        store = std::make_unique<HistoryStore>(path, s, clock);
        ASSERT_TRUE(store->open());
        ASSERT_TRUE(store->append(cycleAt(ahead)));
        // Even upkeep an hour past the jump leaves the old cycles at full resolution.
        ASSERT_TRUE(store->upkeep(ahead + 3600));
        EXPECT_EQ(fullResolution(), 36u);
        EXPECT_EQ(queryFleet(store->database(), kStart, kStart + 6 * 3600, 0).size(), 36u);
        // Back to the right time: the history is as it was.
        clock.set(kStart + 7 * 3600);
        ASSERT_TRUE(store->append(cycleAt(kStart + 7 * 3600)));
        EXPECT_EQ(fullResolution(), 36u);
    }
    // A clock that keeps its new time for ClockAheadHours is believed: the old data then ages.
    const int64_t later = kStart + 10 * kDay;
    // Hourly cycles from kStart + 10 days keep the new time for more than ClockAheadHours (24 h by
    // default). After that, the store treats the time as real.
    for (int64_t t = later; t <= later + s.clockAheadSeconds() + 3600; t += 3600) {
        clock.set(t);
        ASSERT_TRUE(store->append(cycleAt(t)));
    }
    // Six hours more than ten days old now lie in the 5-minute tier, so no point stays at its
    // cycle time.
    EXPECT_EQ(fullResolution(), 0u);  // rolled up to 5-minute buckets, not dropped
    const auto rolled = queryMiner(store->database(), addressOf(0), kStart, kStart + 6 * 3600, 3600);
    ASSERT_TRUE(rolled.has_value());
    // Read back in hours, all six hours are still there.
    EXPECT_EQ(rolled->size(), 6u);
}

// --- The size cap ---

TEST(HistoryUpkeep, TheSizeCapDropsTheFleetsTotalsOnlyAsFarAsTheMinersData) {
    TempDir dir;
    const std::string path = dir.file("h.sqlite");
    HistorySettings s;
    s.fullResolutionHours = 1;
    s.fiveMinuteDays = 1;
    // 45 days of hourly cycles from the start of a 30-day chunk: hourly buckets in two chunks,
    // then a day of 5-minute buckets.
    const int64_t start = (kStart / kChunkSpan[2] + 1) * kChunkSpan[2];
    // start is the first boundary of the chunk span after kStart. Forty-five days of hourly cycles
    // from there fill more than one chunk at the hourly tier.
    const int64_t end = start + 45 * kDay;
    FakeClock clock(start);
    {
        // The first store is closed before the cap is changed, so the second open sees a file
        // above the new cap.
        HistoryStore store(path, s, clock);
        ASSERT_TRUE(store.open());
        for (int64_t t = start; t < end; t += 3600) {
            clock.set(t);
            CycleReading c = minersCycle(t, 0, 120);
            // The temperature varies with time and miner.
            for (MinerReading& r : c.miners) r.figures[HottestBoard] = 60.0 + (t / 3600 + r.address.size()) % 17;
            ASSERT_TRUE(store.append(c));
        }
    }
    // Then the cap: what is left of the miners starts where what is left of the fleet starts.
    s.maxSizeMB = 1;
    HistoryStore store(path, s, clock);
    ASSERT_TRUE(store.open());
    // The file must be over the cap before upkeep, or the test would show nothing.
    ASSERT_GT(store.usedBytes(), s.maxSizeBytes());
    // Upkeep alone has to bring the file under the cap.
    ASSERT_TRUE(store.upkeep(end));
    EXPECT_LE(store.usedBytes(), s.maxSizeBytes());
    int64_t oldestMiner = INT64_MAX;
    for (int m = 0; m < 120; ++m) {
        const auto points = queryMiner(store.database(), "10.26.3." + std::to_string(m), start, end, 0);
        ASSERT_TRUE(points.has_value());
        if (!points->empty()) oldestMiner = std::min(oldestMiner, points->front().time);
    }
    const auto fleet = queryFleet(store.database(), start, end, 0);
    ASSERT_FALSE(fleet.empty());
    // Some of the oldest miner data was dropped.
    EXPECT_GT(oldestMiner, start);
    // The fleet totals are dropped only as far as the miner data, so both start at the same time.
    EXPECT_EQ(fleet.front().time, oldestMiner);
}

TEST(HistoryDamage, AReaderFollowsTheFileStartedAfterAMoveAside) {
    TempDir dir;
    const std::string path = dir.file("history/history.sqlite");
    std::filesystem::create_directories(dir.file("history"));
    // Three hours of cycles, more than 100 fleet points, which the reader opens before any damage.
    ASSERT_EQ(storeWithData(path), "");
    HistoryReader reader(path);
    ASSERT_TRUE(reader.open());
    const size_t before = reader.fleet(kStart, kStart + 3 * 3600, 0).size();
    ASSERT_GT(before, 100u);
    // The writer finds the file damaged, moves it aside and starts another.
    std::string bytes = testing::readFile(path);
    // Zeroing the SQLite header makes the store move this file aside when it opens it.
    bytes.replace(0, 100, std::string(100, '\0'));
    testing::writeFile(path, bytes);
    FakeClock clock(kStart + kDay);
    HistoryStore store(path, HistorySettings{}, clock);
    ASSERT_TRUE(store.open());
    // The path is non-empty only when the file was moved aside.
    ASSERT_FALSE(store.movedAsidePath().empty());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.append(cycleAt(kStart + kDay + i * 60)));
    // The reader now reads the new file: its cycles, not the moved one's.
    ASSERT_TRUE(reader.open());
    // Opening the reader again must read the new file: three cycles from kStart + 1 day, and none
    // of the moved file's earlier points.
    const auto fleet = reader.fleet(kStart, kStart + 2 * kDay, 0);
    ASSERT_EQ(fleet.size(), 3u);
    EXPECT_EQ(fleet.front().time, kStart + kDay);
    EXPECT_EQ(lastReadFailure(), "");
}

// --- The writer thread ---

TEST(HistoryWriterQueue, AFullQueueDropsTheOldestCycleAndNeverBlocks) {
    TempDir dir;
    FakeClock clock(kStart);
    // Capacity 2, with the writer thread not yet running.
    HistoryWriter writer({dir.file("history.sqlite"), HistorySettings{}, &clock, 2});
    // Each submit returns at once even though nothing is being written. The queue keeps the newest
    // cycles and discards the oldest.
    for (int i = 0; i < 5; ++i) writer.submit(cycleAt(kStart + i * 60));  // not started: nothing written yet
    // Five cycles into a queue of two means three dropped.
    EXPECT_EQ(writer.dropped(), 3u);
    writer.start();
    ASSERT_TRUE(writer.flush(std::chrono::seconds(20)));
    EXPECT_EQ(writer.written(), 2u);
    EXPECT_EQ(writer.problem(), "");
    writer.stop();
    HistoryReader reader(dir.file("history.sqlite"));
    const auto opened = reader.open();
    ASSERT_TRUE(opened) << opened.error();
    const auto fleet = reader.fleet(kStart, kStart + 3600, 0);
    ASSERT_EQ(fleet.size(), 2u);
    // The survivors are the last two submitted, at kStart + 180 and kStart + 240.
    EXPECT_EQ(fleet[0].time, kStart + 3 * 60);
    EXPECT_EQ(fleet[1].time, kStart + 4 * 60);
}

}  // namespace
}  // namespace tarnix::history
