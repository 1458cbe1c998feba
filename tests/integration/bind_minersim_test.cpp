// Detect and bind against the simulated fleet: 50 miners announce themselves and get consecutive
// rack places (`listen`), Set Static IP and Reboot move them to their new addresses (`bind`), and
// a scan finds each there with its place in the Position column of the data table. Also the
// verbs' usage errors. Loopback block 127.71.0.0/16: the miners start at 127.71.0.10, move to
// 127.71.1.10 and up; the tool listens on 127.71.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "bind/binding_file.h"
#include "common/strings.h"
#include "settings/ini_file.h"
#include "support/minersim_harness.h"

namespace tarnix {
namespace {

constexpr int kMiners = 50;
constexpr const char* kListenAddress = "127.71.0.1";
constexpr const char* kAnnouncePort = "18871";

std::string oldAddress(int i) { return format("127.71.0.%d", 10 + i); }
std::string newAddress(int i) { return format("127.71.1.%d", 10 + i); }

std::vector<std::string> lines(const std::string& text) { return testing::linesOf(text); }

// The lines of a verb's output that match a pattern.
std::vector<std::smatch> matching(const std::string& output, const std::regex& pattern,
                                  std::vector<std::string>& keep) {
    keep = lines(output);
    std::vector<std::smatch> out;
    for (const std::string& line : keep) {
        std::smatch m;
        if (std::regex_match(line, m, pattern)) out.push_back(m);
    }
    return out;
}

TEST(BindMinersim, AnnounceSetStaticIpRebootAndScan) {
    testing::MinerSim sim;
    // Typed and legacy generations: typed command 3 and the plain MT11 frame both carry the text.
    ASSERT_TRUE(
        sim.start("[]", {"--fleet", std::to_string(kMiners), "--first", oldAddress(0), "--mix", "typed=4,legacy=1",
                         "--announce-to", std::string(kListenAddress) + ":" + kAnnouncePort}))
        << sim.output();
    testing::ToolHome home({{newAddress(0), newAddress(kMiners - 1)}},
                           "MinerTimeout=1000\nMinerConnections=16\nLangTypeSel=1");
    const std::string tool = TARNIX_TOOL_BINARY;

    // --- listen: every miner's button, in fleet order ---
    testing::ChildProcess listener;
    ASSERT_TRUE(listener.start({tool,         "--home",
                                home.path(),  "listen",
                                "--address",  kListenAddress,
                                "--port",     kAnnouncePort,
                                "--room",     "2",
                                "--shelf",    "3",
                                "--layer",    "1",
                                "--position", "5",
                                "--step",     "2",
                                "--count",    std::to_string(kMiners)}));
    ASSERT_TRUE(listener.waitForOutput("listening on", std::chrono::seconds(20))) << listener.output();
    sim.signal(SIGUSR2);
    ASSERT_EQ(listener.finish(std::chrono::seconds(60)), 0) << listener.output();
    std::vector<std::string> keep;
    const auto heard =
        matching(listener.output(), std::regex(R"((\d+) (127\.71\.0\.\d+) (\S+) (2-3-1-\d+) \S+ \S+)"), keep);
    ASSERT_EQ(heard.size(), size_t(kMiners)) << listener.output();

    IniFile listFile(home.file("setting/ip-binding.ini"));
    BindingFileContents list = loadBindingFile(listFile);
    ASSERT_EQ(list.rows.size(), size_t(kMiners));
    EXPECT_EQ(list.counter.position, 5 + 2 * kMiners);
    std::set<std::string> sources;
    for (int i = 0; i < kMiners; ++i) {
        const BindingRow& row = list.rows[size_t(i)];
        EXPECT_EQ(row[BindingColumn::Id], std::to_string(i + 1));
        EXPECT_EQ(row[BindingColumn::Place], format("2-3-1-%d", 5 + 2 * i));  // consecutive in arrival order
        EXPECT_EQ(row[BindingColumn::SourceIp], row[BindingColumn::DestIp]);
        sources.insert(row[BindingColumn::SourceIp]);
    }
    ASSERT_EQ(sources.size(), size_t(kMiners));

    // Each miner's place, by its old address; then each row gets its new address.
    std::map<std::string, std::string> placeOf;
    std::map<std::string, std::string> newOf;
    for (BindingRow& row : list.rows) {
        const int i = parseLeadingInt(row[BindingColumn::SourceIp].substr(std::string("127.71.0.").size())) - 10;
        placeOf[newAddress(i)] = row[BindingColumn::Place];
        newOf[row[BindingColumn::SourceIp]] = newAddress(i);
        row[BindingColumn::DestIp] = newAddress(i);
    }
    ASSERT_TRUE(saveBindingFile(listFile, list.counter, list.rows));

    // --- bind set-ip ---
    const auto setIp = testing::runCommand(
        {tool, "--home", home.path(), "--yes", "bind", "set-ip", "--netmask", "255.255.0.0", "--gateway", "127.71.0.1",
         "--broadcast", "127.71.255.255", "--dns", "127.71.0.2 127.71.0.3"},
        {}, std::chrono::seconds(120));
    ASSERT_EQ(setIp.exitCode, 0) << setIp.output;
    const auto set = matching(setIp.output, std::regex(R"((127\.71\.0\.\d+) (127\.71\.1\.\d+) Success)"), keep);
    ASSERT_EQ(set.size(), size_t(kMiners)) << setIp.output;
    // The simulator read the text itself: every miner took its new address, still on the old one.
    for (int i = 0; i < kMiners; ++i) {
        bool taken = false;
        for (const auto& entry : sim.journal(oldAddress(i)))
            if (entry["effect"].asString() == "static address " + newAddress(i)) taken = true;
        EXPECT_TRUE(taken) << oldAddress(i);
    }

    // --- bind reboot: the miners come back at their new addresses ---
    const auto reboot =
        testing::runCommand({tool, "--home", home.path(), "bind", "reboot", "--yes"}, {}, std::chrono::seconds(120));
    ASSERT_EQ(reboot.exitCode, 0) << reboot.output;
    EXPECT_EQ(matching(reboot.output, std::regex(R"(127\.71\.0\.\d+ Success)"), keep).size(), size_t(kMiners));

    // --- bind scan finds every miner at its new address ---
    const auto scan = testing::runCommand({tool, "--home", home.path(), "bind", "scan"}, {}, std::chrono::seconds(120));
    ASSERT_EQ(scan.exitCode, 0) << scan.output;
    const auto found = matching(scan.output, std::regex(R"((127\.71\.1\.\d+) (\S+))"), keep);
    EXPECT_EQ(found.size(), size_t(kMiners)) << scan.output;

    // --- the main scan: each miner at its new address, with its place ---
    const auto once =
        testing::runCommand({tool, "--headless", "--once", "--home", home.path()}, {}, std::chrono::seconds(120));
    ASSERT_EQ(once.exitCode, 0) << once.output;
    for (const auto& [address, place] : placeOf) {
        const std::regex miner("\\{[^{}]*\"IP\" : \"" + std::regex_replace(address, std::regex("\\."), "\\.") +
                               "\"[^{}]*\\}");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(once.output, m, miner)) << address << "\n" << once.output.substr(0, 2000);
        EXPECT_NE(m.str().find("\"Position\" : \"" + place + "\""), std::string::npos) << m.str();
    }
    sim.stop();
}

TEST(BindMinersim, ListenEndsOnCtrlCAndSaysWhenThePortIsTaken) {
    testing::ToolHome home({}, "MinerTimeout=300");
    const std::string tool = TARNIX_TOOL_BINARY;
    testing::ChildProcess first;
    ASSERT_TRUE(first.start({tool, "--home", home.path(), "listen", "--address", "127.71.0.2", "--port", "18872"}));
    ASSERT_TRUE(first.waitForOutput("listening on 127.71.0.2:18872", std::chrono::seconds(20))) << first.output();
    // The same address and port a second time.
    const auto second =
        testing::runCommand({tool, "--home", home.path(), "listen", "--address", "127.71.0.2", "--port", "18872"}, {},
                            std::chrono::seconds(20));
    EXPECT_EQ(second.exitCode, 2);
    EXPECT_NE(second.output.find("Cannot listen for announcements on UDP port 18872"), std::string::npos)
        << second.output;
    first.signal(SIGINT);
    EXPECT_EQ(first.finish(std::chrono::seconds(20)), 0) << first.output();
    EXPECT_NE(first.output().find("0 new miners; list saved to"), std::string::npos) << first.output();
}

TEST(BindMinersim, UsageErrorsSendNothing) {
    testing::ToolHome home({}, "MinerTimeout=300");
    const std::string tool = TARNIX_TOOL_BINARY;
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    testing::writeFile(home.file("setting/ip-binding.ini"),
                       "[IP]\nCount=1\nIP0=1,127.71.2.1,AA:BB:CC:DD:EE:FF,1-1-1-1,t,127.71.2.2,,\n");
    testing::writeFile(home.file("bad.ini"), "[IP]\nCount=1\nIP0=1,127.71.2.1,m,1-1-1-1,t,,,\n");
    const Case cases[] = {
        {{"bind"}, "bind needs an operation"},
        {{"bind", "move"}, "scan, set-ip or reboot"},
        {{"bind", "set-ip", "--gateway", "192.168.2.256"}, "Invalid parameters (--gateway)"},
        {{"bind", "set-ip", "--dns", "1.1.1.1  8.8.8.8"}, "Invalid parameters (--dns)"},
        {{"bind", "reboot", "--list", home.file("bad.ini")}, "List has invalid data"},
        {{"bind", "reboot", "--list", home.file("none.ini")}, "has no row"},
        {{"bind", "scan"}, "no checked IP section"},
        {{"listen", "--port", "70000"}, "--port must be from 1 to 65535"},
        {{"listen", "--address", "nowhere"}, "--address needs an IPv4 address"},
        {{"listen", "--bogus"}, "unknown option '--bogus'"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{tool, "--home", home.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = testing::runCommand(args, {}, std::chrono::seconds(20));
        EXPECT_EQ(result.exitCode, 2) << c.args.front() << " " << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    }
    // Help of each verb.
    for (const char* verb : {"listen", "bind"}) {
        const auto help = testing::runCommand({tool, verb, "--help"}, {}, std::chrono::seconds(20));
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_NE(help.output.find(std::string("tarnixtool [--home DIR]")), std::string::npos) << help.output;
    }
}

}  // namespace
}  // namespace tarnix
