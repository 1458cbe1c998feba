// Board list parse ("edevs").
#include "fuzz_support.h"
#include "status/board_pool_parse.h"

// Any bytes are parsed as a board list into a fresh record; only crashes or sanitizer reports
// fail.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tarnix::MinerRecord record;
    tarnix::parseBoardList(tarnix::fuzz::asText(data, size), record);
    return 0;
}
