// `tarnixtool detect` against a mixed simulated fleet.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "support/minersim_harness.h"

namespace tarnix {
namespace {

TEST(DetectCommand, PrintsTheVersionOfEveryGeneration) {
    testing::MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.3.20.1", "version": 1},
        {"address": "127.3.20.2", "version": 2},
        {"address": "127.3.20.3", "version": 3},
        {"address": "127.3.20.4", "version": 4},
        {"address": "127.3.20.5", "version": 7},
        {"address": "127.3.20.6", "version": 10},
        {"address": "127.3.20.7", "version": 14, "aux": "c0ffee"},
        {"address": "127.3.20.8", "version": 15, "aux": "12345678"},
        {"address": "127.3.20.9", "version": 9, "fault": "refuse"}
    ]})"))
        << sim.output();
    // Each address maps to the line the tool should print after it, version then aux; a miner
    // without aux expects "0", and the miner whose fault is "refuse" expects "0 0".
    const std::map<std::string, std::string> expected{
        {"127.3.20.1", "1 0"},       {"127.3.20.2", "2 0"},         {"127.3.20.3", "3 0"},
        {"127.3.20.4", "4 0"},       {"127.3.20.5", "7 0"},         {"127.3.20.6", "10 0"},
        {"127.3.20.7", "14 c0ffee"}, {"127.3.20.8", "15 12345678"}, {"127.3.20.9", "0 0"}};
    // The tool reads the same PROTOCOL keys from the same program folder.
    std::vector<std::string> args{TARNIX_TOOL_BINARY, "detect", "--home", sim.home()};
    // The addresses go in as arguments in the map's sorted order, so argument order is not what
    // the test checks.
    for (const auto& [address, line] : expected) args.push_back(address);
    testing::TempDir working;
    const auto run = testing::runCommand(args, working.path(), std::chrono::seconds(60));
    ASSERT_EQ(run.exitCode, 0) << run.output;

    // Each output line splits at its first space into address and rest; a later line for the same
    // address overwrites an earlier one.
    std::map<std::string, std::string> printed;
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
        const auto space = line.find(' ');
        // A line with no space stops the test here rather than being skipped.
        ASSERT_NE(space, std::string::npos) << line;
        printed[line.substr(0, space)] = line.substr(space + 1);
    }
    // Whole-map equality fails on any missing, extra or differing address.
    EXPECT_EQ(printed, expected) << run.output;
}

}  // namespace
}  // namespace tarnix
