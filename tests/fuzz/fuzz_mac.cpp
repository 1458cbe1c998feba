// MAC normalisation and the position lookup; binding rows.
#include "fuzz_support.h"
#include "status/identity_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarnix;
    const std::string_view text = fuzz::asText(data, size);
    MinerRecord record;
    parseMac(text, record, fuzz::context().positions);
    // Builds a one-entry position list from the input read as a binding row, then looks up the
    // input's normalised MAC in it.
    const PositionList fromRow = {positionEntryFromBindingRow(text)};
    (void)lookupPosition(fromRow, normalizeMac(text));
    return 0;
}
