// Chip-type text of chip data.
#include "fuzz_support.h"
#include "status/board_pool_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)tarnix::chipTypeText(tarnix::fuzz::asText(data, size));
    return 0;
}
