// The three power-supply forms: MT17, dash form, key list.
#include "fuzz_support.h"
#include "status/identity_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarnix;
    const std::string_view text = fuzz::asText(data, size);
    MinerRecord record;
    std::string status;
    double power = 0.0;
    // All three forms parse the same bytes into one record and status string, so each later parser
    // also meets what the earlier ones left.
    parsePowerSupplyMt17(text, record, power, status, Language::English);
    parsePowerSupplyDashForm(text, record, status, Language::Chinese);
    parsePowerSupplyKeyList(text, record, status, Language::English);
    return 0;
}
