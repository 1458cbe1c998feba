// The miner table at 10,000 rows, as the window sees it. A "window thread" polls the table the
// way the main window's timer does (the Qt model's refresh, then the status line's counts) every
// 5 ms while the table changes beside it; the longest of its ticks is how long the window was
// frozen, waiting for the table lock or copying rows.
//   FilterRebuild  the rebuild thread applies a status filter (Running off, then on again);
//   Sort           a header click on the window thread: the sort, then the refresh that repaints;
//   CycleUpdates   one scan cycle's table changes from 4 scan workers: every row shown again
//                  with fresh cells, 1 % of the miners gone (their rows removed).
// Counters: window_max_ms (longest window tick), window_ticks.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "fleet/miner_table.h"
#include "record/columns.h"
#include "record_fixtures.h"
#include "ui/main/miner_table_model.h"

namespace {

using namespace tarnix;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 4;

std::vector<MinerRecord> fleetRecords(int count) {
    std::vector<MinerRecord> records = tarnix::bench::realisticRecords(count);
    for (int i = 0; i < count; ++i) {
        const char* status = i % 10 == 0 ? "故障" : (i % 10 == 1 ? "关机" : "正常运行");
        records[size_t(i)].set(column::Status, status);
    }
    return records;
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The window's timer on a thread of its own: the model lives and is refreshed there only.
class WindowThread {
public:
    explicit WindowThread(MinerTable& table) : table_(table) {
        thread_ = std::thread([this] { run(); });
        while (!ready_.load()) std::this_thread::yield();
    }
    ~WindowThread() { stop(); }
    // Stops the thread after one more tick, so the last change is seen.
    void stop() {
        if (!thread_.joinable()) return;
        stopping_ = true;
        thread_.join();
    }
    double longestTickMs() const { return longest_; }
    long ticks() const { return ticks_; }

private:
    void run() {
        ui::MinerTableModel model(table_, Language::English);
        ready_ = true;
        bool last = false;
        while (!last) {
            last = stopping_.load();
            const auto start = Clock::now();
            model.refresh();
            benchmark::DoNotOptimize(table_.statusCounts());
            longest_ = std::max(longest_, millisecondsSince(start));
            ++ticks_;
            if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (model.rowCount() != table_.rowCount()) error_ = true;
    }

    MinerTable& table_;
    std::thread thread_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> stopping_{false};
    double longest_ = 0;
    long ticks_ = 0;
    bool error_ = false;
};

void filled(MinerTable& table, const std::vector<MinerRecord>& records) {
    table.clearRows();
    table.rebuild(records, TableFilters{}, {});
}

void BM_TableFilterRebuild(benchmark::State& state) {
    const std::vector<MinerRecord> records = fleetRecords(int(state.range(0)));
    MinerTable table;
    filled(table, records);
    double longest = 0;
    long ticks = 0;
    for (auto _ : state) {
        WindowThread window(table);
        TableFilters filters;
        filters.normal = false;
        table.rebuild(records, filters, {});
        filters.normal = true;
        table.rebuild(records, filters, {});
        window.stop();
        longest = std::max(longest, window.longestTickMs());
        ticks += window.ticks();
    }
    if (table.rowCount() != int(records.size())) state.SkipWithError("rows lost");
    state.counters["window_max_ms"] = longest;
    state.counters["window_ticks"] = double(ticks);
}
BENCHMARK(BM_TableFilterRebuild)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TableSort(benchmark::State& state) {
    const std::vector<MinerRecord> records = fleetRecords(int(state.range(0)));
    MinerTable table;
    filled(table, records);
    ui::MinerTableModel model(table, Language::English);
    const ColumnMapping columns = table.columns();
    // A header click on the IP column, then on the average rate, then the rate again (reversed).
    const int positions[] = {columns.positionOfId[column::Ip], columns.positionOfId[column::ThsAvg],
                             columns.positionOfId[column::ThsAvg]};
    double longest = 0;
    size_t click = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        table.sortByPosition(positions[click++ % 3]);
        model.refresh();
        longest = std::max(longest, millisecondsSince(start));
    }
    state.counters["window_max_ms"] = longest;
}
BENCHMARK(BM_TableSort)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

void BM_TableCycleUpdates(benchmark::State& state) {
    const int count = int(state.range(0));
    std::vector<MinerRecord> records = fleetRecords(count);
    MinerTable table;
    filled(table, records);
    // The next cycle's records: fresh rates, one miner in a hundred gone.
    for (int i = 0; i < count; ++i) records[size_t(i)].set(column::ThsAvg, format("%d.%02d", 90 + i % 20, i % 100));
    double longest = 0;
    long ticks = 0;
    for (auto _ : state) {
        WindowThread window(table);
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w)
            workers.emplace_back([&, w] {
                for (int i = w; i < count; i += kWorkers) {
                    if (i % 100 == 99) table.removeRow(records[size_t(i)].get(column::Ip));
                    else table.showRecord(records[size_t(i)]);
                }
            });
        for (std::thread& t : workers) t.join();
        window.stop();
        longest = std::max(longest, window.longestTickMs());
        ticks += window.ticks();
        state.PauseTiming();
        filled(table, records);
        state.ResumeTiming();
    }
    state.counters["window_max_ms"] = longest;
    state.counters["window_ticks"] = double(ticks);
}
BENCHMARK(BM_TableCycleUpdates)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
