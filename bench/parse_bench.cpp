// Parsing the replies of one miner, the work the scanner does for every miner on every cycle.

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "record/miner_record.h"
#include "reply_fixtures.h"
#include "status/board_pool_parse.h"
#include "status/identity_parse.h"
#include "status/power_table.h"
#include "status/summary_parse.h"
#include "status/typed_reply_parse.h"
#include "tarnix_source_dir.h"

namespace {

using namespace tarnix;

std::string fixture(const char* name) { return tarnix::bench::replyFixture(name); }

PositionList bindingList(int count) {
    PositionList list;
    for (int i = 0; i < count; ++i) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "A4:BF:%02X:%02X:%02X:%02X", (i >> 24) & 255, (i >> 16) & 255, (i >> 8) & 255,
                      i & 255);
        list.push_back({mac, "R01-S02-L03-P" + std::to_string(i)});
    }
    return list;
}

// A type-22 reply (about 6 KB): identity key list, MAC, power supply, switches, permissions,
// status section with summary, three boards and three pools, extra measurements.
void BM_ParseType22Reply(benchmark::State& state) {
    const std::string text = fixture("type22.txt");
    const PositionList positions = bindingList(static_cast<int>(state.range(0)));
    ParseContext context;
    context.setPositions(&positions);  // with its index, as a cycle makes it
    for (auto _ : state) {
        MinerRecord record;
        benchmark::DoNotOptimize(parseTypedReply(22, text, record, context));
        benchmark::DoNotOptimize(record);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseType22Reply)->Arg(0)->Arg(1000);

void BM_ParseType19Reply(benchmark::State& state) {
    const std::string text = fixture("type19.txt");
    const ParseContext context;
    for (auto _ : state) {
        MinerRecord record;
        benchmark::DoNotOptimize(parseTypedReply(19, text, record, context));
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(BM_ParseType19Reply);

// A legacy miner: MT14, MT15, MT17, then summary, edevs and pools. With range 1 the power
// comes from the shipped power tables instead of the MT17 measurement.
void BM_ParseLegacySet(benchmark::State& state) {
    const std::string mt14 = fixture("legacy_mt14.txt");
    const std::string mt15 = fixture("legacy_mt15.txt");
    const std::string mt17 = fixture("legacy_mt17.txt");
    const std::string summary = fixture("legacy_summary.txt");
    const std::string edevs = fixture("legacy_edevs.txt");
    const std::string pools = fixture("legacy_pools.txt");
    const bool fromTable = state.range(0) != 0;
    PowerTables tables(std::string(TARNIX_SOURCE_DIR) + "/data");
    ParseContext context;
    context.powerTables = &tables;
    for (auto _ : state) {
        MinerRecord record;
        std::string status;
        double measured = 0.0;
        parseIdentityDashForm(mt14, record);
        parseMac(mt15, record, nullptr);
        if (!fromTable) parsePowerSupplyMt17(mt17, record, measured, status, context.language);
        parseSummary(summary, record, modelVersionText(mt14), measured, context);
        parseBoardList(edevs, record);
        parsePoolList(pools, record);
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(BM_ParseLegacySet)->Arg(0)->Arg(1);

}  // namespace
