#pragma once
// The binding list of the detect-and-bind window: one row per miner with its current (source)
// address, its MAC address, its rack place, when it was last heard, the fixed (destination)
// address it shall get and the outcome of the last bind operation on it. Also the position
// counter that gives each newly heard miner the next place, and the readers of the two kinds of
// input the list takes: the miners' announcements and imported address lists.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_table.h"

namespace tarnix {

// The columns of a row, in the order of the window and of the saved file.
enum class BindingColumn : int { Id = 0, SourceIp, Mac, Place, Time, DestIp, Status };
inline constexpr int kBindingColumnCount = 7;

struct BindingRow {
    std::array<std::string, kBindingColumnCount> fields;

    std::string& operator[](BindingColumn c) { return fields[size_t(c)]; }
    const std::string& operator[](BindingColumn c) const { return fields[size_t(c)]; }
    bool operator==(const BindingRow&) const = default;
};

// The header of a column as the window shows it (the ID header carries its leading blanks).
std::string_view bindingColumnTitle(BindingColumn column, Language lang);
// The width of a column in the window, in pixels.
int bindingColumnWidth(BindingColumn column);

// Room, Shelf, Layer, Position and Step. A new detected row gets Room-Shelf-Layer-Position, then
// Position advances by Step.
struct PositionCounter {
    int room = 1;
    int shelf = 1;
    int layer = 1;
    int position = 1;
    int step = 1;

    // "%d-%d-%d-%d" of room, shelf, layer, position.
    std::string place() const;
    void advance() { position += step; }
    // A field as the operator typed it: leading blanks, a sign and digits; anything else reads 0.
    static int fieldValue(std::string_view text);
    bool operator==(const PositionCounter&) const = default;
};

// What one announcement datagram tells: the miner's address and MAC address.
struct Announcement {
    std::string address;  // a dotted quad, each field at most 255
    std::string mac;      // six pairs of hexadecimal digits separated by ":", as sent
};
// The bytes of one datagram that are read (the rest of a longer one is dropped).
inline constexpr size_t kAnnouncementMaxBytes = 2047;
// The address is the text between "IP:" and "MAC:", the MAC everything after "MAC:" (the text
// ends at a zero byte; blanks, tabs and line ends around either are not part of it). Nothing for a
// datagram without both markers, with "MAC:" before the end of "IP:", or whose address is not a
// valid IPv4 address or whose MAC is not six hexadecimal pairs: such a datagram would become a
// row that takes a rack place and that no bind operation accepts.
std::optional<Announcement> parseAnnouncement(std::string_view datagram);
// True for "hh:hh:hh:hh:hh:hh" (either case).
bool isAnnouncedMac(std::string_view text);

// One line of an imported address list: a line without a comma when it is a valid address,
// else the first of its comma-separated fields that is one. Nothing when no field is.
std::optional<std::string> parseImportLine(std::string_view line);
// The accepted addresses of a text file, in order (nothing when it cannot be read). A carriage
// return before a line feed is not part of the line.
std::vector<std::string> readImportFile(const std::string& path);

// The rows under the list lock. Every change calls the observer (outside the lock) so a view
// can refresh; the window's thread reads a snapshot.
class BindingList {
public:
    using Observer = std::function<void()>;

    void setObserver(Observer observer);

    std::vector<BindingRow> rows() const;
    size_t size() const;
    void assign(std::vector<BindingRow> rows);
    void clear();
    // False when the index is out of range.
    bool remove(size_t index);
    bool setField(size_t index, BindingColumn column, std::string text);
    // Empties the Status column of every row.
    void clearStatus();

    enum class Heard { Appended, Refreshed };
    struct HeardResult {
        Heard what;
        size_t index;
        BindingRow row;  // as it is now
    };
    // An announcement: a row whose source address equals the announced one exactly gets the new
    // time only; otherwise a new row with the next place of the counter, which then advances.
    HeardResult recordAnnouncement(const Announcement& announcement, PositionCounter& counter,
                                   const std::string& timeText);
    // A row holding only the ID and the counter's place; the counter advances.
    size_t appendPlaceholder(PositionCounter& counter);
    // A miner found by a scan: appended with source = destination = the address, unless a row
    // already has that source address. True when appended.
    bool appendFound(const std::string& address, const std::string& mac);
    // Imported addresses into column SourceIp or DestIp: an empty list gets one row per address,
    // otherwise rows 0, 1, 2 … take them in order and addresses beyond the last row are dropped.
    void importAddresses(const std::vector<std::string>& addresses, BindingColumn column);

private:
    void changed();
    static BindingRow newRow(size_t count);

    mutable std::mutex mutex_;  // the list lock
    std::vector<BindingRow> rows_;
    std::mutex observerMutex_;
    Observer observer_;
};

}  // namespace tarnix
