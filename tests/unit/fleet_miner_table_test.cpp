#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarnix
