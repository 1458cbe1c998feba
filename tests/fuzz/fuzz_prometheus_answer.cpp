// A Prometheus server's query_range answer (the charts' PrometheusUrl), and the history file's
// packed samples.
#include "app/prometheus_history.h"
#include "fuzz_support.h"
#include "history/sample_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarnix;
    const std::string_view text = fuzz::asText(data, size);
    (void)parseQueryRange(text);
    std::vector<history::StoredSample> samples;
    (void)history::decodeChunk(text, 1765584000, samples);
    (void)history::firstChunkTime(text, 1765584000);
    std::vector<history::CycleEntry> entries;
    (void)history::decodeCycle(text, 1765584000, entries);
    (void)history::findInCycle(text, 1765584000, 7);
    return 0;
}
