// What each simulated miner hears during scan cycles (block 127.72.1.x): the requests, their
// order and their contents, one connection each, compared line by line with a recorded
// expectation. How the scanner gets its connections may change; what the miners see may not.
// TARNIX_REWRITE_EXPECTED=1 records the expectation anew (only for a change meant to alter it).

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/tool_core.h"
#include "support/minersim_harness.h"
#include "support/tool_core_internals.h"
#include "tarnix_source_dir.h"

namespace tarnix {
namespace {

using testing::MinerSim;
using testing::ToolHome;

// Every generation and condition, one silent miner (it holds its worker through every reply
// wait), addresses 65 to 80 with nobody behind them (refused).
constexpr const char* kFleet = R"({"generate": [
    {"count": 56, "first": "127.72.1.1", "mix": {"legacy": 3, "v4": 1, "type19": 2, "type22": 3, "typed": 4, "v15": 1},
     "states": {"running": 8, "fault": 1, "off": 1, "noEdevs": 1, "zeroMac": 1}},
    {"count": 1, "first": "127.72.1.57", "mix": {"typed": 1}, "states": {"silent": 1}},
    {"count": 1, "first": "127.72.1.58", "mix": {"legacy": 1}, "states": {"silent": 1}},
    {"count": 6, "first": "127.72.1.59", "mix": {"typed": 1}, "states": {"refuse": 1}}
]})";

constexpr const char* kSettings = "LangTypeSel=1\nMinerTimeout=1000\nMinerConnections=8\nAutoScanInterval=5";

std::string expectationPath() { return std::string(TARNIX_SOURCE_DIR) + "/tests/data/scan_journal_expected.txt"; }

// The journal grouped by miner, in the order each miner received its requests; the login time
// (the only field that changes from run to run) is left out.
std::string requestsByMiner(const std::string& journal) {
    static const std::regex seconds(R"re(,"seconds":[0-9]+)re");
    static const std::regex miner(R"re("miner":"([0-9.]+)")re");
    std::map<std::string, std::vector<std::string>> byMiner;
    std::istringstream in(journal);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::smatch m;
        if (!std::regex_search(line, m, miner)) continue;
        byMiner[m[1].str()].push_back(std::regex_replace(line, seconds, ""));
    }
    std::string out;
    for (const auto& [address, lines] : byMiner) {
        out += "== " + address + " (" + std::to_string(lines.size()) + " requests)\n";
        for (const auto& l : lines) out += l + "\n";
    }
    return out;
}

TEST(ScanJournal, EveryMinerHearsTheSameRequestsAsRecorded) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(kFleet)) << sim.output();
    ToolHome home({{"127.72.1.1", "127.72.1.80"}}, kSettings);
    ToolCore::Options options;
    options.home = home.path();
    options.replyPollMilliseconds = 50;
    ToolCore core(options);
    // Two cycles: the second one's probes carry what the first one learned.
    ASSERT_TRUE(core.runOnce());
    const size_t found = ToolCoreInternals::scanner(core).recordCount();
    ASSERT_TRUE(core.runOnce());
    EXPECT_EQ(ToolCoreInternals::scanner(core).recordCount(), found);
    core.shutdown();
    sim.stop();

    const std::string actual = requestsByMiner(testing::readFile(sim.journalPath()));
    const char* rewrite = std::getenv("TARNIX_REWRITE_EXPECTED");
    if (rewrite != nullptr && std::string(rewrite) == "1") {
        testing::writeFile(expectationPath(), actual);
        GTEST_SKIP() << "expectation written to " << expectationPath();
    }
    const std::string expected = testing::readFile(expectationPath());
    ASSERT_FALSE(expected.empty()) << expectationPath();
    // Line by line, so that a difference names its miner.
    std::istringstream a(actual), e(expected);
    std::string la, le, section;
    int line = 0;
    while (true) {
        const bool ha = static_cast<bool>(std::getline(a, la));
        const bool he = static_cast<bool>(std::getline(e, le));
        ++line;
        if (!ha && !he) break;
        if (he && le.rfind("== ", 0) == 0) section = le;
        ASSERT_EQ(ha ? la : "<end>", he ? le : "<end>") << "line " << line << " in " << section;
    }
}

}  // namespace
}  // namespace tarnix
