/*
 * Holds the miner grid shared between the scanning side and the views. Rows are keyed by address,
 * and each carries cells, a checked flag, a status reason and the version at which it last
 * changed, all guarded by mutex_. Removal only marks a row and drops its index entry, and
 * compactLocked closes the gaps later: every method that takes or returns a row position compacts
 * first, while index_ always maps an address to its slot in rows_ as it stands. Each mutation
 * takes a new version from changed(), and changesSince hands readers either every row after a
 * layout change, or only the rows changed after the version they saw. Filters decide which records
 * become rows, and the sort is kept by column id and reapplied after rebuild.
 */
#include "fleet/miner_table.h"

#include <strings.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <numeric>

#include "common/strings.h"
#include "common/time_text.h"
#include "record/status_words.h"

namespace tarnix {

namespace {

// The Status cell holds the word as shown in either language.
bool showsWord(std::string_view s, StatusWord word) {
    return s == displayWord(word, Language::Chinese) || s == displayWord(word, Language::English);
}

int sign(long double d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

// Up to `count` numbers separated by `sep`, most significant first.
std::vector<long long> numbersOf(std::string_view s, char sep, size_t count) {
    std::vector<long long> out;
    for (std::string_view f : split(s, sep)) {
        if (out.size() == count) break;
        out.push_back(parseLeadingInteger(f));
    }
    // Extra fields are dropped and missing ones become 0: '10.1' with count 4 gives {10, 1, 0, 0}.
    out.resize(count, 0);
    return out;
}

// Lexicographic over the shorter length; callers pass four numbers each, so 0 means every number
// matched.
int compareNumberLists(const std::vector<long long>& a, const std::vector<long long>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

}  // namespace

bool TableFilters::passesStatus(std::string_view s) const {
    const auto shows = [s](StatusWord word) { return showsWord(s, word); };
    // Each flag admits its own word in either language; a cell showing none of these words passes
    // no flag.
    return (normal && shows(StatusWord::Running)) || (fault && shows(StatusWord::Fault)) ||
           (shutdown && shows(StatusWord::Shutdown)) || (success && shows(StatusWord::Success)) ||
           // A miner whose outcome is unknown may not have acted: it is shown with the failed ones,
           // the rows an operator looks at again.
           (failed && (shows(StatusWord::Failed) || shows(StatusWord::Unknown)));
}

bool TableFilters::passesType(std::string_view type) const { return minerType == kAllMinerTypes || minerType == type; }

bool TableFilters::passes(const MinerRecord& r) const {
    return passesStatus(r.get(column::Status)) && passesType(r.get(column::MinerType));
}

// Lets showRecord skip testing a record when no filter restricts anything.
bool TableFilters::showsEverything() const {
    return normal && fault && shutdown && success && failed && minerType == kAllMinerTypes;
}

long long durationSeconds(std::string_view t) { return durationTextSeconds(t); }

int compareCells(std::string_view a, std::string_view b, SortClass sortClass) {
    switch (sortClass) {
        case SortClass::Address:
            return compareNumberLists(numbersOf(a, '.', 4), numbersOf(b, '.', 4));
        case SortClass::Position: {
            const bool da = a.find('-') != std::string_view::npos;
            const bool db = b.find('-') != std::string_view::npos;
            // A position without '-' is only its leading number, so '3' sorts as 3-0-0-0, before
            // '3-12'.
            const auto na = da ? numbersOf(a, '-', 4) : std::vector<long long>{parseLeadingInteger(a), 0, 0, 0};
            const auto nb = db ? numbersOf(b, '-', 4) : std::vector<long long>{parseLeadingInteger(b), 0, 0, 0};
            return compareNumberLists(na, nb);
        }
        case SortClass::Duration: {
            const long long x = durationSeconds(a), y = durationSeconds(b);
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        case SortClass::Real:
            // The difference is taken in long double and reduced to its sign; a NaN difference
            // gives 0, as if equal.
            return sign(static_cast<long double>(parseLeadingReal(a)) - parseLeadingReal(b));
        case SortClass::Integer: {
            const long long x = parseLeadingInteger(a), y = parseLeadingInteger(b);
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        case SortClass::Text:
            break;
    }
    // Text is copied into strings because strcasecmp needs NUL-terminated input, and the result is
    // clamped to -1, 0 or 1 like the other classes.
    const std::string sa(a), sb(b);
    const int c = ::strcasecmp(sa.c_str(), sb.c_str());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string formatStatusLine(const StatusLineInputs& in, const StatusCounts& c, Language lang) {
    const std::string fmt(text(TextId::StatusLineFormat, lang));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return format(fmt.c_str(), in.total, in.scanned, in.online, c.running, c.fault, c.shutdown, c.totalRate, c.average,
                  c.maximum, c.minimum, c.checked, in.lastScanTime.c_str());
#pragma GCC diagnostic pop
}

// Starts with the compact mapping, so column positions resolve before any setColumns call.
MinerTable::MinerTable() { mapping_ = buildColumnMapping(ColumnMode::Compact, std::nullopt); }

void MinerTable::setColumns(const ColumnMapping& mapping) {
    std::lock_guard lock(mutex_);
    mapping_ = mapping;
    // Every row is dropped along with the index and the pending removals, and allChecked_ resets
    // so rows shown afterwards start unchecked.
    rows_.clear();
    index_.clear();
    removedRows_ = 0;
    allChecked_ = false;
    // The sort state (column and direction) lasts for the program's lifetime.
    layoutChanged(changed());
}

ColumnMapping MinerTable::columns() const {
    std::lock_guard lock(mutex_);
    return mapping_;
}

// Moves live rows down over removed ones in one pass, keeping their order, and rewrites index_
// only for rows that moved, so slots and public positions agree again. It is const because readers
// call it, so the members it changes must be mutable.
void MinerTable::compactLocked() const {
    if (removedRows_ == 0) return;
    size_t kept = 0;
    for (size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].removed) continue;
        if (kept != i) {
            rows_[kept] = std::move(rows_[i]);
            index_[std::string(rows_[kept].cells.get(column::Ip))] = static_cast<int>(kept);
        }
        ++kept;
    }
    rows_.resize(kept);
    removedRows_ = 0;
}

int MinerTable::rowCount() const {
    std::lock_guard lock(mutex_);
    // Removed rows still sit in rows_ until compaction, so they are subtracted here instead of
    // compacting.
    return static_cast<int>(rows_.size() - removedRows_);
}

// Gives -1 when the address is absent. The result is a slot in rows_ as it stands, which equals
// the public row position only after compaction.
int MinerTable::findRowLocked(std::string_view address) const {
    auto it = index_.find(std::string(address));
    return it == index_.end() ? -1 : it->second;
}

int MinerTable::findRow(std::string_view address) const {
    std::lock_guard lock(mutex_);
    compactLocked();
    return findRowLocked(address);
}

CellText MinerTable::cellLocked(const TableRow& row, int id) const {
    // The address is always readable, while any other hidden column reads as empty; sorting and
    // counting see it the same way.
    if (id == column::Ip || mapping_.shown(id)) return row.cells.get(id);
    return {};
}

std::string MinerTable::cellText(int row, int id) const {
    std::lock_guard lock(mutex_);
    compactLocked();
    // Out-of-range rows and hidden columns give an empty string.
    if (row < 0 || row >= static_cast<int>(rows_.size()) || !mapping_.shown(id)) return {};
    return rows_[static_cast<size_t>(row)].cells.get(id);
}

std::string MinerTable::address(int row) const { return cellText(row, column::Ip); }

bool MinerTable::isChecked(int row) const {
    std::lock_guard lock(mutex_);
    compactLocked();
    return row >= 0 && row < static_cast<int>(rows_.size()) && rows_[static_cast<size_t>(row)].checked;
}

void MinerTable::setChecked(int row, bool checked) {
    std::lock_guard lock(mutex_);
    compactLocked();
    if (row < 0 || row >= static_cast<int>(rows_.size())) return;
    TableRow& r = rows_[static_cast<size_t>(row)];
    r.checked = checked;
    r.changed = changed();
    // Unchecking any row clears allChecked_, while checking one never sets it; only setAllChecked
    // does.
    if (!checked) allChecked_ = false;
}

bool MinerTable::allChecked() const {
    std::lock_guard lock(mutex_);
    return allChecked_;
}

void MinerTable::setAllChecked(bool checked) {
    std::lock_guard lock(mutex_);
    allChecked_ = checked;
    const uint64_t version = changed();
    for (TableRow& r : rows_) {
        // Rows already in the wanted state keep their old version, so only rows that flip are
        // stamped, all with the same version.
        if (r.removed || r.checked == checked) continue;
        r.checked = checked;
        r.changed = version;
    }
}

std::vector<std::string> MinerTable::checkedAddresses() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const TableRow& r : rows_)
        if (r.checked && !r.removed) out.emplace_back(r.cells.get(column::Ip));
    return out;
}

// Rebuilds the row from scratch with only the address and, when kept, the shown Status. The status
// reason survives only together with the status.
void MinerTable::emptyCellsLocked(TableRow& row, bool keepStatus) {
    MinerRecord emptied;
    emptied.set(column::Ip, row.cells.get(column::Ip));
    if (keepStatus) emptied.set(column::Status, cellLocked(row, column::Status));
    else row.statusReason.clear();
    row.cells = std::move(emptied);
}

// Returns the checked rows' addresses in slot order. An address in keepStatus keeps its Status
// cell while the rest of its row is emptied.
std::vector<std::string> MinerTable::takeCheckedTargets(const std::unordered_set<std::string>& keepStatus) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    uint64_t version = 0;
    for (TableRow& r : rows_) {
        if (!r.checked || r.removed) continue;
        // The version is taken only once a row qualifies, so a call with nothing checked takes no
        // version, and every emptied row shares it.
        if (version == 0) version = changed();
        std::string address(r.cells.get(column::Ip));
        emptyCellsLocked(r, keepStatus.count(address) != 0);
        r.changed = version;
        out.push_back(std::move(address));
    }
    return out;
}

void MinerTable::clearRow(int row, bool keepStatus) {
    std::lock_guard lock(mutex_);
    compactLocked();
    if (row < 0 || row >= static_cast<int>(rows_.size())) return;
    TableRow& r = rows_[static_cast<size_t>(row)];
    emptyCellsLocked(r, keepStatus);
    r.changed = changed();
}

void MinerTable::showLocked(const MinerRecord& record, uint64_t version) {
    const CellText address = record.get(column::Ip);
    int row = findRowLocked(address);
    // An unknown address is appended at the end, outside any sort order until a sort runs again.
    // It starts checked only when allChecked_ is set.
    if (row < 0) {
        rows_.emplace_back();
        row = static_cast<int>(rows_.size()) - 1;
        index_.emplace(std::string(address), row);
        rows_.back().checked = allChecked_;
    }
    TableRow& r = rows_[static_cast<size_t>(row)];
    // Every shown cell is the record's, which also clears the old texts; the row shares the
    // record's cells instead of copying them.
    r.cells = record;
    r.statusReason.clear();
    r.changed = version;
}

void MinerTable::showRecord(const MinerRecord& record) {
    std::lock_guard lock(mutex_);
    // When the filters reject the record, an existing row for it is removed instead of updated;
    // with no filter active the test is skipped.
    if (!filters_.showsEverything() && !filters_.passes(record)) {
        if (findRowLocked(record.get(column::Ip)) >= 0) removeLocked(record.get(column::Ip), changed());
        return;
    }
    showLocked(record, changed());
}

// The row stays in rows_ as a gap until compaction. Its cells are cleared and its index entry
// erased so lookups miss it, and the given version is passed to layoutChanged.
void MinerTable::removeLocked(std::string_view address, uint64_t version) {
    const auto it = index_.find(std::string(address));
    if (it == index_.end()) return;
    TableRow& r = rows_[static_cast<size_t>(it->second)];
    r.removed = true;
    r.cells = MinerRecord();
    r.statusReason.clear();
    index_.erase(it);
    ++removedRows_;
    layoutChanged(version);
}

void MinerTable::removeRow(std::string_view address) {
    std::lock_guard lock(mutex_);
    if (findRowLocked(address) < 0) return;
    removeLocked(address, changed());
}

void MinerTable::clearRows() {
    std::lock_guard lock(mutex_);
    rows_.clear();
    index_.clear();
    removedRows_ = 0;
    allChecked_ = false;
    layoutChanged(changed());
}

void MinerTable::setStatus(std::string_view address, std::string_view status, std::string_view reason) {
    std::lock_guard lock(mutex_);
    const int row = findRowLocked(address);
    // Only an existing row is touched; an unknown address is ignored.
    if (row < 0) return;
    TableRow& r = rows_[static_cast<size_t>(row)];
    r.cells.set(column::Status, status);
    r.statusReason = std::string(reason);
    r.changed = changed();
}

void MinerTable::setFilters(const TableFilters& filters) {
    std::lock_guard lock(mutex_);
    // The filters are only stored here. Existing rows are filtered again by the next rebuild, and
    // showRecord applies the filters to each new record.
    filters_ = filters;
}

TableFilters MinerTable::filters() const {
    std::lock_guard lock(mutex_);
    return filters_;
}

void MinerTable::rebuild(const std::vector<MinerRecord>& records,
                         const std::function<bool(const std::string&)>& isBusy) {
    // Which records stay is decided before the lock is taken; the filters are the table's.
    const TableFilters filters = this->filters();
    // shown holds 0 for rejected records, which are removed, 1 for records to show, and 2 for busy
    // ones, whose rows are left as they are. An empty isBusy counts nothing as busy.
    std::vector<char> shown(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        if (!filters.passes(records[i])) continue;
        shown[i] = isBusy && isBusy(std::string(records[i].get(column::Ip))) ? 2 : 1;
    }
    std::lock_guard lock(mutex_);
    const uint64_t version = changed();
    for (size_t i = 0; i < records.size(); ++i) {
        if (shown[i] == 1) {
            showLocked(records[i], version);
        } else if (shown[i] == 0) {
            removeLocked(records[i].get(column::Ip), version);
        }
    }
    // Compaction comes before the re-sort because sortLocked works on slots and must not see
    // removed rows.
    compactLocked();
    // Rows the filters let back were appended: the kept order holds again.
    if (sortedId_ >= 0 && mapping_.shown(sortedId_))
        sortLocked(mapping_.positionOfId[static_cast<size_t>(sortedId_)], descending_);
}

namespace {

// A row's sort key, read once from its cell by the column's sort class.
struct SortKey {
    // numbers serves Address, Position, Duration and Integer, real serves Real, and text serves
    // Text; the unused parts stay zero or empty.
    std::array<long long, 4> numbers{};
    long double real = 0;
    std::string text;
};

// Unfilled slots keep their zero, so '10.1' fills {10, 1, 0, 0} just as numbersOf does.
void fillNumbers(std::array<long long, 4>& out, std::string_view s, char sep) {
    size_t i = 0;
    for (std::string_view f : split(s, sep)) {
        if (i == out.size()) break;
        out[i++] = parseLeadingInteger(f);
    }
}

SortKey sortKeyOf(std::string_view cell, SortClass sortClass) {
    SortKey k;
    switch (sortClass) {
        case SortClass::Address:
            fillNumbers(k.numbers, cell, '.');
            break;
        case SortClass::Position:
            if (cell.find('-') != std::string_view::npos) {
                fillNumbers(k.numbers, cell, '-');
            } else {
                k.numbers[0] = parseLeadingInteger(cell);
            }
            break;
        case SortClass::Duration:
            k.numbers[0] = durationSeconds(cell);
            break;
        case SortClass::Real: {
            const double v = parseLeadingReal(cell);
            // NaN becomes 0 so the comparison stays a strict weak ordering, which stable_sort
            // needs; a NaN would otherwise compare as equal to every value.
            k.real = std::isnan(v) ? 0.0L : static_cast<long double>(v);
            break;
        }
        case SortClass::Integer:
            k.numbers[0] = parseLeadingInteger(cell);
            break;
        case SortClass::Text:
            // Case-insensitive as strcasecmp in the C locale: ASCII letters folded, bytes compared
            // unsigned, the text ending at a NUL.
            k.text.assign(cell.substr(0, cell.find('\0')));
            for (char& c : k.text)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            break;
    }
    return k;
}

int compareKeys(const SortKey& a, const SortKey& b, SortClass sortClass) {
    switch (sortClass) {
        case SortClass::Real:
            return a.real < b.real ? -1 : (a.real > b.real ? 1 : 0);
        case SortClass::Text: {
            const int c = a.text.compare(b.text);
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        default:
            // std::array compares lexicographically, matching compareNumberLists over four
            // numbers.
            return a.numbers < b.numbers ? -1 : (b.numbers < a.numbers ? 1 : 0);
    }
}

}  // namespace

void MinerTable::sortByPosition(int position) {
    std::lock_guard lock(mutex_);
    if (position < 0 || position >= mapping_.shownCount()) return;
    compactLocked();
    // Choosing the same column position again flips the direction. A new position keeps the
    // current direction, so after a descending sort on one column the next column also sorts
    // descending.
    if (position == lastSortedPosition_) descending_ = !descending_;
    lastSortedPosition_ = position;
    sortedId_ = mapping_.idAtPosition[static_cast<size_t>(position)];
    // Even when no row moves, a new version is passed to layoutChanged.
    if (!sortLocked(position, descending_)) layoutChanged(changed());
}

void MinerTable::reapplySort() {
    std::lock_guard lock(mutex_);
    if (sortedId_ < 0 || !mapping_.shown(sortedId_)) return;
    compactLocked();
    // The sort column is kept by id, so its position is looked up in the current mapping, and the
    // direction is not toggled.
    const int position = mapping_.positionOfId[static_cast<size_t>(sortedId_)];
    lastSortedPosition_ = position;
    sortLocked(position, descending_);
}

int MinerTable::sortColumnId() const {
    std::lock_guard lock(mutex_);
    return sortedId_;
}

void MinerTable::setSortOrder(int id, bool descending) {
    {
        // The scope ends before reapplySort because that method takes mutex_ itself.
        std::lock_guard lock(mutex_);
        if (id < 0 || id >= kColumnCount) return;
        sortedId_ = id;
        descending_ = descending;
        // A hidden column gets position -1 and reapplySort returns without sorting, but the id and
        // direction are kept for when the column is shown.
        lastSortedPosition_ = mapping_.shown(id) ? mapping_.positionOfId[static_cast<size_t>(id)] : -1;
    }
    reapplySort();
}

// Callers compact first. A removed row has empty cells and no index entry, so the index rewrite
// below would otherwise record it under an empty address.
bool MinerTable::sortLocked(int position, bool descending) {
    const int id = mapping_.idAtPosition[static_cast<size_t>(position)];
    const SortClass sortClass = columnSortClass(id);
    std::vector<SortKey> keys;
    keys.reserve(rows_.size());
    for (const TableRow& r : rows_) keys.push_back(sortKeyOf(cellLocked(r, id), sortClass));
    std::vector<int> order(rows_.size());
    std::iota(order.begin(), order.end(), 0);
    // Sorting indices with stable_sort keeps rows with equal keys in their current order in both
    // directions, because descending tests c > 0 instead of reversing the ascending result.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        const int c = compareKeys(keys[static_cast<size_t>(a)], keys[static_cast<size_t>(b)], sortClass);
        return descending ? c > 0 : c < 0;
    });
    bool moved = false;
    // If no row changes slot, nothing is moved and no version is taken.
    for (size_t i = 0; i < order.size() && !moved; ++i) moved = order[i] != static_cast<int>(i);
    if (!moved) return false;
    std::vector<TableRow> sorted;
    sorted.reserve(rows_.size());
    for (int i : order) sorted.push_back(std::move(rows_[static_cast<size_t>(i)]));
    rows_ = std::move(sorted);
    // Only rows that changed slot need their index entry rewritten.
    for (size_t i = 0; i < rows_.size(); ++i)
        if (order[i] != static_cast<int>(i)) index_[std::string(rows_[i].cells.get(column::Ip))] = static_cast<int>(i);
    layoutChanged(changed());
    return true;
}

bool MinerTable::sortDescending() const {
    std::lock_guard lock(mutex_);
    return descending_;
}

StatusCounts MinerTable::statusCounts() const {
    std::lock_guard lock(mutex_);
    StatusCounts c;
    bool haveRate = false;
    for (const TableRow& r : rows_) {
        if (r.removed) continue;
        // Status and rate go through cellLocked, so a hidden Status or ThsAvg column counts as
        // empty.
        const CellText status = cellLocked(r, column::Status);
        const CellText rate = cellLocked(r, column::ThsAvg);
        // A rate that is not finite or negative is unknown, like an empty cell.
        const std::optional<double> value = knownRate(rate);
        // Every live row's known rate adds to totalRate whatever its status, while maximum and
        // minimum come only from running rows. average divides totalRate by the running count:
        // running rates 10 and 20 plus a fault row at 5 give a total of 35 and an average of 17.5.
        if (value) c.totalRate += *value;
        if (showsWord(status, StatusWord::Running)) {
            ++c.running;
            if (value) {
                // haveRate seeds maximum and minimum from the first known running rate instead of
                // from their defaults.
                c.maximum = haveRate ? std::max(c.maximum, *value) : *value;
                c.minimum = haveRate ? std::min(c.minimum, *value) : *value;
                haveRate = true;
            }
        } else if (showsWord(status, StatusWord::Shutdown)) {
            ++c.shutdown;
        } else if (showsWord(status, StatusWord::Fault)) {
            ++c.fault;
        }
        if (r.checked) ++c.checked;
    }
    c.average = c.running > 0 ? c.totalRate / c.running : 0.0;
    return c;
}

std::vector<MinerTable::Row> MinerTable::snapshotRows() const {
    std::lock_guard lock(mutex_);
    compactLocked();
    std::vector<Row> out;
    out.reserve(rows_.size());
    for (const TableRow& r : rows_) {
        Row row;
        row.address = r.cells.get(column::Ip);
        row.checked = r.checked;
        row.cells.reserve(mapping_.idAtPosition.size());
        // Cells follow display position order, one per entry of idAtPosition.
        for (int id : mapping_.idAtPosition) row.cells.emplace_back(r.cells.get(id));
        out.push_back(std::move(row));
    }
    return out;
}

std::optional<MinerTable::Changes> MinerTable::changesSince(uint64_t seen, std::chrono::milliseconds wait) const {
    // A positive wait bounds how long the lock is tried, and failing returns nullopt; a zero or
    // negative wait blocks until the lock is free.
    std::unique_lock lock(mutex_, std::defer_lock);
    if (wait.count() > 0) {
        if (!lock.try_lock_for(wait)) return std::nullopt;
    } else {
        lock.lock();
    }
    compactLocked();
    Changes out;
    out.version = version_.load(std::memory_order_acquire);
    out.rowCount = static_cast<int>(rows_.size());
    // seen 0 means the reader has nothing yet. Both that case and a layout change after seen send
    // every row together with the mapping.
    out.layoutChanged = seen == 0 || seen < layoutVersion_;
    if (out.layoutChanged) {
        out.columns = mapping_;
        out.rows.reserve(rows_.size());
        for (size_t i = 0; i < rows_.size(); ++i)
            out.rows.emplace_back(static_cast<int>(i),
                                  SharedRow{rows_[i].checked, rows_[i].cells, rows_[i].statusReason});
        return out;
    }
    // Otherwise only rows stamped after seen are sent, each with its slot after compaction;
    // passing out.version back as seen then yields only later changes.
    for (size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].changed > seen)
            out.rows.emplace_back(static_cast<int>(i),
                                  SharedRow{rows_[i].checked, rows_[i].cells, rows_[i].statusReason});
    return out;
}

}  // namespace tarnix
