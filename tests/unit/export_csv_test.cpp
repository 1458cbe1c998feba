// The CSV export: cells that must keep their column and their characters in a spreadsheet, the
// column set of each mode, the messages, a file that cannot be written, the export thread and the
// cycle lock, and the text table of the scan verb.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "app/scan_verb.h"
#include "app/table_export.h"
#include "export/csv_export.h"
#include "fleet/miner_table.h"
#include "status/column_layout.h"
#include "status/columns.h"
#include "support/csv_reader.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

using testing::CsvRecords;
using testing::readCsv;

CsvRecords parsed(const std::string& text) {
    CsvRecords records;
    EXPECT_TRUE(readCsv(text, records)) << text;
    return records;
}

TEST(CsvExport, EveryCellSurvivesAReader) {
    // Each text is one cell; the reader must give back the same texts in the same columns.
    const std::vector<std::string> cells = {
        "",
        "plain",
        "stratum+tcp://a.example:3333,stratum+tcp://b.example:3333",
        "say \"hi\"",
        "\"",
        "line one\r\nline two",
        "lone\nLF",
        "lone\rCR",
        "矿机型号 正常运行",
        "矿池1,矿工\"一号\"",
        "  blanks kept  ",
        ",",
        "\"\"",
    };
    CsvTable table;
    table.titles = {" IP", "Status"};
    for (size_t i = 0; i < cells.size(); ++i) table.rows.push_back({"10.0.0." + std::to_string(i + 1), cells[i]});
    const CsvRecords records = parsed(renderCsv(table));
    ASSERT_EQ(records.size(), cells.size() + 1);
    EXPECT_EQ(records[0], (std::vector<std::string>{"IP", "Status"}));
    for (size_t i = 0; i < cells.size(); ++i) {
        ASSERT_EQ(records[i + 1].size(), 2u) << i;
        EXPECT_EQ(records[i + 1][1], cells[i]) << i;
    }
}

TEST(CsvExport, PlainTextsAreWrittenAsTheyAre) {
    struct Case {
        const char* name;
        CsvTable table;
        std::string file;
    };
    const Case cases[] = {
        {"empty table: the title line only", {{"                  IP", "Status "}, {}}, "IP,Status\r\n"},
        {"rows untrimmed, empty cells kept",
         {{"IP", "Status", "Miner Type"}, {{"10.0.0.1", "Running", ""}, {" 10.0.0.2", "", "T1 "}}},
         "IP,Status,Miner Type\r\n10.0.0.1,Running,\r\n 10.0.0.2,,T1 \r\n"},
        {"Chinese as UTF-8, no byte-order mark", {{"状态"}, {{"正常运行"}}}, "状态\r\n正常运行\r\n"},
        {"only fields that need it are quoted",
         {{"a", "b", "c"}, {{"x,y", "plain", "q\"q"}}},
         "a,b,c\r\n\"x,y\",plain,\"q\"\"q\"\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(renderCsv(c.table), c.file) << c.name;
}

// A table in a column mode with one row holding every cell.
void fillTable(MinerTable& t, ColumnMode mode) {
    t.setColumns(buildColumnMapping(
        mode, mode == ColumnMode::Custom ? std::optional(CustomColumnConfig::defaults()) : std::nullopt));
    MinerRecord r;
    for (int id = 0; id < kColumnCount; ++id) r.set(id, "cell" + std::to_string(id));
    r.set(column::Ip, "10.0.0.1");
    t.showRecord(r);
}

TEST(CsvExport, ColumnsOfEachModeInTheLanguage) {
    struct Case {
        ColumnMode mode;
        Language lang;
        size_t columns;
        std::vector<std::string> firstTitles;
        std::string lastTitle;
    };
    const Case cases[] = {
        {ColumnMode::Compact, Language::English, 27, {"IP", "Status", "Miner Type", "Power Version"}, "Worker 1"},
        {ColumnMode::Compact, Language::Chinese, 27, {"IP", "状态", "矿机型号", "电源版本"}, "矿工1"},
        {ColumnMode::Complete, Language::English, 65, {"IP", "Status", "Miner Type"}, "Status Description"},
        {ColumnMode::Custom, Language::English, 65, {"IP", "Status", "Miner Type"}, "Status Description"},
    };
    for (const Case& c : cases) {
        MinerTable table;
        fillTable(table, c.mode);
        const CsvRecords records = parsed(renderCsv(shownTable(table, c.lang)));
        ASSERT_EQ(records.size(), 2u);
        ASSERT_EQ(records[0].size(), c.columns);
        for (size_t k = 0; k < c.firstTitles.size(); ++k) EXPECT_EQ(records[0][k], c.firstTitles[k]);
        EXPECT_EQ(records[0].back(), c.lastTitle);
        // The record-only cells never become columns.
        for (const char* hidden : {"Chip Data", "CommState", "API data", "API ver"})
            EXPECT_EQ(std::count(records[0].begin(), records[0].end(), hidden), 0) << hidden;
        ASSERT_EQ(records[1].size(), c.columns);
        EXPECT_EQ(records[1][0], "10.0.0.1");
        EXPECT_EQ(records[1][1], "cell1");
    }
}

TEST(CsvExport, RowsInTheOrderTheTableHolds) {
    MinerTable table;
    fillTable(table, ColumnMode::Compact);
    MinerRecord r;
    r.set(column::Ip, "10.0.0.9");
    r.set(column::Temp1, "8");
    table.showRecord(r);
    r.set(column::Ip, "10.0.0.10");
    r.set(column::Temp1, "70.5");
    table.showRecord(r);
    table.sortByPosition(table.columns().positionOfId[column::Temp1]);  // descending first
    const CsvRecords records = parsed(renderCsv(shownTable(table, Language::English)));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1][0], "10.0.0.10");
    EXPECT_EQ(records[2][0], "10.0.0.9");
    EXPECT_EQ(records[3][0], "10.0.0.1");  // "cell31" is no number: 0
}

TEST(CsvExport, DefaultNameIsTheLocalTime) {
    const std::string name = defaultCsvFileName(std::time(nullptr));
    EXPECT_TRUE(std::regex_match(name, std::regex("20[0-9]{12}\\.csv"))) << name;
    EXPECT_EQ(defaultCsvFileName(86400 * 365), defaultCsvFileName(86400 * 365));
    EXPECT_NE(defaultCsvFileName(86400 * 365), defaultCsvFileName(86400 * 365 + 1));
}

TEST(CsvExport, WrittenFileAndItsMessages) {
    testing::TempDir dir;
    CsvTable table{{"IP", "Status"}, {{"10.0.0.1", "Running"}}};
    const std::string path = dir.file("out.csv");
    for (const auto& [lang, message] : {std::pair{Language::English, "Data has been exported to " + path + "."},
                                        std::pair{Language::Chinese, "数据成功导出到文件 " + path}}) {
        const TableExportResult result = writeCsvFile(path, table, lang);
        EXPECT_TRUE(result.written);
        EXPECT_EQ(result.message, message);
        EXPECT_EQ(testing::readFile(path), "IP,Status\r\n10.0.0.1,Running\r\n");
    }
}

// The files of a folder, by name.
std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(CsvExport, UnwritableFileGivesTheOpenFailureAndNoFile) {
    testing::TempDir dir;
    testing::writeFile(dir.file("plain-file"), "x");
    std::filesystem::create_directories(dir.file("a-folder"));
    const CsvTable table{{"IP"}, {{"10.0.0.1"}}};
    for (const std::string& path :
         {dir.file("missing/out.csv"), dir.file("plain-file/out.csv"), dir.file("a-folder")}) {
        const TableExportResult english = writeCsvFile(path, table, Language::English);
        EXPECT_FALSE(english.written) << path;
        EXPECT_EQ(english.message, "Failed to open file (Check if the file is being opened now)");
        EXPECT_EQ(writeCsvFile(path, table, Language::Chinese).message, "打开文件失败（检查文件是否已被打开）！");
    }
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"a-folder", "plain-file"}));
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("a-folder")));
}

TEST(CsvExport, WriteThatFailsHalfWayLeavesTheOldFileWhole) {
    // The file-size limit makes the write fail after some bytes (as a full disk would), in a
    // child process so that the limit does not reach the other tests.
    testing::TempDir dir;
    const std::string path = dir.file("report.csv");
    testing::writeFile(path, "old report\r\n");
    CsvTable table{{"IP", "Pool 1"}, {}};
    for (int i = 0; i < 2000; ++i) table.rows.push_back({"10.0.0.1", "stratum+tcp://pool.example:3333"});
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const TableExportResult result = writeCsvFile(path, table, Language::English);
        ::_exit(!result.written && result.message == "Failed to open file (Check if the file is being opened now)" ? 0
                                                                                                                   : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testing::readFile(path), "old report\r\n");
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"report.csv"});
}

TEST(TableExporter, CopiesUnderTheCycleLockAndWritesOnItsThread) {
    testing::TempDir dir;
    MinerTable table;
    fillTable(table, ColumnMode::Compact);
    std::mutex cycleLock;
    TableExporter exporter(table, cycleLock);

    std::mutex m;
    std::condition_variable cv;
    std::optional<TableExportResult> outcome;
    std::thread::id doneOn;
    auto done = [&](const TableExportResult& r) {
        std::lock_guard lock(m);
        outcome = r;
        doneOn = std::this_thread::get_id();
        cv.notify_all();
    };
    const std::string path = dir.file("fleet.csv");
    {
        // A scan cycle runs: the export waits for it, and a second press is refused meanwhile.
        std::unique_lock cycle(cycleLock);
        ASSERT_TRUE(exporter.start(path, Language::English, done));
        EXPECT_FALSE(exporter.start(dir.file("second.csv"), Language::English, done));
        EXPECT_FALSE(exporter.waitUntilIdle(std::chrono::milliseconds(100)));
        // The cycle's change is in the copy.
        MinerRecord r;
        r.set(column::Ip, "10.0.0.2");
        r.set(column::Status, "Fault");
        table.showRecord(r);
    }
    ASSERT_TRUE(exporter.waitUntilIdle(std::chrono::seconds(10)));
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return outcome.has_value(); }));
    }
    EXPECT_NE(doneOn, std::this_thread::get_id());
    EXPECT_TRUE(outcome->written);
    EXPECT_EQ(outcome->message, "Data has been exported to " + path + ".");
    const CsvRecords records = parsed(testing::readFile(path));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2][0], "10.0.0.2");
    EXPECT_EQ(records[2][1], "Fault");
    EXPECT_FALSE(std::filesystem::exists(dir.file("second.csv")));
    // Idle again: the next press runs.
    outcome.reset();
    ASSERT_TRUE(exporter.start(dir.file("again.csv"), Language::Chinese, done));
    ASSERT_TRUE(exporter.waitUntilIdle(std::chrono::seconds(10)));
    EXPECT_EQ(parsed(testing::readFile(dir.file("again.csv")))[0][1], "状态");
}

TEST(ScanTextTable, ColumnsAlignedByDisplayWidth) {
    EXPECT_EQ(displayWidth("Running"), 7u);
    EXPECT_EQ(displayWidth("正常运行"), 8u);
    EXPECT_EQ(displayWidth("Ａ"), 2u);  // full-width form
    EXPECT_EQ(displayWidth("é"), 1u);
    EXPECT_EQ(displayWidth("\xE6\xAD"), 2u);  // a cut sequence: a column a byte

    const CsvTable table{{"                  IP", "Status", "Miner Type"},
                         {{"10.0.0.1", "正常运行", "T1"}, {"10.0.0.10", "Fault", ""}, {"10.0.0.2", "a\r\nb", "T2"}}};
    EXPECT_EQ(renderTextTable(table),
              "IP         Status    Miner Type\n"
              "10.0.0.1   正常运行  T1\n"
              "10.0.0.10  Fault\n"
              "10.0.0.2   a\\r\\nb    T2\n");
}

}  // namespace
}  // namespace tarnix
