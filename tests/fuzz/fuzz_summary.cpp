// Summary parse, with the power estimate from a measurement and from the power tables.
#include "fuzz_support.h"
#include "status/summary_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarnix;
    const std::string_view text = fuzz::asText(data, size);
    MinerRecord record;
    parseSummary(text, record, "t3_v20", 0.0, fuzz::context());
    parseSummary(text, record, "", 2650.0, fuzz::context());
    MinerRecord fresh;
    parseSummary(text, fresh, text.substr(0, 8), 0.0, fuzz::context(Language::Chinese));
    return 0;
}
