// The history store: one cycle of 10,000 miners appended (the writer thread's CPU per cycle; the
// target is under 20 ms), the hourly move of 60 such cycles into per-miner rows, and a month of
// 1,000 miners at a 60 s cycle written through the fake clock: the file's size (under 300 MB),
// one miner's last 7 days read (under 20 ms) and the fleet's 30 days read (under 50 ms); a day of
// 10,000 miners at the default 30 s cycle: bytes per sample, the day's growth, the longest append
// with its upkeep, and the time to open the file again.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "history/history_store.h"

namespace {

using namespace tarnix::history;

constexpr int64_t kStart = 1767225600;  // 2026-01-01 00:00:00 UTC

std::string benchFolder() {
    const std::string folder = (std::filesystem::temp_directory_path() / "tarnix-history-bench").string();
    std::filesystem::create_directories(folder);
    return folder;
}

// A cycle of `miners` miners with the noise of real figures (so the packed samples are as long as
// in a real fleet): hash rates to the GH/s, temperatures to 0.1 °C, fans and power to the unit.
CycleReading fleetCycle(int miners, int64_t t, std::mt19937& random) {
    std::normal_distribution<double> noise(0.0, 1.0);
    CycleReading c;
    c.time = t;
    c.miners.reserve(static_cast<size_t>(miners));
    for (int m = 0; m < miners; ++m) {
        MinerReading r;
        r.address =
            "10." + std::to_string(m >> 16 & 255) + "." + std::to_string(m >> 8 & 255) + "." + std::to_string(m & 255);
        r.mac = "AA:BB:CC:" + std::to_string(m % 90 + 10) + ":00:01";
        r.status = m % 50 == 0 ? MinerStatus::Fault : MinerStatus::Running;
        r.ratedHashRate = 110;
        r.figures = {108 + 3 * noise(random),    109 + noise(random),       78 + 4 * noise(random),
                     6200 + 150 * noise(random), 3300 + 40 * noise(random), std::abs(0.4 + 0.2 * noise(random))};
        c.miners.push_back(std::move(r));
    }
    return c;
}

// The store's file and its write-ahead log removed, so a benchmark starts from no history.
void removeStore(const std::string& path) {
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
}

// Eight cycles of `miners` miners, appended in turn.
std::vector<CycleReading> eightCycles(int miners, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<CycleReading> cycles;
    for (int i = 0; i < 8; ++i) cycles.push_back(fleetCycle(miners, 0, random));
    return cycles;
}

void BM_AppendCycle(benchmark::State& state) {
    const int miners = static_cast<int>(state.range(0));
    const std::string path = benchFolder() + "/append.sqlite";
    removeStore(path);
    FakeClock clock(kStart);
    HistoryStore store(path, HistorySettings{}, clock);
    if (!store.open()) {
        state.SkipWithError("no store");
        return;
    }
    std::vector<CycleReading> cycles = eightCycles(miners, 7);
    int64_t t = kStart;
    size_t i = 0;
    for (auto _ : state) {
        // Within one hour: the appends alone (the hourly upkeep is measured below).
        CycleReading& c = cycles[i++ % cycles.size()];
        c.time = ++t;
        clock.set(t);
        if (!store.append(c)) state.SkipWithError("append failed");
    }
    state.counters["bytes_per_sample"] = double(store.usedBytes()) / double(int64_t(state.iterations()) * miners);
}
BENCHMARK(BM_AppendCycle)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(200);

// The upkeep at the turn of an hour: 60 cycles of N miners moved into one row per miner.
void BM_HourlyUpkeep(benchmark::State& state) {
    const int miners = static_cast<int>(state.range(0));
    const std::string path = benchFolder() + "/upkeep.sqlite";
    removeStore(path);
    FakeClock clock(kStart);
    HistoryStore store(path, HistorySettings{}, clock);
    if (!store.open()) {
        state.SkipWithError("no store");
        return;
    }
    std::mt19937 random(7);
    CycleReading c = fleetCycle(miners, 0, random);
    int64_t hour = kStart;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 60; ++i) {
            c.time = hour + i * 60;
            clock.set(c.time);
            store.append(c);
        }
        hour += 3600;
        state.ResumeTiming();
        store.upkeep(hour);
    }
}
BENCHMARK(BM_HourlyUpkeep)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

// --- A day of 10,000 miners at the default 30 s cycle ---

// Every cycle appended through the fake clock, its hourly upkeep included: the bytes a sample
// takes in the file, the file's growth over the day, the longest append (the one that carries the
// upkeep of an hour), and the time to open the day's file again (its check included).
void BM_DayOfTenThousand(benchmark::State& state) {
    constexpr int kMiners = 10000;
    constexpr int64_t kCycle = 30;
    const std::string path = benchFolder() + "/day.sqlite";
    double longest = 0, openSeconds = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        removeStore(path);
        FakeClock clock(kStart);
        {
            HistoryStore store(path, HistorySettings{}, clock);
            if (!store.open()) {
                state.SkipWithError("no store");
                return;
            }
            std::vector<CycleReading> cycles = eightCycles(kMiners, 13);
            size_t i = 0;
            for (int64_t t = kStart; t < kStart + kDay; t += kCycle) {
                CycleReading& c = cycles[i++ % cycles.size()];
                c.time = t;
                clock.set(t);
                const auto started = std::chrono::steady_clock::now();
                if (!store.append(c)) state.SkipWithError("append failed");
                longest = std::max(longest,
                                   std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
            }
            bytes = store.usedBytes();
        }
        const auto started = std::chrono::steady_clock::now();
        HistoryStore again(path, HistorySettings{}, clock);
        if (!again.open()) state.SkipWithError("not opened again");
        openSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    state.counters["bytes_per_sample"] = double(bytes) / double(kMiners * (kDay / kCycle));
    state.counters["day_MB"] = double(bytes) / 1048576.0;
    state.counters["longest_append_ms"] = longest * 1000;
    state.counters["open_ms"] = openSeconds * 1000;
}
BENCHMARK(BM_DayOfTenThousand)->Iterations(1)->Unit(benchmark::kSecond);

// --- A month of 1,000 miners ---

constexpr int kMonthMiners = 1000;
constexpr int64_t kMonthEnd = kStart + 30 * 86400;

struct Month {
    std::string path;
    double writeSeconds = 0;
    int64_t fileBytes = 0;
};

const Month& month() {
    static const Month m = [] {
        Month out;
        out.path = benchFolder() + "/month.sqlite";
        removeStore(out.path);
        FakeClock clock(kStart);
        const auto started = std::chrono::steady_clock::now();
        {
            HistoryStore store(out.path, HistorySettings{}, clock);
            if (!store.open()) return out;
            std::mt19937 random(11);
            std::vector<CycleReading> cycles;
            for (int i = 0; i < 16; ++i) cycles.push_back(fleetCycle(kMonthMiners, 0, random));
            size_t i = 0;
            for (int64_t t = kStart; t < kMonthEnd; t += 60) {
                CycleReading& c = cycles[i++ % cycles.size()];
                c.time = t;
                clock.set(t);
                store.append(c);
            }
            store.upkeep(kMonthEnd - 60);
        }
        out.writeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        out.fileBytes = static_cast<int64_t>(std::filesystem::file_size(out.path));
        return out;
    }();
    return m;
}

void BM_MonthFile(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(month().fileBytes);
    state.counters["file_MB"] = double(month().fileBytes) / 1048576.0;
    state.counters["write_s"] = month().writeSeconds;
    state.counters["cycles"] = double((kMonthEnd - kStart) / 60);
}
BENCHMARK(BM_MonthFile)->Iterations(1)->Unit(benchmark::kSecond);

void BM_MinerSevenDays(benchmark::State& state) {
    HistoryReader reader(month().path);
    if (auto opened = reader.open(); !opened) {
        state.SkipWithError(opened.error().c_str());
        return;
    }
    size_t points = 0;
    for (auto _ : state) {
        const auto series = reader.miner("10.0.1.244", kMonthEnd - 7 * 86400, kMonthEnd, 0);
        points = series ? series->size() : 0;
    }
    state.counters["points"] = double(points);
}
BENCHMARK(BM_MinerSevenDays)->Unit(benchmark::kMillisecond);

void BM_FleetThirtyDays(benchmark::State& state) {
    HistoryReader reader(month().path);
    if (auto opened = reader.open(); !opened) {
        state.SkipWithError(opened.error().c_str());
        return;
    }
    size_t points = 0;
    for (auto _ : state) points = reader.fleet(kStart, kMonthEnd, state.range(0)).size();
    state.counters["points"] = double(points);
}
BENCHMARK(BM_FleetThirtyDays)->Arg(0)->Arg(3600)->Unit(benchmark::kMillisecond);

}  // namespace
