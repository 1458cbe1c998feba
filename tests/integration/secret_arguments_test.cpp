// Passwords given on the command line (block 127.134.3.x): the process's own argument strings
// are blanked right after the parse, and a crash dump of the verb holds none of them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string commandLineOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A miner that takes the connection and never answers: the verb waits in its exchange.
class SilentMiner {
public:
    explicit SilentMiner(const char* address) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(8889);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        // Listens on port 8889 at the case's own loopback address, so each case gets its own
        // listener; ok_ stays false if either bind or listen fails, for example when the port is
        // taken there.
        ok_ = ::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(listener_, 8) == 0;
    }
    ~SilentMiner() {
        if (taken_ >= 0) ::close(taken_);
        if (listener_ >= 0) ::close(listener_);
    }
    bool ok() const { return ok_; }
    // Waits (bounded) for the tool's connection and keeps it open.
    bool takeConnection(std::chrono::milliseconds limit) {
        pollfd p{listener_, POLLIN, 0};
        // Only a return of 1 means the listener became readable in time; 0 (timeout) and -1
        // (error) both report no connection.
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
        taken_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return taken_ >= 0;
    }

private:
    int listener_ = -1;
    // Kept open until destruction so that the tool stays waiting in its exchange instead of seeing
    // the connection close.
    int taken_ = -1;
    bool ok_ = false;
};

TEST(SecretArguments, PasswordsOnTheCommandLineAreBlankedAndNeverInACrashDump) {
    ::setenv("ASAN_OPTIONS", "handle_segv=0:allow_user_segv_handler=1:detect_leaks=0", 1);
    struct Case {
        const char* name;
        std::vector<std::string> verb;
        std::vector<std::string> secrets;
    };
    const Case cases[] = {
        {"password, separate values",
         {"password", "--account", "super", "--old", "old-secret-5150", "--new", "new-secret-6262", "127.134.3.1"},
         {"old-secret-5150", "new-secret-6262"}},
        {"pools, --pwd1=VALUE",
         {"pools", "--url1", "stratum+tcp://pool.example:3333", "--worker1", "w", "--pwd1=pool-secret-7373",
          "127.134.3.2"},
         {"pool-secret-7373"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The verb's last argument is the miner address, so the listener sits exactly where the
        // tool will connect.
        SilentMiner miner(c.verb.back().c_str());
        ASSERT_TRUE(miner.ok());
        testing::TempDir home;
        testing::writeFile(home.file("setting/system.ini"), "[SETTING]\nMinerTimeout=1000\n");
        testing::TempDir working;
        std::vector<std::string> args{TARNIX_TOOL_BINARY, "--home", home.path()};
        args.insert(args.end(), c.verb.begin(), c.verb.end());
        testing::ChildProcess tool;
        ASSERT_TRUE(tool.start(args, working.path()));
        // In its exchange with the miner: parsed, the crash handler in place.
        ASSERT_TRUE(miner.takeConnection(20s)) << tool.output();
        // Read only after the miner has the connection, so the tool has finished parsing its
        // arguments; the secret checks use this snapshot of the process's argument strings.
        const std::string shown = commandLineOf(tool.pid());
        // The verb word must still be visible, so passing requires blanking just the secret
        // values, not wiping the whole command line.
        EXPECT_NE(shown.find(c.verb.front()), std::string::npos) << "the command line is still there";
        for (const std::string& secret : c.secrets) EXPECT_EQ(shown.find(secret), std::string::npos) << secret;

        // The SIGSEGV comes from outside the tool; the ASAN_OPTIONS set above let the tool's own
        // crash handler run instead of the sanitizer's.
        tool.signal(SIGSEGV);
        EXPECT_EQ(tool.finish(20s), -1) << tool.output();
        std::vector<fs::path> dumps;
        std::error_code ec;
        // With the error_code overload, a missing log folder ends the loop without throwing,
        // leaving dumps empty so that the size check below reports it.
        for (const auto& e : fs::directory_iterator(working.file("log"), ec))
            if (e.path().filename().string().rfind("minidump", 0) == 0) dumps.push_back(e.path());
        // working is a fresh TempDir in each iteration, so a dump from the previous case is never
        // counted here.
        ASSERT_EQ(dumps.size(), 1u);
        const std::string dump = testing::readFile(dumps[0].string());
        for (const std::string& secret : c.secrets) EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
}  // namespace tarnix
