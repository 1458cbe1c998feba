// The CSV export of a large table: the copy of the shown table (what is done under the cycle
// lock, so what a scan cycle may wait for) and the rendering of the file, in complete mode.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/table_export.h"
#include "export/csv_export.h"
#include "fleet/miner_table.h"
#include "record_fixtures.h"
#include "status/column_layout.h"

namespace {

using namespace tarnix;
using tarnix::bench::peakResidentKilobytes;
using tarnix::bench::realisticRecords;

void fill(MinerTable& table, int count) {
    table.setColumns(buildColumnMapping(ColumnMode::Complete, std::nullopt));
    for (const MinerRecord& r : realisticRecords(count)) table.showRecord(r);
}

// The copy taken under the cycle lock.
void BM_CsvCopyShownTable(benchmark::State& state) {
    MinerTable table;
    fill(table, int(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(shownTable(table, Language::English));
    state.counters["peak_rss_kb"] = double(peakResidentKilobytes());
}
BENCHMARK(BM_CsvCopyShownTable)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The file's text, rendered without any lock.
void BM_CsvRender(benchmark::State& state) {
    MinerTable table;
    fill(table, int(state.range(0)));
    const CsvTable copy = shownTable(table, Language::English);
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = renderCsv(copy);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["file_bytes"] = double(bytes);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_CsvRender)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
