// The window takes the headless mode's --http-bind and --http-port (block 127.74.1.x): it serves
// the data table where they say, and refuses what it cannot serve with the headless mode's
// messages and exit codes. The window runs offscreen.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

// A program folder of its own for each run (a second instance would be asked about), with the
// given [TOOL] keys; no IP sections, so nothing is scanned.
struct WindowHome {
    // The program folder passed with --home, which holds setting/system.ini; `working` is a
    // separate directory used as the child process's working directory.
    testing::TempDir home;
    testing::TempDir working;
    explicit WindowHome(const std::string& tool = {}) {
        // The [TOOL] keys are appended right after the section header, so each key given must end
        // with its own newline, as "HttpPort=0\n" does.
        testing::writeFile(home.file("setting/system.ini"), "[SETTING]\nLangTypeSel=1\n[TOOL]\n" + tool);
    }
    std::vector<std::string> args(std::vector<std::string> options) const {
        // Builds the command line as the tool binary, --home and the folder, then the test's
        // options in the order given.
        std::vector<std::string> all{TARNIX_TOOL_BINARY, "--home", home.path()};
        all.insert(all.end(), options.begin(), options.end());
        return all;
    }
};

class WindowHttpOptions : public ::testing::Test {
protected:
    void SetUp() override {
        // The last argument 1 overwrites any value already set; the child processes started below
        // inherit it, so the window runs offscreen.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // A build without the window answers any window option with "no desktop window"; those
        // builds skip every test here instead of failing.
        const auto probe = testing::runCommand({TARNIX_TOOL_BINARY, "--http-bind", "not-an-address"});
        if (probe.output.find("no desktop window") != std::string::npos) GTEST_SKIP() << "a build without the window";
    }
};

// A listening socket that keeps a port taken.
struct TakenPort {
    int fd = -1;
    int port = 0;
    explicit TakenPort(const char* address) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The address is zero-initialised, so sin_port is 0 and bind lets the system pick a free
        // port; getsockname then reads that port back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a.sin_addr);
        socklen_t length = sizeof a;
        // `port` stays 0 if any of bind, listen or getsockname fails, and the tests check it is
        // above 0.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
            port = ntohs(a.sin_port);
    }
    ~TakenPort() { ::close(fd); }
};

TEST_F(WindowHttpOptions, ServesTheDataTableWhereTheOptionsSay) {
    WindowHome h;
    testing::ChildProcess window;
    // Port 0 lets the window choose its own port, which is then read from its announcement line.
    ASSERT_TRUE(window.start(h.args({"--http-bind", "127.74.1.1", "--http-port", "0"}), h.working.path()));
    ASSERT_TRUE(window.waitForOutput("/datatable", std::chrono::seconds(30))) << window.output();
    std::smatch m;
    const std::string out = window.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(HTTP data table: http://127\.74\.1\.1:(\d+)/datatable)")))
        << out;
    const int port = std::stoi(m[1]);
    ASSERT_GT(port, 0);
    const std::string reply = testing::httpExchange("127.74.1.1", port, "GET /datatable HTTP/1.1\r\nHost: x\r\n\r\n");
    // rfind from position 0 returns 0 only when the reply starts with the status line.
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 200);
    EXPECT_NE(reply.find("\"Vendor\" : \"Tarnix\""), std::string::npos) << reply.substr(0, 400);
    window.stop();
}

TEST_F(WindowHttpOptions, RefusesWhatItCannotServe) {
    TakenPort taken("127.74.1.2");
    // A positive port means the socket is bound and listening, so the "port in use" case really
    // finds the port taken.
    ASSERT_GT(taken.port, 0);
    struct Case {
        const char* name;
        std::string tool;  // [TOOL] keys
        std::vector<std::string> options;
        int exitCode;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"bind address not IPv4",
         "",
         {"--http-bind", "127.74.1"},
         2,
         "The HTTP data table cannot be served: '127.74.1' is not an IPv4 address (--http-bind)"},
        {"port not a number", "", {"--http-port", "80a"}, 2, "--http-port needs a port number (0-65535)"},
        {"port too large", "", {"--http-port", "65536"}, 2, "--http-port needs a port number (0-65535)"},
        {"HttpPort outside 1-65535 without --http-port",
         "HttpPort=0\n",
         {"--http-bind", "127.74.1.3"},
         2,
         "HttpPort=0 is outside 1-65535"},
        {"port in use",
         "",
         {"--http-bind", "127.74.1.2", "--http-port", std::to_string(taken.port)},
         1,
         "The HTTP data table cannot be served: 127.74.1.2:" + std::to_string(taken.port) +
             " is in use by another program"},
    };
    for (const Case& c : cases) {
        WindowHome h(c.tool);
        // Each case gets a fresh folder, so the [TOOL] keys of one case never reach the next.
        const auto result = testing::runCommand(h.args(c.options), h.working.path(), std::chrono::seconds(60));
        EXPECT_EQ(result.exitCode, c.exitCode) << c.name << ": " << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << c.name << ": " << result.output;
        // No refusal may print the announcement, so the table was never served.
        EXPECT_EQ(result.output.find("HTTP data table: http://"), std::string::npos) << c.name;
    }
}

}  // namespace
}  // namespace tarnix
