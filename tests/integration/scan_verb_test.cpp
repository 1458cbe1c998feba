// The `scan` verb against the simulated fleet (block 127.75.x.x): the same miners as CSV, as the
// data-table document and as a text table, in the order of the targets; nobody answering; bad
// usage, which sends nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/csv_reader.h"
#include "support/minersim_harness.h"

namespace tarnix {
namespace {

using testing::MinerSim;
using testing::ToolHome;

constexpr const char* kSettings = "MinerTimeout=1000\nMinerConnections=20";

// A worker name with quotation marks and Chinese text (a comma would not survive the miner's own
// reply format; the unit tests cover commas and line breaks).
const char* const kOddWorker = "farm\"7\"矿工";

const char* const kFleet = R"({"generate": {"count": 5, "first": "127.75.1.1", "mix": {"typed": 2, "legacy": 1},
                                            "states": {"running": 4, "fault": 1}},
                               "miners": [{"address": "127.75.1.9",
                                           "pools": [{"url": "stratum+tcp://pool.example:3333",
                                                      "user": "farm\"7\"矿工"}]}]})";

std::vector<std::string> expectedOrder() {
    return {"127.75.1.9", "127.75.1.1", "127.75.1.2", "127.75.1.3", "127.75.1.4", "127.75.1.5"};
}

testing::CommandResult scan(const ToolHome& home, const testing::TempDir& working, std::vector<std::string> args) {
    std::vector<std::string> all{TARNIX_TOOL_BINARY, "--home", home.path(), "scan"};
    all.insert(all.end(), args.begin(), args.end());
    return testing::runCommand(all, working.path(), std::chrono::seconds(120));
}

TEST(ScanVerb, TheSameMinersInEveryFormatInTargetOrder) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(kFleet)) << sim.output();
    ToolHome home({{"127.75.1.1", "127.75.1.9"}}, kSettings);
    testing::TempDir working;
    // .9 first, then a range with one address nobody holds; .3 twice (scanned once).
    const std::vector<std::string> targets{"127.75.1.9", "127.75.1.1-127.75.1.6", "127.75.1.3"};

    // CSV into a file: the Export layout (compact columns, English), read back by a CSV reader.
    std::vector<std::string> args{"--csv", working.file("fleet.csv")};
    args.insert(args.end(), targets.begin(), targets.end());
    auto result = scan(home, working, args);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "");  // not a terminal: no progress line; nothing on standard output
    const std::string csvText = testing::readFile(working.file("fleet.csv"));
    testing::CsvRecords csv;
    ASSERT_TRUE(testing::readCsv(csvText, csv)) << csvText;
    ASSERT_EQ(csv.size(), 7u) << csvText;
    ASSERT_EQ(csv[0].size(), 27u);
    EXPECT_EQ(csv[0][0], "IP");
    EXPECT_EQ(csv[0][1], "Status");
    const size_t workerColumn = std::find(csv[0].begin(), csv[0].end(), "Worker 1") - csv[0].begin();
    ASSERT_LT(workerColumn, csv[0].size());
    for (size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(csv[k + 1][0], expectedOrder()[k]);
        EXPECT_EQ(csv[k + 1].size(), 27u) << k;
    }
    EXPECT_EQ(csv[1][workerColumn], kOddWorker);
    EXPECT_NE(csvText.find("\r\n"), std::string::npos);

    // JSON into a file: the data-table document, every cell.
    args = {"--json", working.file("fleet.json")};
    args.insert(args.end(), targets.begin(), targets.end());
    result = scan(home, working, args);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const std::string jsonText = testing::readFile(working.file("fleet.json"));
    ASSERT_EQ(jsonText.rfind("{\"Vendor\" : \"Tarnix\", \"Time\" : \"", 0), 0u) << jsonText.substr(0, 200);
    const auto document = minersim::json::parse(jsonText);
    EXPECT_EQ(document["DataCount"].asString(), "6");
    ASSERT_EQ(document["DataTable"].array.size(), 6u);
    for (size_t k = 0; k < 6; ++k) {
        const auto& miner = document["DataTable"].array[k];
        EXPECT_EQ(miner["IP"].asString(), expectedOrder()[k]);
        EXPECT_EQ(miner["Status"].asString(), csv[k + 1][1]) << k;
        EXPECT_EQ(miner["Worker 1"].asString(), csv[k + 1][workerColumn]) << k;
        EXPECT_FALSE(miner["MAC Addr"].asString().empty()) << k;
    }
    EXPECT_EQ(document["DataTable"].array[0]["Worker 1"].asString(), kOddWorker);

    // The text table on standard output, and the JSON document there too.
    args = {"--format", "table"};
    args.insert(args.end(), targets.begin(), targets.end());
    result = scan(home, working, args);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::vector<std::string> lines;
    for (size_t start = 0, end; start < result.output.size(); start = end + 1) {
        end = result.output.find('\n', start);
        if (end == std::string::npos) end = result.output.size();
        lines.push_back(result.output.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 7u) << result.output;
    // The addresses are ten characters wide, and columns two blanks apart.
    EXPECT_EQ(lines[0].rfind("IP          Status", 0), 0u) << lines[0];
    const size_t statusAt = lines[0].find("Status");
    for (size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(lines[k + 1].rfind(expectedOrder()[k] + " ", 0), 0u) << lines[k + 1];
        EXPECT_EQ(lines[k + 1].substr(statusAt, csv[k + 1][1].size()), csv[k + 1][1]) << lines[k + 1];
    }

    result = testing::runCommand({TARNIX_TOOL_BINARY, "--home", home.path(), "--json", "scan", "--sections"},
                                 working.path(), std::chrono::seconds(120));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(minersim::json::parse(result.output)["DataCount"].asString(), "6") << result.output;
}

TEST(ScanVerb, AMinerStillProbedAfterTheCycleIsLeftOut) {
    // A silent miner keeps its probe busy for minutes of retries; the cycle gives it the
    // straggler wait and the verb ends with the others' rows.
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"generate": {"count": 2, "first": "127.75.4.1", "mix": {"typed": 1},
                                           "states": {"running": 1}},
                              "miners": [{"address": "127.75.4.9", "fault": "silent"}]})"))
        << sim.output();
    ToolHome home({}, kSettings);
    testing::TempDir working;
    testing::ChildProcess tool;
    ASSERT_TRUE(tool.start(
        {TARNIX_TOOL_BINARY, "--home", home.path(), "scan", "--format", "csv", "127.75.4.9", "127.75.4.1-127.75.4.2"},
        working.path()));
    EXPECT_EQ(tool.finish(std::chrono::seconds(60)), 0) << tool.output();
    const std::string& out = tool.output();
    EXPECT_NE(out.find("tarnixtool: scan: 1 miner did not finish within the cycle and is left out"), std::string::npos)
        << out;
    EXPECT_NE(out.find("\r\n127.75.4.1,"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\n127.75.4.2,"), std::string::npos) << out;
    EXPECT_EQ(out.find("127.75.4.9"), std::string::npos) << out;
}

TEST(ScanVerb, NobodyAnsweringIsNoFailure) {
    ToolHome home({}, kSettings);
    testing::TempDir working;
    const auto result = scan(home, working, {"--format", "csv", "127.75.2.1-127.75.2.3"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    testing::CsvRecords csv;
    ASSERT_TRUE(testing::readCsv(result.output, csv));
    ASSERT_EQ(csv.size(), 1u) << result.output;
    EXPECT_EQ(csv[0][0], "IP");
}

TEST(ScanVerb, BadUsageSendsNothing) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [{"address": "127.75.3.1"}]})")) << sim.output();
    ToolHome home({}, kSettings);
    testing::TempDir working;
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{}, "scan: no target"},
        {{"--sections"}, "scan: no target (--sections: no checked section"},
        {{"127.75.3.300"}, "scan: malformed target '127.75.3.300'"},
        {{"--csv", "a.csv", "--json", "b.json", "127.75.3.1"},
         "scan: give one of --csv FILE, --json FILE or --format F"},
        {{"--format", "xml", "127.75.3.1"}, "scan: --format must be table, csv or json, not 'xml'"},
        {{"--csv", working.file("missing/a.csv"), "127.75.3.1"}, "scan: cannot write"},
        {{"--csv", working.path(), "127.75.3.1"}, "is a folder"},
        {{"--ip-file", working.file("none.txt")}, "scan: cannot read --ip-file"},
        {{"--everything", "127.75.3.1"}, "scan: unknown option '--everything'"},
        {{"--csv"}, "scan: --csv needs a value"},
        {{"--workers", "0", "127.75.3.1"}, "--workers needs a whole number from 1 to 5000"},
    };
    for (const Case& c : cases) {
        const auto result = scan(home, working, c.args);
        EXPECT_EQ(result.exitCode, 2) << c.message << "\n" << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << c.message << "\n" << result.output;
    }
    EXPECT_TRUE(sim.journal("127.75.3.1").empty());

    const auto help = scan(home, working, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("--csv FILE"), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("a.b.c.d-a.b.c.e"), std::string::npos) << help.output;
}

}  // namespace
}  // namespace tarnix
