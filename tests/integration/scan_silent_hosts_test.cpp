// Hosts that accept a connection and never answer, ahead of a healthy fleet, at the default
// settings (block 127.84.x.x): they cost their own wait, not the whole cycle, and every answering
// miner is in the one-off document.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "minersim_harness.h"

namespace tarnix {
namespace {

using testing::MinerSim;
using testing::ToolHome;

TEST(ScanSilentHosts, AcceptAndSilentHostsDoNotKeepAnsweringMinersOut) {
    // 100 silent hosts first in the range (the scan meets them first), then 1,000 that answer.
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.84.0.1", "count": 100, "version": 10, "fault": "silent"},
        {"address": "127.84.0.101", "count": 1000, "version": 10}
    ]})")) << sim.output();
    // Default MinerConnections, MinerTimeout and reply waits.
    ToolHome home({{"127.84.0.1", "127.84.4.76"}}, "LangTypeSel=1");
    testing::TempDir working;
    testing::ChildProcess tool;
    ASSERT_TRUE(tool.start({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null", TARNIX_TOOL_BINARY, "--headless",
                            "--once", "--home", home.path()},
                           working.path()));
    // Generous: a machine shared with other work may be slow, but ten waits per silent host on
    // the default workers (over 200 s) would not fit.
    ASSERT_EQ(tool.finish(std::chrono::seconds(150)), 0) << "the cycle did not end in time";
    const std::string& document = tool.output();
    ASSERT_EQ(document.rfind("{\"Vendor\"", 0), 0u) << document.substr(0, 300);
    const auto parsed = minersim::json::parse(document);
    EXPECT_EQ(parsed["DataCount"].asString(), "1000");
    std::set<std::string> found;
    for (const auto& row : parsed["DataTable"].array) found.insert(row["IP"].asString());
    EXPECT_EQ(found.size(), 1000u);
    for (const char* silent : {"127.84.0.1", "127.84.0.50", "127.84.0.100"}) EXPECT_EQ(found.count(silent), 0u);
    for (const char* answering : {"127.84.0.101", "127.84.2.1", "127.84.4.76"})
        EXPECT_EQ(found.count(answering), 1u) << answering;
}

}  // namespace
}  // namespace tarnix
