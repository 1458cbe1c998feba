// Switch states and permissions sections.
#include "fuzz_support.h"
#include "status/identity_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarnix;
    MinerRecord record;
    // Both parsers read the same input into one record, the second over what the first set.
    parseSwitchStates(fuzz::asText(data, size), record, Language::English);
    parsePermissions(fuzz::asText(data, size), record);
    return 0;
}
