#include "fleet/miner_table.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "common/strings.h"
#include "common/time_text.h"

namespace tarnix {

namespace {

bool isAny(std::string_view s, std::string_view a, std::string_view b) { return s == a || s == b; }

int sign(long double d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

// Up to `count` numbers separated by `sep`, most significant first.
std::vector<long long> numbersOf(std::string_view s, char sep, size_t count) {
    std::vector<long long> out;
    for (std::string_view f : split(s, sep)) {
        if (out.size() == count) break;
        out.push_back(parseLeadingInteger(f));
    }
    out.resize(count, 0);
    return out;
}

int compareNumberLists(const std::vector<long long>& a, const std::vector<long long>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

}  // namespace

bool TableFilters::passesStatus(std::string_view s) const {
    return (normal && isAny(s, "正常运行", "Running")) || (fault && isAny(s, "故障", "Fault")) ||
           (shutdown && isAny(s, "关机", "Shutdown")) || (success && isAny(s, "成功", "Success")) ||
           (failed && isAny(s, "失败", "Failed"));
}

bool TableFilters::passesType(std::string_view type) const { return minerType == kAllMinerTypes || minerType == type; }

bool TableFilters::passes(const MinerRecord& r) const {
    return passesStatus(r.get(column::Status)) && passesType(r.get(column::MinerType));
}

long long durationSeconds(std::string_view t) { return durationTextSeconds(t); }

int compareCells(std::string_view a, std::string_view b, SortClass sortClass) {
    switch (sortClass) {
        case SortClass::Address:
            return compareNumberLists(numbersOf(a, '.', 4), numbersOf(b, '.', 4));
        case SortClass::Position: {
            const bool da = a.find('-') != std::string_view::npos;
            const bool db = b.find('-') != std::string_view::npos;
            const auto na = da ? numbersOf(a, '-', 4) : std::vector<long long>{parseLeadingInteger(a), 0, 0, 0};
            const auto nb = db ? numbersOf(b, '-', 4) : std::vector<long long>{parseLeadingInteger(b), 0, 0, 0};
            return compareNumberLists(na, nb);
        }
        case SortClass::Duration: {
            const long long x = durationSeconds(a), y = durationSeconds(b);
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        case SortClass::Real:
            return sign(static_cast<long double>(parseLeadingReal(a)) - parseLeadingReal(b));
        case SortClass::Integer: {
            const long long x = parseLeadingInteger(a), y = parseLeadingInteger(b);
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        case SortClass::Text:
            break;
    }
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

MinerTable::MinerTable() { mapping_ = buildColumnMapping(ColumnMode::Compact, std::nullopt); }

void MinerTable::setColumns(const ColumnMapping& mapping) {
    std::lock_guard lock(mutex_);
    mapping_ = mapping;
    rows_.clear();
    index_.clear();
    // The sort state (column position and direction) lasts for the program's lifetime.
    changed();
}

ColumnMapping MinerTable::columns() const {
    std::lock_guard lock(mutex_);
    return mapping_;
}

int MinerTable::rowCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(rows_.size());
}

int MinerTable::findRowLocked(std::string_view address) const {
    auto it = index_.find(std::string(address));
    return it == index_.end() ? -1 : it->second;
}

int MinerTable::findRow(std::string_view address) const {
    std::lock_guard lock(mutex_);
    return findRowLocked(address);
}

void MinerTable::reindexLocked() {
    index_.clear();
    for (size_t i = 0; i < rows_.size(); ++i) index_.emplace(rows_[i].cells.get(column::Ip), static_cast<int>(i));
}

std::string MinerTable::cellText(int row, int id) const {
    std::lock_guard lock(mutex_);
    if (row < 0 || row >= static_cast<int>(rows_.size()) || !mapping_.shown(id)) return {};
    return rows_[static_cast<size_t>(row)].cells.get(id);
}

std::string MinerTable::address(int row) const { return cellText(row, column::Ip); }

bool MinerTable::isChecked(int row) const {
    std::lock_guard lock(mutex_);
    return row >= 0 && row < static_cast<int>(rows_.size()) && rows_[static_cast<size_t>(row)].checked;
}

void MinerTable::setChecked(int row, bool checked) {
    std::lock_guard lock(mutex_);
    if (row < 0 || row >= static_cast<int>(rows_.size())) return;
    rows_[static_cast<size_t>(row)].checked = checked;
    changed();
}

void MinerTable::setAllChecked(bool checked) {
    std::lock_guard lock(mutex_);
    for (TableRow& r : rows_) r.checked = checked;
    changed();
}

std::vector<std::string> MinerTable::checkedAddresses() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const TableRow& r : rows_)
        if (r.checked) out.push_back(r.cells.get(column::Ip));
    return out;
}

std::vector<std::string> MinerTable::takeCheckedTargets(const std::unordered_set<std::string>& keepStatus) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (TableRow& r : rows_) {
        if (!r.checked) continue;
        const std::string address = r.cells.get(column::Ip);
        const bool keep = keepStatus.count(address) != 0;
        for (int id = 1; id < kColumnCount; ++id)
            if (!(keep && id == column::Status)) r.cells.set(id, std::string());
        out.push_back(address);
    }
    if (!out.empty()) changed();
    return out;
}

void MinerTable::clearRow(int row, bool keepStatus) {
    std::lock_guard lock(mutex_);
    if (row < 0 || row >= static_cast<int>(rows_.size())) return;
    TableRow& r = rows_[static_cast<size_t>(row)];
    for (int id = 1; id < kColumnCount; ++id)
        if (!(keepStatus && id == column::Status)) r.cells.set(id, std::string());
    changed();
}

void MinerTable::fillLocked(TableRow& row, const MinerRecord& record) {
    for (int id = 1; id < kColumnCount; ++id)
        if (mapping_.shown(id)) row.cells.set(id, record.get(id));
}

void MinerTable::showLocked(const MinerRecord& record) {
    const std::string& address = record.get(column::Ip);
    int row = findRowLocked(address);
    if (row < 0) {
        TableRow r;
        r.cells.set(column::Ip, address);
        rows_.push_back(std::move(r));
        row = static_cast<int>(rows_.size()) - 1;
        index_.emplace(address, row);
    }
    TableRow& r = rows_[static_cast<size_t>(row)];
    fillLocked(r, record);  // every shown cell is written, which also clears the old texts
}

void MinerTable::showRecord(const MinerRecord& record) {
    std::lock_guard lock(mutex_);
    showLocked(record);
    changed();
}

void MinerTable::removeLocked(std::string_view address) {
    const int row = findRowLocked(address);
    if (row < 0) return;
    rows_.erase(rows_.begin() + row);
    index_.erase(std::string(address));
    for (auto& [addr, i] : index_)
        if (i > row) --i;
}

void MinerTable::removeRow(std::string_view address) {
    std::lock_guard lock(mutex_);
    const size_t before = rows_.size();
    removeLocked(address);
    if (rows_.size() != before) changed();
}

void MinerTable::clearRows() {
    std::lock_guard lock(mutex_);
    rows_.clear();
    index_.clear();
    changed();
}

void MinerTable::setStatus(std::string_view address, std::string_view status) {
    std::lock_guard lock(mutex_);
    const int row = findRowLocked(address);
    if (row < 0) return;
    rows_[static_cast<size_t>(row)].cells.set(column::Status, status);
    changed();
}

void MinerTable::setFilters(const TableFilters& filters) {
    std::lock_guard lock(mutex_);
    filters_ = filters;
}

TableFilters MinerTable::filters() const {
    std::lock_guard lock(mutex_);
    return filters_;
}

void MinerTable::rebuild(const std::vector<MinerRecord>& records,
                         const std::function<bool(const std::string&)>& isBusy) {
    std::lock_guard lock(mutex_);
    for (const MinerRecord& r : records) {
        const std::string& address = r.get(column::Ip);
        if (filters_.passes(r)) {
            if (!(isBusy && isBusy(address))) showLocked(r);
        } else {
            removeLocked(address);
        }
    }
    changed();
}

void MinerTable::sortByPosition(int position) {
    std::lock_guard lock(mutex_);
    if (position < 0 || position >= mapping_.shownCount()) return;
    if (position == lastSortedPosition_) descending_ = !descending_;
    lastSortedPosition_ = position;
    const int id = mapping_.idAtPosition[static_cast<size_t>(position)];
    const SortClass sortClass = columnSortClass(id);
    const bool descending = descending_;
    std::stable_sort(rows_.begin(), rows_.end(), [&](const TableRow& a, const TableRow& b) {
        const int c = compareCells(a.cells.get(id), b.cells.get(id), sortClass);
        return descending ? c > 0 : c < 0;
    });
    reindexLocked();
    changed();
}

bool MinerTable::sortDescending() const {
    std::lock_guard lock(mutex_);
    return descending_;
}

StatusCounts MinerTable::statusCounts() const {
    std::lock_guard lock(mutex_);
    StatusCounts c;
    bool haveRate = false;
    const bool rateShown = mapping_.shown(column::ThsAvg);
    for (const TableRow& r : rows_) {
        const std::string& status = r.cells.get(column::Status);
        const std::string rate = rateShown ? r.cells.get(column::ThsAvg) : std::string();
        const double value = rate.empty() ? 0.0 : parseLeadingReal(rate);
        if (!rate.empty()) c.totalRate += value;
        if (isAny(status, "正常运行", "Running")) {
            ++c.running;
            if (!rate.empty()) {
                c.maximum = haveRate ? std::max(c.maximum, value) : value;
                c.minimum = haveRate ? std::min(c.minimum, value) : value;
                haveRate = true;
            }
        } else if (isAny(status, "关机", "Shutdown")) {
            ++c.shutdown;
        } else if (isAny(status, "故障", "Fault")) {
            ++c.fault;
        }
        if (r.checked) ++c.checked;
    }
    c.average = c.running > 0 ? c.totalRate / c.running : 0.0;
    return c;
}

std::vector<MinerTable::Row> MinerTable::snapshotRows() const {
    std::lock_guard lock(mutex_);
    std::vector<Row> out;
    out.reserve(rows_.size());
    for (const TableRow& r : rows_) {
        Row row;
        row.address = r.cells.get(column::Ip);
        row.checked = r.checked;
        row.cells.reserve(mapping_.idAtPosition.size());
        for (int id : mapping_.idAtPosition) row.cells.push_back(r.cells.get(id));
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace tarnix
