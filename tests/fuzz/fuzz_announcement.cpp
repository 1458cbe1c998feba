// The announcement datagram and the binding list it feeds; the import line reader; the text a
// terminal gets of either.
#include <cstdlib>

#include "bind/announcement_listener.h"
#include "bind/binding_file.h"
#include "bind/binding_list.h"
#include "common/strings.h"
#include "fleet/ip_sections.h"
#include "fuzz_support.h"

namespace {

// Nothing a terminal acts on: no C0 control, no DEL, no C1 control, only UTF-8.
bool printable(std::string_view text) {
    if (!tarnix::isValidUtf8(text)) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return false;
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;
    }
    return true;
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
        if (!printable(bindingRowLine(heard.row))) std::abort();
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

    if (!printable(printableText(text))) std::abort();
    (void)parseImportLine(text);
    return 0;
}
