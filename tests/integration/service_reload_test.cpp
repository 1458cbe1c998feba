// The headless service on SIGHUP (block 127.134.1.x): it reads its scan list and settings again
// without a restart and keeps its process; `sections add` and `settings set` send the signal
// themselves, and say "restart the service to apply" when the folder's holder does not reload.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "settings/folder_lock.h"
#include "support/http_client.h"
#include "support/minersim_harness.h"

namespace tarnix {
namespace {

using testing::MinerSim;
using testing::ToolHome;

// A long pause between cycles: only a reload starts the next cycle within the test's waits.
constexpr const char* kSettings = "MinerTimeout=1000\nMinerConnections=8\nAutoScanInterval=3600\nLangTypeSel=1";

// The process state letter of /proc/PID/stat ('Z' once it has ended and waits to be reaped).
char processState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST(ServiceReload, SighupReadsAChangedScanListAndKeepsTheProcess) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": []})", {"--fleet", "4", "--first", "127.134.1.1", "--mix", "typed=1"}))
        << sim.output();
    ToolHome home({{"127.134.1.1", "127.134.1.2"}}, kSettings);
    testing::TempDir working;
    testing::ChildProcess tool;
    ASSERT_TRUE(tool.start(
        {TARNIX_TOOL_BINARY, "--headless", "--home", home.path(), "--http-bind", "127.134.1.200", "--http-port", "0"},
        working.path()));
    ASSERT_TRUE(tool.waitForOutput("Total:2  Scanned:2  Online:2", std::chrono::seconds(60))) << tool.output();
    const pid_t pid = tool.pid();
    const std::string announce = "HTTP data table: http://127.134.1.200:";
    const size_t at = tool.output().find(announce);
    ASSERT_NE(at, std::string::npos) << tool.output();
    const int port = std::stoi(tool.output().substr(at + announce.size()));

    // The lock file names the service and says that it reloads on SIGHUP.
    const ProgramFolderLock::Holder holder = ProgramFolderLock::holderOf(home.file("setting"));
    EXPECT_EQ(holder.state, ProgramFolderLock::Holder::State::Held);
    EXPECT_EQ(holder.pid, pid);
    EXPECT_TRUE(holder.reloadsOnHangup);

    // `sections add` on the running service's folder: written, signalled, and said so.
    const auto added =
        testing::runCommand({TARNIX_TOOL_BINARY, "--home", home.path(), "sections", "add", "127.134.1.3-127.134.1.4"},
                            working.path(), std::chrono::seconds(30));
    EXPECT_EQ(added.exitCode, 0) << added.output;
    EXPECT_NE(added.output.find("The service running on this folder (process " + std::to_string(pid) +
                                ") reads the change now."),
              std::string::npos)
        << added.output;

    // The next cycle starts at once (not after the hour's pause) with the four addresses.
    ASSERT_TRUE(tool.waitForOutput("Total:4  Scanned:4  Online:4", std::chrono::seconds(60))) << tool.output();
    EXPECT_NE(tool.output().find("Reloaded."), std::string::npos);
    const std::string page = testing::httpExchange("127.134.1.200", port, "GET /datatable HTTP/1.1\r\n\r\n");
    EXPECT_NE(page.find("\"DataCount\" : \"4\""), std::string::npos) << page.substr(0, 300);

    // A plain SIGHUP (systemctl reload) after an edit by hand: still the same process.
    const size_t cycles = occurrences(tool.output(), "Total:4");
    tool.signal(SIGHUP);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((occurrences(tool.output(), "Total:4") == cycles || occurrences(tool.output(), "Reloaded.") < 2) &&
           std::chrono::steady_clock::now() < until)
        tool.readSome(std::chrono::milliseconds(200));
    EXPECT_GT(occurrences(tool.output(), "Total:4"), cycles) << tool.output();
    EXPECT_EQ(occurrences(tool.output(), "Reloaded."), 2u) << tool.output();
    EXPECT_EQ(tool.pid(), pid);
    EXPECT_NE(processState(pid), 'Z');
    EXPECT_EQ(ProgramFolderLock::holderOf(home.file("setting")).pid, pid);

    tool.signal(SIGTERM);
    EXPECT_EQ(tool.finish(std::chrono::seconds(10)), 0) << tool.output();
    EXPECT_NE(tool.output().find("Stopped."), std::string::npos);
}

// Who holds the folder decides what a change says: nobody (nothing), a holder that does not
// reload on SIGHUP (the window: "restart the service to apply"). Nothing is signalled then.
TEST(ServiceReload, AChangeOnAFolderWhoseHolderDoesNotReloadSaysRestart) {
    ToolHome home({}, kSettings);
    testing::TempDir working;
    struct Case {
        const char* name;
        bool held;
    };
    for (const Case c : {Case{"nobody holds the folder", false}, Case{"a window holds it", true}}) {
        SCOPED_TRACE(c.name);
        ProgramFolderLock window;
        if (c.held) {
            ASSERT_EQ(window.acquire(home.file("setting")), ProgramFolderLock::Result::Acquired);
        }
        for (const std::vector<std::string>& verb :
             {std::vector<std::string>{"settings", "set", "AutoScanInterval", "45"},
              std::vector<std::string>{"sections", "add", "127.134.1.50"}}) {
            std::vector<std::string> args{TARNIX_TOOL_BINARY, "--home", home.path()};
            args.insert(args.end(), verb.begin(), verb.end());
            const auto result = testing::runCommand(args, working.path(), std::chrono::seconds(30));
            EXPECT_EQ(result.exitCode, 0) << result.output;
            EXPECT_EQ(result.output.find("restart the service to apply") != std::string::npos, c.held) << result.output;
            EXPECT_EQ(result.output.find("reads the change now"), std::string::npos) << result.output;
        }
    }
}

}  // namespace
}  // namespace tarnix
