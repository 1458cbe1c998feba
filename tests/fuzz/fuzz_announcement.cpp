// The announcement datagram and the binding list it feeds; the import line reader.
#include "bind/binding_file.h"
#include "bind/binding_list.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarnix;
    const std::string_view text = fuzz::asText(data, size);
    if (auto announcement = parseAnnouncement(text)) {
        BindingList list;
        PositionCounter counter;
        const auto heard = list.recordAnnouncement(*announcement, counter, "t");
        // A saved row reads back with the same columns but the normalised MAC.
        const BindingRow back = bindingRowFromText(bindingRowText(heard.row));
        (void)back;
    }
    (void)parseImportLine(text);
    return 0;
}
