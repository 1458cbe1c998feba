#pragma once
// The miner table: one row per miner, the cell texts of the shown columns, a check box per row,
// the status and type filters, sorting and the status line. Guarded by the table lock; scan and
// operation workers change it from their threads, the window only views it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/text_table.h"
#include "record/miner_record.h"
#include "status/column_layout.h"

namespace tarnix {

inline constexpr std::string_view kAllMinerTypes = "ALL-MINER-TYPES";

struct TableFilters {
    bool normal = true;
    bool fault = true;
    bool shutdown = true;
    bool success = true;
    bool failed = true;
    std::string minerType = std::string(kAllMinerTypes);
    int minerTypeIndex = 0;

    bool passesStatus(std::string_view status) const;
    bool passesType(std::string_view type) const;
    bool passes(const MinerRecord& r) const;
    // Every switch on and every type: the scan shows every miner it finds.
    bool showsEverything() const;
};

// Inputs of the status line that do not come from the table.
struct StatusLineInputs {
    unsigned total = 0;    // addresses of the address list
    unsigned scanned = 0;  // dispatched in the current cycle
    unsigned online = 0;   // records in the record list
    std::string lastScanTime;
};

struct StatusCounts {
    unsigned running = 0, fault = 0, shutdown = 0, checked = 0;
    double totalRate = 0, average = 0, maximum = 0, minimum = 0;
};

std::string formatStatusLine(const StatusLineInputs& in, const StatusCounts& c, Language lang);

// Compares two cell texts by a column's sort class: <0, 0, >0.
int compareCells(std::string_view a, std::string_view b, SortClass sortClass);
// Seconds a duration text stands for ("59s", "00:01", "01:00", "1d 01:01").
long long durationSeconds(std::string_view text);

// One row as a view holds it: the cells share the table's record (no text is copied). Read
// only the shown columns: the others may hold texts the table does not show.
struct SharedTableRow {
    bool checked = false;
    MinerRecord cells;
    std::string statusReason;  // the Status cell's tooltip (empty: the cell's text)
};
// What changed since a version a view has seen.
struct TableChanges {
    uint64_t version = 0;        // the version these changes bring the view to
    bool layoutChanged = false;  // rows removed or reordered, or columns built: `rows` holds every row
    ColumnMapping columns;       // with layoutChanged: the shown columns
    int rowCount = 0;            // rows now
    // Without layoutChanged: the rows changed or appended since, by row number, ascending.
    std::vector<std::pair<int, SharedTableRow>> rows;
};
// What a view of the table reads and does (the window's model): the changes since a version it
// has seen, the shown columns, a row's check box. The window reaches the table through this alone.
class TableViewSource {
public:
    virtual ~TableViewSource() = default;
    virtual ColumnMapping columns() const = 0;
    virtual int findRow(std::string_view address) const = 0;  // -1 when missing
    virtual void setChecked(int row, bool checked) = 0;
    // Bumped by every change; views poll it to refresh in batches.
    virtual uint64_t version() const = 0;
    // The changes since `seen` (a version returned before, or 0 for everything). When the table
    // lock is not free within `wait`, nothing (a view tries again on its next tick instead of
    // freezing); a wait of zero takes the lock as soon as it can.
    virtual std::optional<TableChanges> changesSince(
        uint64_t seen, std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const = 0;
};

class MinerTable final : public TableViewSource {
public:
    using SharedRow = SharedTableRow;
    using Changes = TableChanges;

    MinerTable();

    // Column build: deletes every row and takes the new shown columns.
    void setColumns(const ColumnMapping& mapping);
    ColumnMapping columns() const override;

    int rowCount() const;
    int findRow(std::string_view address) const override;  // -1 when missing
    std::string cellText(int row, int id) const;           // empty when the row or the column is missing
    std::string address(int row) const;
    bool isChecked(int row) const;
    // Unchecking a row clears the All state.
    void setChecked(int row, bool checked) override;
    // Every row's check box; while All is on, a row that joins the table (a miner found again, a
    // row a filter lets back) is checked too, so "All" always means every row. Emptying the table
    // or building the columns turns it off.
    void setAllChecked(bool checked);
    bool allChecked() const;
    std::vector<std::string> checkedAddresses() const;
    // The target queue of an operation: the address of every checked row in table order; each of
    // those rows is emptied except its address, and except its Status while its address is in
    // `keepStatus` (the busy list).
    std::vector<std::string> takeCheckedTargets(const std::unordered_set<std::string>& keepStatus);

    // Empties every cell but the address; keeps Status when keepStatus.
    void clearRow(int row, bool keepStatus);
    // Shows a record: appends a row when missing, else clears it; then fills the shown cells.
    // While the operator's filters hide some rows, a record they do not pass loses its row
    // instead: the filters last across scan cycles.
    void showRecord(const MinerRecord& record);
    void removeRow(std::string_view address);
    void clearRows();
    // `reason`: why an operation failed, shown as the Status cell's tooltip; it lasts until the
    // Status cell is written again or the row is refreshed.
    void setStatus(std::string_view address, std::string_view status, std::string_view reason = {});

    // The status and miner-type filters used by rebuild.
    void setFilters(const TableFilters& filters);
    TableFilters filters() const;

    // Rebuild: every record either shown (filters pass) or its row removed, in list order.
    // Busy addresses keep their rows. One pass over the rows, whatever is removed.
    void rebuild(const std::vector<MinerRecord>& records, const std::function<bool(const std::string&)>& isBusy);
    void rebuild(const std::vector<MinerRecord>& records, const TableFilters& filters,
                 const std::function<bool(const std::string&)>& isBusy) {
        setFilters(filters);
        rebuild(records, isBusy);
    }

    // Header click: the same column again reverses the direction; the first sort is descending.
    // Each row's sort key is read once, so a sort costs n log n comparisons of numbers.
    void sortByPosition(int position);
    bool sortDescending() const;
    // The column (by id) the rows are kept sorted by, -1 when the operator has not sorted.
    int sortColumnId() const;
    // Sets the kept order without sorting now (a window restoring its last sort).
    void setSortOrder(int id, bool descending);
    // Sorts the rows again by the kept column and direction (after a scan cycle appended and
    // refreshed rows); rows whose keys are equal keep their order. Nothing changes (and the views
    // are not reset) when the rows are already in order or no column is kept or shown.
    void reapplySort();

    StatusCounts statusCounts() const;

    // Bumped by every change; views poll it to refresh in batches.
    uint64_t version() const override { return version_.load(std::memory_order_acquire); }

    // A copy of every row (address, check state, cells by id) for views and exports.
    struct Row {
        std::string address;
        bool checked = false;
        std::vector<std::string> cells;  // by shown position
    };
    std::vector<Row> snapshotRows() const;

    std::optional<Changes> changesSince(uint64_t seen,
                                        std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const override;

private:
    struct TableRow {
        bool checked = false;
        bool removed = false;      // waits for the next compaction; not in the index
        uint64_t changed = 0;      // version of the last change
        MinerRecord cells;         // the shown record's cells (shared with the record list)
        std::string statusReason;  // why the last operation failed (the Status cell's tooltip)
    };
    int findRowLocked(std::string_view address) const;
    void compactLocked() const;
    uint64_t changed() { return version_.fetch_add(1, std::memory_order_acq_rel) + 1; }
    void layoutChanged(uint64_t version) { layoutVersion_ = version; }
    // A cell as the table shows it: the address and the shown columns (IP and Status always are).
    CellText cellLocked(const TableRow& row, int id) const;
    void emptyCellsLocked(TableRow& row, bool keepStatus);
    void showLocked(const MinerRecord& record, uint64_t version);
    bool sortLocked(int position, bool descending);  // true when a row moved
    void removeLocked(std::string_view address, uint64_t version);

    // Taken with a bounded wait by views (changesSince), plainly by everything else.
    mutable std::timed_mutex mutex_;
    ColumnMapping mapping_;
    // Removed rows stay in place (marked) until an operation needs row numbers, so removing a
    // miner during a scan never renumbers the rows after it.
    mutable std::vector<TableRow> rows_;
    mutable std::unordered_map<std::string, int> index_;  // address -> row of every row not removed
    mutable size_t removedRows_ = 0;
    uint64_t layoutVersion_ = 0;  // the last removal, reordering or column build
    TableFilters filters_;
    int lastSortedPosition_ = -1;
    int sortedId_ = -1;  // the column the rows are kept sorted by
    bool descending_ = true;
    bool allChecked_ = false;
    std::atomic<uint64_t> version_{1};  // 0 is "nothing seen" for changesSince
};

}  // namespace tarnix
