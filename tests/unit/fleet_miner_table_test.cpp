#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fleet/miner_table.h"

namespace tarnix {
namespace {

MinerRecord record(const std::string& ip, const std::string& status, const std::string& rate = "",
                   const std::string& type = "") {
    MinerRecord r;
    r.set(column::Ip, ip);
    r.set(column::Status, status);
    r.set(column::ThsAvg, rate);
    r.set(column::MinerType, type);
    return r;
}

std::vector<std::string> addresses(const MinerTable& t) {
    std::vector<std::string> out;
    for (int i = 0; i < t.rowCount(); ++i) out.push_back(t.address(i));
    return out;
}

TEST(MinerTable, ShowFindRemove) {
    MinerTable t;
    MinerRecord a = record("10.0.0.1", "Running", "10.5");
    a.set(column::ChipType1, "hidden in compact mode");
    t.showRecord(a);
    t.showRecord(record("10.0.0.2", "Fault"));
    EXPECT_EQ(t.findRow("10.0.0.2"), 1);
    EXPECT_EQ(t.findRow("10.0.0.2 "), -1);  // exact whole-text match
    EXPECT_EQ(t.cellText(0, column::ThsAvg), "10.5");
    EXPECT_EQ(t.cellText(0, column::ChipType1), "");
    // Showing again refreshes in place and clears what the new record lacks.
    t.showRecord(record("10.0.0.1", "Shutdown"));
    EXPECT_EQ(t.rowCount(), 2);
    EXPECT_EQ(t.cellText(0, column::Status), "Shutdown");
    EXPECT_EQ(t.cellText(0, column::ThsAvg), "");
    t.removeRow("10.0.0.1");
    EXPECT_EQ(addresses(t), std::vector<std::string>{"10.0.0.2"});
    EXPECT_EQ(t.findRow("10.0.0.2"), 0);
    t.removeRow("10.9.9.9");  // missing: nothing happens
    EXPECT_EQ(t.rowCount(), 1);
}

TEST(MinerTable, ClearRowKeepsStatusOnlyWhenAsked) {
    MinerTable t;
    t.showRecord(record("10.0.0.1", "Running", "1.0"));
    t.clearRow(0, true);
    EXPECT_EQ(t.cellText(0, column::Status), "Running");
    EXPECT_EQ(t.cellText(0, column::ThsAvg), "");
    t.clearRow(0, false);
    EXPECT_EQ(t.cellText(0, column::Status), "");
    EXPECT_EQ(t.address(0), "10.0.0.1");
}

TEST(MinerTable, RebuildAppliesFiltersAndDropsOtherStatuses) {
    MinerTable t;
    const std::vector<MinerRecord> records = {
        record("10.0.0.1", "Running", "", "T1"), record("10.0.0.2", "故障", "", "T1"),
        record("10.0.0.3", "Version Err"),       record("10.0.0.4", "Running", "", "T2"),
        record("10.0.0.5", "Fault", "", "T2"),
    };
    for (const auto& r : records) t.showRecord(r);
    TableFilters f;
    f.fault = false;
    t.rebuild(records, f, {});
    EXPECT_EQ(addresses(t), (std::vector<std::string>{"10.0.0.1", "10.0.0.4"}));
    f = TableFilters{};
    f.minerType = "T2";
    t.rebuild(records, f, {});
    EXPECT_EQ(addresses(t), (std::vector<std::string>{"10.0.0.4", "10.0.0.5"}));
    // A busy miner passing the filters keeps its row as it is.
    t.setStatus("10.0.0.4", "正在升级");
    t.rebuild(records, TableFilters{}, [](const std::string& a) { return a == "10.0.0.4"; });
    EXPECT_EQ(t.cellText(t.findRow("10.0.0.4"), column::Status), "正在升级");
    EXPECT_EQ(t.rowCount(), 4);
}

TEST(MinerTable, SortClasses) {
    struct Case {
        SortClass cls;
        const char* smaller;
        const char* larger;
    };
    const Case cases[] = {
        {SortClass::Address, "10.0.0.9", "10.0.0.10"},
        {SortClass::Address, "9.255.255.255", "10.0.0.0"},
        {SortClass::Real, "8", "70.5"},
        {SortClass::Real, "abc", "0.1"},
        {SortClass::Integer, "950", "9000"},
        {SortClass::Text, "antminer", "Bravo"},
        {SortClass::Duration, "59s", "00:01"},
        {SortClass::Duration, "00:59", "01:00"},
        {SortClass::Duration, "23:59", "1d 00:00"},
        {SortClass::Duration, "1d 23:00", "2d 00:00"},
        {SortClass::Position, "1-2-3-9", "1-2-3-10"},
        {SortClass::Position, "9", "10"},
    };
    for (const Case& c : cases) {
        EXPECT_LT(compareCells(c.smaller, c.larger, c.cls), 0) << c.smaller << " < " << c.larger;
        EXPECT_GT(compareCells(c.larger, c.smaller, c.cls), 0) << c.larger << " > " << c.smaller;
    }
    EXPECT_EQ(compareCells("ABC", "abc", SortClass::Text), 0);
}

TEST(MinerTable, HeaderClicksSortDescendingThenAscending) {
    MinerTable t;
    for (const char* ip : {"10.0.0.10", "10.0.0.9", "10.0.0.100"}) t.showRecord(record(ip, "Running"));
    t.sortByPosition(0);
    EXPECT_EQ(addresses(t), (std::vector<std::string>{"10.0.0.100", "10.0.0.10", "10.0.0.9"}));
    t.sortByPosition(0);
    EXPECT_EQ(addresses(t), (std::vector<std::string>{"10.0.0.9", "10.0.0.10", "10.0.0.100"}));
    EXPECT_EQ(t.findRow("10.0.0.100"), 2);  // lookups follow the new order
}

TEST(MinerTable, StatusLine) {
    MinerTable t;
    t.showRecord(record("10.0.0.1", "Running", "10.5"));
    t.showRecord(record("10.0.0.2", "正常运行", "12.0"));
    t.showRecord(record("10.0.0.3", "Shutdown"));
    t.showRecord(record("10.0.0.4", "Fault"));
    t.setChecked(1, true);
    StatusLineInputs in{10, 4, 4, ""};
    const StatusCounts c = t.statusCounts();
    EXPECT_EQ(formatStatusLine(in, c, Language::English),
              "Total:10  Scanned:4  Online:4  Running:2  Fault:1  Shutdown:1  Total Hash Rate:22.50  Average:11.25  "
              "Max:12.00  Min:10.50  Checked:1  Time of last scan:");
    in.lastScanTime = "2026-12-13 10:00:00";
    EXPECT_EQ(formatStatusLine(in, c, Language::Chinese),
              "总数:10 扫描:4 在线:4 正常:2 故障:1 关机:1 总算力:22.50 平均:11.25 最大:12.00 最小:10.50 勾选:1 "
              "上次扫描时间:2026-12-13 10:00:00");

    MinerTable faults;
    faults.showRecord(record("10.0.0.1", "Fault", "3.0"));
    const StatusCounts f = faults.statusCounts();
    EXPECT_DOUBLE_EQ(f.average, 0.0);
    EXPECT_DOUBLE_EQ(f.maximum, 0.0);
    EXPECT_DOUBLE_EQ(f.minimum, 0.0);
}

TEST(MinerTable, ChecksAndColumnRebuild) {
    MinerTable t;
    t.showRecord(record("10.0.0.1", "Running"));
    t.showRecord(record("10.0.0.2", "Running"));
    t.setAllChecked(true);
    EXPECT_EQ(t.checkedAddresses().size(), 2u);
    const uint64_t before = t.version();
    t.setColumns(buildColumnMapping(ColumnMode::Complete, std::nullopt));
    EXPECT_GT(t.version(), before);
    EXPECT_EQ(t.rowCount(), 0);  // a column build deletes every row
}

// A sort orders the rows as the column's comparison of cells says, and keeps the previous
// order of rows that compare equal (every sort class, both directions, on cells that repeat).
TEST(MinerTable, SortAgreesWithTheCellComparison) {
    struct Column {
        int id;
        std::vector<std::string> texts;
    };
    const std::vector<Column> columns = {
        {column::Ip, {"10.0.0.9", "10.0.0.10", "9.1.1.1", "10.0.0.9x", "abc"}},
        {column::MinerType, {"T21", "t21", "Antminer", "bravo", "", "型号"}},
        {column::UpTime, {"59s", "00:01", "01:00", "1d 00:00", "", "2d 01:01"}},
        {column::ThsAvg, {"70.5", "8", "abc", "-1", "8.0", "1e3"}},
        {column::SpdIn, {"9000", "950", "x", "-5", "950rpm"}},
        {column::Position, {"1-2-3-10", "1-2-3-9", "9", "10", "", "a-b"}},
    };
    for (const Column& c : columns) {
        SCOPED_TRACE("column " + std::to_string(c.id));
        MinerTable t;
        t.setColumns(buildColumnMapping(ColumnMode::Complete, std::nullopt));
        const int position = t.columns().positionOfId[static_cast<size_t>(c.id)];
        ASSERT_GE(position, 0);
        for (int i = 0; i < 60; ++i) {
            MinerRecord r = record("10.1.0." + std::to_string(i), "Running");
            if (c.id != column::Ip) r.set(c.id, c.texts[static_cast<size_t>(i * 7 % int(c.texts.size()))]);
            else r.set(column::Ip, c.texts[static_cast<size_t>(i % int(c.texts.size()))] + "#" + std::to_string(i));
            t.showRecord(r);
        }
        for (int click = 0; click < 3; ++click) {
            const std::vector<std::string> before = addresses(t);
            t.sortByPosition(position);
            const bool descending = t.sortDescending();
            const std::vector<std::string> after = addresses(t);
            ASSERT_EQ(after.size(), before.size());
            for (size_t row = 1; row < after.size(); ++row) {
                const std::string a = t.cellText(int(row) - 1, c.id), b = t.cellText(int(row), c.id);
                const int cmp = compareCells(a, b, columnSortClass(c.id));
                EXPECT_TRUE(descending ? cmp >= 0 : cmp <= 0) << a << " then " << b;
                if (cmp == 0) {  // stable: the earlier row came first before the sort too
                    const auto pa = std::find(before.begin(), before.end(), after[row - 1]);
                    const auto pb = std::find(before.begin(), before.end(), after[row]);
                    EXPECT_LT(pa, pb) << a << " and " << b;
                }
                EXPECT_EQ(t.findRow(after[row]), int(row));
            }
        }
    }
}

// Removing rows anywhere (by the scan, by a rebuild) keeps the others in order and every lookup
// right, also with rows appended after the removals.
TEST(MinerTable, RemovalsKeepOrderAndLookups) {
    MinerTable t;
    std::vector<MinerRecord> records;
    for (int i = 0; i < 300; ++i) records.push_back(record("10.2.0." + std::to_string(i), i % 3 ? "Running" : "Fault"));
    for (const MinerRecord& r : records) t.showRecord(r);
    for (int i = 0; i < 300; i += 10) t.removeRow("10.2.0." + std::to_string(i));
    t.showRecord(record("10.2.1.1", "Running"));
    TableFilters noFaults;
    noFaults.fault = false;
    t.rebuild(records, noFaults, {});
    // Rows refreshed in place, then the row the list lacks, then the rows removed by the scan
    // that the rebuild showed again, appended in list order.
    std::vector<std::string> order;
    for (int i = 0; i < 300; ++i)
        if (i % 3 != 0 && i % 10 != 0) order.push_back("10.2.0." + std::to_string(i));
    order.push_back("10.2.1.1");
    for (int i = 0; i < 300; i += 10)
        if (i % 3 != 0) order.push_back("10.2.0." + std::to_string(i));
    EXPECT_EQ(addresses(t), order);
    for (int row = 0; row < t.rowCount(); ++row) EXPECT_EQ(t.findRow(t.address(row)), row);
    EXPECT_EQ(t.statusCounts().running, order.size());
    EXPECT_EQ(t.findRow("10.2.0.3"), -1);
}

// A view takes only what changed since the version it saw; removals, sorts and column builds
// hand it every row again.
TEST(MinerTable, ChangesSinceAVersion) {
    MinerTable t;
    for (int i = 0; i < 10; ++i) t.showRecord(record("10.3.0." + std::to_string(i), "Running"));
    const auto all = t.changesSince(0);
    ASSERT_TRUE(all.has_value());
    EXPECT_TRUE(all->layoutChanged);
    EXPECT_EQ(all->rows.size(), 10u);
    EXPECT_EQ(all->version, t.version());

    const auto none = t.changesSince(all->version);
    EXPECT_FALSE(none->layoutChanged);
    EXPECT_TRUE(none->rows.empty());

    t.showRecord(record("10.3.0.4", "Fault"));
    t.setStatus("10.3.0.7", "Success");
    t.setChecked(2, true);
    t.showRecord(record("10.3.0.20", "Running"));
    const auto some = t.changesSince(all->version);
    EXPECT_FALSE(some->layoutChanged);
    EXPECT_EQ(some->rowCount, 11);
    std::vector<int> rows;
    for (const auto& [row, shared] : some->rows) rows.push_back(row);
    EXPECT_EQ(rows, (std::vector<int>{2, 4, 7, 10}));
    EXPECT_EQ(some->rows[1].second.cells.get(column::Status), "Fault");
    EXPECT_TRUE(some->rows[0].second.checked);
    EXPECT_EQ(some->rows[2].second.cells.get(column::Status), "Success");

    t.removeRow("10.3.0.0");
    const auto removed = t.changesSince(some->version);
    EXPECT_TRUE(removed->layoutChanged);
    EXPECT_EQ(removed->rows.size(), 10u);
    EXPECT_EQ(removed->rows[0].second.cells.get(column::Ip), "10.3.0.1");

    t.sortByPosition(0);
    EXPECT_TRUE(t.changesSince(removed->version)->layoutChanged);
}

// Why an operation failed travels with the row as the Status cell's tooltip, until the cell is
// written again or the row refreshed by a scan.
TEST(MinerTable, StatusReasonLastsUntilTheStatusOrTheRowChanges) {
    MinerTable t;
    t.showRecord(record("10.5.0.1", "Running"));
    t.showRecord(record("10.5.0.2", "Running"));
    const auto reasonOf = [&](const std::string& address) {
        const auto all = t.changesSince(0);
        for (const auto& [row, shared] : all->rows)
            if (shared.cells.get(column::Ip) == address) return shared.statusReason;
        return std::string("<missing>");
    };
    t.setStatus("10.5.0.1", "Failed", "no answer");
    t.setStatus("10.5.0.2", "Failed", "Incorrect Password");
    EXPECT_EQ(reasonOf("10.5.0.1"), "no answer");
    EXPECT_EQ(t.cellText(t.findRow("10.5.0.1"), column::Status), "Failed") << "the cell keeps the word";
    t.setStatus("10.5.0.1", "Success");
    EXPECT_EQ(reasonOf("10.5.0.1"), "");
    t.showRecord(record("10.5.0.2", "Running"));
    EXPECT_EQ(reasonOf("10.5.0.2"), "") << "a scan's refresh";
    t.setStatus("10.5.0.2", "Failed", "unreachable");
    t.clearRow(t.findRow("10.5.0.2"), true);
    EXPECT_EQ(reasonOf("10.5.0.2"), "unreachable") << "kept with the status of a busy miner";
    t.clearRow(t.findRow("10.5.0.2"), false);
    EXPECT_EQ(reasonOf("10.5.0.2"), "");
}

// The table's rows share the shown records' cells instead of copying them.
TEST(MinerTable, RowsShareTheShownRecords) {
    MinerTable t;
    const MinerRecord r = record("10.4.0.1", "Running", "1.5");
    t.showRecord(r);
    const auto all = t.changesSince(0);
    ASSERT_EQ(all->rows.size(), 1u);
    EXPECT_TRUE(all->rows[0].second.cells.sharesWith(r));
    // A status written by an operation is the table's own: the record stays as it was.
    t.setStatus("10.4.0.1", "Success");
    EXPECT_EQ(r.get(column::Status), "Running");
    EXPECT_EQ(t.cellText(0, column::Status), "Success");
}

// Cells of columns the table does not show are not the table's: not read, not counted, even
// though the rows share whole records.
TEST(MinerTable, HiddenColumnsAreNeitherReadNorCounted) {
    CustomColumnConfig config = CustomColumnConfig::defaults();
    config.placeOfRow[static_cast<size_t>(config.rowOfId[column::ThsAvg])] = -1;
    MinerTable t;
    t.setColumns(buildColumnMapping(ColumnMode::Custom, config));
    ASSERT_FALSE(t.columns().shown(column::ThsAvg));
    t.showRecord(record("10.5.0.1", "Running", "1.5"));
    t.showRecord(record("10.5.0.2", "Running", "2.5"));
    EXPECT_EQ(t.cellText(0, column::ThsAvg), "");
    EXPECT_EQ(t.snapshotRows()[0].cells.size(), static_cast<size_t>(t.columns().shownCount()));
    const StatusCounts c = t.statusCounts();
    EXPECT_EQ(c.running, 2u);
    EXPECT_DOUBLE_EQ(c.totalRate, 0.0);
    t.sortByPosition(t.columns().positionOfId[column::Status]);  // equal statuses: order kept
    EXPECT_EQ(addresses(t), (std::vector<std::string>{"10.5.0.1", "10.5.0.2"}));
}

// The operator's filters hold against the scan: a miner the filters hide is not shown again by
// the next probe, and a shown one that turns to a hidden status leaves. Without filters the scan
// shows every miner it finds, whatever its status.
TEST(MinerTable, ScansKeepTheOperatorsFilters) {
    MinerTable t;
    t.showRecord(record("10.6.0.1", "Running", "", "T1"));
    t.showRecord(record("10.6.0.2", "Version Err"));
    EXPECT_EQ(t.rowCount(), 2);
    TableFilters f;
    f.fault = false;
    t.setFilters(f);
    t.showRecord(record("10.6.0.2", "Version Err"));     // in no status category: leaves
    t.showRecord(record("10.6.0.3", "Fault"));           // new and hidden: no row
    t.showRecord(record("10.6.0.1", "故障", "", "T1"));  // shown, now hidden: leaves
    t.showRecord(record("10.6.0.4", "Running", "", "T2"));
    EXPECT_EQ(addresses(t), (std::vector<std::string>{"10.6.0.4"}));
    f = TableFilters{};
    f.minerType = "T1";
    f.minerTypeIndex = 1;
    t.setFilters(f);
    t.showRecord(record("10.6.0.4", "Running", "", "T2"));
    t.showRecord(record("10.6.0.1", "Running", "", "T1"));
    EXPECT_EQ(addresses(t), (std::vector<std::string>{"10.6.0.1"}));
}

// An operation's outcome words under the status filters: Unknown (the request went out, the
// outcome never came back) goes with Failed, so a filter on the failed rows keeps the miners that
// may not have acted.
TEST(MinerTable, OutcomeWordsFollowTheirFilters) {
    struct Case {
        std::string status;
        bool shownWithFailedOnly;
        bool shownWithSuccessOnly;
    };
    const std::vector<Case> cases = {
        {"Success", false, true}, {"成功", false, true},     {"Failed", true, false},   {"失败", true, false},
        {"Unknown", true, false}, {"结果未知", true, false}, {"Running", false, false},
    };
    for (const auto& c : cases) {
        TableFilters failedOnly;
        failedOnly.normal = failedOnly.fault = failedOnly.shutdown = failedOnly.success = false;
        TableFilters successOnly;
        successOnly.normal = successOnly.fault = successOnly.shutdown = successOnly.failed = false;
        EXPECT_EQ(failedOnly.passesStatus(c.status), c.shownWithFailedOnly) << c.status;
        EXPECT_EQ(successOnly.passesStatus(c.status), c.shownWithSuccessOnly) << c.status;
    }
}

// "All" means every row: a row that joins the table while it is on is checked; unchecking a row,
// emptying the table or building the columns turns it off.
TEST(MinerTable, RowsJoiningUnderAllAreChecked) {
    MinerTable t;
    t.showRecord(record("10.7.0.1", "Running"));
    t.setAllChecked(true);
    EXPECT_TRUE(t.allChecked());
    t.showRecord(record("10.7.0.2", "Running"));
    EXPECT_EQ(t.checkedAddresses(), (std::vector<std::string>{"10.7.0.1", "10.7.0.2"}));
    t.setChecked(t.findRow("10.7.0.1"), false);
    EXPECT_FALSE(t.allChecked());
    t.showRecord(record("10.7.0.3", "Running"));
    EXPECT_EQ(t.checkedAddresses(), (std::vector<std::string>{"10.7.0.2"}));
    t.setAllChecked(true);
    t.clearRows();
    EXPECT_FALSE(t.allChecked());
    t.showRecord(record("10.7.0.1", "Running"));
    EXPECT_TRUE(t.checkedAddresses().empty());
    t.setAllChecked(true);
    t.setColumns(t.columns());
    EXPECT_FALSE(t.allChecked());
}

// The sort lasts: rows appended by a cycle take their places when it is applied again, in the
// same direction (no reversal), and applying it to rows already in order changes nothing a view
// would have to reload. A column build keeps the column by id.
TEST(MinerTable, KeptSortIsAppliedAgain) {
    MinerTable t;
    for (const char* ip : {"10.8.0.2", "10.8.0.10", "10.8.0.1"}) t.showRecord(record(ip, "Running"));
    EXPECT_EQ(t.sortColumnId(), -1);
    t.reapplySort();  // nothing kept: the order of insertion stays
    EXPECT_EQ(addresses(t), (std::vector<std::string>{"10.8.0.2", "10.8.0.10", "10.8.0.1"}));
    t.sortByPosition(0);
    EXPECT_EQ(t.sortColumnId(), column::Ip);
    t.showRecord(record("10.8.0.5", "Running"));
    t.showRecord(record("10.8.0.20", "Running"));
    EXPECT_EQ(t.address(4), "10.8.0.20");
    t.reapplySort();
    EXPECT_EQ(addresses(t), (std::vector<std::string>{"10.8.0.20", "10.8.0.10", "10.8.0.5", "10.8.0.2", "10.8.0.1"}));
    EXPECT_TRUE(t.sortDescending());
    const uint64_t seen = t.version();
    t.reapplySort();
    EXPECT_EQ(t.version(), seen);
    // A rebuild (a filter changed) puts the rows it lets back in their places too.
    const std::vector<MinerRecord> records = {record("10.8.0.3", "Running"), record("10.8.0.30", "Running")};
    t.rebuild(records, TableFilters{}, {});
    EXPECT_EQ(t.address(0), "10.8.0.30");
    EXPECT_EQ(t.findRow("10.8.0.3"), 4);
    // Restored at start (ascending), the columns built again: the same column, applied at once.
    t.setColumns(buildColumnMapping(ColumnMode::Complete, std::nullopt));
    for (const char* ip : {"10.8.0.2", "10.8.0.10", "10.8.0.1"}) t.showRecord(record(ip, "Running"));
    t.setSortOrder(column::Ip, false);
    EXPECT_EQ(addresses(t), (std::vector<std::string>{"10.8.0.1", "10.8.0.2", "10.8.0.10"}));
    t.sortByPosition(0);  // the same column again: reversed
    EXPECT_EQ(t.address(0), "10.8.0.10");
}

}  // namespace
}  // namespace tarnix
