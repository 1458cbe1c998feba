// Whole typed replies; the first byte chooses the reply type.
#include "fuzz_support.h"
#include "status/typed_reply_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarnix;
    if (size == 0) return 0;
    static constexpr int kTypes[] = {1, 19, 22, 0};
    const int type = kTypes[data[0] % 4];
    MinerRecord record;
    (void)parseTypedReply(type, fuzz::asText(data + 1, size - 1), record,
                          fuzz::context(data[0] & 4 ? Language::Chinese : Language::English));
    return 0;
}
