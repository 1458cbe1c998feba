// The command line as a whole: the option tables and their help, bad usage of every verb, the
// guard of the verbs that change several miners (--yes, --dry-run, the terminal question),
// escaped output, the configuration verbs `sections` and `settings`, the same settings errors
// for every verb, and crash dumps of a verb without the environment's values.
// Addresses: 127.163.0.0/16.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/operation_verbs.h"
#include "cli/confirmation.h"
#include "cli/option_table.h"
#include "cli/result_printer.h"
#include "cli/settings_verbs.h"
#include "cli/terminal_text.h"
#include "fleet/ip_sections.h"
#include "support/minersim_harness.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/verb_run.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::linesOf;
using testing::readAll;

// Puts the tool binary in front of the arguments, so each test passes only what follows it; the
// working directory and the time limit go to runCommand unchanged, with 60 seconds unless a test
// asks otherwise.
testing::CommandResult tool(std::vector<std::string> args, const std::string& working = {},
                            std::chrono::milliseconds limit = 60s) {
    args.insert(args.begin(), TARNIX_TOOL_BINARY);
    return testing::runCommand(args, working, limit);
}

// --- The option tables ---

TEST(CommandLine, EveryVerbsHelpListsEveryOptionItTakes) {
    // Each verb's option table drives its own help check, so an option added to a table fails this
    // test until the help prints it.
    for (const cli::VerbTable& verb : cli::verbTables()) {
        SCOPED_TRACE(std::string(verb.name));
        const auto help = tool({std::string(verb.name), "--help"}, {}, 20s);
        EXPECT_EQ(help.exitCode, 0) << help.output;
        EXPECT_NE(help.output.find("Usage: tarnixtool"), std::string::npos) << help.output;
        EXPECT_NE(help.output.find("Exit status"), std::string::npos) << help.output;
        for (const cli::OptionSpec& option : verb.options) {
            // An option with slots is numbered on the command line, so its help shows the name
            // with a trailing N; an option named "--url" with slots must appear as "--urlN".
            const std::string shown = std::string(option.name) + (option.slots > 0 ? "N" : "");
            EXPECT_NE(help.output.find(shown), std::string::npos) << shown << "\n" << help.output;
        }
        // A verb's globals field is a bit mask over the global options; each global whose bit is
        // set must appear in the verb's help, indented by two spaces.
        for (const cli::GlobalSpec& global : cli::globalOptions())
            if ((verb.globals & global.bit) != 0) {
                EXPECT_NE(help.output.find("  " + std::string(global.option.name)), std::string::npos)
                    << global.option.name;
            }
        // Comparing two bools checks both ways: the "--ip-file FILE" line appears when the verb
        // takes targets and is absent when it does not.
        EXPECT_EQ(help.output.find("--ip-file FILE") != std::string::npos, verb.targets);
        // `--help` before the verb is the verb's help too.
        EXPECT_EQ(tool({"--help", std::string(verb.name)}, {}, 20s).output, help.output);
    }
    // The options the hand-written help once left out.
    const auto listen = tool({"listen", "--help"}, {}, 20s).output;
    // These options of listen and bind are checked by name as well as through the table loop.
    EXPECT_NE(listen.find("--address A"), std::string::npos);
    EXPECT_NE(listen.find("--count N"), std::string::npos);
    EXPECT_NE(tool({"bind", "--help"}, {}, 20s).output.find("--save"), std::string::npos);
    // The program's help names every verb.
    const auto all = tool({"--help"}, {}, 20s);
    // The leading newline and two spaces make each verb name match only where it starts an
    // indented line of the program's help, not inside another verb's description.
    for (const cli::VerbTable& verb : cli::verbTables())
        EXPECT_NE(all.output.find("\n  " + std::string(verb.name)), std::string::npos) << verb.name;
}

// Every case runs the real binary against an empty home and expects exit status 2 with the message
// as the whole output.
TEST(CommandLine, BadUsageOfAnyVerbIsOneLineAndExitTwo) {
    testing::TempDir home;
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--bogus"}, "unknown argument '--bogus'"},
        {{"--lang", "fr", "reboot", "127.163.0.1"}, "--lang must be en or zh, not 'fr'"},
        {{"reboot", "127.163.0.1", "--workers"}, "reboot: --workers needs a value"},
        {{"reboot", "127.163.0.1", "--workers", "5001x"}, "--workers needs a whole number from 1 to 5000"},
        {{"reboot", "--yes=please", "127.163.0.1"}, "reboot: --yes takes no value"},
        {{"--json", "listen"}, "listen: --json is not an option of listen"},
        {{"listen", "--yes"}, "listen: unknown option '--yes'"},
        {{"listen", "rack"}, "listen: unexpected argument 'rack'"},
        {{"bind", "scan", "--save=1"}, "bind: --save takes no value"},
        {{"bind", "reboot", "--save"}, "--save belongs to bind scan"},
        {{"bind"}, "bind needs an operation"},
        {{"scan", "--sort", "127.163.0.1"}, "scan: unknown option '--sort'"},
        {{"listen", "-y"}, "listen: unknown option '--yes'"},
        {{"scan", "--format"}, "scan: --format needs a value"},
        {{"detect"}, "detect needs at least one address"},
        {{"detect", "--sections"}, "detect: unknown option '--sections'"},
        {{"sections"}, "sections needs list, add, remove, check or uncheck"},
        {{"sections", "frob"}, "the action is list, add, remove, check or uncheck, not 'frob'"},
        {{"sections", "add"}, "sections add needs one range"},
        {{"sections", "add", "10.0.0.1-10.0.0.300"}, "Invalid IP address (10.0.0.300)"},
        {{"sections", "add", "10.0.0.9-10.0.0.1"}, "The End IP is less than the Start IP."},
        {{"sections", "add", "10.0.0.1", "--remark", "IP File"}, "Invalid remark"},
        {{"sections", "add", "10.0.0.1", "--remark", "a\nb"}, "Invalid remark"},
        {{"sections", "list", "--off"}, "--remark and --off belong to sections add"},
        {{"sections", "remove", "1"}, "there is no section 1 (the list has 0)"},
        {{"sections", "check", "zero"}, "N must be a section number from 1"},
        {{"settings", "get"}, "settings get needs KEY"},
        {{"settings", "get", "NoSuchKey"}, "unknown key 'NoSuchKey'"},
        {{"settings", "set", "MinerConnections", "5001"}, "MinerConnections: a whole number from 1 to 5000"},
        {{"settings", "set", "AutoScanInterval", "0"}, "AutoScanInterval: a whole number from 1"},
        {{"settings", "set", "LangTypeSel", "en"}, "LangTypeSel: a whole number from 0 to 1, not 'en'"},
        {{"settings", "set", "PowerRate", "cheap"}, "PowerRate: a decimal number"},
        {{"settings", "set", "FrameKeyA", "00"}, "FrameKeyA: 64 hexadecimal digits"},
        {{"settings", "set", "MaintenanceCredential", "12345"}, "exactly 6 characters"},
        {{"settings", "set", "Worker1", "rig\x1b[31m"}, "no control characters"},
        {{"--lang", "zh", "sections", "add", "10.0.0.1-10.0.0.300"},
         "\xe9\x9d\x9e\xe6\xb3\x95IP\xe5\x9c\xb0\xe5\x9d\x80"},
        {{"pools", "--lang", "zh", "127.163.0.1"}, "pools: "},
    };
    // The same home serves every case; because each case must fail before anything is written, no
    // case leaves a file that changes the next one.
    for (const Case& c : cases) {
        // The global --home comes first, ahead of any global options the case itself puts before
        // its verb.
        std::vector<std::string> args{"--home", home.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = tool(args, {}, 20s);
        // Standard output and error come together here: the one line is all there is.
        testing::expectUsageError({r.exitCode, "", r.output}, c.message, c.message);
    }
    // All cases together created neither ip.ini nor system.ini, so a usage error stops each verb
    // before it writes a settings file.
    EXPECT_FALSE(fs::exists(home.file("setting/ip.ini"))) << "nothing written";
    EXPECT_FALSE(fs::exists(home.file("setting/system.ini")));
}

// A settings file that exists but cannot be read stops every verb the same way (nothing sent).
TEST(CommandLine, AnUnreadableSettingsFileStopsEveryVerb) {
    testing::TempDir home;
    // A directory stands at the settings file's path, so the path exists but cannot be read as a
    // file.
    fs::create_directories(home.file("setting/system.ini"));  // a folder where the file belongs
    testing::TempDir folder;
    const std::vector<std::vector<std::string>> commands = {
        {"reboot", "127.163.0.1"},
        {"--yes", "factory-reset", "127.163.0.1", "127.163.0.2"},
        {"export-log", "--dir", folder.path(), "127.163.0.1"},
        {"scan", "127.163.0.1"},
        {"detect", "127.163.0.1"},
        {"bind", "reboot"},
        {"listen", "--address", "127.163.0.1", "--port", "18874"},
        {"sections", "list"},
        {"settings", "get", "LangTypeSel"},
    };
    // Each verb, including the configuration verbs and listen, must stop with status 2 and name
    // both the settings path and the word "folder".
    for (const auto& command : commands) {
        std::vector<std::string> args{"--home", home.path()};
        args.insert(args.end(), command.begin(), command.end());
        // The trace names the verb, so a failing case shows which command it was.
        SCOPED_TRACE(command[0]);
        const auto r = tool(args, {}, 20s);
        EXPECT_EQ(r.exitCode, 2) << r.output;
        EXPECT_NE(r.output.find(home.file("setting/system.ini")), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("folder"), std::string::npos) << r.output;
    }
}

// --- Changing several miners ---

TEST(CommandLine, TheQuestionNamesTheVerbTheCountAndTheRange) {
    std::vector<std::string> addresses;
    for (uint32_t n = addressNumber("127.163.0.1"); n <= addressNumber("127.163.255.254"); ++n)
        addresses.push_back(addressText(n));
    // The question upper-cases the verb, groups the count with commas and joins the first and last
    // address of a run with an en dash.
    EXPECT_EQ(cli::confirmationQuestion("reboot", addresses),
              "About to REBOOT 65,534 addresses (127.163.0.1 \u2013 127.163.255.254). Continue? [y/N] ");
    // A verb of two words is upper-cased whole.
    EXPECT_EQ(cli::confirmationQuestion("mining suspend", {"127.163.0.1", "127.163.0.2"}),
              "About to MINING SUSPEND 2 addresses (127.163.0.1 \u2013 127.163.0.2). Continue? [y/N] ");
    // Every range shows, so a stray address cannot hide between the first and the last.
    struct Case {
        std::vector<std::string> addresses;
        const char* ranges;
    } cases[] = {
        {{"127.163.200.2", "10.9.9.9", "127.163.200.1"}, "10.9.9.9, 127.163.200.1 \u2013 127.163.200.2"},
        {{"127.163.0.9", "127.163.0.7", "127.163.0.5"}, "127.163.0.5, 127.163.0.7, 127.163.0.9"},
        {{"127.163.0.1", "127.163.0.3", "127.163.0.5", "127.163.0.7", "127.163.0.9"},
         "127.163.0.1, 127.163.0.3, 127.163.0.5 and 2 more ranges"},
        {{"127.163.0.1", "127.163.0.1", "127.163.0.2"}, "127.163.0.1 \u2013 127.163.0.2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cli::confirmationQuestion("reboot", c.addresses),
                  "About to REBOOT " + std::to_string(c.addresses.size()) + " addresses (" + c.ranges +
                      "). Continue? [y/N] ");
    // Digits are grouped by three from the right, so 999 stays as it is and 1048576 becomes
    // "1,048,576".
    const std::pair<unsigned long long, const char*> counts[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {65534, "65,534"}, {1048576, "1,048,576"}, {100000, "100,000"}};
    for (const auto& [n, text] : counts) EXPECT_EQ(cli::withThousands(n), text);
}

// In process: the answer on the terminal decides; nothing is sent without a yes.
TEST(CommandLine, OnATerminalTheOperatorIsAsked) {
    // One home for all cases; the verbs run in this process with the network exchange replaced by
    // a fake.
    testing::TempDir home;
    struct Case {
        std::vector<std::string> args;
        std::string answer;
        bool terminal;
        int exitCode;
        int calls;
    } cases[] = {
        {{"reboot", "127.163.1.1-127.163.1.3"}, "y\n", true, 0, 3},
        {{"reboot", "127.163.1.1-127.163.1.3"}, " YES \n", true, 0, 3},
        {{"reboot", "127.163.1.1-127.163.1.3"}, "n\n", true, 2, 0},
        {{"reboot", "127.163.1.1-127.163.1.3"}, "", true, 2, 0},
        {{"reboot", "127.163.1.1-127.163.1.3"}, "y\n", false, 2, 0},  // no terminal: --yes is needed
        {{"--yes", "reboot", "127.163.1.1-127.163.1.3"}, "", false, 0, 3},
        {{"reboot", "127.163.1.1"}, "", false, 0, 1},  // one address: no question
        {{"--dry-run", "reboot", "127.163.1.1-127.163.1.3"}, "", true, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--home", home.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0] + " answer '" + c.answer + "'" + (c.terminal ? " terminal" : ""));
        // Counts the remote commands the fake receives; a range of three addresses that goes ahead
        // gives 3, a refused one gives 0.
        std::atomic<int> calls{0};
        OperationExchanges exchanges;
        // The fake answers Success with status 0 for every request, so a case's exit status
        // depends only on the guard.
        exchanges.runRemoteCommand = [&](CMinerInterface&, const std::string&, const RemoteRequest&) {
            ++calls;
            OperationResult r;
            r.word = StatusWord::Success;
            r.status = 0;
            return r;
        };
        // The answer is the verb's standard input, and the hook decides whether the verb sees a
        // terminal.
        const testing::VerbRun run = testing::runVerbsInProcess(
            args, exchanges, c.answer, [&](VerbStreams& streams) { streams.terminal = c.terminal; });
        const int exitCode = run.exitCode;
        const std::string& printed = run.out;
        const std::string& errors = run.err;
        EXPECT_EQ(exitCode, c.exitCode) << errors;
        EXPECT_EQ(calls.load(), c.calls) << errors;
        // Only a terminal run whose first argument is reboot with one range target gets the
        // question: a single address has no dash and is not asked, and a run starting with
        // --dry-run is not asked either. "y" and " YES " go ahead; "n", an empty answer, and any
        // answer without a terminal are refused.
        const bool asked =
            c.terminal && c.args[0] == "reboot" && c.args.size() == 2 && c.args[1].find('-') != std::string::npos;
        EXPECT_EQ(errors.find("About to REBOOT 3 addresses (127.163.1.1 \u2013 127.163.1.3). Continue? [y/N]") !=
                      std::string::npos,
                  asked)
            << errors;
        // A refused run prints nothing on standard output and says on standard error that nothing
        // was sent.
        if (c.exitCode == 2) {
            EXPECT_EQ(printed, "");
            EXPECT_NE(errors.find("nothing sent"), std::string::npos) << errors;
        }
    }
}

// The real binary and simulated miners: without a terminal nothing reaches several miners before
// --yes; --dry-run shows each request (secrets as ***) and sends nothing.
TEST(CommandLine, YesAndDryRunAgainstTheFleet) {
    testing::MinerSim sim;
    // Two simulated miners; the simulator's journals show whether any request reached them.
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.163.2.1", "version": 12},
        {"address": "127.163.2.2", "version": 12}
    ]})"))
        << sim.output();
    // The stored pool password must never show in any output below, not even in a dry run.
    const testing::ToolHome home({}, "MinerTimeout=1000\nIPSuffixSel=1\n[POOLS]\nPwd1=pool-secret-1");
    const std::vector<std::string> miners{"127.163.2.1", "127.163.2.2"};
    // Sums both miners' journal entries; an unchanged sum after a run means neither miner received
    // anything.
    auto journals = [&] { return sim.journal(miners[0]).size() + sim.journal(miners[1]).size(); };
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::vector<std::string> lines;  // sorted; empty: not checked
        const char* message;
    } cases[] = {
        {{"reboot"}, 2, {}, "reboot: 2 addresses would be changed; without a terminal to ask, give --yes"},
        {{"pools", "--url1", "stratum+tcp://p.example:3333", "--worker1", "rig", "--suffix1", "ip"},
         2,
         {},
         "give --yes"},
        {{"--dry-run", "reboot"},
         0,
         {"127.163.2.1 would get: reboot", "127.163.2.2 would get: reboot"},
         "dry run, nothing sent to 2 addresses"},
        {{"pools", "--url1", "stratum+tcp://p.example:3333", "--worker1", "rig", "--suffix1", "ip", "--dry-run"},
         0,
         {"127.163.2.1 would get: coin BTC; pools 1: url stratum+tcp://p.example:3333 worker rig.2x1 password ***",
          "127.163.2.2 would get: coin BTC; pools 1: url stratum+tcp://p.example:3333 worker rig.2x2 password ***"},
         "dry run"},
        {{"password", "--account", "user1", "--old", "old-secret", "--new", "new-secret", "--dry-run"},
         0,
         {"127.163.2.1 would get: change the password of account user1 (old ***, new ***)",
          "127.163.2.2 would get: change the password of account user1 (old ***, new ***)"},
         "dry run"},
        {{"--dry-run", "freq", "-5"},
         0,
         {"127.163.2.1 would get: adjust frequency: -5%", "127.163.2.2 would get: adjust frequency: -5%"},
         "dry run"},
    };
    // Taken once before all cases, so every case, refused or dry run, must leave the journals as
    // they were.
    const size_t before = journals();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args{"--home", home.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The two miners go after the case's own arguments, as the verb's targets.
        args.insert(args.end(), miners.begin(), miners.end());
        const auto r = tool(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        // Secrets from the settings file and from the arguments must not appear anywhere; dry-run
        // lines show them as ***.
        for (const char* secret : {"pool-secret-1", "old-secret", "new-secret"})
            EXPECT_EQ(r.output.find(secret), std::string::npos) << secret;
        if (!c.lines.empty()) {
            std::vector<std::string> printed;
            // Only the dry-run request lines are compared, sorted, so the test does not depend on
            // which miner is handled first.
            for (const std::string& line : linesOf(r.output))
                if (line.find("would get") != std::string::npos) printed.push_back(line);
            std::sort(printed.begin(), printed.end());
            EXPECT_EQ(printed, c.lines);
        }
        EXPECT_EQ(journals(), before) << "nothing sent";
    }
    // --json --dry-run: one object a line, still nothing sent.
    {
        // With --json each dry-run request is one object on its own line.
        const auto r = tool({"--home", home.path(), "--json", "--dry-run", "reboot", miners[0], miners[1]});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        std::vector<std::string> objects;
        for (const std::string& line : linesOf(r.output))
            if (line.rfind("{", 0) == 0) objects.push_back(line);
        std::sort(objects.begin(), objects.end());
        EXPECT_EQ(objects, (std::vector<std::string>{R"({"ip": "127.163.2.1", "dryRun": true, "request": "reboot"})",
                                                     R"({"ip": "127.163.2.2", "dryRun": true, "request": "reboot"})"}));
        EXPECT_EQ(journals(), before) << "nothing sent";
    }
    // The verbs that change nothing accept --yes and --dry-run (a wrapper may always pass them).
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--yes", "--dry-run", "detect", miners[0]},
          std::vector<std::string>{"detect", "-y", miners[0]},
          std::vector<std::string>{"scan", "--yes", "--dry-run", "--format", "csv", miners[0]}}) {
        // Verbs that change nothing take --yes, -y and --dry-run, still run, and print the miner's
        // address with status 0.
        std::vector<std::string> full{"--home", home.path()};
        full.insert(full.end(), args.begin(), args.end());
        const auto r = tool(full);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find("127.163.2.1"), std::string::npos) << r.output;
    }
    // With -y (--yes) the same command goes ahead.
    const size_t beforeReboot = journals();
    // The short -y after the verb has the same effect as --yes, and the summary on the output
    // counts both miners as succeeded.
    const auto r = tool({"--home", home.path(), "reboot", "-y", miners[0], miners[1]});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("tarnixtool: 2 succeeded, 0 failed"), std::string::npos) << r.output;
    // This time the journals must grow, so the earlier runs left them unchanged because of the
    // guard, not because the miners could not be reached.
    EXPECT_GT(journals(), beforeReboot);
}

// The binding list's verbs under the same guard: set-ip and reboot change every listed miner.
TEST(CommandLine, BindChangesAreGuardedToo) {
    testing::MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.163.8.1", "version": 12},
        {"address": "127.163.8.2", "version": 12}
    ]})"))
        << sim.output();
    const testing::ToolHome home({}, "MinerTimeout=1000");
    testing::writeFile(home.file("setting/ip-binding.ini"),
                       "[IP]\nCount=2\nIP0=1,127.163.8.1,AA:BB:CC:DD:EE:01,1-1-1-1,t,127.163.9.1,,\n"
                       "IP1=2,127.163.8.2,AA:BB:CC:DD:EE:02,1-1-1-2,t,127.163.9.2,,\n");
    // The same journal sum as above, over the two listed miners.
    const auto journals = [&] { return sim.journal("127.163.8.1").size() + sim.journal("127.163.8.2").size(); };
    const size_t before = journals();
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* expected;
    } cases[] = {
        {{"bind", "reboot"}, 2, "bind reboot: 2 addresses would be changed; without a terminal to ask, give --yes"},
        {{"bind", "set-ip"}, 2, "give --yes"},
        {{"bind", "set-ip", "--dry-run", "--gateway", "127.163.9.254"},
         0,
         "127.163.8.2 would get: static address 127.163.9.2 (netmask 255.255.255.0, gateway 127.163.9.254"},
        {{"--dry-run", "bind", "reboot"}, 0, "127.163.8.1 would get: reboot"},
        {{"bind", "scan", "--dry-run", "127.163.8.1-127.163.8.2"}, 0, "127.163.8.2 would get: a query of its identity"},
    };
    // bind reboot and set-ip without --yes are refused, the dry runs only describe, and bind scan
    // with --dry-run describes a query; none of them may add a journal entry.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        std::vector<std::string> args{"--home", home.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = tool(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
        EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
        EXPECT_EQ(journals(), before) << "nothing sent";
    }
    // With --yes before the verb the binding list's reboot goes ahead and reaches the miners.
    const auto r = tool({"--home", home.path(), "--yes", "bind", "reboot"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_GT(journals(), before);
}

// --- Output ---

TEST(CommandLine, ControlCharactersAreEscapedInText) {
    // C0 controls, DEL and C1 controls become escapes, both as the UTF-8 form of U+009B and as the
    // raw byte; CR, LF and TAB use \r, \n and \t. The five-byte string keeps its NUL, shown as
    // \x00. Multibyte text and the bytes 0xff 0xfe stay unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"Success", "Success"},
        {"\x1b[31mFAKE\n127.0.0.1 Success", "\\x1b[31mFAKE\\n127.0.0.1 Success"},
        {"a\rb\tc\x7f"
         "d",
         "a\\rb\\tc\\x7fd"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\xc2\x9b"
         "2J",
         "\\xc2\\x9b2J"},  // U+009B, the 8-bit CSI
        {"\x9b"
         "2J",
         "\\x9b2J"},                   // a raw C1 byte
        {"正常运行 é", "正常运行 é"},  // text stays text
        {"\xff\xfe", "\xff\xfe"},      // not a control: left for the UTF-8 conversion
    };
    for (const auto& [raw, shown] : cases) EXPECT_EQ(cli::escapeControls(raw), shown) << shown;

    // A result word and a reason cannot forge a line; JSON escapes as JSON does.
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    // With the third argument false the printer writes text lines; the JSON test below passes true
    // and gets one object a line.
    cli::ResultPrinter printer(out, err, false, 2, false);
    printer.print("127.163.3.1", "FAKE\x1b[31m\n127.163.3.2 Success", false, "bad\nreason");
    printer.print("127.163.3.2", "Success", true);
    printer.printSummary();
    const std::string text = readAll(out);
    EXPECT_EQ(linesOf(text), (std::vector<std::string>{"127.163.3.1 FAKE\\x1b[31m\\n127.163.3.2 Success: bad\\nreason",
                                                       "127.163.3.2 Success"}));
    // The summary goes to standard error and lists each failure reason with its count in
    // parentheses.
    EXPECT_EQ(readAll(err), "tarnixtool: 1 succeeded, 1 failed (1 bad\\nreason)\n");
    EXPECT_EQ(cli::ResultPrinter::jsonLine("127.163.3.1", "x\x1b", false, "no answer"),
              R"({"ip": "127.163.3.1", "result": "x\u001b", "ok": false, "reason": "no answer"})");
}

// Six results: Success and Transferred count as succeeded, four as failed. The failure without a
// reason adds to "4 failed" but gets no bucket.
TEST(CommandLine, TheSummaryCountsFailuresByReason) {
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    cli::ResultPrinter printer(out, err, false, 6, false);
    printer.print("127.163.4.1", "Success", true);
    printer.print("127.163.4.2", "Failed", false, "unreachable");
    printer.print("127.163.4.3", "Failed", false, "no answer");
    printer.print("127.163.4.4", "Failed", false, "unreachable");
    printer.print("127.163.4.5", "Failed", false);
    printer.print("127.163.4.6", "Transferred", true);
    printer.printSummary();
    EXPECT_EQ(printer.failed(), 4u);
    // Index 1 is the second line printed, so in text mode lines come out in the order they are
    // printed.
    EXPECT_EQ(linesOf(readAll(out))[1], "127.163.4.2 Failed: unreachable");
    EXPECT_EQ(readAll(err), "tarnixtool: 2 succeeded, 4 failed (2 unreachable, 1 no answer)\n");
}

// One bucket per first cause; unknown outcomes apart, "ok": null; --sort keeps the target order;
// the exit status of each mix.
TEST(CommandLine, UnknownOutcomesAndFirstCauses) {
    const std::vector<std::string> applied{"coin"};
    struct Line {
        const char* address;
        const char* word;
        Outcome outcome;
        const char* reason;
        const char* cause;
    } lines[] = {
        {"127.163.5.3", "Failed", Outcome::Failed, "coin set; pools not set: No Permission", "No Permission"},
        {"127.163.5.1", "Failed", Outcome::Failed, "No Permission", ""},
        {"127.163.5.2", "Unknown", Outcome::Unknown, "stopped after sending", ""},
        {"127.163.5.4", "Failed", Outcome::Failed, "refused by the miner (error code 1)", "refused by the miner"},
        {"127.163.5.5", "Success", Outcome::Succeeded, "", ""},
    };
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    // JSON output for six expected targets.
    cli::ResultPrinter printer(out, err, true, 6, false);
    // Lines are written in this target order, not the order they are printed: the print order is
    // .3, .1, .2, .4, .5, yet the output runs from .1 to .6.
    printer.keepOrder({"127.163.5.1", "127.163.5.2", "127.163.5.3", "127.163.5.4", "127.163.5.5", "127.163.5.6"});
    // A line's cause picks its summary bucket, and an empty cause falls back to the reason: .1
    // with reason "No Permission" and .3 with cause "No Permission" make "2 No Permission", and
    // the unknown .2 counts under "stopped after sending".
    for (const Line& l : lines)
        printer.print(l.address, cli::ResultLine{l.word, l.outcome, l.reason, l.cause,
                                                 std::string(l.address) == "127.163.5.3" ? &applied : nullptr});
    // The first line for a miner stands; this Success for .1 changes neither its Failed object nor
    // the counts.
    printer.print("127.163.5.1", "Success", true);  // a second line for a miner is not printed
    // While a target has no line the exit status is 1, even before finish.
    EXPECT_EQ(printer.exitStatus(), 1) << "one target has no line yet";
    // An unknown outcome shows "ok": null and is counted apart from the failures.
    printer.print("127.163.5.6", cli::ResultLine{"Unknown", Outcome::Unknown, "no reply", {}, nullptr});
    // finish writes the lines kept back by keepOrder, then the summary is printed.
    printer.finish();
    printer.printSummary();
    EXPECT_EQ(
        linesOf(readAll(out)),
        (std::vector<std::string>{
            R"({"ip": "127.163.5.1", "result": "Failed", "ok": false, "reason": "No Permission"})",
            R"({"ip": "127.163.5.2", "result": "Unknown", "ok": null, "reason": "stopped after sending"})",
            R"({"ip": "127.163.5.3", "result": "Failed", "ok": false, "reason": "coin set; pools not set: No Permission", "applied": ["coin"]})",
            R"j({"ip": "127.163.5.4", "result": "Failed", "ok": false, "reason": "refused by the miner (error code 1)"})j",
            R"({"ip": "127.163.5.5", "result": "Success", "ok": true, "reason": ""})",
            R"({"ip": "127.163.5.6", "result": "Unknown", "ok": null, "reason": "no reply"})"}));
    EXPECT_EQ(readAll(err),
              "tarnixtool: 1 succeeded, 3 failed (2 No Permission, 1 refused by the miner), 2 unknown (1 no reply, 1 "
              "stopped after sending)\n");
    // Failures and unknowns together give exit status 1.
    EXPECT_EQ(printer.exitStatus(), 1);
    struct Status {
        size_t total, done, failed, unknown;
        int exit;
    } statuses[] = {{3, 3, 0, 0, 0}, {3, 3, 1, 1, 1}, {3, 3, 0, 1, 3}, {3, 2, 0, 0, 1}, {3, 2, 0, 1, 1}};
    for (const Status& st : statuses)
        EXPECT_EQ(cli::outcomeExitStatus(st.total, st.done, st.failed, st.unknown), st.exit);
}

// --- Configuration verbs ---

std::vector<std::string> homeArgs(const testing::TempDir& home, std::vector<std::string> args) {
    // --home goes in front of the verb's arguments.
    args.insert(args.begin(), {"--home", home.path()});
    return args;
}

// Calls a verb's entry function directly: output and error go to temporary files and the input
// string becomes standard input. Error output is read and dropped, output is returned through
// printed when asked for, and the verb's status is returned as it is.
int runIn(int (*verb)(const std::vector<std::string>&, const cli::VerbStreams&), const std::vector<std::string>& args,
          std::string* printed = nullptr, const std::string& input = "") {
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    std::istringstream in(input);
    cli::VerbStreams streams;
    streams.out = out;
    streams.err = err;
    streams.in = &in;
    const int code = verb(args, streams);
    const std::string o = readAll(out);
    readAll(err);
    if (printed != nullptr) *printed = o;
    return code;
}

TEST(CommandLine, SectionsWritesTheFileAsTheRangeManagerDoes) {
    testing::TempDir home;
    // Each call prepends "sections" and the home, so steps read like the command line.
    const auto sections = [&](std::vector<std::string> args, std::string* printed = nullptr) {
        args.insert(args.begin(), "sections");
        return runIn(cli::runSectionsCommandLine, homeArgs(home, args), printed);
    };
    // After these steps: row 1 rack-A is unchecked, row 2 the single address is removed, row 3
    // rack C, added with --off, is checked, and row 4 tail stays checked, so three rows remain,
    // matching the window's rows below.
    ASSERT_EQ(sections({"add", "10.0.0.1-10.0.0.254", "--remark", "rack-A"}), 0);
    ASSERT_EQ(sections({"add", "10.0.1.7"}), 0);
    // The "A ~ B" form is accepted as a range, as is "A-B".
    ASSERT_EQ(sections({"add", "10.0.2.1 ~ 10.0.2.9", "--remark", "rack C", "--off"}), 0);
    ASSERT_EQ(sections({"add", "10.0.3.1-10.0.3.2", "--remark", "tail"}), 0);
    ASSERT_EQ(sections({"uncheck", "1"}), 0);
    ASSERT_EQ(sections({"check", "3"}), 0);
    ASSERT_EQ(sections({"remove", "2"}), 0);

    // The window's save of the same rows (a file of 4 rows saved as 3: no stale keys).
    testing::TempDir window;
    fs::create_directories(window.file("setting"));
    const std::vector<IpSection> rows = {IpSection::range("10.0.0.1", "10.0.0.254", "rack-A", false),
                                         IpSection::range("10.0.2.1", "10.0.2.9", "rack C", true),
                                         IpSection::range("10.0.3.1", "10.0.3.2", "tail", true)};
    // The window's save of the same three rows must give the same bytes as the verb's four-row
    // file after the remove, so no key of the dropped fourth row is left behind.
    ASSERT_TRUE(saveIpSections(window.file("setting/ip.ini"), rows));
    EXPECT_EQ(testing::readFile(home.file("setting/ip.ini")), testing::readFile(window.file("setting/ip.ini")));

    std::string listed;
    // Each listed row shows its number, [x] or [ ] for checked, the range and, after two spaces,
    // its remark.
    ASSERT_EQ(sections({"list"}, &listed), 0);
    EXPECT_EQ(
        listed,
        "1 [ ] 10.0.0.1 ~ 10.0.0.254  rack-A\n2 [x] 10.0.2.1 ~ 10.0.2.9  rack C\n3 [x] 10.0.3.1 ~ 10.0.3.2  tail\n");
    // Only checked rows expand: rack C gives 9 addresses and tail gives 2, while the 254 of the
    // unchecked rack-A are left out.
    const Expansion e = expandSections(loadIpSections(home.file("setting/ip.ini")), home.file("IP"));
    EXPECT_EQ(e.addresses.size(), 9u + 2u);

    // Removing an imported file's row removes its copy, as the window's Delete does.
    fs::create_directories(home.file("IP"));
    // A row of kind file names a copy kept in the home's IP folder.
    testing::writeFile(home.file("IP/shelf.txt"), "10.0.9.1\n");
    std::vector<IpSection> withFile = loadIpSections(home.file("setting/ip.ini"));
    withFile.push_back(IpSection::file("shelf.txt"));
    ASSERT_TRUE(saveIpSections(home.file("setting/ip.ini"), withFile));
    // Removing that fourth row deletes its copy as well and leaves the three range rows.
    ASSERT_EQ(sections({"remove", "4"}), 0);
    EXPECT_FALSE(fs::exists(home.file("IP/shelf.txt")));
    EXPECT_EQ(loadIpSections(home.file("setting/ip.ini")).size(), 3u);
}

TEST(CommandLine, SettingsChecksTypesAndRangesAndKeepsSecrets) {
    testing::TempDir home;
    const auto settings = [&](std::vector<std::string> args, std::string* printed = nullptr,
                              const std::string& input = "") {
        args.insert(args.begin(), "settings");
        return runIn(cli::runSettingsCommandLine, homeArgs(home, args), printed, input);
    };
    std::string printed;
    ASSERT_EQ(settings({"get", "MinerConnections"}, &printed), 0);
    // With no settings file, a get prints the default.
    EXPECT_EQ(printed, "100\n") << "the default";
    ASSERT_EQ(settings({"set", "MinerConnections", "5000"}), 0);
    // A key may carry its section, in any letter case; this one is stored as TOOL /
    // FreqAdjustPercentMinimum, as the file checks below show.
    ASSERT_EQ(settings({"set", "tool.freqadjustpercentminimum", "-20"}), 0);
    ASSERT_EQ(settings({"set", "LangTypeSel", "1"}), 0);
    ASSERT_EQ(settings({"set", "PowerEfficiency", "85.5"}), 0);
    // "-" takes the value from standard input without its trailing newline, so the file holds
    // "pool-pw".
    ASSERT_EQ(settings({"set", "Pwd1", "-"}, nullptr, "pool-pw\n"), 0);
    // Out of range: the verb returns 2.
    EXPECT_EQ(settings({"set", "MinerConnections", "5001"}), 2);
    // A section prefix must be the key's own section; Dns under SETTING is refused.
    EXPECT_EQ(settings({"set", "SETTING.Dns", "1.1.1.1"}), 2) << "Dns is in NETWORK";
    // Without a section, a key is found in any letter case.
    ASSERT_EQ(settings({"get", "minerconnections"}, &printed), 0);
    EXPECT_EQ(printed, "5000\n");
    ASSERT_EQ(settings({"get", "FreqAdjustPercentMinimum"}, &printed), 0);
    EXPECT_EQ(printed, "-20\n");
    ASSERT_EQ(settings({"get", "Pwd1"}, &printed), 0);
    // A secret key reads back as *** and never as its value.
    EXPECT_EQ(printed, "***\n");
    ASSERT_EQ(settings({"list"}, &printed), 0);
    // list prints keys as SECTION.Key=value and masks the secret as well.
    EXPECT_EQ(printed.find("pool-pw"), std::string::npos);
    EXPECT_NE(printed.find("SETTING.MinerConnections=5000"), std::string::npos) << printed;

    const IniFile file(home.file("setting/system.ini"));
    EXPECT_EQ(file.readString("SETTING", "MinerConnections", ""), "5000");
    EXPECT_EQ(file.readString("TOOL", "FreqAdjustPercentMinimum", ""), "-20");
    EXPECT_EQ(file.readString("POOLS", "Pwd1", ""), "pool-pw");
    EXPECT_EQ(file.readString("POWER", "PowerEfficiency", ""), "85.5");
    // The settings loader reads what the verb wrote, so both agree on sections and keys.
    const ToolSettings loaded = loadAllSettings(file);
    EXPECT_EQ(loaded.minerConnections, 5000);
    EXPECT_EQ(loaded.langTypeSel, 1);
    EXPECT_EQ(loaded.pools[0].password, "pool-pw");

    // Every key of the table reads back what the settings code loads.
    for (const SettingKeySpec& spec : settingKeys()) {
        // For every key spec, its "SECTION.Key" name finds that very spec (the same pointer); a
        // non-text value never prints empty.
        EXPECT_EQ(findSettingKey(std::string(spec.section) + "." + std::string(spec.key)), &spec) << spec.key;
        EXPECT_FALSE(settingValueText(spec, loaded).empty() && spec.kind != SettingKind::Text) << spec.key;
        // The default value of each non-secret, non-text key passes that key's own check, so the
        // defaults lie within the ranges the verb enforces.
        if (!spec.secret && spec.kind != SettingKind::Text) {
            EXPECT_EQ(checkSettingValue(spec, settingValueText(spec, ToolSettings())), std::nullopt) << spec.key;
        }
    }
}

// --lang reaches the monitoring core as LangTypeSel would, for that run only.
TEST(CommandLine, LangOverridesTheLanguageOfTheRun) {
    testing::MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [{"address": "127.163.6.1", "version": 12}]})")) << sim.output();
    // The stored language is 0; the scan's status text for that setting is the second byte string
    // below.
    const testing::ToolHome home({{"127.163.6.1", "127.163.6.1"}}, "LangTypeSel=0\nMinerTimeout=1000");
    testing::TempDir working;
    const std::string english = "\"Running\"", chinese = "\"\xe6\xad\xa3\xe5\xb8\xb8\xe8\xbf\x90\xe8\xa1\x8c\"";
    // Without --lang, the one-shot headless scan prints the stored language's status text.
    const auto asStored = tool({"--home", home.path(), "--headless", "--once"}, working.path(), 120s);
    EXPECT_NE(asStored.output.find(chinese), std::string::npos) << asStored.output;
    // --lang en switches the status text to "Running" and removes the other one from the output.
    const auto overridden = tool({"--home", home.path(), "--lang", "en", "--headless", "--once"}, working.path(), 120s);
    EXPECT_EQ(overridden.exitCode, 0) << overridden.output;
    EXPECT_NE(overridden.output.find(english), std::string::npos) << overridden.output;
    EXPECT_EQ(overridden.output.find(chinese), std::string::npos) << overridden.output;
    // The stored LangTypeSel is still 0: --lang holds for the run only.
    EXPECT_EQ(IniFile(home.file("setting/system.ini")).readString("SETTING", "LangTypeSel", ""), "0")
        << "nothing written";
}

// --- Crash dumps of a verb ---

std::vector<fs::path> dumpsIn(const std::string& folder) {
    // Collects files in the folder whose names start with "minidump"; the error_code form of the
    // iterator gives an empty list for a missing folder instead of throwing.
    std::vector<fs::path> dumps;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().filename().string().rfind("minidump", 0) == 0) dumps.push_back(e.path());
    return dumps;
}

// The variables set here are inherited by the child processes. The ASAN_OPTIONS values keep
// AddressSanitizer from taking SIGSEGV, so the tool's own handler writes the dump in a sanitizer
// build.
TEST(CommandLine, AVerbsCrashDumpNamesTheEnvironmentWithoutItsValues) {
    ::setenv("ASAN_OPTIONS", "handle_segv=0:allow_user_segv_handler=1:detect_leaks=0", 1);
    ::setenv("TARNIXTOOL_PASSWORD", "env-secret-4711", 1);
    ::setenv("TARNIX_TEST_TOKEN", "token-value-0815", 1);
    testing::TempDir home;
    // A pool password in the settings file must not reach the dump either.
    testing::writeFile(home.file("setting/system.ini"), "[POOLS]\nPwd1=pool-secret-2323\n");

    // A running verb killed with SIGSEGV; and a crash on the main thread, whose stack lies next to
    // the environment's strings.
    {
        testing::TempDir working;
        testing::ChildProcess listen;
        ASSERT_TRUE(listen.start(
            {TARNIX_TOOL_BINARY, "--home", home.path(), "listen", "--address", "127.163.5.1", "--port", "18875"},
            working.path()));
        ASSERT_TRUE(listen.waitForOutput("listening on", 20s)) << listen.output();
        // The crash handler must answer a SIGSEGV delivered from outside while listen waits for
        // announcements.
        listen.signal(SIGSEGV);
        EXPECT_EQ(listen.finish(20s), -1) << listen.output();
        // The dump goes to the log folder under the child's working directory, which is why each
        // child gets its own folder.
        const auto dumps = dumpsIn(working.file("log"));
        ASSERT_EQ(dumps.size(), 1u) << "the verb installed the crash handler";
        const std::string dump = testing::readFile(dumps[0].string());
        // The environment section lists names, one per line, and none of the values.
        EXPECT_NE(dump.find("== environment (names only) ==\n"), std::string::npos);
        EXPECT_NE(dump.find("\nTARNIXTOOL_PASSWORD\n"), std::string::npos);
        EXPECT_NE(dump.find("\nTARNIX_TEST_TOKEN\n"), std::string::npos);
        for (const char* secret : {"env-secret-4711", "token-value-0815", "pool-secret-2323"})
            EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
    }
    {
        testing::TempDir working;
        // --crash-test crashes on the main thread, whose stack memory is dumped from rsp; the
        // environment's strings lie near it, so the values must still be missing.
        const auto r = testing::runCommand({TARNIX_TOOL_BINARY, "--crash-test"}, working.path());
        EXPECT_EQ(r.exitCode, -1);
        const auto dumps = dumpsIn(working.file("log"));
        ASSERT_EQ(dumps.size(), 1u);
        const std::string dump = testing::readFile(dumps[0].string());
        EXPECT_NE(dump.find("== stack memory from rsp"), std::string::npos);
        EXPECT_NE(dump.find("\nTARNIX_TEST_TOKEN\n"), std::string::npos);
        for (const char* secret : {"env-secret-4711", "token-value-0815"})
            EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
    }
    ::unsetenv("TARNIXTOOL_PASSWORD");
    ::unsetenv("TARNIX_TEST_TOKEN");
}

}  // namespace
}  // namespace tarnix
