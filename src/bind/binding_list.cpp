/*
 * Keeps the binding list's rows behind one mutex and turns announcement datagrams and imported
 * address files into rows. Each changing method edits rows_ under mutex_, releases it, and only
 * then calls changed(), which runs the observer under its own observerMutex_; an observer can
 * therefore read rows() or size() without waiting on a lock its caller still holds.
 * recordAnnouncement and appendPlaceholder take the caller's PositionCounter and advance it, while
 * the list lock is held, only when they add a row. Every new row gets its ID from newRow as one
 * more than the row count at that moment.
 */
#include "bind/binding_list.h"

#include <fstream>

#include "common/strings.h"
#include "fleet/ip_sections.h"

namespace tarnix {
namespace {

// Both markers are found with find, so the first occurrence of each counts, wherever it sits in
// the datagram.
constexpr std::string_view kAddressMarker = "IP:";
constexpr std::string_view kMacMarker = "MAC:";

// Indexed by int(BindingColumn), so the order must stay Id, SourceIp, Mac, Place, Time, DestIp,
// Status, as in the enum.
constexpr TextId kColumnTitles[kBindingColumnCount] = {
    TextId::BindColumnId,   TextId::BindColumnSourceIp, TextId::BindColumnMac,    TextId::BindColumnPlace,
    TextId::BindColumnTime, TextId::BindColumnDestIp,   TextId::BindColumnStatus,
};
// Same index order as kColumnTitles.
constexpr int kColumnWidths[kBindingColumnCount] = {80, 150, 150, 120, 200, 150, 110};

}  // namespace

std::string_view bindingColumnTitle(BindingColumn column, Language lang) {
    return text(kColumnTitles[int(column)], lang);
}

int bindingColumnWidth(BindingColumn column) { return kColumnWidths[int(column)]; }

// For example room 1, shelf 2, layer 3, position 4 gives "1-2-3-4"; step is not part of the text.
std::string PositionCounter::place() const { return format("%d-%d-%d-%d", room, shelf, layer, position); }

int PositionCounter::fieldValue(std::string_view text) { return parseLeadingInt(text); }

namespace {

std::string_view trimAnnounced(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const size_t begin = text.find_first_not_of(kBlanks);
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool isAnnouncedMac(std::string_view text) {
    if (text.size() != 17) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // Positions 2, 5, 8, 11 and 14 (i % 3 == 2) must be ':' and all others hex digits, so
        // single-digit parts or '-' separators fail.
        const bool ok = i % 3 == 2 ? text[i] == ':' : isHexDigit(text[i]);
        if (!ok) return false;
    }
    return true;
}

std::optional<Announcement> parseAnnouncement(std::string_view datagram) {
    // The cut to kAnnouncementMaxBytes comes first, so a zero byte past that point no longer
    // matters.
    if (datagram.size() > kAnnouncementMaxBytes) datagram = datagram.substr(0, kAnnouncementMaxBytes);
    // The datagram is text: it ends at its first zero byte.
    if (const size_t zero = datagram.find('\0'); zero != std::string_view::npos) datagram = datagram.substr(0, zero);
    const size_t ip = datagram.find(kAddressMarker);
    const size_t mac = datagram.find(kMacMarker);
    if (ip == std::string_view::npos || mac == std::string_view::npos) return std::nullopt;
    const size_t addressBegin = ip + kAddressMarker.size();
    // Rejects text such as "MAC:IP:", where "MAC:" starts before the address would begin; it also
    // keeps mac - addressBegin from wrapping below zero.
    if (mac < addressBegin) return std::nullopt;
    const std::string_view address = trimAnnounced(datagram.substr(addressBegin, mac - addressBegin));
    // The MAC is everything after its marker, trimmed; any other trailing text makes it fail the
    // 17-character check.
    const std::string_view macText = trimAnnounced(datagram.substr(mac + kMacMarker.size()));
    if (!isValidAddress(address) || !isAnnouncedMac(macText)) return std::nullopt;
    return Announcement{std::string(address), std::string(macText)};
}

std::optional<std::string> parseImportLine(std::string_view line) {
    if (line.find(',') == std::string_view::npos) {
        if (isValidAddress(line)) return std::string(line);
        return std::nullopt;
    }
    for (std::string_view field : split(line, ','))
        if (isValidAddress(field)) return std::string(field);
    return std::nullopt;
}

std::vector<std::string> readImportFile(const std::string& path) {
    std::vector<std::string> addresses;
    // Binary mode leaves a CR in each line read by getline; the loop strips it before parsing.
    std::ifstream in(path, std::ios::binary);
    // An unreadable file gives the same empty result as a file with no valid address.
    if (!in) return addresses;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (auto address = parseImportLine(line)) addresses.push_back(std::move(*address));
    }
    return addresses;
}

void BindingList::setObserver(Observer observer) {
    std::lock_guard lock(observerMutex_);
    observer_ = std::move(observer);
}

// The observer runs under observerMutex_, so a setObserver call waits for a running observer to
// return.
void BindingList::changed() {
    std::lock_guard lock(observerMutex_);
    if (observer_) observer_();
}

// IDs are one-based: a list of three rows gets "4". remove does not renumber, so the new ID
// follows the count, not the IDs already present.
BindingRow BindingList::newRow(size_t count) {
    BindingRow row;
    row[BindingColumn::Id] = format("%d", int(count + 1));
    return row;
}

// A copy taken under the lock, so the caller can read it while other threads change the list.
std::vector<BindingRow> BindingList::rows() const {
    std::lock_guard lock(mutex_);
    return rows_;
}

size_t BindingList::size() const {
    std::lock_guard lock(mutex_);
    return rows_.size();
}

// The observer is called even when the new rows equal the old ones.
void BindingList::assign(std::vector<BindingRow> rows) {
    {
        std::lock_guard lock(mutex_);
        rows_ = std::move(rows);
    }
    changed();
}

void BindingList::clear() { assign({}); }

// An out-of-range index returns false without notifying the observer.
bool BindingList::remove(size_t index) {
    {
        std::lock_guard lock(mutex_);
        if (index >= rows_.size()) return false;
        rows_.erase(rows_.begin() + std::ptrdiff_t(index));
    }
    changed();
    return true;
}

bool BindingList::setField(size_t index, BindingColumn column, std::string text) {
    {
        std::lock_guard lock(mutex_);
        if (index >= rows_.size()) return false;
        rows_[index][column] = std::move(text);
    }
    changed();
    return true;
}

void BindingList::clearStatus() {
    {
        std::lock_guard lock(mutex_);
        for (BindingRow& row : rows_) row[BindingColumn::Status].clear();
    }
    changed();
}

BindingList::HeardResult BindingList::recordAnnouncement(const Announcement& announcement, PositionCounter& counter,
                                                         const std::string& timeText) {
    HeardResult result{Heard::Appended, 0, {}};
    {
        std::lock_guard lock(mutex_);
        bool found = false;
        // Exact string match on SourceIp; the first matching row gets only the new Time, keeping
        // its MAC, place and destination.
        for (size_t i = 0; i < rows_.size(); ++i) {
            if (rows_[i][BindingColumn::SourceIp] != announcement.address) continue;
            rows_[i][BindingColumn::Time] = timeText;
            result = {Heard::Refreshed, i, rows_[i]};
            found = true;
            break;
        }
        // A new row starts with destination equal to source and takes the counter's current place
        // before it advances: position 4, step 2 gives place "…-4" and leaves position 6.
        if (!found) {
            BindingRow row = newRow(rows_.size());
            row[BindingColumn::SourceIp] = announcement.address;
            row[BindingColumn::DestIp] = announcement.address;
            row[BindingColumn::Mac] = announcement.mac;
            row[BindingColumn::Place] = counter.place();
            row[BindingColumn::Time] = timeText;
            counter.advance();
            rows_.push_back(row);
            // The row was copied into rows_, so the moved-out original still holds exactly what
            // was appended.
            result = {Heard::Appended, rows_.size() - 1, std::move(row)};
        }
    }
    changed();
    return result;
}

size_t BindingList::appendPlaceholder(PositionCounter& counter) {
    size_t index = 0;
    {
        std::lock_guard lock(mutex_);
        BindingRow row = newRow(rows_.size());
        row[BindingColumn::Place] = counter.place();
        counter.advance();
        rows_.push_back(std::move(row));
        index = rows_.size() - 1;
    }
    changed();
    return index;
}

// Returns false on a duplicate SourceIp before anything changes; a found row gets no place and the
// counter is not used.
bool BindingList::appendFound(const std::string& address, const std::string& mac) {
    {
        std::lock_guard lock(mutex_);
        for (const BindingRow& row : rows_)
            if (row[BindingColumn::SourceIp] == address) return false;
        BindingRow row = newRow(rows_.size());
        row[BindingColumn::SourceIp] = address;
        row[BindingColumn::DestIp] = address;
        row[BindingColumn::Mac] = mac;
        rows_.push_back(std::move(row));
    }
    changed();
    return true;
}

void BindingList::importAddresses(const std::vector<std::string>& addresses, BindingColumn column) {
    // An empty address list leaves the rows alone and does not notify the observer.
    if (addresses.empty()) return;
    {
        std::lock_guard lock(mutex_);
        if (rows_.empty()) {
            for (const std::string& address : addresses) {
                BindingRow row = newRow(rows_.size());
                row[column] = address;
                rows_.push_back(std::move(row));
            }
        } else {
            // With 3 rows and 5 addresses, rows 0 to 2 take the first three and the last two are
            // dropped; with 5 rows and 3 addresses, rows 3 and 4 keep their old values.
            for (size_t i = 0; i < addresses.size() && i < rows_.size(); ++i) rows_[i][column] = addresses[i];
        }
    }
    changed();
}

}  // namespace tarnix
