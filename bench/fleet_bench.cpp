// The "/datatable" response for a large fleet: the whole snapshot rendered into one JSON text
// for every HTTP request, while the monitoring loop waits for the snapshot lock.
// (The scan-cycle half of the fleet benchmark is scripts/bench.sh fleet.)

#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <vector>

#include "common/time_text.h"
#include "export/data_table.h"
#include "record_fixtures.h"

namespace {

using namespace tarnix;
using tarnix::bench::peakResidentKilobytes;
using tarnix::bench::realisticRecords;

// One "/datatable" response (head, document, tail) for N records.
void BM_DataTableResponse(benchmark::State& state) {
    const int count = int(state.range(0));
    Snapshot snapshot;
    const std::time_t now = std::time(nullptr);
    snapshot.replace(realisticRecords(count), localDateTimeText(now));
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string response = snapshot.renderResponse(snapshotExpirySeconds(30, 3), now);
        bytes = response.size();
        benchmark::DoNotOptimize(response.data());
    }
    if (snapshot.size() != size_t(count)) state.SkipWithError("the snapshot expired");
    state.counters["response_bytes"] = double(bytes);
    state.counters["peak_rss_MB"] = double(peakResidentKilobytes()) / 1024.0;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_DataTableResponse)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Taking the snapshot at the end of a cycle: a copy of every record.
void BM_SnapshotCopy(benchmark::State& state) {
    const std::vector<MinerRecord> records = realisticRecords(int(state.range(0)));
    Snapshot snapshot;
    for (auto _ : state) snapshot.replace(records, "2024-06-11 12:00:00");
    state.counters["peak_rss_MB"] = double(peakResidentKilobytes()) / 1024.0;
}
BENCHMARK(BM_SnapshotCopy)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
