// The "/datatable" response for a large fleet: the whole snapshot rendered into one JSON text
// for every HTTP request, while the monitoring loop waits for the snapshot lock.
// (The scan-cycle half of the fleet benchmark is scripts/bench.sh fleet.)

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reply_fixtures.h"
#include "common/strings.h"
#include "common/time_text.h"
#include "export/data_table.h"
#include "status/columns.h"
#include "status/miner_record.h"
#include "status/typed_reply_parse.h"

namespace {

using namespace tarnix;

std::string fixture(const char* name) { return tarnix::bench::replyFixture(name); }

// Records as a scan leaves them: every cell of a type-22 miner filled by the real parser, the
// scanner's own cells on top, each miner its own address and MAC.
std::vector<MinerRecord> realisticRecords(int count) {
    const std::string reply = fixture("type22.txt");
    ParseContext context;
    std::vector<MinerRecord> records;
    records.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        MinerRecord r;
        std::string status;
        parseTypedReply(22, reply, r, status, context);
        r.set(column::Ip, format("10.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255));
        r.set(column::MacAddr, format("A4:BF:01:%02X:%02X:%02X", (i >> 16) & 255, (i >> 8) & 255, i & 255));
        r.set(column::Status, status);
        r.set(column::Position, format("R%02d-S%02d-L%d-P%d", i / 1000, i / 50 % 20, i / 10 % 5, i % 10));
        r.set(column::ApiVer, "14");
        r.set(column::ApiData, format("%x", 0x1a2b00 + i));
        records.push_back(std::move(r));
    }
    return records;
}

long peakResidentKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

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
BENCHMARK(BM_DataTableResponse)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// Taking the snapshot at the end of a cycle: a copy of every record.
void BM_SnapshotCopy(benchmark::State& state) {
    const std::vector<MinerRecord> records = realisticRecords(int(state.range(0)));
    Snapshot snapshot;
    for (auto _ : state) snapshot.replace(records, "2024-06-11 12:00:00");
    state.counters["peak_rss_MB"] = double(peakResidentKilobytes()) / 1024.0;
}
BENCHMARK(BM_SnapshotCopy)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
