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
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "app/scan_verb.h"
#include "app/table_export.h"
#include "bind/binding_file.h"
#include "export/csv_export.h"
#include "fleet/miner_table.h"
#include "record/columns.h"
#include "settings/atomic_file.h"
#include "status/column_layout.h"
#include "support/csv_reader.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

using testing::CsvRecords;
using testing::readCsv;

// Parses with the test reader and, on failure, records the offending text. It still returns
// whatever was read, so the caller's size checks report the rest.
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
    // The leading blank in " IP" is expected to disappear, because titles are trimmed while cells,
    // as the next test shows, are not.
    table.titles = {" IP", "Status"};
    // The cell under test goes in the second column. A distinct IP in the first column means a
    // shifted or split row shows up in the column counts.
    for (size_t i = 0; i < cells.size(); ++i) table.rows.push_back({"10.0.0." + std::to_string(i + 1), cells[i]});
    const CsvRecords records = parsed(renderCsv(table));
    // The expected count is one title line plus one record per cell. An unquoted line break inside
    // a cell would add extra records.
    ASSERT_EQ(records.size(), cells.size() + 1);
    EXPECT_EQ(records[0], (std::vector<std::string>{"IP", "Status"}));
    for (size_t i = 0; i < cells.size(); ++i) {
        // An unquoted comma in a cell would split its row into more than two columns.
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
    // The expected files state the rules. Every line, the last one included, ends in CRLF. Titles
    // are trimmed but cells are not. Only cells holding a comma or a quote are quoted, with inner
    // quotes doubled. Texts starting with =, +, @ or - get a leading apostrophe unless they read
    // as numbers. That apostrophe is added before quoting, which is why it sits inside the quotes
    // of the WEBSERVICE cell.
    const Case cases[] = {
        {"empty table: the title line only", {{"                  IP", "Status "}, {}}, "IP,Status\r\n"},
        {"rows untrimmed, empty cells kept",
         {{"IP", "Status", "Miner Type"}, {{"10.0.0.1", "Running", ""}, {" 10.0.0.2", "", "T1 "}}},
         "IP,Status,Miner Type\r\n10.0.0.1,Running,\r\n 10.0.0.2,,T1 \r\n"},
        {"Chinese as UTF-8, no byte-order mark", {{"状态"}, {{"正常运行"}}}, "状态\r\n正常运行\r\n"},
        {"only fields that need it are quoted",
         {{"a", "b", "c"}, {{"x,y", "plain", "q\"q"}}},
         "a,b,c\r\n\"x,y\",plain,\"q\"\"q\"\r\n"},
        {"texts a spreadsheet would run as formulas get a leading quote; numbers stay numbers",
         {{"w"}, {{"=WEBSERVICE(\"http://x\")"}, {"+SUM(1)"}, {"@cmd"}, {"-2+3"}, {"-12.5"}, {"+7"}, {"a=b"}}},
         "w\r\n\"'=WEBSERVICE(\"\"http://x\"\")\"\r\n'+SUM(1)\r\n'@cmd\r\n'-2+3\r\n-12.5\r\n+7\r\na=b\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(renderCsv(c.table), c.file) << c.name;
}

// A table in a column mode with one row holding every cell.
void fillTable(MinerTable& t, ColumnMode mode) {
    // Only Custom mode takes a configuration, here the defaults; the other modes pass nullopt.
    t.setColumns(buildColumnMapping(
        mode, mode == ColumnMode::Custom ? std::optional(CustomColumnConfig::defaults()) : std::nullopt));
    MinerRecord r;
    // Every column id gets the text "cell<id>", so any exported cell shows which id it came from.
    // The IP is then overwritten with a real address.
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
    // Compact gives 27 columns. Complete and Custom with the default configuration both give 65,
    // ending in the same title.
    const Case cases[] = {
        {ColumnMode::Compact, Language::English, 27, {"IP", "Status", "Miner Type", "Power Version"}, "Worker 1"},
        {ColumnMode::Compact, Language::Chinese, 27, {"IP", "状态", "矿机型号", "电源版本"}, "矿工1"},
        {ColumnMode::Complete, Language::English, 65, {"IP", "Status", "Miner Type"}, "Status Description"},
        {ColumnMode::Custom, Language::English, 65, {"IP", "Status", "Miner Type"}, "Status Description"},
    };
    for (const Case& c : cases) {
        MinerTable table;
        fillTable(table, c.mode);
        // shownTable turns the table's visible columns, titled in the chosen language, into the
        // CsvTable that renderCsv writes.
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
        // The second column carries the cell of id 1 in every mode.
        EXPECT_EQ(records[1][1], "cell1");
    }
}

TEST(CsvExport, RowsInTheOrderTheTableHolds) {
    MinerTable table;
    fillTable(table, ColumnMode::Compact);
    MinerRecord r;
    r.set(column::Ip, "10.0.0.9");
    // "8" and "70.5" only sort as 70.5, 8 when compared as numbers; as text, "8" would come first.
    r.set(column::Temp1, "8");
    table.showRecord(r);
    r.set(column::Ip, "10.0.0.10");
    r.set(column::Temp1, "70.5");
    table.showRecord(r);
    // The first sort on a column is descending. The fillTable row, whose Temp1 is the non-number
    // "cell31", counts as 0 and ends up last.
    table.sortByPosition(table.columns().positionOfId[column::Temp1]);  // descending first
    const CsvRecords records = parsed(renderCsv(shownTable(table, Language::English)));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1][0], "10.0.0.10");
    EXPECT_EQ(records[2][0], "10.0.0.9");
    EXPECT_EQ(records[3][0], "10.0.0.1");  // "cell31" is no number: 0
}

TEST(CsvExport, DefaultNameIsTheLocalTime) {
    const std::string name = defaultCsvFileName(std::time(nullptr));
    // The pattern asks for 14 digits starting with "20", then ".csv".
    EXPECT_TRUE(std::regex_match(name, std::regex("20[0-9]{12}\\.csv"))) << name;
    // The same time always gives the same name, and one second later gives a different one, so the
    // name includes seconds.
    EXPECT_EQ(defaultCsvFileName(86400 * 365), defaultCsvFileName(86400 * 365));
    EXPECT_NE(defaultCsvFileName(86400 * 365), defaultCsvFileName(86400 * 365 + 1));
}

TEST(CsvExport, WrittenFileAndItsMessages) {
    testing::TempDir dir;
    CsvTable table{{"IP", "Status"}, {{"10.0.0.1", "Running"}}};
    const std::string path = dir.file("out.csv");
    // Both passes write the same path, so the second one replaces the file from the first. The
    // Chinese message has no closing full stop.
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
    // The names are sorted so that comparisons do not depend on directory order.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Three unwritable paths: a missing parent folder, a parent that is a plain file, and a path that
// is itself a folder. All three give the same message in each language.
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
    // No file is created anywhere, including any temporary beside the targets, and the folder
    // stays empty.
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
    // 2000 rows of about 43 bytes each far exceed the 4096-byte limit, so the write fails partway
    // through.
    for (int i = 0; i < 2000; ++i) table.rows.push_back({"10.0.0.1", "stratum+tcp://pool.example:3333"});
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The soft and hard limits are both 4096 bytes, so the child cannot raise them.
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The child's verdict comes back as its exit status, because the parent sees only that
        // status and not expectations checked in the child.
        const TableExportResult result = writeCsvFile(path, table, Language::English);
        ::_exit(!result.written && result.message == "Failed to open file (Check if the file is being opened now)" ? 0
                                                                                                                   : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // After the failed write the old report is still whole, and it is the only file in the folder.
    EXPECT_EQ(testing::readFile(path), "old report\r\n");
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"report.csv"});
}

TEST(TableExporter, CopiesUnderTheCycleLockAndWritesOnItsThread) {
    testing::TempDir dir;
    MinerTable table;
    fillTable(table, ColumnMode::Compact);
    std::mutex cycleLock;
    // The exporter copies the table under the same mutex that the scan cycle holds while it
    // changes the table.
    TableExporter exporter(table, cycleLock);

    std::mutex m;
    std::condition_variable cv;
    std::optional<TableExportResult> outcome;
    std::thread::id doneOn;
    // The callback stores the result and the calling thread under `m`, then wakes the test thread
    // waiting on `cv`.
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
        // start returns at once even though the cycle lock is held, so the wait for the lock
        // happens on the exporter's thread.
        ASSERT_TRUE(exporter.start(path, Language::English, done));
        // While one export is running, a second start is refused and writes nothing.
        EXPECT_FALSE(exporter.start(dir.file("second.csv"), Language::English, done));
        // The export is still blocked on the cycle lock, so it cannot become idle within 100 ms.
        EXPECT_FALSE(exporter.waitUntilIdle(std::chrono::milliseconds(100)));
        // The cycle's change is in the copy.
        MinerRecord r;
        r.set(column::Ip, "10.0.0.2");
        r.set(column::Status, "Fault");
        // This row is added while the lock is held. It must appear in the file, which proves the
        // copy is taken only after the cycle releases the lock.
        table.showRecord(r);
    }
    ASSERT_TRUE(exporter.waitUntilIdle(std::chrono::seconds(10)));
    {
        std::unique_lock lock(m);
        // The outcome is waited for separately under `m`, so the checks below read only what the
        // callback stored.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return outcome.has_value(); }));
    }
    // The callback ran on the exporter's own thread, not on the one that called start.
    EXPECT_NE(doneOn, std::this_thread::get_id());
    EXPECT_TRUE(outcome->written);
    EXPECT_EQ(outcome->message, "Data has been exported to " + path + ".");
    const CsvRecords records = parsed(testing::readFile(path));
    // Three records are expected: the title line, the fillTable row and the row added during the
    // cycle.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2][0], "10.0.0.2");
    EXPECT_EQ(records[2][1], "Fault");
    EXPECT_FALSE(std::filesystem::exists(dir.file("second.csv")));
    // Idle again: the next press runs.
    outcome.reset();
    ASSERT_TRUE(exporter.start(dir.file("again.csv"), Language::Chinese, done));
    ASSERT_TRUE(exporter.waitUntilIdle(std::chrono::seconds(10)));
    // The second export used Chinese, so its second title is the Chinese word for Status.
    EXPECT_EQ(parsed(testing::readFile(dir.file("again.csv")))[0][1], "状态");
}

// Han and full-width characters count as two columns, "é" as one, and a cut-off UTF-8 sequence as
// one column per byte.
TEST(ScanTextTable, ColumnsAlignedByDisplayWidth) {
    EXPECT_EQ(displayWidth("Running"), 7u);
    EXPECT_EQ(displayWidth("正常运行"), 8u);
    EXPECT_EQ(displayWidth("Ａ"), 2u);  // full-width form
    EXPECT_EQ(displayWidth("é"), 1u);
    EXPECT_EQ(displayWidth("\xE6\xAD"), 2u);  // a cut sequence: a column a byte

    // Each column is padded to its widest display width plus two spaces, and the last column is
    // not padded. Here IP is 9 wide, so 11, and Status is 8 wide, so 10. A row ending in empty
    // cells loses its trailing blanks, titles are trimmed, and CR and LF in a cell are shown as
    // escaped text.
    const CsvTable table{{"                  IP", "Status", "Miner Type"},
                         {{"10.0.0.1", "正常运行", "T1"}, {"10.0.0.10", "Fault", ""}, {"10.0.0.2", "a\r\nb", "T2"}}};
    EXPECT_EQ(renderTextTable(table),
              "IP         Status    Miner Type\n"
              "10.0.0.1   正常运行  T1\n"
              "10.0.0.10  Fault\n"
              "10.0.0.2   a\\r\\nb    T2\n");
}

// --- exports and symbolic links -----------------------------------------------------------------

// An export into a shared folder where someone else put a symbolic link at the chosen name: the
// file the link points to is never written, nothing appears at a dangling link's target, and the
// operator is told why, in the export's language. Every export writer behaves the same.
TEST(ExportFiles, NeverWriteThroughASymbolicLink) {
    namespace fs = std::filesystem;
    using Export = std::function<std::pair<bool, std::string>(const std::string& path, Language lang)>;
    const CsvTable table{{"IP"}, {{"10.0.0.1"}}};
    // Each writer is adapted to a (written, message) pair. The bind-list and plain writers report
    // only refusedLink, which becomes the text "refused".
    const std::vector<std::pair<const char*, Export>> writers = {
        {"table export",
         [&](const std::string& path, Language lang) {
             const TableExportResult r = writeCsvFile(path, table, lang);
             return std::pair{r.written, r.message};
         }},
        {"bind list export",
         [](const std::string& path, Language lang) {
             // An empty binding list is enough here, since only the handling of the path is under
             // test.
             const FileWriteResult r = exportBindingCsv(path, {}, lang);
             return std::pair{r.written, r.refusedLink ? std::string("refused") : std::string()};
         }},
        {"plain export",
         [](const std::string& path, Language) {
             const FileWriteResult r = writeExportFile(path, "data\n");
             return std::pair{r.written, r.refusedLink ? std::string("refused") : std::string()};
         }},
    };
    for (const auto& [writer, write] : writers) {
        SCOPED_TRACE(writer);
        testing::TempDir dir;
        const std::string victim = dir.file("owned-by-root.conf");
        testing::writeFile(victim, "precious\n");
        fs::create_directories(dir.file("a-folder"));
        // Four kinds of link: absolute to a file, relative to the same file, dangling, and to a
        // folder.
        const std::pair<std::string, std::string> links[] = {
            {"to-file.csv", victim},
            {"relative.csv", "owned-by-root.conf"},
            {"dangling.csv", dir.file("would-be-created.conf")},
            {"to-folder.csv", dir.file("a-folder")},
        };
        for (const auto& [name, target] : links) {
            SCOPED_TRACE(name);
            const std::string path = dir.file(name);
            fs::create_symlink(target, path);
            for (const Language lang : {Language::English, Language::Chinese}) {
                // Every writer is tried in both languages on each link, so each link is refused
                // twice.
                const auto [written, message] = write(path, lang);
                EXPECT_FALSE(written);
                if (std::string(writer) == "table export") {
                    EXPECT_EQ(message,
                              lang == Language::English
                                  ? "Not written: " + path +
                                        " is a symbolic link, and an export never writes through one. "
                                        "Choose another file name."
                                  : "未写入：" + path + " 是符号链接，导出不会写入链接指向的文件。请另选文件名。");
                } else {
                    EXPECT_EQ(message, "refused");
                }
            }
            // The link itself is left as it was, pointing at the same target.
            EXPECT_TRUE(fs::is_symlink(path));
            EXPECT_EQ(fs::read_symlink(path).string(), target);
        }
        // Neither the victim, the dangling target nor the folder was written through any link.
        EXPECT_EQ(testing::readFile(victim), "precious\n");
        EXPECT_FALSE(fs::exists(dir.file("would-be-created.conf")));
        EXPECT_TRUE(fs::is_empty(dir.file("a-folder")));
        // No temporary file is left beside the links.
        for (const auto& e : fs::directory_iterator(dir.path()))
            EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
        // A plain name in the same folder is written.
        EXPECT_TRUE(write(dir.file("plain.csv"), Language::English).first);
    }
    // The program's own settings files still write through a link the operator made.
    testing::TempDir dir;
    // Settings files are written with writeFileAtomically, which by contrast goes through the
    // link.
    testing::writeFile(dir.file("real.ini"), "old\n");
    fs::create_symlink("real.ini", dir.file("system.ini"));
    // The new text reaches real.ini, and system.ini is still a link afterwards.
    EXPECT_TRUE(writeFileAtomically(dir.file("system.ini"), "new\n"));
    EXPECT_EQ(testing::readFile(dir.file("real.ini")), "new\n");
    EXPECT_TRUE(fs::is_symlink(dir.file("system.ini")));
}

// A killed export leaves "NAME.tmpPID.N" beside its target; the next export to that name removes
// it when its process is gone, and nothing else.
TEST(ExportFiles, NextExportRemovesTheTemporaryOfAKilledOne) {
    namespace fs = std::filesystem;
    // A process id that is surely gone: a child that has ended and been reaped.
    const pid_t gone = ::fork();
    // A child that exits and is reaped gives a process id that no longer runs. The parent's id
    // stands for one that still does.
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string dead = std::to_string(gone);
    const std::string alive = std::to_string(::getppid());

    testing::TempDir dir;
    // Only names of the form "out.csv.tmp<pid>.<number>", with <pid> a process that is gone, count
    // as temporaries left by an export to out.csv.
    const std::vector<std::pair<std::string, bool>> files = {
        // name, removed by an export to out.csv
        {"out.csv.tmp" + dead + ".0", true},    {"out.csv.tmp" + dead + ".17", true},
        {"out.csv.tmp" + alive + ".3", false},   // its process still runs
        {"other.csv.tmp" + dead + ".0", false},  // another target's
        {"out.csv.tmp" + dead + ".x", false},    // not a temporary name
        {"out.csv.tmp" + dead, false},          {"out.csv.tmpabc.1", false},
        {"xout.csv.tmp" + dead + ".0", false},  {"out.csv", false},
    };
    for (const auto& [name, removed] : files) testing::writeFile(dir.file(name), "left\n");
    // A folder with a matching name is left in place.
    fs::create_directories(dir.file("out.csv.tmp" + dead + ".9"));  // a folder is not a temporary file

    const CsvTable table{{"IP"}, {{"10.0.0.1"}}};
    ASSERT_TRUE(writeCsvFile(dir.file("out.csv"), table, Language::English).written);
    for (const auto& [name, removed] : files) {
        // out.csv is the target itself and is checked separately by its contents.
        if (name == "out.csv") continue;
        EXPECT_EQ(fs::exists(dir.file(name)), !removed) << name;
    }
    EXPECT_TRUE(fs::is_directory(dir.file("out.csv.tmp" + dead + ".9")));
    EXPECT_EQ(testing::readFile(dir.file("out.csv")), "IP\r\n10.0.0.1\r\n");
    // The bind list's export does the same for its own target.
    testing::writeFile(dir.file("rack.csv.tmp" + dead + ".2"), "left\n");
    // The bind-list export cleans up stale temporaries of rack.csv by the same rule.
    ASSERT_TRUE(exportBindingCsv(dir.file("rack.csv"), {}, Language::English).written);
    EXPECT_FALSE(fs::exists(dir.file("rack.csv.tmp" + dead + ".2")));
}

}  // namespace
}  // namespace tarnix
