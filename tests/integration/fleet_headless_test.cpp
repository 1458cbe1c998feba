// The headless program against simulated fleets (blocks 127.21.1-2.x, 127.62.1.x and
// 127.62.200.x): one cycle's document on standard output, the end right after it, the empty
// list, the announcement of a cut address list, the monitoring run with its status line, the
// HTTP data table and an orderly end on SIGTERM.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/minersim_harness.h"

namespace tarnix {
namespace {

using testing::MinerSim;
using testing::ToolHome;

constexpr const char* kSettings = "MinerTimeout=1000\nMinerConnections=20\nAutoScanInterval=1";

// One HTTP exchange on loopback: everything the server sends until it closes (bounded).
std::string httpGet(const std::string& address, int port, const std::string& request) {
    return testing::httpExchange(address, port, request);
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST(HeadlessOnce, PrintsOneCycleAsTheDataTableDocument) {
    MinerSim sim;
    // 24 miners of the typed and legacy generations, one in six powered off, one in eight faulty.
    ASSERT_TRUE(sim.start(R"({"generate": {"count": 24, "first": "127.21.1.1",
                                           "mix": {"type22": 2, "type19": 1, "legacy": 2},
                                           "states": {"running": 17, "off": 4, "fault": 3}}})"))
        << sim.output();
    ToolHome home({{"127.21.1.1", "127.21.1.24"}, {"127.21.1.100", "127.21.1.101"}}, kSettings);
    testing::TempDir working;
    const auto result = testing::runCommand({TARNIX_TOOL_BINARY, "--headless", "--once", "--home", home.path()},
                                            working.path(), std::chrono::seconds(120));
    ASSERT_EQ(result.exitCode, 0) << result.output;

    // Standard output is the document alone, on one line.
    const std::string& out = result.output;
    ASSERT_EQ(out.rfind("{\"Vendor\" : \"Tarnix\", \"Time\" : \"", 0), 0u) << out.substr(0, 300);
    ASSERT_EQ(out.back(), '\n');
    EXPECT_EQ(occurrences(out, "\n"), 1u);
    const auto document = minersim::json::parse(out);
    EXPECT_EQ(document["DataCount"].asString(), "24");
    ASSERT_EQ(document["DataTable"].array.size(), 24u);
    EXPECT_FALSE(document["Time"].asString().empty());

    // Chinese status words (the default language); the two addresses nobody holds are absent.
    EXPECT_EQ(occurrences(out, "\"Status\" : \"正常运行\""), 17u);
    EXPECT_EQ(occurrences(out, "\"Status\" : \"故障\""), 3u);
    EXPECT_EQ(occurrences(out, "\"Status\" : \"关机\""), 4u);
    EXPECT_EQ(occurrences(out, "127.21.1.100"), 0u);
    for (const auto& miner : document["DataTable"].array) {
        EXPECT_EQ(miner["IP"].asString().rfind("127.21.1.", 0), 0u);
        EXPECT_EQ(miner["MAC Addr"].asString().rfind("A4:BF:7F:15:01:", 0), 0u) << miner["IP"].asString();
    }
    // Key order of one object: Position first, then the columns, API ver last.
    const size_t objectStart = out.find("{\"Position\"");
    const std::string first = out.substr(objectStart, out.find('}', objectStart) - objectStart);
    const size_t position = first.find("\"Position\" : "), ip = first.find("\"IP\" : "),
                 status = first.find("\"Status\" : "), commState = first.find("\"CommState\" : "),
                 apiData = first.find("\"API data\" : "), apiVer = first.find("\"API ver\" : ");
    EXPECT_LT(position, ip);
    EXPECT_LT(ip, status);
    EXPECT_LT(status, commState);
    EXPECT_LT(commState, apiData);
    EXPECT_LT(apiData, apiVer);
}

TEST(HeadlessOnce, EndsRightAfterTheDocumentWhileASilentMinerIsStillProbed) {
    // A silent miner keeps its worker busy for minutes of retries; the document goes out after
    // the cycle's wait for stragglers, and the process must not outlive it by that much.
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"generate": {"count": 4, "first": "127.62.1.1", "mix": {"typed": 1},
                                           "states": {"running": 1}},
                              "miners": [{"address": "127.62.1.9", "fault": "silent"}]})"))
        << sim.output();
    ToolHome home({{"127.62.1.1", "127.62.1.9"}}, kSettings);
    testing::TempDir working;
    testing::ChildProcess tool;
    ASSERT_TRUE(tool.start({TARNIX_TOOL_BINARY, "--headless", "--once", "--home", home.path()}, working.path()));
    // The document is the only output, one line.
    ASSERT_TRUE(tool.waitForOutput("\n", std::chrono::seconds(120))) << tool.output();
    ASSERT_EQ(tool.output().rfind("{\"Vendor\"", 0), 0u) << tool.output().substr(0, 300);
    const auto document = minersim::json::parse(tool.output());
    EXPECT_EQ(document["DataCount"].asString(), "4");
    // Ended within a few seconds of the document, not after the silent miner's retries.
    EXPECT_EQ(tool.finish(std::chrono::seconds(10)), 0) << "still running 10 s after the document";
    EXPECT_EQ(occurrences(tool.output(), "\n"), 1u) << tool.output();
}

TEST(HeadlessOnce, EmptyAddressListEndsWithExitCodeTwo) {
    ToolHome home({}, kSettings);
    testing::TempDir working;
    for (const char* mode : {"--once", ""}) {
        std::vector<std::string> args{TARNIX_TOOL_BINARY, "--headless", "--home",      home.path(),
                                      "--http-bind",      "127.21.3.1", "--http-port", "0"};
        if (*mode != '\0') args.push_back(mode);
        const auto result = testing::runCommand(args, working.path(), std::chrono::seconds(30));
        EXPECT_EQ(result.exitCode, 2) << mode << result.output;
        EXPECT_NE(result.output.find("IP 列表为空"), std::string::npos) << mode << result.output;
    }
}

TEST(Headless, ACutAddressListIsAnnouncedOnStandardError) {
    // More addresses than one scan holds: an address file repeating one address of this test's
    // block (nothing listens there), so every probe stays inside the block.
    ToolHome home({}, std::string(kSettings) + "\nLangTypeSel=1");
    std::string addresses;
    for (size_t i = 0; i < kMaxScanAddresses + 24; ++i) addresses += "127.62.200.1\n";
    testing::writeFile(home.file("IP/big.txt"), addresses);
    ASSERT_TRUE(saveIpSections(home.file("setting/ip.ini"), {IpSection::file("big.txt")}));
    testing::TempDir working;
    // Standard output into a file, standard error on the pipe the test reads.
    const std::string stdoutFile = working.file("stdout.txt");
    testing::ChildProcess tool;
    ASSERT_TRUE(tool.start({"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"" + stdoutFile + "\"", TARNIX_TOOL_BINARY,
                            "--headless", "--home", home.path(), "--http-bind", "127.62.200.200", "--http-port", "0"},
                           working.path()));
    const std::string announcement =
        "The checked IP sections hold 1048600 addresses; only the first 1048576 are scanned\n";
    EXPECT_TRUE(tool.waitForOutput(announcement, std::chrono::seconds(60))) << tool.output();
    tool.signal(SIGTERM);
    EXPECT_EQ(tool.finish(std::chrono::seconds(10)), 0) << tool.output();
    // One line of its own (the log record's console copy on stderr carries it behind its prefix).
    EXPECT_EQ(occurrences("\n" + tool.output(), "\n" + announcement), 1u) << tool.output();
    // Not a line of standard output (that carries the status lines), and written to the log.
    EXPECT_EQ(("\n" + testing::readFile(stdoutFile)).find("\n" + announcement), std::string::npos);
    std::string logs;
    for (const auto& entry : std::filesystem::directory_iterator(working.file("log")))
        logs += testing::readFile(entry.path().string());
    EXPECT_NE(logs.find(announcement.substr(0, announcement.size() - 1)), std::string::npos) << logs;
}

TEST(Headless, MonitorsServesTheTableAndStopsCleanlyOnSigterm) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": []})", {"--fleet", "10", "--first", "127.21.2.1", "--mix", "typed=3,legacy=1"}))
        << sim.output();
    ToolHome home({{"127.21.2.1", "127.21.2.10"}}, kSettings);
    testing::TempDir working;
    testing::ChildProcess tool;
    ASSERT_TRUE(tool.start(
        {TARNIX_TOOL_BINARY, "--headless", "--home", home.path(), "--http-bind", "127.21.2.200", "--http-port", "0"},
        working.path()));
    const std::string announce = "HTTP data table: http://127.21.2.200:";
    ASSERT_TRUE(tool.waitForOutput("/datatable\n", std::chrono::seconds(20))) << tool.output();
    const size_t at = tool.output().find(announce);
    ASSERT_NE(at, std::string::npos) << tool.output();
    const int port = std::stoi(tool.output().substr(at + announce.size()));
    ASSERT_GT(port, 0);

    // The status line of a finished cycle (Chinese by default), then the table over HTTP.
    ASSERT_TRUE(tool.waitForOutput("总数:10 扫描:10 在线:10 正常:10 故障:0 关机:0", std::chrono::seconds(60)))
        << tool.output();
    const std::string page = httpGet("127.21.2.200", port, "GET /datatable HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(page.rfind("HTTP/1.1 200 OK\r\n\r\n<html><head><title></title></head><body>{\"Vendor\"", 0), 0u)
        << page.substr(0, 200);
    EXPECT_NE(page.find("\"DataCount\" : \"10\""), std::string::npos);
    EXPECT_EQ(page.substr(page.size() - 14), "</body></html>");
    // A second cycle follows the first after AutoScanInterval.
    const size_t lines = occurrences(tool.output(), "总数:10");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (occurrences(tool.output(), "总数:10") == lines && std::chrono::steady_clock::now() < until)
        tool.readSome(std::chrono::milliseconds(200));
    EXPECT_GT(occurrences(tool.output(), "总数:10"), lines);

    // SIGTERM: an orderly end (killed, with exit code -1, when it takes longer than the bound).
    // Headless changes none of the close-time settings, so the file stays as it was.
    const std::string before = testing::readFile(home.file("setting/system.ini"));
    tool.signal(SIGTERM);
    EXPECT_EQ(tool.finish(std::chrono::seconds(5)), 0) << tool.output();
    EXPECT_NE(tool.output().find("Stopped."), std::string::npos) << tool.output();
    EXPECT_EQ(testing::readFile(home.file("setting/system.ini")), before);
}

// ---- What goes to standard output, and an HTTP data table that cannot be served (127.63.10-11.x)

// The arguments that run `args` with its standard error in `file` (standard output stays the
// child's pipe).
std::vector<std::string> standardErrorTo(const std::string& file, const std::vector<std::string>& args) {
    std::vector<std::string> shell{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>'" + file + "'"};
    shell.insert(shell.end(), args.begin(), args.end());
    return shell;
}

using testing::linesOf;

// Log records stay off standard output in the modes that print data there: their console copy
// goes to standard error (the log files have them too).
TEST(HeadlessOutput, StandardOutputCarriesOnlyWhatTheModePrints) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": []})", {"--fleet", "2", "--first", "127.63.10.1", "--mix", "typed=1"}))
        << sim.output();
    ToolHome home({{"127.63.10.1", "127.63.10.2"}},
                  std::string(kSettings) + "\n[TOOL]\nDebugLogLevel=3\nDebugLogType=3");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool monitoring;       // runs until SIGTERM
        const char* line;      // every line of standard output
        const char* errorLog;  // a record that standard error holds (empty: none needed)
    };
    const Case cases[] = {
        {"monitoring",
         {"--headless", "--http-bind", "127.63.10.200", "--http-port", "0"},
         true,
         "HTTP data table: http://127\\.63\\.10\\.200:[0-9]+/datatable|.*总数:2 .*|Stopped\\.",
         "DetectRpcApiVersion"},
        {"once", {"--headless", "--once"}, false, "\\{\"Vendor\" : \"Tarnix\", .*\\}", ""},
        {"init", {"--init"}, false, "", "InitInstance InitLogger"},
        {"detect", {"detect", "127.63.10.1", "127.63.10.2"}, false, "127\\.63\\.10\\.[12] [0-9]+ [0-9a-f]+", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir working;
        std::vector<std::string> args{TARNIX_TOOL_BINARY, "--home", home.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        testing::ChildProcess tool;
        ASSERT_TRUE(tool.start(standardErrorTo(working.file("stderr.txt"), args), working.path()));
        if (c.monitoring) {
            ASSERT_TRUE(tool.waitForOutput("总数:2 ", std::chrono::seconds(60))) << tool.output();
            tool.signal(SIGTERM);
        }
        ASSERT_EQ(tool.finish(std::chrono::seconds(60)), 0) << tool.output();
        const std::string err = testing::readFile(working.file("stderr.txt"));

        const std::regex line(c.line);
        for (const std::string& printed : linesOf(tool.output()))
            EXPECT_TRUE(std::regex_match(printed, line)) << printed.substr(0, 200);
        if (c.monitoring) {
            EXPECT_NE(tool.output().find("Stopped."), std::string::npos);
        }
        EXPECT_EQ(tool.output().find("InitInstance"), std::string::npos);
        if (*c.errorLog != '\0') {
            EXPECT_NE(err.find(c.errorLog), std::string::npos) << err;
            EXPECT_NE(err.find("***** MFC InitInstance InitLogger ******"), std::string::npos) << err;
        }
    }
}

// Serving the table is the headless mode's job: an address or a port it cannot serve on is an
// error on standard error and a non-zero exit (2 for settings or arguments to correct, 1 for a
// port another program holds) before any miner is asked anything.
TEST(HeadlessHttp, AnAddressOrPortItCannotServeOnEndsTheMode) {
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in held{};
    held.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.63.11.1", &held.sin_addr);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&held), sizeof held), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    socklen_t length = sizeof held;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&held), &length);
    const std::string heldPort = std::to_string(ntohs(held.sin_port));

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string toolSettings;
        int exitCode;
        std::string message;
    };
    const Case cases[] = {
        {"port in use",
         {"--http-bind", "127.63.11.1", "--http-port", heldPort},
         "",
         1,
         "无法提供 HTTP 数据表：127.63.11.1:" + heldPort + " 已被其他程序占用"},
        {"port in use, English",
         {"--http-bind", "127.63.11.1", "--http-port", heldPort},
         "LangTypeSel=1",
         1,
         "The HTTP data table cannot be served: 127.63.11.1:" + heldPort + " is in use by another program"},
        {"octet over 255",
         {"--http-bind", "127.63.11.300"},
         "",
         2,
         "无法提供 HTTP 数据表：'127.63.11.300' 不是 IPv4 地址（--http-bind）"},
        {"host name",
         {"--http-bind", "localhost"},
         "LangTypeSel=1",
         2,
         "The HTTP data table cannot be served: 'localhost' is not an IPv4 address (--http-bind)"},
        {"HttpPort 0", {"--http-bind", "127.63.11.2"}, "HttpPort=0", 2, "HttpPort=0 不在 1-65535 范围内"},
        {"HttpPort 70000", {"--http-bind", "127.63.11.2"}, "HttpPort=70000", 2, "HttpPort=70000 不在 1-65535 范围内"},
        {"HttpPort -1",
         {"--http-bind", "127.63.11.2"},
         "HttpPort=-1\nLangTypeSel=1",
         2,
         "HttpPort=-1 is outside 1-65535 (section [TOOL] of setting/system.ini)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string settings = kSettings;
        if (c.toolSettings.find("LangTypeSel") != std::string::npos) settings += "\nLangTypeSel=1";
        ToolHome home({{"127.63.11.50", "127.63.11.50"}}, settings + "\n[TOOL]\n" + c.toolSettings);
        testing::TempDir working;
        std::vector<std::string> args{TARNIX_TOOL_BINARY, "--headless", "--home", home.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = testing::runCommand(standardErrorTo(working.file("stderr.txt"), args), working.path(),
                                                std::chrono::seconds(20));
        const std::string err = testing::readFile(working.file("stderr.txt"));
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(result.output.find("HTTP data table: http"), std::string::npos) << result.output;
    }
    ::close(holder);
}

}  // namespace
}  // namespace tarnix
