#include <climits>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/time_text.h"
#include "export/data_table.h"
#include "export/http_request.h"
#include "settings/atomic_file.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

TEST(DataTable, EmptySnapshotDocument) {
    Snapshot s;
    EXPECT_EQ(s.renderJson(180, std::time(nullptr)),
              "{\"Vendor\" : \"Tarnix\", \"Time\" : \"\", \"DataCount\" : \"0\", \"DataTable\" : []}");
    const std::string page = s.renderResponse(180, std::time(nullptr));
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n\r\n<html><head><title></title></head><body>{", 0), 0u);
    EXPECT_EQ(page.substr(page.size() - 15), "}</body></html>");
}

TEST(DataTable, KeyOrderTrimAndEscapes) {
    MinerRecord r;
    r.set(column::Ip, " 10.0.0.1 ");
    r.set(column::Status, "Running");
    r.set(column::Position, "1-2-3-4");
    r.set(column::MinerType, "T\"1\\x\n");
    r.set(column::ApiVer, "14");
    const std::string json = buildDataTableJson({r, MinerRecord{}}, "2026-12-13 10:00:00");
    EXPECT_EQ(
        json.rfind("{\"Vendor\" : \"Tarnix\", \"Time\" : \"2026-12-13 10:00:00\", \"DataCount\" : \"2\", "
                   "\"DataTable\" : [{\"Position\" : \"1-2-3-4\", \"IP\" : \"10.0.0.1\", \"Status\" : \"Running\", "
                   "\"Miner Type\" : \"T\\\"1\\\\x\", ",
                   0),
        0u)
        << json.substr(0, 300);
    EXPECT_NE(json.find("\"CommState\" : \"\", \"API data\" : \"\", \"API ver\" : \"14\"}, {\"Position\" : \"\""),
              std::string::npos);
    EXPECT_EQ(json.find("\"Position\" : \"1-2-3-4\"", 30), json.find("\"Position\""));  // once per record
    // A control character inside a value never breaks the document.
    MinerRecord c;
    c.set(column::Status, std::string("a\x01") + "b");
    EXPECT_NE(buildDataTableJson({c}, "").find("a\\u0001b"), std::string::npos);
}

TEST(DataTable, ExpiryDropsOldSnapshots) {
    EXPECT_EQ(snapshotExpirySeconds(20, 3), 120);
    EXPECT_EQ(snapshotExpirySeconds(60, 3), 180);
    EXPECT_EQ(snapshotExpirySeconds(30, 5), 150);
    // Numbers a hand-edited system.ini may hold: no overflow, the longest expiry an int can say.
    EXPECT_EQ(snapshotExpirySeconds(INT_MAX, 3), INT_MAX);
    EXPECT_EQ(snapshotExpirySeconds(30, INT_MAX), INT_MAX);

    const std::time_t taken = 1800000000;
    MinerRecord r;
    r.set(column::Ip, "10.0.0.1");
    Snapshot s;
    s.replace({r}, localDateTimeText(taken));
    EXPECT_NE(s.renderJson(120, taken + 119).find("\"DataCount\" : \"1\""), std::string::npos);
    EXPECT_NE(s.renderJson(120, taken + 120).find("\"DataCount\" : \"1\""), std::string::npos);
    EXPECT_NE(s.renderJson(120, taken + 121).find("\"DataCount\" : \"0\""), std::string::npos);
    // Dropped data stays dropped until the next snapshot.
    EXPECT_NE(s.renderJson(120, taken).find("\"DataCount\" : \"0\""), std::string::npos);
    EXPECT_EQ(s.time(), "");
}

TEST(DataTable, RequestPath) {
    struct Case {
        const char* request;
        const char* path;
    };
    const Case cases[] = {
        {"GET /datatable HTTP/1.1\r\nHost: x\r\n\r\n", "/datatable"},
        {"POST /datatable HTTP/1.1\r\n", "/datatable"},
        {"GET /datatable?all HTTP/1.1\r\n", "/datatable?all"},
        {"GET  /datatable HTTP/1.1\r\n", ""},
        {"", ""},
        {"GET", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(requestPath(c.request), c.path) << c.request;
    EXPECT_EQ(kUnsupportedPage.size(), 112u);  // the Chinese words are UTF-8 here
}

std::vector<MinerRecord> numberedRecords(int count) {
    std::vector<MinerRecord> records;
    for (int i = 0; i < count; ++i) {
        MinerRecord r;
        r.set(column::Ip, "10.0.0." + std::to_string(i));
        r.set(column::Status, i % 2 ? "Running" : "Fault");
        r.set(column::PowerFee, std::string(size_t(i * 37 % 500), 'x'));
        records.push_back(r);
    }
    return records;
}

// The document sent in pieces of any size is the document built whole, byte for byte.
TEST(DataTable, StreamedPiecesMakeTheWholeDocument) {
    for (int count : {0, 1, 3, 40}) {
        const std::vector<MinerRecord> records = numberedRecords(count);
        const std::string whole = buildDataTableJson(records, "2026-12-13 10:00:00");
        for (size_t budget : {size_t(1), size_t(100), size_t(4096), size_t(1) << 30}) {
            SCOPED_TRACE(std::to_string(count) + " records, pieces of " + std::to_string(budget));
            for (bool page : {false, true}) {
                DataTableStream stream(std::make_shared<const std::vector<MinerRecord>>(records), "2026-12-13 10:00:00",
                                       page);
                std::string out;
                int pieces = 0;
                while (stream.next(out, budget)) ++pieces;
                EXPECT_FALSE(stream.next(out, budget));  // stays complete
                EXPECT_EQ(out, page ? std::string(kPageHead) + whole + std::string(kPageTail) : whole);
                if (budget == 1) {
                    EXPECT_EQ(pieces, count + 2);  // head, one per record, closing
                }
            }
        }
    }
}

// The one-off documents (--headless --once, scan --json) are written in the pieces of
// "/datatable", byte for byte the document built whole, into a stream or a file.
TEST(DataTable, OneOffDocumentsAreWrittenInPiecesByteForByte) {
    const std::vector<MinerRecord> records = numberedRecords(400);  // about 300 KB
    const std::time_t now = std::time(nullptr);
    const std::string time = localDateTimeText(now);
    const std::string whole = buildDataTableJson(records, time);
    ASSERT_GT(whole.size(), 8 * kDataTablePieceBytes);

    Snapshot snapshot;
    snapshot.replace(records, time);
    EXPECT_EQ(snapshot.renderJson(1 << 20, now), whole);
    DataTableStream document = snapshot.streamDocument(1 << 20, now);
    std::string written;
    size_t pieces = 0, largest = 0;
    ASSERT_TRUE(writeDataTable(document, [&](std::string_view piece) {
        ++pieces;
        largest = std::max(largest, piece.size());
        written += piece;
        return true;
    }));
    EXPECT_EQ(written, whole);
    EXPECT_GT(pieces, 8u);
    EXPECT_LT(largest, kDataTablePieceBytes + 2048);  // a piece ends after the record that fills it

    // Into a file, replaced whole: the document and its line feed.
    testing::TempDir folder;
    const std::string file = folder.file("fleet.json");
    testing::writeFile(file, "old");
    DataTableStream again(std::make_shared<const std::vector<MinerRecord>>(records), time, false);
    ASSERT_TRUE(writeFileAtomicallyFrom(
        file, [&](const FileContentWriter& write) { return writeDataTable(again, write) && write("\n"); }));
    EXPECT_EQ(testing::readFile(file), whole + "\n");

    // A write that fails half-way stops the document and leaves the old file as it was.
    testing::writeFile(file, "old");
    DataTableStream failing(std::make_shared<const std::vector<MinerRecord>>(records), time, false);
    size_t calls = 0;
    EXPECT_FALSE(writeFileAtomicallyFrom(file, [&](const FileContentWriter& write) {
        return writeDataTable(failing, [&](std::string_view piece) { return ++calls < 3 && write(piece); });
    }));
    EXPECT_EQ(calls, 3u);
    EXPECT_EQ(testing::readFile(file), "old");
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++files;
    EXPECT_EQ(files, 1u);  // no temporary file left
}

// A response stream keeps the records of its moment: a snapshot taken meanwhile is the next
// request's, and the stream holds no copy of its own (the records share their cells).
TEST(DataTable, AStreamKeepsTheRecordsOfItsMoment) {
    Snapshot s;
    const std::time_t now = std::time(nullptr);
    const std::vector<MinerRecord> first = numberedRecords(3);
    s.replace(first, localDateTimeText(now));
    DataTableStream stream = s.streamResponse(180, now);
    s.replace(numberedRecords(5), localDateTimeText(now));
    std::string out;
    while (stream.next(out, 64)) {
    }
    EXPECT_EQ(out, std::string(kPageHead) + buildDataTableJson(first, localDateTimeText(now)) + std::string(kPageTail));
    EXPECT_EQ(s.renderResponse(180, now), std::string(kPageHead) +
                                              buildDataTableJson(numberedRecords(5), localDateTimeText(now)) +
                                              std::string(kPageTail));
    // Expired: the stream of a later request is the empty document, and the snapshot is emptied.
    DataTableStream late = s.streamResponse(180, now + 181);
    std::string empty;
    while (late.next(empty, 1 << 20)) {
    }
    EXPECT_NE(empty.find("\"Time\" : \"\", \"DataCount\" : \"0\", \"DataTable\" : []}"), std::string::npos);
    EXPECT_EQ(s.size(), 0u);
}

TEST(DataTable, TheSnapshotSharesTheRecordList) {
    const std::vector<MinerRecord> list = numberedRecords(2);
    bool shared = false;
    Snapshot fresh;
    fresh.replace(list, localDateTimeText(std::time(nullptr)));
    fresh.read(180, std::time(nullptr), [&](const std::vector<MinerRecord>& records, const std::string&) {
        shared = records.size() == 2 && records[0].sharesWith(list[0]) && records[1].sharesWith(list[1]);
    });
    EXPECT_TRUE(shared);
}

// A reader renders after the snapshot's lock is released: the monitoring loop's next snapshot
// is taken meanwhile without waiting, and the reader keeps the records it started with.
TEST(DataTable, AReaderDoesNotHoldUpTheNextSnapshot) {
    Snapshot s;
    const std::time_t now = std::time(nullptr);
    s.replace(numberedRecords(2), localDateTimeText(now));
    size_t seen = 0;
    bool replacedMeanwhile = false;
    s.read(180, now, [&](const std::vector<MinerRecord>& records, const std::string&) {
        auto replaced = std::async(std::launch::async, [&] { s.replace(numberedRecords(7), localDateTimeText(now)); });
        replacedMeanwhile = replaced.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        seen = records.size();
    });
    EXPECT_TRUE(replacedMeanwhile);
    EXPECT_EQ(seen, 2u);
    EXPECT_EQ(s.size(), 7u);
}

}  // namespace
}  // namespace tarnix
