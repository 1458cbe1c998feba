// Status section of the type-19 and type-22 replies.
#include "fuzz_support.h"
#include "status/board_pool_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarnix;
    MinerRecord record;
    std::string status;
    parseStatusSection(fuzz::asText(data, size), record, status, fuzz::context());
    // The second pass reuses the record and status that the English pass filled, now with Chinese
    // context, so parsing over existing values runs too.
    parseStatusSection(fuzz::asText(data, size), record, status, fuzz::context(Language::Chinese));
    return 0;
}
