// Extra measurements section.
#include "fuzz_support.h"
#include "status/identity_parse.h"

// Any bytes are parsed as an extra measurements section; only crashes or sanitizer reports fail.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tarnix::MinerRecord record;
    tarnix::parseExtraMeasurements(tarnix::fuzz::asText(data, size), record);
    return 0;
}
