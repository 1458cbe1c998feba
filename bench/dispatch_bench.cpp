// The dispatch of one operation over a large fleet with jobs that do nothing: the cost of the
// target queue, the worker start, the status words written into the rows and the end of the
// dispatcher, apart from the network. (The operations against simulated miners are
// scripts/bench.sh operations.)

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/strings.h"
#include "fleet/table_rows.h"
#include "operations/operation_dispatch.h"

namespace {

using namespace tarnix;

OperationResult success() {
    OperationResult r;
    r.word = StatusWord::Success;
    r.status = 0;
    return r;
}

// N checked rows, as many workers as the range says, every miner answering at once.
void BM_DispatchCheckedRows(benchmark::State& state) {
    const int count = int(state.range(0));
    const int workers = int(state.range(1));
    MinerTable table;
    BusyList busy;
    OperationDispatcher::Options o;
    o.minerConnections = [workers] { return workers; };
    o.language = [] { return Language::English; };
    OperationDispatcher dispatcher(withTableRows(o, table), busy);
    for (auto _ : state) {
        state.PauseTiming();
        table.clearRows();
        for (int i = 0; i < count; ++i) {
            MinerRecord r;
            r.set(column::Ip, format("10.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255));
            r.set(column::Status, "Running");
            table.showRecord(r);
        }
        table.setAllChecked(true);
        state.ResumeTiming();
        Operation op;
        op.kind = OperationKind::RemoteControl;
        op.job = [](const std::string&) { return success(); };
        dispatcher.start(std::move(op));
        dispatcher.waitUntilIdle(std::chrono::minutes(5));
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_DispatchCheckedRows)
    ->Args({10000, 1000})
    ->Args({10000, 100})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
