// "/metrics" and "/api/v1/miners" for a large fleet: the whole response rendered from the
// snapshot, as the HTTP builder thread does for every scrape (the target: 10,000 miners in
// well under 100 ms).

#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <vector>

#include "common/time_text.h"
#include "export/data_table.h"
#include "export/json_api.h"
#include "export/metrics.h"
#include "record_fixtures.h"

namespace {

using namespace tarnix;
using tarnix::bench::peakResidentKilobytes;
using tarnix::bench::realisticRecords;

// Reports every address of the fleet as scanned and answering, so the health part of the metrics
// is rendered as fully as the miner part.
ToolHealth benchHealth(size_t miners) {
    ToolHealth h;
    h.version = "bench";
    h.monitoring = true;
    h.addresses = miners;
    h.addressesScanned = miners;
    h.minersAnswering = miners;
    h.cyclesCompleted = 3;
    h.lastCycleSeconds = 42.5;
    h.lastCycleEnd = std::time(nullptr);
    return h;
}

// One "/metrics" response for N miners, read under the snapshot's lock as the route does.
void BM_MetricsResponse(benchmark::State& state) {
    const int count = int(state.range(0));
    Snapshot snapshot;
    const std::time_t now = std::time(nullptr);
    snapshot.replace(realisticRecords(count), localDateTimeText(now));
    const ToolHealth health = benchHealth(size_t(count));
    size_t bytes = 0;
    for (auto _ : state) {
        std::string body;
        // The expiry and the `now` of the snapshot's fill are passed on each read, so the snapshot
        // stays current however long the run lasts; only the body is rendered in the callback, and
        // the response wrapping is timed after it.
        snapshot.read(snapshotExpirySeconds(30, 3), now,
                      [&](const std::vector<MinerRecord>& records, const std::string&) {
                          body = renderMetrics(records, health);
                      });
        const std::string response = metricsResponse(body);
        bytes = response.size();
        benchmark::DoNotOptimize(response.data());
    }
    // Checked after the loop: a run that read fewer records than `count` is reported as an error
    // instead of producing a misleading time.
    if (snapshot.size() != size_t(count)) state.SkipWithError("the snapshot expired");
    state.counters["response_bytes"] = double(bytes);
    state.counters["peak_rss_MB"] = double(peakResidentKilobytes()) / 1024.0;
    // Uses the last response's size for every iteration; for example, 200 iterations of a
    // 3,000,000-byte response report 600,000,000 bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
// Real time is measured so that the wall clock of each rendering counts, not the CPU time of this
// thread alone.
BENCHMARK(BM_MetricsResponse)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One "/api/v1/miners" response for N miners.
void BM_MinersApiResponse(benchmark::State& state) {
    const int count = int(state.range(0));
    Snapshot snapshot;
    const std::time_t now = std::time(nullptr);
    snapshot.replace(realisticRecords(count), localDateTimeText(now));
    size_t bytes = 0;
    for (auto _ : state) {
        std::string body;
        snapshot.read(snapshotExpirySeconds(30, 3), now,
                      [&](const std::vector<MinerRecord>& records, const std::string& time) {
                          // Unlike the metrics route, this builder uses the snapshot's time text,
                          // which is the text given to replace().
                          body = buildMinersJson(records, time);
                      });
        const std::string response = jsonResponse(200, body);
        bytes = response.size();
        benchmark::DoNotOptimize(response.data());
    }
    if (snapshot.size() != size_t(count)) state.SkipWithError("the snapshot expired");
    state.counters["response_bytes"] = double(bytes);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_MinersApiResponse)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
