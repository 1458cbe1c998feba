#pragma once
// The JSON data table served over HTTP: the snapshot of the records taken after every scan
// cycle, its expiry, the document and the page around it.

#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record/miner_record.h"

namespace tarnix {

inline constexpr std::string_view kPageHead = "HTTP/1.1 200 OK\r\n\r\n<html><head><title></title></head><body>";
inline constexpr std::string_view kPageTail = "</body></html>";
inline constexpr std::string_view kUnsupportedPage =
    "HTTP/1.1 200 OK\r\n\r\n<html><head><title></title></head><body>不支持的请求 Unsupported request.</body></html>";

// Appends text as the inside of a JSON string: quotation mark and backslash escaped; control
// characters and "<", ">", "&" as \u00XX, so that the document can never end or open markup in
// the page around it (the same JSON to any parser); a byte that is not part of a valid UTF-8
// character as \ufffd; every other byte unchanged.
void appendJsonEscaped(std::string& out, std::string_view text);

// {"Vendor" : "Tarnix", "Time" : ..., "DataCount" : ..., "DataTable" : [...]} on one line.
std::string buildDataTableJson(const std::vector<MinerRecord>& records, std::string_view time);

// The data-table document piece by piece, so a large table is sent without ever being whole in
// memory: the page head (when asked), the document's header, the records, the closing and the
// page tail. The pieces together are the bytes of buildDataTableJson (inside the page).
class DataTableStream {
public:
    using Records = std::shared_ptr<const std::vector<MinerRecord>>;
    DataTableStream(Records records, std::string time, bool page);
    // Appends the next piece, about `budget` bytes or one record when that is larger; false when
    // the document is complete (nothing appended).
    bool next(std::string& out, size_t budget);
    // Records the document holds.
    size_t recordCount() const { return records_ ? records_->size() : 0; }

private:
    Records records_;
    std::string time_;
    bool page_;
    size_t nextRecord_ = 0;
    int stage_ = 0;  // 0 head, 1 records, 2 closing, 3 done
};

// The pieces a data-table document is written in: "/datatable", the --once document and
// scan --json alike, so no output of the table is ever one string of the whole fleet.
inline constexpr size_t kDataTablePieceBytes = 32 * 1024;

// Writes a stream's document piece by piece (about kDataTablePieceBytes each) through `write`;
// false as soon as a write fails (the rest is not produced).
bool writeDataTable(DataTableStream& stream, const std::function<bool(std::string_view piece)>& write);

// The cell keys of a miner in the document, in order: the trimmed English titles of Position,
// then ids 0 to 67 without Position, then API ver.
const std::vector<std::pair<int, std::string>>& dataTableKeys();

// Seconds after which a snapshot is withheld.
int snapshotExpirySeconds(int autoScanInterval, int httpTimeoutTimes);

// The records of the last complete scan cycle and when they were taken. The records share their
// cells with the record list (see MinerRecord), so taking a snapshot copies no text, and a reader
// may keep them after the lock is released.
class Snapshot {
public:
    void replace(std::vector<MinerRecord> records, std::string time);
    // The cycle under way has just finished more addresses (at `now`): while a cycle keeps
    // making progress the last snapshot does not expire, however slow other hosts make it; its
    // rows expire by the wall clock only once no cycle moves any more (monitoring off or stuck).
    void noteCycleProgress(std::time_t now);
    // Drops the data when older than the expiry, then the document as a stream over the current
    // records: the lock is held only to take them.
    DataTableStream streamResponse(int expirySeconds, std::time_t now);
    // The same without the page around the document.
    DataTableStream streamDocument(int expirySeconds, std::time_t now);
    // Drops the data when older than the expiry, then renders the document (under the lock).
    std::string renderJson(int expirySeconds, std::time_t now);
    std::string renderResponse(int expirySeconds, std::time_t now);
    // Drops the data when older than the expiry, then hands the records and their time (empty
    // when there are none) to `use`, after the lock is released (the records stay as they are
    // while `use` runs, even when a new snapshot is taken meanwhile).
    void read(int expirySeconds, std::time_t now,
              const std::function<void(const std::vector<MinerRecord>&, const std::string&)>& use);
    size_t size() const;
    std::string time() const;

private:
    mutable std::mutex mutex_;
    // Drops the data when older than the expiry (under the lock).
    void expireLocked(int expirySeconds, std::time_t now);

    std::shared_ptr<const std::vector<MinerRecord>> records_ = std::make_shared<const std::vector<MinerRecord>>();
    std::string time_;
    std::time_t progress_ = 0;  // the last progress of a cycle under way (0: none since replace)
};

}  // namespace tarnix
