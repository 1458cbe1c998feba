// Identity in its dash form (MT14, typed sections 0) and key-list form, and the
// model-version text built from MT14.
#include "fuzz_support.h"
#include "status/identity_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarnix;
    const std::string_view text = fuzz::asText(data, size);
    MinerRecord record;
    parseIdentityDashForm(text, record);
    parseIdentityKeyList(text, record, Language::Chinese);
    (void)modelVersionText(text);
    return 0;
}
