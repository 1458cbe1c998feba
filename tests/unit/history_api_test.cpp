// "/api/v1/history/..." and the `history` verb read a store written through the fake clock: both
// give the store's own numbers (the same JSON), and refuse what they cannot read with a message.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "app/history_endpoints.h"
#include "app/history_verb.h"
#include "history/history_store.h"
#include "support/strict_json.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

using namespace history;
using tarnix::testing::TempDir;

constexpr int64_t kStart = 1765584000;  // 2025-12-13 00:00:00 UTC
constexpr int64_t kEnd = kStart + 3 * 86400;
// The store is written every 120 s from kStart while t < kEnd. The last cycle is therefore kEnd -
// 120, and kNow points at that newest stored reading.
constexpr int64_t kNow = kEnd - 120;

// Builds the same three miners for any time, with figures that change by the minute, the hour and
// the ten minutes. A miner is Fault when (t / 3600 + m) % 11 is 0. The fourth figure is left
// unset, and only m == 1 gets a FanSpeed value.
CycleReading cycleAt(int64_t t) {
    CycleReading c;
    c.time = t;
    for (int m = 0; m < 3; ++m) {
        MinerReading r;
        r.address = "10.26.5." + std::to_string(m + 1);
        r.mac = "AA:BB:CC:00:05:0" + std::to_string(m);
        r.status = (t / 3600 + m) % 11 == 0 ? MinerStatus::Fault : MinerStatus::Running;
        r.ratedHashRate = 110 + m;
        r.figures = {100 + (t / 60) % 17 * 0.25 + m,
                     101 + (t / 3600) % 5 + m,
                     70.5 + (t / 600) % 9,
                     std::optional<double>(),
                     3200 + m,
                     0.25};
        if (m == 1) r.figures[FanSpeed] = 6000 + (t / 120) % 13;
        c.miners.push_back(r);
    }
    return c;
}

class HistoryForPrograms : public ::testing::Test {
protected:
    // Runs once for the whole suite and writes three days at 120 s spacing, which is 2160 cycles.
    // The clock is set to each cycle's time before append, then parked at kNow so every test
    // resolves relative times the same way.
    static void SetUpTestSuite() {
        home_ = new TempDir;
        clock_ = new FakeClock(kStart);
        // The store is local, so it is closed when setup returns, before any test opens a reader
        // on the file.
        HistoryStore store(historyFilePath(home_->path()), HistorySettings{}, *clock_);
        ASSERT_TRUE(store.open());
        for (int64_t t = kStart; t < kEnd; t += 120) {
            clock_->set(t);
            ASSERT_TRUE(store.append(cycleAt(t)));
        }
        clock_->set(kNow);
    }
    static void TearDownTestSuite() {
        delete clock_;
        delete home_;
    }

    // The body of a response, and its status line in `status`.
    static std::string body(const std::string& response, std::string* status = nullptr) {
        // The body starts after the first blank line, and the status line is the text before the
        // first CRLF. A response without a blank line gives an empty body.
        const size_t end = response.find("\r\n\r\n");
        if (status) *status = response.substr(0, response.find("\r\n"));
        return end == std::string::npos ? std::string() : response.substr(end + 4);
    }

    // The verb's standard output (and exit status), with --home and the fake clock.
    static std::pair<int, std::string> verb(std::vector<std::string> args, std::string* err = nullptr) {
        // Prepending --home and the verb name points every call at the suite's store. Output and
        // errors go to temporary files, which are rewound and read back whole.
        args.insert(args.begin(), {"--home", home_->path(), "history"});
        FILE* out = std::tmpfile();
        FILE* errFile = std::tmpfile();
        cli::VerbStreams streams;
        streams.out = out;
        streams.err = errFile;
        // The fake clock is passed so that "now" and times like -6h resolve against kNow.
        const int status = runHistoryCommandLine(args, streams, *clock_);
        auto read = [](FILE* f) {
            std::string s;
            std::rewind(f);
            char buffer[4096];
            for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) s.append(buffer, n);
            std::fclose(f);
            return s;
        };
        const std::string printed = read(out);
        const std::string errors = read(errFile);
        if (err) *err = errors;
        return {status, printed};
    }

    static inline TempDir* home_ = nullptr;
    static inline FakeClock* clock_ = nullptr;
};

TEST_F(HistoryForPrograms, TheApiAndTheVerbGiveTheStoresNumbers) {
    HistoryReader reader(historyFilePath(home_->path()));
    const auto opened = reader.open();
    ASSERT_TRUE(opened) << opened.error();
    // The expected bounds are written out as numbers. A zone-less time is read as UTC, and 17:00
    // at +02:00 is 15:00 UTC, hence kStart + 86400 + 15 * 3600. A step of 0 or "raw" means every
    // stored point, and 5m is 300 s.
    const struct {
        const char* name;
        std::string target;  // "fleet" or an address
        std::string from, to, step;
        int64_t fromTime, toTime, stepSeconds;
    } queries[] = {
        {"fleet, last 6 hours as stored", "fleet", "-6h", "now", "0", kNow - 6 * 3600, kNow, 0},
        {"fleet, two days in hours", "fleet", "2025-12-13T12:00:00Z", "2025-12-15T12:00:00Z", "1h", kStart + 43200,
         kStart + 43200 + 2 * 86400, 3600},
        {"miner, an afternoon in 5 minutes", "10.26.5.2", "2025-12-14 13:00:00", "2025-12-14T17:00:00+02:00", "5m",
         kStart + 86400 + 13 * 3600, kStart + 86400 + 15 * 3600, 300},
        {"miner, seconds since 1970, every point", "10.26.5.3", std::to_string(kStart + 7200),
         std::to_string(kStart + 3 * 7200), "raw", kStart + 7200, kStart + 3 * 7200, 0},
    };
    for (const auto& q : queries) {
        SCOPED_TRACE(q.name);
        // The span is built from the stated numbers, so the expected document does not depend on
        // the parsing under test.
        const Span span{q.fromTime, q.toTime, q.stepSeconds};
        std::string expected;
        std::vector<double> rates;  // the store's hash rates, point by point
        if (q.target == "fleet") {
            const auto points = reader.fleet(span.from, span.to, span.step);
            ASSERT_FALSE(points.empty());
            for (const FleetPoint& p : points) rates.push_back(p.totals.hashRate);
            // The expected JSON is built straight from the reader. The API body and the verb's
            // output must then match it byte for byte.
            expected = fleetJson(span, points);
        } else {
            const auto points = reader.miner(q.target, span.from, span.to, span.step);
            ASSERT_TRUE(points.has_value());
            ASSERT_FALSE(points->empty());
            for (const MinerPoint& p : *points) rates.push_back(*p.figures[HashRateRt]);
            expected = minerJson(span, *reader.minerInfo(q.target), *points);
        }
        const std::string path = q.target == "fleet" ? "/api/v1/history/fleet" : "/api/v1/history/miners/" + q.target;
        std::string status;
        const std::string api =
            body(historyResponse(path + "?from=" + q.from + "&to=" + q.to + "&step=" + q.step, &reader, kNow), &status);
        EXPECT_EQ(status, "HTTP/1.1 200 OK");
        EXPECT_EQ(testing::StrictJson::check(api), "");
        EXPECT_EQ(api, expected);
        const auto [code, printed] =
            verb({"--format", "json", "--from", q.from, "--to", q.to, "--step", q.step, q.target});
        EXPECT_EQ(code, 0);
        // The verb prints the same document followed by one newline.
        EXPECT_EQ(printed, expected + "\n");

        // The numbers read back from the document are the store's.
        const auto document = minersim::json::parse(api);
        const auto& points = document["points"].array;
        ASSERT_EQ(points.size(), rates.size());
        for (size_t i = 0; i < points.size(); ++i) {
            const auto& value = points[i][q.target == "fleet" ? "hashrate_ths" : "hashrate_rt_ths"];
            ASSERT_EQ(value.kind, minersim::json::Value::Kind::Number);
            // Exact double equality requires the numbers in the JSON to read back as the same
            // doubles the store returned.
            EXPECT_EQ(value.number, rates[i]);
            EXPECT_EQ(points[i]["time"].asString().back(), 'Z');
        }
        // CSV: the same rows.
        const auto [csvCode, csv] =
            verb({"--format", "csv", "--from", q.from, "--to", q.to, "--step", q.step, q.target});
        EXPECT_EQ(csvCode, 0);
        // The CSV has a header line plus one line per point, so rates.size() + 1 newlines are
        // expected.
        EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), static_cast<long>(rates.size() + 1));
    }
    // The miner's figures: unknown ones are null, the status a word, MAC and rated rate given.
    const auto miner =
        minersim::json::parse(body(historyResponse("/api/v1/history/miners/10.26.5.1?from=-1h", &reader, kNow)));
    EXPECT_EQ(miner["mac"].asString(), "AA:BB:CC:00:05:00");
    EXPECT_EQ(miner["rated_hashrate_ths"].number, 110);
    ASSERT_FALSE(miner["points"].array.empty());
    EXPECT_TRUE(miner["points"].array[0]["fan_rpm"].isNull());
    EXPECT_EQ(miner["points"].array[0]["status"].asString().empty(), false);
}

TEST_F(HistoryForPrograms, AnAddressWithLeadingZerosFindsItsMiner) {
    HistoryReader reader(historyFilePath(home_->path()));
    std::string status;
    // The zero-padded path must find the miner stored under its plain address, and the document
    // must start with that plain address.
    const std::string json = body(historyResponse("/api/v1/history/miners/010.26.05.001", &reader, kNow), &status);
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    EXPECT_EQ(json.rfind("{\"address\":\"10.26.5.1\"", 0), 0u) << json.substr(0, 100);
    const auto [exit, printed] = verb({"--format", "json", "10.026.5.1"});
    EXPECT_EQ(exit, 0);
    EXPECT_EQ(printed.rfind("{\"address\":\"10.26.5.1\"", 0), 0u) << printed.substr(0, 100);
}

TEST_F(HistoryForPrograms, TheDefaultTableCoversTheLastDayInAboutAHundredRows) {
    // With no --from or --step, the table covers the last day. A one-day span uses a 900 s step
    // (86400 / 900 = 96 rows), hence the 90 to 100 bound after subtracting the header.
    const auto [code, table] = verb({"fleet"});
    EXPECT_EQ(verb({}).second, table);  // no target: the fleet
    EXPECT_EQ(code, 0);
    const long rows = std::count(table.begin(), table.end(), '\n') - 1;
    EXPECT_GE(rows, 90);
    EXPECT_LE(rows, 100);
    EXPECT_EQ(table.rfind("TIME (UTC)", 0), 0u) << table;
    const auto [minerCode, minerRows] = verb({"--from", "-2h", "10.26.5.2"});
    EXPECT_EQ(minerCode, 0);
    // The status appears in the table as a lowercase word.
    EXPECT_NE(minerRows.find("running"), std::string::npos) << minerRows;
}

TEST_F(HistoryForPrograms, BadParametersAreRefusedWithAMessage) {
    HistoryReader reader(historyFilePath(home_->path()));
    const struct {
        std::string path;
        const char* status;
        const char* message;
    } cases[] = {
        {"/api/v1/history/fleet?from=yesterday", "HTTP/1.1 400 Bad Request", "from: not a time: 'yesterday'"},
        {"/api/v1/history/fleet?to=2025-13-01", "HTTP/1.1 400 Bad Request", "to: not a time"},
        {"/api/v1/history/fleet?step=-5", "HTTP/1.1 400 Bad Request", "step: not a step: '-5'"},
        {"/api/v1/history/fleet?step=1w", "HTTP/1.1 400 Bad Request", "step: not a step"},
        {"/api/v1/history/fleet?step=soon", "HTTP/1.1 400 Bad Request", "0 or raw for every stored point)"},
        {"/api/v1/history/fleet?from=%ff%fe%0a", "HTTP/1.1 400 Bad Request", "from: not a time: '\?\?' (use"},
        {"/api/v1/history/fleet?from=now&to=-1h", "HTTP/1.1 400 Bad Request", "is after to"},
        {"/api/v1/history/fleet?form=-1h", "HTTP/1.1 400 Bad Request", "unknown parameter 'form'"},
        {"/api/v1/history/fleet?from", "HTTP/1.1 400 Bad Request", "parameter 'from' needs a value"},
        {"/api/v1/history/fleet?from=%zz", "HTTP/1.1 400 Bad Request", "parameter 'from' needs a value"},
        {"/api/v1/history/miners/10.26.5.999", "HTTP/1.1 400 Bad Request", "is not an IPv4 address"},
        {"/api/v1/history/miners/", "HTTP/1.1 400 Bad Request", "is not an IPv4 address"},
        {"/api/v1/history/miners/10.26.5.77", "HTTP/1.1 404 Not Found", "no history of 10.26.5.77"},
        {"/api/v1/history/fleets", "HTTP/1.1 404 Not Found", "no such history"},
    };
    // Every refusal must carry the expected status, parse as strict JSON, and have an "error" text
    // containing the expected fragment.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string status;
        const std::string text = body(historyResponse(c.path, &reader, kNow), &status);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(testing::StrictJson::check(text), "");
        EXPECT_NE(minersim::json::parse(text)["error"].asString().find(c.message), std::string::npos) << text;
    }
    std::string status;
    // A null reader stands for a store that is not available, and gives 503.
    body(historyResponse("/api/v1/history/fleet", nullptr, kNow), &status);
    EXPECT_EQ(status, "HTTP/1.1 503 Service Unavailable");
    // A %2B is a plus sign; a plus sign stays one.
    body(historyResponse("/api/v1/history/fleet?from=2025-12-14T10:00:00%2B02:00&to=2025-12-14T10:00:00+02:00", &reader,
                         kNow),
         &status);
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
}

TEST_F(HistoryForPrograms, TheVerbsUsageErrorsAreOneLineAndExitTwo) {
    const struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"fleet", "10.26.5.1"}, 2, "history takes one of fleet, ADDRESS or --section N"},
        {{"--section", "1", "fleet"}, 2, "not both"},
        {{"farm"}, 2, "'farm' is neither fleet nor an IPv4 address"},
        {{"--format", "xml", "fleet"}, 2, "--format is table, csv or json, not 'xml'"},
        {{"--from", "soon", "fleet"}, 2, "--from: not a time: 'soon'"},
        {{"--from", "now", "--to", "-1d", "fleet"}, 2, "is after --to"},
        {{"--step", "often", "fleet"}, 2, "--step: not a step"},
        {{"--section", "0"}, 2, "--section N must be a section number from 1"},
        {{"--section", "3"}, 2, "there is no section 3 (the list has 0)"},
        {{"10.26.5.99"}, 1, "no history of 10.26.5.99"},
    };
    // Usage mistakes exit 2 and an unknown miner exits 1. Nothing goes to standard output, and the
    // error is exactly one line.
    for (const auto& c : cases) {
        std::string err;
        const auto [code, printed] = verb(c.args, &err);
        SCOPED_TRACE(err);
        EXPECT_EQ(code, c.status);
        EXPECT_EQ(printed, "");
        EXPECT_NE(err.find(c.message), std::string::npos);
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    }
}

TEST(HistoryVerb, AFolderWithoutHistorySaysSo) {
    TempDir home;
    FakeClock clock(kNow);
    FILE* err = std::tmpfile();
    cli::VerbStreams streams;
    streams.err = err;
    // Only the error stream is set. An empty home gives exit 1 and a message on its first line.
    EXPECT_EQ(runHistoryCommandLine({"--home", home.path(), "history", "fleet"}, streams, clock), 1);
    std::rewind(err);
    char line[512] = {};
    std::fgets(line, sizeof line, err);
    std::fclose(err);
    EXPECT_NE(std::string(line).find("no history has been written yet"), std::string::npos) << line;
}

TEST(HistoryAddresses, AnAddressWithLeadingZerosIsTheSameMiner) {
    EXPECT_EQ(canonicalAddress("127.161.001.001"), "127.161.1.1");
    EXPECT_EQ(canonicalAddress("010.000.0.255"), "10.0.0.255");
    EXPECT_EQ(canonicalAddress("10.26.5.1"), "10.26.5.1");
}

TEST(HistoryNumbers, CsvMeansAreWrittenWithoutTheNoiseOfTheirBinaryForm) {
    FleetPoint p;
    p.time = kStart;
    p.samples = 3;
    p.totals.hashRate = 1135.7949999999998;
    p.totals.power = 1.0 / 3;
    // The mean is printed rounded, so the binary noise of 1135.7949999999998 shows as 1135.795 and
    // one third as 0.333333.
    EXPECT_NE(fleetCsv({p}).find(",1135.795,0.333333,"), std::string::npos) << fleetCsv({p});
}

// A missing file gives an empty 200 for the fleet and a 404 for the miner. A file of 4096 'x'
// bytes or a store cut to half its length gives 503 with its reason on both requests.
TEST(HistoryUnreadable, AStoreThatCannotBeReadIs503WithTheReasonAndTheVerbSaysSo) {
    auto status = [](const std::string& response) { return response.substr(0, response.find("\r\n")); };
    const struct {
        const char* name;
        std::function<void(const std::string& path)> make;
        const char* fleetStatus;
        const char* reason;  // in the error (empty: none)
    } cases[] = {
        {"no file yet", [](const std::string&) {}, "HTTP/1.1 200 OK", ""},
        {"another program's file", [](const std::string& path) { testing::writeFile(path, std::string(4096, 'x')); },
         "HTTP/1.1 503 Service Unavailable", "cannot be read"},
        {"a file cut short",
         [](const std::string& path) {
             FakeClock clock(kStart);
             {
                 HistoryStore store(path, HistorySettings{}, clock);
                 ASSERT_TRUE(store.open());
                 for (int64_t t = kStart; t < kStart + 7200; t += 60) ASSERT_TRUE(store.append(cycleAt(t)));
             }
             const std::string bytes = testing::readFile(path);
             testing::writeFile(path, bytes.substr(0, bytes.size() / 2));
         },
         "HTTP/1.1 503 Service Unavailable", "damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        // The folder is made first so that the make step can write the file where historyFilePath
        // points.
        std::filesystem::create_directories(home.file("history"));
        const std::string path = historyFilePath(home.path());
        c.make(path);
        HistoryReader reader(path);
        const std::string fleet = historyResponse("/api/v1/history/fleet", &reader, kNow);
        EXPECT_EQ(status(fleet), c.fleetStatus) << fleet;
        // An empty reason means the case has no error text to look for.
        if (*c.reason) {
            EXPECT_NE(fleet.find(c.reason), std::string::npos) << fleet;
        }
        const std::string miner = historyResponse("/api/v1/history/miners/10.26.5.1", &reader, kNow);
        // When the store cannot be read, the miner request fails the same way as the fleet one.
        // Otherwise no miner is known and the answer is 404.
        EXPECT_EQ(status(miner), *c.reason ? c.fleetStatus : "HTTP/1.1 404 Not Found") << miner;
    }
}

TEST(HistoryUnreadable, AFileLockedByAnotherProgramIs503NotAnEmptyAnswer) {
    TempDir home;
    const std::string path = historyFilePath(home.path());
    FakeClock clock(kStart);
    {
        HistoryStore store(path, HistorySettings{}, clock);
        ASSERT_TRUE(store.open());
        ASSERT_TRUE(store.append(cycleAt(kStart)));
    }
    // Another program takes the file for itself (5 s of waiting, then the answer).
    Database other;
    ASSERT_TRUE(other.open(path, SQLITE_OPEN_READWRITE));
    // BEGIN EXCLUSIVE takes SQLite's exclusive lock, and locking_mode=EXCLUSIVE keeps it held. The
    // reader is then refused while this connection stays open.
    ASSERT_EQ(other.exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"), SQLITE_OK);
    HistoryReader reader(path);
    const std::string response = historyResponse("/api/v1/history/fleet?from=" + std::to_string(kStart), &reader, kNow);
    EXPECT_EQ(response.rfind("HTTP/1.1 503", 0), 0u) << response;
    EXPECT_NE(response.find("locked by another program"), std::string::npos) << response;
}

// Worked examples: 12:00 at +02:00 and 05:30 at -04:30 both equal 10:00Z. A date alone means
// midnight UTC. A relative time needs a unit, so "-30" fails while " -30s " is trimmed and read.
// February 29 is accepted only in a leap year.
TEST(HistoryTimes, TimesAndStepsAreReadAsDocumented) {
    const int64_t now = 1765620000;
    const struct {
        const char* text;
        std::optional<int64_t> value;
    } times[] = {
        {"1765620000", 1765620000},
        {"2025-12-13T10:00:00Z", 1765620000},
        {"2025-12-13 10:00:00", 1765620000},
        {"2025-12-13T12:00:00+02:00", 1765620000},
        {"2025-12-13T05:30:00-04:30", 1765620000},
        {"2025-12-13", 1765584000},
        {"2025-12-13T10:00Z", 1765620000},
        {"now", now},
        {"-24h", now - 86400},
        {"-7d", now - 7 * 86400},
        {"-90m", now - 5400},
        {" -30s ", now - 30},
        {"-30", std::nullopt},
        {"2025-12-13T25:00:00Z", std::nullopt},
        {"2025-12-13T10:00:00+2", std::nullopt},
        {"13/12/2025", std::nullopt},
        {"", std::nullopt},
        {"1e9", std::nullopt},
        // As JavaScript and dashboards write them: a fraction of a second, lowercase t and z.
        {"2025-12-13T10:00:00.000Z", 1765620000},
        {"2025-12-13t10:00:00.123456z", 1765620000},
        {"2025-12-13T10:00:00.Z", std::nullopt},
        // Dates that do not exist, times outside 1970-9999.
        {"2026-02-30", std::nullopt},
        {"2025-02-29", std::nullopt},
        {"2024-02-29", 1709164800},
        {"2025-04-31T00:00:00Z", std::nullopt},
        {"-99999999d", std::nullopt},
        {"-999999d", std::nullopt},
        {"999999999999999", std::nullopt},
        {"253402300799", 253402300799},
    };
    for (const auto& t : times) {
        SCOPED_TRACE(t.text);
        const auto read = parseTime(t.text, now);
        // parseTime's result is turned into an optional so that success and failure compare
        // against the table in one line.
        EXPECT_EQ(read ? std::optional<int64_t>(*read) : std::nullopt, t.value);
    }
    EXPECT_EQ(utcText(1765620000), "2025-12-13T10:00:00Z");
    EXPECT_EQ(parseStep("300").value_or(-1), 300);
    EXPECT_EQ(parseStep("5m").value_or(-1), 300);
    EXPECT_EQ(parseStep("1d").value_or(-1), 86400);
    EXPECT_EQ(parseStep("raw").value_or(-1), 0);
    EXPECT_FALSE(parseStep("-1"));
    // A text that does not read says what is wrong with it.
    EXPECT_EQ(parseTime("13/12/2025", now).error().rfind("not a time: ", 0), 0u);
    EXPECT_EQ(parseStep("-1").error().rfind("not a step: ", 0), 0u);
    EXPECT_EQ(parseTime("-999999d", now).error(), "not a time between 1970 and 9999: '-999999d'");
    // tableStep picks 900 s for one day (96 rows), 60 s for one hour (60 rows) and 43200 s for
    // thirty days (60 rows).
    EXPECT_EQ(tableStep(now - 86400, now), 900);
    EXPECT_EQ(tableStep(now - 3600, now), 60);
    EXPECT_EQ(tableStep(now - 30 * 86400, now), 43200);
}

}  // namespace
}  // namespace tarnix
