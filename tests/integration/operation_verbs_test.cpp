// The command-line operation verbs: parsing, targets, checks and output, in process with fake
// per-miner exchanges, and through the real binary. Every bad usage ends with exit code 2, one
// line on standard error and nothing sent, which a listener on the target address confirms.
// Addresses: 127.65.0.0/16; the verbs against the simulated fleet 127.68.6-8.x.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "app/operation_verbs.h"
#include "fleet/ip_sections.h"
#include "protocol/miner_interface.h"
#include "support/minersim_harness.h"
#include "support/operation_requests.h"
#include "support/temp_dir.h"
#include "support/verb_run.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

// Accepts (and at once closes) every connection to the management and query ports of one
// loopback address, and counts them.
class LoopbackListener {
public:
    // Opens one listening socket per port on the given address; a port whose bind or listen fails
    // is closed and skipped, so listening() turns false and the tests that need both ports stop at
    // their ASSERT instead of counting connections on one port only.
    explicit LoopbackListener(const std::string& address) {
        for (const uint16_t port : {uint16_t(8889), uint16_t(4028)}) {
            // Non-blocking, so that accept4 on it returns an error as soon as the backlog is
            // empty; that error is what ends the inner accept loop instead of blocking the thread.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            // Zeroed first, so the unused padding and fields of sockaddr_in hold no leftover bytes
            // when it is passed to bind.
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
            // A backlog of 128 lets a burst of connections queue up until the next accept pass
            // drains it, so none is refused before it is counted.
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
                ::close(fd);
                continue;
            }
            fds_.push_back(fd);
        }
        // Polls with a 50 ms time-out, so stopping_ is checked again at least that often and the
        // destructor waits at most about one poll for the thread to end.
        thread_ = std::thread([this] {
            while (!stopping_) acceptPending(50);
        });
    }
    // Stops and joins the thread before closing the sockets, because the thread polls and accepts
    // on fds_ until it sees stopping_.
    ~LoopbackListener() {
        stopping_ = true;
        thread_.join();
        for (int fd : fds_) ::close(fd);
    }
    // True only when both ports were bound; a single failed port makes the listener unfit for the
    // no-connection checks.
    bool listening() const { return fds_.size() == 2; }
    // Connections made so far, including those still waiting in the backlog.
    int connections() {
        std::lock_guard lock(mutex_);
        // A zero time-out pass under the lock accepts whatever is still queued, so a connection
        // made just before this call is counted even if the thread has not reached it yet.
        acceptPendingLocked(0);
        return count_;
    }

private:
    // Holds the mutex through the poll of up to timeoutMs, so a concurrent connections() call
    // waits for this pass to end before it drains the rest.
    void acceptPending(int timeoutMs) {
        std::lock_guard lock(mutex_);
        acceptPendingLocked(timeoutMs);
    }
    void acceptPendingLocked(int timeoutMs) {
        std::vector<pollfd> p;
        for (int fd : fds_) p.push_back({fd, POLLIN, 0});
        // A time-out or a poll error returns without accepting; only a ready socket leads to the
        // accept loop below.
        if (::poll(p.data(), p.size(), timeoutMs) <= 0) return;
        for (int fd : fds_) {
            // Accepts and closes until accept4 fails, which on the non-blocking socket means the
            // queue is empty; each accepted connection adds one to count_.
            for (;;) {
                const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) break;
                ::close(c);
                ++count_;
            }
        }
    }

    // Holds zero, one or two listening sockets; the order follows the ports tried in the
    // constructor.
    std::vector<int> fds_;
    std::mutex mutex_;
    // Guarded by mutex_, like every accept pass that changes it.
    int count_ = 0;
    // Set only by the destructor; the thread reads it between accept passes.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The per-miner exchanges replaced by recorders.
class FakeExchanges {
public:
    // address → the outcome's word and reason (default: Success)
    std::map<std::string, std::pair<StatusWord, std::string>> results;
    // Called with the target address at the start of every exchange, before the recorder takes its
    // own lock, so a callback that blocks does not stop other workers from reaching it.
    std::function<void(const std::string&)> onCall;

    // Counts the exchanges made so far, one log entry per call of any of the four recorders.
    int calls() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(log_.size());
    }
    std::vector<std::string> log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    // These fields keep the arguments of the last call only; the tests read them after a run has
    // finished, when no worker is still writing them.
    PoolSnapshot pools;
    std::string coin;
    PasswordChange password;
    PermissionLevels levels;
    RemoteRequest remote;
    // Copied from the client's context at each call, so they show the account and password the
    // tool used for the most recent exchange.
    std::string accountSeen, passwordSeen;

    // Each lambda captures this, so the returned exchanges must not outlive this FakeExchanges
    // object.
    OperationExchanges exchanges() {
        OperationExchanges e;
        // The coin is taken from the snapshot itself, so one call here stands for both the coin
        // and the pool configuration of a miner.
        e.configurePools = [this](CMinerInterface& c, const std::string& a, const PoolSnapshot& p) {
            record(c, "pools " + a, a);
            {
                std::lock_guard lock(mutex_);
                pools = p;
                coin = p.coin;
            }
            return result(a);
        };
        e.changePassword = [this](CMinerInterface& c, const std::string& a, const PasswordChange& p) {
            record(c, "password " + a, a);
            {
                std::lock_guard lock(mutex_);
                password = p;
            }
            return result(a);
        };
        e.setPermissions = [this](CMinerInterface& c, const std::string& a, const PermissionLevels& l) {
            record(c, "permissions " + a, a);
            {
                std::lock_guard lock(mutex_);
                levels = l;
            }
            return result(a);
        };
        e.runRemoteCommand = [this](CMinerInterface& c, const std::string& a, const RemoteRequest& r) {
            record(c, "remote " + a, a);
            {
                std::lock_guard lock(mutex_);
                remote = r;
            }
            return result(a);
        };
        return e;
    }

private:
    // onCall runs before mutex_ is taken: in the workers test it blocks until three exchanges are
    // active, and holding mutex_ here would keep the other workers out until the 30 s wait ran
    // out.
    void record(CMinerInterface& client, const std::string& entry, const std::string& address) {
        if (onCall) onCall(address);
        std::lock_guard lock(mutex_);
        log_.push_back(entry);
        // Read through the client's context, so the values reflect what the tool set up for the
        // exchange, not what the test passed in.
        accountSeen = client.context().accountName();
        passwordSeen = client.context().accountPassword();
    }
    // Looks up the configured outcome by address; an address absent from results gives Success
    // with an empty reason.
    OperationResult result(const std::string& address) {
        std::lock_guard lock(mutex_);  // not held by the caller
        OperationResult r;
        r.word = StatusWord::Success;
        if (auto it = results.find(address); it != results.end()) std::tie(r.word, r.reason) = it->second;
        // Always zero; the outcome is carried by the word and the reason only.
        r.status = 0;
        return r;
    }

    std::mutex mutex_;
    std::vector<std::string> log_;
};

using RunResult = testing::VerbRun;

// In process, with the fake exchanges.
RunResult runVerbs(const std::vector<std::string>& args, FakeExchanges& fake, const std::string& input = "",
                   bool progress = false) {
    // The progress flag is applied through the stream hook, so the in-process run writes progress
    // lines to standard error only when a test asks for them.
    return testing::runVerbsInProcess(args, fake.exchanges(), input,
                                      [progress](VerbStreams& streams) { streams.progress = progress; });
}

// The real binary, with its standard input, output and error apart; bounded. TARNIXTOOL_PASSWORD
// is set to `password` when one is given, else removed.
RunResult runTool(const std::vector<std::string>& args, const std::string& input = "",
                  std::chrono::milliseconds limit = 60s, const std::optional<std::string>& password = std::nullopt) {
    // Three pipes, all close-on-exec; after dup2 onto 0, 1 and 2 in the child the copies stay open
    // across execv while the originals close, so the child holds only its standard streams.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    // The child rewires its standard streams and changes the environment only in its own copy of
    // the process, so the test process keeps its own TARNIXTOOL_PASSWORD.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // With no password given the variable is removed rather than left as the test process had
        // it, so each run starts from a known environment.
        if (password) {
            ::setenv("TARNIXTOOL_PASSWORD", password->c_str(), 1);
        } else {
            ::unsetenv("TARNIXTOOL_PASSWORD");
        }
        // The binary path is argv[0] and the test's arguments follow; the terminating null pointer
        // is what execv needs to find the end.
        std::vector<char*> argv{const_cast<char*>(TARNIX_TOOL_BINARY)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::signal(SIGPIPE, SIG_IGN);
    // SIGPIPE is ignored just before this, so a child that exits without reading makes the write
    // fail instead of killing the test process; closing in[1] next lets the child see the end of
    // its input, which the password prompts rely on.
    if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {
    }
    ::close(in[1]);
    // Standard output and standard error are kept in separate strings, so a test can check that
    // results go only to one and the summary only to the other.
    RunResult r;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<pollfd> open{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    // Runs until both streams have reached end of file or the limit passes, whichever comes first.
    while (!open.empty() && std::chrono::steady_clock::now() < deadline) {
        // A 100 ms poll keeps the deadline checked even while the child is silent.
        if (::poll(open.data(), open.size(), 100) <= 0) continue;
        for (size_t i = 0; i < open.size();) {
            if (open[i].revents == 0) {
                ++i;
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(open[i].fd, buffer, sizeof buffer);
            // End of file or a read error closes that stream and removes it from the set; the
            // index is not advanced because the next entry has moved into its place.
            if (n <= 0) {
                ::close(open[i].fd);
                open.erase(open.begin() + static_cast<long>(i));
                continue;
            }
            (open[i].fd == out[0] ? r.out : r.err).append(buffer, static_cast<size_t>(n));
            ++i;
        }
    }
    // Any stream still open here means the deadline passed before the child closed its output.
    for (const pollfd& p : open) ::close(p.fd);
    int status = 0;
    // In that case the child is killed, so waitpid below cannot hang on a tool that does not
    // finish.
    if (!open.empty()) ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // A child ended by a signal, such as the kill above, reports -1 rather than an exit code.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::vector<std::string> lines(const std::string& text) { return testing::linesOf(text); }

// A program folder with short time-outs and known settings.
class VerbHome {
public:
    // Short time-outs keep failing detections quick. AccountName, the stored pool passwords, the
    // coin type and the permission levels give the defaults the tests check, and the frequency
    // bounds -10 to 100 make 101 and -11 out of range while -10 and 100 pass.
    VerbHome() {
        testing::writeFile(home_.file("setting/system.ini"),
                           "[SETTING]\nMinerTimeout=300\nMinerConnections=50\nAccountName=super\nIPSuffixSel=1\n"
                           "[POOLS]\nCoinType=2\nPwd1=stored1\nPwd2=stored2\nPwd3=stored3\n"
                           "[PERM]\nUser1Sel=2\nUser2Sel=1\nUser3Sel=0\n"
                           "[TOOL]\nFreqAdjustPercentMinimum=-10\nFreqAdjustPercentMaximum=100\n");
    }
    const std::string& path() const { return home_.path(); }
    std::string file(const std::string& name) const { return home_.file(name); }

private:
    testing::TempDir home_;
};

// Each case: the arguments after `--home DIR`, a text the error line must contain, and the input.
struct BadUsage {
    std::vector<std::string> args;
    std::string message;
    // Fed to standard input; only the password cases set it, to show how far the prompts get with
    // no line or with one line.
    std::string input;
};

// The listener's address: it must never see a connection from a bad usage.
constexpr const char* kTarget = "127.65.1.1";

// Also writes the files some cases read: a target file whose second line is malformed and an empty
// section list, so --sections finds no checked section.
std::vector<BadUsage> badUsages(const VerbHome& home) {
    const std::string t = kTarget;
    // A 193-character URL, long enough for the pool URL length check to refuse it.
    const std::string url193(193, 'u');
    testing::writeFile(home.file("bad-targets.txt"), t + "\n127.65.1.999\n");
    // Written empty so that --sections has nothing to choose and the no-target error mentions it.
    testing::writeFile(home.file("setting/ip.ini"), "");
    // Cases with two fields leave the input empty, so any prompt for a password sees the end of
    // input at once.
    return {
        {{}, "no verb given"},
        {{"frobnicate", t}, "unknown verb 'frobnicate'"},
        {{"--bogus", "reboot", t}, "unknown option '--bogus'"},
        {{"--workers", "0", "reboot", t}, "--workers needs a whole number"},
        {{"--workers", "many", "reboot", t}, "--workers needs a whole number"},
        {{"--workers"}, "--workers needs a value"},
        {{"reboot"}, "reboot: no target"},
        {{"reboot", "--sections"}, "reboot: no target (--sections: no checked section"},
        {{"reboot", t, "127.65.1"}, "malformed target '127.65.1'"},
        {{"reboot", "127.65.1.5-127.65.1.2", t}, "malformed target '127.65.1.5-127.65.1.2'"},
        {{"reboot", "127.65.1.1/33"}, "malformed target '127.65.1.1/33'"},
        {{"reboot", "--ip-file", home.file("missing.txt")}, "cannot read --ip-file " + home.file("missing.txt")},
        {{"reboot", "--ip-file", home.file("bad-targets.txt")}, "bad-targets.txt:2: 127.65.1.999"},
        {{"reboot", "--ip-file"}, "--ip-file needs a value"},
        {{"reboot", "--bogus", t}, "reboot: unknown option '--bogus'"},
        {{"reboot", "-x", t}, "reboot: unknown option '-x'"},
        {{"-x", "reboot", t}, "unknown option '-x'"},
        {{"reboot", "--account", "user1", t}, "goes before the verb"},
        {{"reboot", "--json=yes", t}, "--json takes no value"},
        {{"mining", t}, "is not one of resume|suspend"},
        {{"mining", "pause", t}, "'pause' is not one of resume|suspend"},
        {{"leds", "blink", t}, "not one of flash|normal"},
        {{"power-mode", "turbo", t}, "not one of normal|low|high"},
        {{"web-pools", "on", t}, "not one of enable|disable"},
        {{"api", "yes", t}, "not one of enable|disable"},
        {{"fast-boot", "1", t}, "not one of enable|disable"},
        {{"freq", "101", t}, "The input value is out of range"},
        {{"freq", "-11", t}, "The input value is out of range"},
        {{"freq", "ten", t}, "PERCENT must be a whole number"},
        {{"freq", t}, "PERCENT must be a whole number, not '127.65.1.1'"},
        {{"freq", "-5", "-x", t}, "freq: unknown option '-x'"},
        {{"export-log", t}, "export-log needs --dir DIR"},
        {{"export-log", "--dir", home.file("no-such-folder"), t}, "does not exist"},
        {{"pools", t}, "Please select Pool 1."},
        {{"pools", "--url2", "u", "--worker2", "w", t}, "Please select Pool 1."},
        {{"pools", "--url1", "u", t}, "--url1 needs --worker1"},
        {{"pools", "--url1", "u", "--worker1", "w", "--suffix2", "ip", t}, "--suffix2 needs --url2"},
        {{"pools", "--url1", "a b", "--worker1", "w", t}, "pools: --url1: Illegal input character."},
        {{"pools", "--url1", url193, "--worker1", "w", t}, "Pool 1 url is too long."},
        {{"pools", "--url1", "u", "--worker1", "w,x", t}, "pools: --worker1: Illegal input character."},
        // The pool password goes into the same text: a "::" in it would rewrite the other fields.
        {{"pools", "--url1", "u", "--worker1", "w", "--pwd1", "x::worker1::evil", t},
         "pools: --pwd1: Illegal input character."},
        {{"pools", "--url1", "u", "--worker1", "w", "--url2", "v", "--worker2", "w", "--pwd2", "a b", t},
         "pools: --pwd2: Illegal input character."},
        {{"pools", "--url1", "u", "--worker1", "w::worker1::evil", t}, "--worker1: Illegal input character."},
        {{"pools", "--url1", "u", "--worker1", "w", "--suffix1", "custom", t},
         "The custom suffix of worker 1 can not be empty."},
        {{"pools", "--url1", "u", "--worker1", "w", "--url3", "v", "--worker3", "w", "--suffix3", "custom-ip",
          "--custom3", std::string(33, 'c'), t},
         "The custom suffix of worker 3 is too long."},
        {{"pools", "--url1", "u", "--worker1", "w", "--suffix1", "custom", "--custom1", "a-b", t},
         "Invalid character -"},
        {{"pools", "--url1", "u", "--worker1", "w", "--suffix1", "bogus", t}, "--suffix1 must be none"},
        {{"pools", "--url1", "u", "--worker1", "w", "--coin", "ETH", t}, "--coin must be BTC, DCR or HC"},
        {{"password", t}, "password needs --account"},
        {{"password", "--account", "root", "--old", "a", "--new", "b", t}, "Unknown account root"},
        {{"password", "--account", "user1", t}, "Please input old password.", ""},
        {{"password", "--account", "user1", t}, "Please input new password.", "old\n"},
        {{"password", "--account", "user1", "--old", "a", "--new", std::string(33, 'n'), t},
         "The max password length is 32."},
        {{"permissions", "--user2", "3", t}, "The permission level of user2 must be 0, 1 or 2."},
        {{"permissions", "--user1", "x", t}, "The permission level of user1"},
    };
}

class OperationVerbs : public ::testing::Test {
protected:
    // Puts --home first, so every case runs against this fixture's folder with its known settings.
    std::vector<std::string> withHome(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--home", home_.path()});
        return args;
    }
    // Made anew for each test by the fixture, so settings files written by one test do not reach
    // another.
    VerbHome home_;
    FakeExchanges fake_;
};

// Two witnesses that nothing was sent: the fake exchanges must record no call, and the listener on
// the target address must see no connection.
TEST_F(OperationVerbs, EveryBadUsageExitsTwoWithOneLineAndSendsNothing) {
    LoopbackListener listener(kTarget);
    ASSERT_TRUE(listener.listening());
    for (const BadUsage& c : badUsages(home_)) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        // The joined arguments are passed along so a failing case shows which command line it was.
        testing::expectUsageError(runVerbs(withHome(c.args), fake_, c.input), c.message, shown);
    }
    EXPECT_EQ(fake_.calls(), 0);
    // connections() drains the backlog first, so even a connection made late in the last case is
    // counted.
    EXPECT_EQ(listener.connections(), 0);
}

// Runs the same bad usages through the real binary, where the real detection would connect, so
// only the listener can show that nothing went out.
TEST_F(OperationVerbs, TheBinaryRefusesBadUsageTheSameWayWithoutAConnection) {
    LoopbackListener listener(kTarget);
    ASSERT_TRUE(listener.listening());
    for (const BadUsage& c : badUsages(home_)) {
        // Without a verb the command line is not the verbs' (the binary names the word with its usage).
        if (!isOperationCommandLine(c.args)) continue;
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        testing::expectUsageError(runTool(withHome(c.args), c.input), c.message, shown);
    }
    EXPECT_EQ(listener.connections(), 0);

    // The listener does see a verb that may go ahead: the operation's detection connects.
    const RunResult r = runTool(withHome({"reboot", kTarget}));
    // The listener closes every connection at once, so the detection gets no answer and the miner
    // fails with exit code 1.
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, std::string(kTarget) + " Failed: no answer\n");
    // This shows the listener does see the tool's connections, so the zero above is not just a
    // listener that never counts.
    EXPECT_GT(listener.connections(), 0);
}

TEST_F(OperationVerbs, HelpListsTheVerbsAndEachVerbExplainsItself) {
    const RunResult all = runTool({"--help"});
    EXPECT_EQ(all.exitCode, 0);
    // Options before the verb, with or without a value, still make an operation command line.
    EXPECT_TRUE(isOperationCommandLine({"--json", "--home", "reboot", "--workers=3", "pools"}));
    EXPECT_FALSE(isOperationCommandLine({"--headless", "--http-port", "8800"}));
    // Here reboot is the value of --screenshot, not a verb.
    EXPECT_FALSE(isOperationCommandLine({"--screenshot", "reboot"})) << "a file named reboot";
    EXPECT_FALSE(isOperationCommandLine({"detect", "reboot"}));
    for (const char* verb :
         {"reboot", "mining resume|suspend", "dhcp", "factory-reset", "leds flash|normal", "power-mode normal|low|high",
          "web-pools enable|disable", "freq PERCENT", "api enable|disable", "fast-boot enable|disable", "export-log",
          "pools", "password", "permissions", "--ip-file FILE", "--sections", "--workers N", "--json",
          "TARNIXTOOL_PASSWORD"})
        EXPECT_NE(all.out.find(verb), std::string::npos) << verb;
    // Each verb's own help must contain the given text; the last entry uses the "--help VERB" form
    // instead of "VERB --help".
    const std::pair<const char*, const char*> verbs[] = {
        {"reboot", "reboot TARGET..."},       {"mining", "mining resume|suspend TARGET..."},
        {"export-log", "--dir DIR"},          {"pools", "--suffixN none|ip|custom|custom-ip"},
        {"password", "read as two"},          {"permissions", "--userN L"},
        {"freq", "FreqAdjustPercentMinimum"}, {"--help dhcp", "dhcp TARGET..."},
    };
    for (const auto& [verb, expected] : verbs) {
        const std::string v = verb;
        // substr(7) removes "--help " and leaves the verb name, for example "dhcp".
        const RunResult r = v.rfind("--help ", 0) == 0 ? runTool({"--help", v.substr(7)}) : runTool({verb, "--help"});
        EXPECT_EQ(r.exitCode, 0) << verb;
        EXPECT_NE(r.out.find(expected), std::string::npos) << verb << "\n" << r.out;
        EXPECT_NE(r.out.find("Exit status"), std::string::npos) << verb;
    }
}

// Nothing listens on these addresses: the detection fails at once and the fake exchange answers.
TEST_F(OperationVerbs, OneLinePerMinerOnceEachAndTheExitCode) {
    fake_.results["127.65.3.2"] = {StatusWord::Failed, ""};
    fake_.results["127.65.3.3"] = {StatusWord::Failed, "Incorrect Password"};
    RunResult r = runVerbs(withHome({"--yes", "reboot", "127.65.3.1", "127.65.3.1-127.65.3.3", "127.65.3.2"}), fake_);
    EXPECT_EQ(r.exitCode, 1);
    auto printed = lines(r.out);
    // Sorted because the workers may finish the miners in any order.
    std::sort(printed.begin(), printed.end());
    EXPECT_EQ(printed, (std::vector<std::string>{"127.65.3.1 Success", "127.65.3.2 Failed",
                                                 "127.65.3.3 Failed: Incorrect Password"}));
    // Goes to standard error, and counts reasons only where a failure has one: two failed, one of
    // them with Incorrect Password.
    EXPECT_EQ(r.err, "tarnixtool: 1 succeeded, 2 failed (1 Incorrect Password)\n") << "the summary names the reasons";
    EXPECT_EQ(fake_.calls(), 3);

    // --yes after the targets and --json before the verb are both accepted; each line is one JSON
    // object.
    r = runVerbs(withHome({"--json", "reboot", "127.65.3.1", "127.65.3.3", "--yes"}), fake_);
    EXPECT_EQ(r.exitCode, 1);
    printed = lines(r.out);
    std::sort(printed.begin(), printed.end());
    EXPECT_EQ(printed, (std::vector<std::string>{
                           "{\"ip\": \"127.65.3.1\", \"result\": \"Success\", \"ok\": true, \"reason\": \"\"}",
                           "{\"ip\": \"127.65.3.3\", \"result\": \"Failed\", "
                           "\"ok\": false, \"reason\": \"Incorrect Password\"}"}));

    // A reason holding double quotes and a backslash, to show both are escaped in the JSON text.
    fake_.results["127.65.3.4"] = {StatusWord::Failed, "say \"no\"\\"};
    r = runVerbs(withHome({"reboot", "--json", "127.65.3.4"}), fake_);
    EXPECT_EQ(r.out,
              "{\"ip\": \"127.65.3.4\", \"result\": \"Failed\", \"ok\": false, \"reason\": \"say \\\"no\\\"\\\\\"}\n");

    // With progress on, the progress line goes to standard error while standard output keeps only
    // the result line.
    r = runVerbs(withHome({"reboot", "127.65.3.1"}), fake_, "", true);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "127.65.3.1 Success\n") << "standard output carries the results only";
    EXPECT_NE(r.err.find("Progress: 1/1"), std::string::npos);
}

// A program folder without settings works with the built-in ones, and says so: a mistyped --home
// would otherwise fail every miner on keys nobody chose.
TEST_F(OperationVerbs, AMissingSettingsFileIsNamed) {
    const testing::TempDir fresh;
    // A folder that does not exist yet, as a mistyped --home would give.
    const std::string home = fresh.file("not-made-yet");
    const RunResult r = runVerbs({"--home", home, "reboot", "127.65.3.1"}, fake_);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "127.65.3.1 Success\n");
    // The warning names the missing settings file, then the summary follows as usual.
    EXPECT_EQ(r.err, "tarnixtool: warning: no " + home +
                         "/setting/system.ini; the built-in settings and protocol keys are used\n"
                         "tarnixtool: 1 succeeded, 0 failed\n");
    // The built-in settings also give the account name super.
    EXPECT_EQ(fake_.accountSeen, "super");
}

TEST_F(OperationVerbs, TargetsFromFilesAndSectionsInFirstSeenOrder) {
    testing::writeFile(home_.file("targets.txt"), "# shelf 1\n127.65.4.2\n127.65.4.1-127.65.4.3\n");
    ASSERT_TRUE(saveIpSections(home_.file("setting/ip.ini"),
                               {IpSection::range("127.65.4.3", "127.65.4.5", "a", true),
                                IpSection::range("127.65.4.9", "127.65.4.9", "unchecked", false)}));
    std::vector<std::string> order;
    std::mutex m;
    // With one worker the calls come one after another, so their order is the order in which
    // targets are handled.
    fake_.onCall = [&](const std::string& a) {
        std::lock_guard lock(m);
        order.push_back(a);
    };
    // Command line first, then the file, then the sections.
    const RunResult r = runVerbs(withHome({"--workers", "1", "--yes", "reboot", "127.65.4.4", "--ip-file",
                                           home_.file("targets.txt"), "--sections"}),
                                 fake_);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Trace: 4.4 from the command line; 4.2, 4.1 and 4.3 from the file (its second 4.2 dropped);
    // 4.5 from the section, whose 4.3 and 4.4 were already seen.
    EXPECT_EQ(order, (std::vector<std::string>{"127.65.4.4", "127.65.4.2", "127.65.4.1", "127.65.4.3", "127.65.4.5"}));
}

TEST_F(OperationVerbs, RemoteVerbsMapToTheirCommandAndParameter) {
    testing::TempDir folder;
    struct Case {
        std::vector<std::string> args;
        RemoteCommand command;
        int parameter;
    };
    // Each verb, with its word, maps to one remote command and a parameter; "+7" shows a leading
    // plus sign is taken as 7.
    const Case cases[] = {
        {{"reboot"}, RemoteCommand::Reboot, 0},
        {{"mining", "resume"}, RemoteCommand::MiningControl, 1},
        {{"mining", "suspend"}, RemoteCommand::MiningControl, 0},
        {{"dhcp"}, RemoteCommand::RestoreDhcp, 0},
        {{"factory-reset"}, RemoteCommand::RestoreFactory, 0},
        {{"leds", "flash"}, RemoteCommand::LedsFlash, 0},
        {{"leds", "normal"}, RemoteCommand::LedsNormal, 0},
        {{"power-mode", "normal"}, RemoteCommand::PerformanceMode, 0},
        {{"power-mode", "low"}, RemoteCommand::PerformanceMode, 1},
        {{"power-mode", "high"}, RemoteCommand::PerformanceMode, 2},
        {{"web-pools", "enable"}, RemoteCommand::WebPoolsSwitch, 1},
        {{"web-pools", "disable"}, RemoteCommand::WebPoolsSwitch, 0},
        {{"freq", "-10"}, RemoteCommand::AdjustFrequency, -10},
        {{"freq", "100"}, RemoteCommand::AdjustFrequency, 100},
        {{"freq", "+7"}, RemoteCommand::AdjustFrequency, 7},
        {{"api", "enable"}, RemoteCommand::ApiSwitch, 1},
        {{"api", "disable"}, RemoteCommand::ApiSwitch, 0},
        {{"fast-boot", "enable"}, RemoteCommand::FastBootSwitch, 1},
        {{"fast-boot", "disable"}, RemoteCommand::FastBootSwitch, 0},
        {{"export-log", "--dir", folder.path()}, RemoteCommand::ExportLog, 0},
    };
    // fake_.remote holds the last request only, so it is checked right after each run.
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("127.65.5.1");
        const RunResult r = runVerbs(withHome(args), fake_);
        ASSERT_EQ(r.exitCode, 0) << c.args[0] << " " << r.err;
        EXPECT_EQ(fake_.remote.command, c.command) << c.args[0];
        EXPECT_EQ(fake_.remote.parameter, c.parameter) << c.args[0];
        // Only the export verb carries a folder; every other command leaves it empty.
        EXPECT_EQ(fake_.remote.exportFolder, c.command == RemoteCommand::ExportLog ? folder.path() : "");
    }
}

TEST_F(OperationVerbs, PoolsTakeTheirDefaultsFromTheSettingsAndSendTheCoinFirst) {
    // --url3=VALUE and --url3 VALUE forms are mixed; pool 2 is not given and stays off.
    RunResult r = runVerbs(
        withHome({"pools", "--url1", "stratum+tcp://a:1", "--worker1", "rig", "--url3=stratum+tcp://c:3", "--worker3",
                  "rig3", "--pwd3", "given", "--suffix3", "custom-ip", "--custom3", "R7", "127.65.6.1"}),
        fake_);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "127.65.6.1 Success\n") << "the row shows the pool configuration's result";
    // One exchange call per miner carries both the coin and the pools.
    EXPECT_EQ(fake_.log(), (std::vector<std::string>{"pools 127.65.6.1"}));
    EXPECT_EQ(fake_.coin, "HC");  // CoinType 2
    const PoolSnapshot& p = fake_.pools;
    EXPECT_EQ(p.coin, "HC");
    // The coin came from CoinType in the settings, not from --coin.
    EXPECT_FALSE(p.coinRequested) << "the settings' coin was not asked for";
    EXPECT_EQ(p.ipSuffixSel, 1);
    EXPECT_TRUE(p.pools[0].enabled);
    EXPECT_EQ(p.pools[0].url, "stratum+tcp://a:1");
    EXPECT_EQ(p.pools[0].worker, "rig");
    // No --pwd1 was given, so Pwd1 from the settings is used.
    EXPECT_EQ(p.pools[0].password, "stored1");
    EXPECT_EQ(p.pools[0].suffix, SuffixRule::None);
    EXPECT_FALSE(p.pools[1].enabled);
    EXPECT_TRUE(p.pools[2].enabled);
    EXPECT_EQ(p.pools[2].password, "given");
    EXPECT_EQ(p.pools[2].suffix, SuffixRule::CustomWithIp);
    EXPECT_EQ(p.pools[2].customSuffix, "R7");

    // With --coin given, the coin is marked as requested, and the suffix rule ip applies to pool
    // 1.
    r = runVerbs(withHome({"pools", "--coin", "DCR", "--url1", "u", "--worker1", "w", "--suffix1", "ip", "127.65.6.1"}),
                 fake_);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(fake_.coin, "DCR");
    EXPECT_TRUE(fake_.pools.coinRequested);
    EXPECT_EQ(fake_.pools.pools[0].suffix, SuffixRule::Ip);
}

TEST_F(OperationVerbs, PasswordsComeFromStandardInputOrTheOptions) {
    // The carriage return is dropped from the first line, while its inner space is kept in the old
    // password.
    RunResult r = runVerbs(withHome({"password", "--account", "user1", "127.65.7.1"}), fake_, "old pass\r\nnew-pass\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(fake_.password.account, "user1");
    EXPECT_EQ(fake_.password.oldPassword, "old pass");
    EXPECT_EQ(fake_.password.newPassword, "new-pass");
    // None of the passwords may appear in the result lines.
    EXPECT_EQ(r.out.find("pass"), std::string::npos) << "no password is shown";

    // --account=admin form; with --old and --new given, standard input is not read.
    r = runVerbs(withHome({"password", "--account=admin", "--old", "a", "--new", "b", "127.65.7.1"}), fake_);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(fake_.password.account, "admin");
    EXPECT_EQ(fake_.password.oldPassword, "a");
    EXPECT_EQ(fake_.password.newPassword, "b");
}

TEST_F(OperationVerbs, PermissionLevelsDefaultToTheStoredOnes) {
    // No --userN option: all three levels come from the [PERM] settings 2, 1 and 0.
    RunResult r = runVerbs(withHome({"permissions", "127.65.8.1"}), fake_);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(fake_.levels.user1, 2);
    EXPECT_EQ(fake_.levels.user2, 1);
    EXPECT_EQ(fake_.levels.user3, 0);
    // Only the given levels change; user2 keeps its stored 1.
    r = runVerbs(withHome({"permissions", "--user3", "2", "--user1=0", "127.65.8.1"}), fake_);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(fake_.levels.user1, 0);
    EXPECT_EQ(fake_.levels.user2, 1);
    EXPECT_EQ(fake_.levels.user3, 2);
}

TEST_F(OperationVerbs, WorkingAccountAndPassword) {
    ::unsetenv("TARNIXTOOL_PASSWORD");
    // The environment variable was removed above, so the password comes from elsewhere.
    RunResult r = runVerbs(withHome({"reboot", "127.65.9.1"}), fake_);
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(fake_.accountSeen, "super");   // AccountName
    EXPECT_EQ(fake_.passwordSeen, "super");  // the account name, as the window starts with
    // With --account and no environment password, the password follows the new account name.
    r = runVerbs(withHome({"--account", "user2", "reboot", "127.65.9.1"}), fake_);
    EXPECT_EQ(fake_.accountSeen, "user2");
    EXPECT_EQ(fake_.passwordSeen, "user2");
    ::setenv("TARNIXTOOL_PASSWORD", "s3cret", 1);
    // The in-process run reads the test process's environment, so the variable is set for this run
    // only and removed again right after.
    r = runVerbs(withHome({"--account=user3", "reboot", "127.65.9.1"}), fake_);
    ::unsetenv("TARNIXTOOL_PASSWORD");
    EXPECT_EQ(fake_.accountSeen, "user3");
    EXPECT_EQ(fake_.passwordSeen, "s3cret");
    // The password must not appear on either stream.
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
}

TEST_F(OperationVerbs, WorkersBoundTheMinersHandledAtOnce) {
    std::mutex m;
    std::condition_variable cv;
    int active = 0, most = 0;
    bool opened = false;
    // Every call blocks until three calls are active at the same moment; the first time that
    // happens it opens the gate for all later calls, and most records the peak.
    fake_.onCall = [&](const std::string&) {
        std::unique_lock lock(m);
        ++active;
        most = std::max(most, active);
        if (active == 3) opened = true;
        cv.notify_all();
        // If fewer than three ran at once, this waits up to 30 s and most stays below 3; if more
        // than three ran at once, most exceeds 3.
        cv.wait_for(lock, 30s, [&] { return opened; });
        --active;
    };
    const RunResult r = runVerbs(withHome({"--workers", "3", "reboot", "127.65.10.1-127.65.10.20", "--yes"}), fake_);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(lines(r.out).size(), 20u);
    // With 20 targets and --workers 3, the peak must be exactly three.
    EXPECT_EQ(most, 3);
}

// --- The verbs against the simulated fleet ---

using testing::expectSent;
using testing::journalSize;
using testing::requestsSince;
using testing::Sent;

// A program folder with the simulator's protocol keys, the pool suffix and the stored levels.
testing::ToolHome fleetHome() {
    // A one-second time-out and the stored levels 2, 1 and 0 that the permissions case sends back.
    return testing::ToolHome({},
                             "MinerTimeout=1000\nMinerConnections=50\nIPSuffixSel=1\n"
                             "[PERM]\nUser1Sel=2\nUser2Sel=1\nUser3Sel=0");
}

// Sorted because the miners answer in any order.
std::vector<std::string> sortedLines(const std::string& text) {
    auto out = lines(text);
    std::sort(out.begin(), out.end());
    return out;
}

// The version probes (typed type 0) a miner received after journal line `from`.
int probesSince(const testing::MinerSim& sim, const std::string& address, size_t from) {
    // Counts from index `from` of this miner's journal, so earlier test steps are not counted.
    const auto all = sim.journal(address);
    int n = 0;
    // The comparison is true or false, which adds 1 or 0.
    for (size_t i = from; i < all.size(); ++i) n += all[i]["kind"].asString() == "typed" && all[i]["type"].asInt() == 0;
    return n;
}

// Each verb once on a version-14 and a version-12 miner: what the miners decoded, the result
// lines and the exit code. The verbs have no record list, so the version-14 miner's key B and
// fifth login field come from the detection of each exchange; one detection per exchange (two for
// a reboot, which renews the version just before its frame).
TEST(OperationVerbsOnTheFleet, EachVerbDoesItsWork) {
    // The version-14 miner has an aux value and both have firmware dates, which the led and export
    // cases need.
    testing::MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.68.6.1", "version": 14, "aux": "c0ffee", "firmwareDate": 20240611},
        {"address": "127.68.6.2", "version": 12, "firmwareDate": 20190802}
    ]})"))
        << sim.output();
    const testing::ToolHome home = fleetHome();
    testing::TempDir logs;
    const std::vector<std::string> miners = {"127.68.6.1", "127.68.6.2"};
    // Marks where this test's entries start in the journal, for the key B check at the end.
    const size_t keyBFrom = journalSize(sim, miners[0]);
    struct Case {
        std::vector<std::string> args;
        std::vector<Sent> sent;
        std::string effect;
        // One version probe per miner by default.
        int probes = 1;
        // Standard input for the case; only the password case uses it, old password then new.
        std::string input = {};
    } cases[] = {
        // One detection per miner and operation: the reboot reuses it.
        {{"reboot"}, {Sent::typed(8, "")}, "reboot"},
        {{"mining", "suspend"}, {Sent::typed(13, "8=0")}, "mining suspended"},
        {{"mining", "resume"}, {Sent::typed(13, "8=1")}, "mining resumed"},
        {{"dhcp"}, {Sent::typed(11, "")}, "restore DHCP"},
        {{"factory-reset"}, {Sent::typed(10, "")}, "restore factory settings"},
        {{"leds", "flash"}, {Sent::typed(1, ""), Sent::typed(13, "1=red 200 100 0|green 200 100 0")}, "leds flash"},
        {{"leds", "normal"}, {Sent::typed(1, ""), Sent::typed(13, "1=auto")}, "leds normal"},
        {{"power-mode", "low"}, {Sent::typed(5, "1")}, "performance mode 1"},
        {{"web-pools", "enable"}, {Sent::typed(12, "1")}, "web pools on"},
        {{"freq", "-10"}, {Sent::typed(13, "4=-10")}, "frequency -10"},
        {{"api", "disable"}, {Sent::typed(13, "6=0")}, "api off"},
        {{"fast-boot", "disable"}, {Sent::typed(13, "7=0")}, "fast boot off"},
        {{"export-log", "--dir", logs.path()}, {Sent::typed(13, "5=0"), Sent::typed(20, "")}, "log export"},
        {{"pools", "--coin", "DCR", "--url1", "stratum+tcp://pool.example.net:3333", "--worker1", "rig", "--suffix1",
          "custom", "--custom1", "R7"},
         {Sent::typed(6, "DCR"), Sent::typed(2, "0,stratum+tcp://pool.example.net:3333,rig.R7,FAILOVER,|")},
         "pools stratum+tcp://pool.example.net:3333 rig.R7",
         1},
        {{"password", "--account", "user1"},
         {Sent::typed(4, "5,5,3,user1user1n3w")},
         "password user1",
         1,
         "user1\nn3w\n"},
        {{"permissions", "--user3", "2"},
         {Sent::typed(14, "user1=2,user2=1,user3=2")},
         "permissions user1=2,user2=1,user3=2"},
    };
    // The label is the verb and its first option, such as "mining suspend".
    for (const Case& c : cases) {
        const std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        SCOPED_TRACE(label);
        // The journal size per miner before the run, so only this case's requests are compared.
        std::map<std::string, size_t> before;
        for (const auto& m : miners) before[m] = journalSize(sim, m);
        std::vector<std::string> args = {"--home", home.path(), "--yes"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), miners.begin(), miners.end());
        // Real binary, both miners as targets, --yes to skip the confirmation.
        const RunResult r = runTool(args, c.input);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "tarnixtool: 2 succeeded, 0 failed\n");
        EXPECT_EQ(sortedLines(r.out), (std::vector<std::string>{"127.68.6.1 Success", "127.68.6.2 Success"}));
        for (const auto& m : miners) {
            const auto sent = requestsSince(sim, m, before[m]);
            expectSent(sent, c.sent, label + " " + m);
            // A case that sends nothing has no last effect to check.
            if (!sent.empty()) {
                EXPECT_EQ(sent.back()["effect"].asString(), c.effect) << m;
            }
            // The probes are counted from the same starting point as the requests.
            EXPECT_EQ(probesSince(sim, m, before[m]), c.probes) << m;
        }
    }
    // Each export leaves a file whose name starts with the address and a dot.
    std::set<std::string> archives;
    for (const auto& entry : std::filesystem::directory_iterator(logs.path()))
        archives.insert(entry.path().filename().string().substr(0, 11));
    EXPECT_EQ(archives, (std::set<std::string>{"127.68.6.1.", "127.68.6.2."}));
    // Every frame after keyBFrom to the version-14 miner, except the probes, must use key B, five
    // login fields and the aux value configured for that miner.
    const auto journal = sim.journal(miners[0]);
    for (size_t i = keyBFrom; i < journal.size(); ++i) {
        if (journal[i]["type"].asInt() == 0) continue;
        EXPECT_EQ(journal[i]["key"].asString(), "B") << i;
        EXPECT_EQ(journal[i]["loginFields"].asInt(), 5) << i;
        EXPECT_EQ(journal[i]["apiData"].asString(), "c0ffee") << i;
    }
}

// Exit 0 when every miner succeeded, 1 when one failed (its configured result code), the same
// in JSON lines; a verb a legacy miner has no command for sends it nothing and fails.
TEST(OperationVerbsOnTheFleet, ExitCodesAndJsonLines) {
    testing::MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.68.7.1", "version": 12},
        {"address": "127.68.7.2", "version": 3},
        {"address": "127.68.7.3", "version": 12, "results": {"8": 7}}
    ]})"))
        << sim.output();
    const testing::ToolHome home = fleetHome();
    // Both succeed, so the exit code is 0; the legacy miner has a reboot command.
    RunResult r = runTool({"--home", home.path(), "--yes", "reboot", "127.68.7.1", "127.68.7.2"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(sortedLines(r.out), (std::vector<std::string>{"127.68.7.1 Success", "127.68.7.2 Success"}));

    const size_t before = journalSize(sim, "127.68.7.3");
    // One failure out of three is enough for exit code 1.
    r = runTool({"--home", home.path(), "reboot", "127.68.7.1-127.68.7.3", "--yes"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(sortedLines(r.out), (std::vector<std::string>{"127.68.7.1 Success", "127.68.7.2 Success",
                                                            "127.68.7.3 Failed: Miner Sys Error"}));
    // The refusing miner got exactly one request, type 8, and the journal shows the configured
    // result 7 that the line calls Miner Sys Error.
    const auto refused = requestsSince(sim, "127.68.7.3", before);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["type"].asInt(), 8);
    EXPECT_EQ(refused[0]["result"].asInt(), 7);

    // In JSON lines the same failure gives the same exit code and reason.
    r = runTool({"--home", home.path(), "--json", "--yes", "reboot", "127.68.7.3", "127.68.7.1"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(sortedLines(r.out),
              (std::vector<std::string>{
                  R"({"ip": "127.68.7.1", "result": "Success", "ok": true, "reason": ""})",
                  R"({"ip": "127.68.7.3", "result": "Failed", "ok": false, "reason": "Miner Sys Error"})"}));

    const size_t legacyBefore = journalSize(sim, "127.68.7.2");
    // Without --yes; the legacy miner has no DHCP command, so nothing is sent.
    r = runTool({"--home", home.path(), "--json", "dhcp", "127.68.7.2"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(
        r.out,
        "{\"ip\": \"127.68.7.2\", \"result\": \"Failed\", \"ok\": false, \"reason\": \"not supported on API 3\"}\n");
    // An empty expectation means no request reached the legacy miner.
    expectSent(requestsSince(sim, "127.68.7.2", legacyBefore), {}, "dhcp on a legacy miner");
}

// TARNIXTOOL_PASSWORD is the working password; a miner holding another one refuses with error 5.
TEST(OperationVerbsOnTheFleet, TheWorkingPasswordComesFromTheEnvironment) {
    testing::MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.68.8.1", "version": 12, "accounts": {"super": "farm-pw", "user2": "user2"}},
        {"address": "127.68.8.2", "version": 12}
    ]})"))
        << sim.output();
    const testing::ToolHome home = fleetHome();
    // For each environment setting: the two result lines and the exit code.
    struct Case {
        std::optional<std::string> password;
        const char* first;   // the result line of 127.68.8.1
        const char* second;  // of 127.68.8.2
        int exitCode;
    } cases[] = {
        {"farm-pw", "127.68.8.1 Success", "127.68.8.2 Failed: Incorrect Password", 1},
        // the account name, "super"
        {std::nullopt, "127.68.8.1 Failed: Incorrect Password", "127.68.8.2 Success", 1},
        {"super", "127.68.8.1 Failed: Incorrect Password", "127.68.8.2 Success", 1},
    };
    // Each case sends one reboot to each miner and checks the line against what the simulator
    // recorded.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password.value_or("(unset)"));
        std::map<std::string, size_t> before;
        for (const char* m : {"127.68.8.1", "127.68.8.2"}) before[m] = journalSize(sim, m);
        // The last argument sets or removes TARNIXTOOL_PASSWORD for the child only.
        const RunResult r =
            runTool({"--home", home.path(), "--yes", "reboot", "127.68.8.1", "127.68.8.2"}, "", 60s, c.password);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(sortedLines(r.out), (std::vector<std::string>{c.first, c.second}));
        // The farm password must not be echoed on either stream.
        EXPECT_EQ(r.out.find("farm-pw"), std::string::npos);
        EXPECT_EQ(r.err.find("farm-pw"), std::string::npos);
        for (const char* m : {"127.68.8.1", "127.68.8.2"}) {
            const auto sent = requestsSince(sim, m, before[m]);
            // Each miner receives the reboot frame even when the password is wrong; the refusal
            // comes back in its reply.
            ASSERT_EQ(sent.size(), 1u) << m;
            // Success in the expected line means the miner accepted the password.
            const bool ok = std::string(m) == "127.68.8.1" ? std::string(c.first).find("Success") != std::string::npos
                                                           : std::string(c.second).find("Success") != std::string::npos;
            EXPECT_EQ(sent[0]["type"].asInt(), 8) << m;
            EXPECT_EQ(sent[0]["account"].asString(), "super") << m;
            EXPECT_EQ(sent[0]["passwordOk"].asBool(), ok) << m;
            // An accepted password gives result 0, a refused one 5.
            EXPECT_EQ(sent[0]["result"].asInt(), ok ? 0 : 5) << m;
        }
    }
    // The working account's name goes with it.
    const RunResult r =
        runTool({"--home", home.path(), "--account", "user2", "reboot", "127.68.8.1"}, "", 60s, "user2");
    EXPECT_EQ(r.out, "127.68.8.1 Success\n") << r.err;
    // --password-stdin: the first line of standard input, before the environment.
    const RunResult piped =
        runTool({"--home", home.path(), "--password-stdin", "reboot", "127.68.8.1"}, "farm-pw\n", 60s, "super");
    // The first line of standard input is used even though the environment also holds a password.
    EXPECT_EQ(piped.out, "127.68.8.1 Success\n") << piped.err;
    EXPECT_EQ(piped.err.find("farm-pw"), std::string::npos);
}

}  // namespace
}  // namespace tarnix
