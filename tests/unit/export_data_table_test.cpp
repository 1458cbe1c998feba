#include <gtest/gtest.h>

#include "common/time_text.h"
#include "export/data_table.h"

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
    EXPECT_EQ(json.rfind("{\"Vendor\" : \"Tarnix\", \"Time\" : \"2026-12-13 10:00:00\", \"DataCount\" : \"2\", "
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

}  // namespace
}  // namespace tarnix
