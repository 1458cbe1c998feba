// The announcement datagram and the binding list it feeds; the import line reader.
#include <cstdlib>

#include "bind/announcement_listener.h"
#include "bind/binding_file.h"
#include "bind/binding_list.h"
#include "fleet/ip_sections.h"
#include "fuzz_support.h"

namespace {

// What a row of a valid announcement holds: digits, hexadecimal letters, dots and colons only
// (nothing a terminal or a CSV reader would act on).
bool plain(std::string_view text) {
    return text.find_first_not_of("0123456789abcdefABCDEF.:") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarnix;
    const std::string_view text = fuzz::asText(data, size);
    const std::optional<Announcement> announcement = parseAnnouncement(text);
    if (announcement) {
        // Only a valid address and six hexadecimal pairs make a row.
        if (!isValidAddress(announcement->address) || !isAnnouncedMac(announcement->mac)) std::abort();
        BindingList list;
        PositionCounter counter;
        const auto heard = list.recordAnnouncement(*announcement, counter, "t");
        // A saved row reads back with the same columns but the normalised MAC.
        const BindingRow back = bindingRowFromText(bindingRowText(heard.row));
        if (back[BindingColumn::SourceIp] != announcement->address) std::abort();
        if (!plain(heard.row[BindingColumn::SourceIp]) || !plain(heard.row[BindingColumn::Mac])) std::abort();
    }
    // The detection agrees: a row for an announcement, a count for anything else.
    BindingList list;
    Detection detection(list);
    AnnouncementListener::Options nowhere;
    nowhere.address = "not-an-address";  // no socket: the datagram is handed over directly
    detection.start(nowhere);
    const bool recorded = detection.handleDatagram(text, 0).has_value();
    if (recorded != announcement.has_value() || detection.droppedCount() != (recorded ? 0u : 1u)) std::abort();
    if (list.size() != (recorded ? 1u : 0u)) std::abort();

    (void)parseImportLine(text);
    return 0;
}
