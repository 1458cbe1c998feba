// Operations that must send nothing, or must not report a success that is none: against simulated
// miners (127.80.1.x) and, where the simulator cannot play the part, small fake devices
// (127.80.2.x): a host that answers only garbage or a version of 0, a log archive with a negative
// length, one that trickles. Each case checks what the miner received and the reason given.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "app/operation_exchanges.h"
#include "fleet/table_rows.h"
#include "operations/operation_dispatch.h"
#include "operations/operation_jobs.h"
#include "protocol/account_commands.h"
#include "protocol/device_commands.h"
#include "protocol/firmware_transfer.h"
#include "protocol/log_export.h"
#include "protocol/miner_interface.h"
#include "protocol/pool_commands.h"
#include "support/fake_device.h"
#include "support/minersim_harness.h"
#include "support/operation_requests.h"

namespace tarnix {
namespace {

using minersim::json::Value;
using testing::CountingContext;
using testing::expectSent;
using testing::FakeAnswer;
using testing::FakeDevice;
using testing::journalSize;
using testing::MinerSim;
using testing::requestsSince;
using testing::Sent;
using testing::TempDir;

// Builds a snapshot whose pool slot 0 holds one enabled pool with no suffix rule; only the coin
// and whether it was asked for vary, so onePool("BTC", true) asks for BTC while onePool("BTC",
// false) carries BTC only as the settings' coin.
PoolSnapshot onePool(std::string coin, bool requested) {
    PoolSnapshot s;
    s.ipSuffixSel = 0;
    s.pools[0] = {true, "stratum+tcp://pool.example.net:3333", "rig", "x", SuffixRule::None, ""};
    s.coin = std::move(coin);
    s.coinRequested = requested;
    return s;
}

class Refusals : public ::testing::Test {
protected:
    // Every case below waits out silent hosts, so a reply poll ten times shorter than the 1000
    // used by the stop test keeps those waits short.
    void SetUp() override { context.setReplyPoll(100); }
    CountingContext context;
    // The client connects through the counting context, so context.connects() counts every
    // connection an operation opens, probes included.
    CMinerInterface client{context};
};

TEST_F(Refusals, SimulatedMinersGetNothingTheyMustNotGet) {
    MinerSim sim;
    // Each simulated address plays one role: two plain API 2 miners, an unsupported version 15, a
    // silent one, two API 2 miners with a firmware date, and an API 1 miner whose MT09 result is
    // 0.
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.80.1.1", "version": 2},
        {"address": "127.80.1.2", "version": 2},
        {"address": "127.80.1.3", "version": 15},
        {"address": "127.80.1.4", "version": 12, "fault": "silent"},
        {"address": "127.80.1.5", "version": 2, "firmwareDate": 20190801},
        {"address": "127.80.1.6", "version": 1, "results": {"MT09": 0}},
        {"address": "127.80.1.7", "version": 2, "firmwareDate": 20190801}
    ]})"))
        << sim.output();
    const std::string pools2 = keyValuePoolText(onePool("", false), "127.80.1.5");
    const std::string pools6 = keyValuePoolText(onePool("", false), "127.80.1.6");
    const std::string pools7 = keyValuePoolText(onePool("", false), "127.80.1.7");
    using Run = std::function<OperationResult()>;
    // One row per operation: the miner it targets, how to run it, and the exact outcome, reason
    // and requests the simulator must have journaled.
    struct Case {
        const char* what;
        const char* address;
        Run run;
        bool succeeded;
        const char* reason;  // the reason given (empty: none)
        // The requests the simulator must have received for this case, in order; empty means it
        // must have received none of them.
        std::vector<Sent> sent;
    } cases[] = {
        {"legacy password change of another account than admin: would change admin's",
         "127.80.1.1",
         [&] {
             // On API 2 the password command can change only admin's password, so asking to change
             // user1's must be refused before anything is sent.
             return changePassword(client, "127.80.1.1", PasswordChange{"user1", "user1", "newpass12"});
         },
         false,
         "API 2 changes only the admin password",
         {}},
        {"legacy password change of admin",
         "127.80.1.2",
         [&] {
             // The same change for admin goes through as one legacy MT16 carrying the new
             // password.
             return changePassword(client, "127.80.1.2", PasswordChange{"admin", "admin", "newpass12"});
         },
         true,
         "",
         {Sent::legacy("MT16", "version2", "admin", "newpass12")}},
        {"unsupported API version: no reboot",
         "127.80.1.3",
         [&] { return rebootMiner(client, "127.80.1.3"); },
         false,
         "unsupported API version 15",
         {}},
        {"unsupported API version: no pools",
         "127.80.1.3",
         [&] { return configurePools(client, "127.80.1.3", onePool("BTC", true)); },
         false,
         "unsupported API version 15",
         {}},
        {"unsupported API version: no password",
         "127.80.1.3",
         [&] {
             return changePassword(client, "127.80.1.3", PasswordChange{"super", "super", "newpass12"});
         },
         false,
         "unsupported API version 15",
         {}},
        {"silent miner: no factory reset",
         "127.80.1.4",
         [&] { return restoreFactorySettings(client, "127.80.1.4"); },
         false,
         "no answer",
         {}},
        {"silent miner: no password",
         "127.80.1.4",
         [&] {
             return changePassword(client, "127.80.1.4", PasswordChange{"admin", "admin", "newpass12"});
         },
         false,
         "no answer",
         {}},
        {"a coin asked for on API 2: pools set, the coin not, and the miner fails",
         "127.80.1.5",
         [&] { return configurePools(client, "127.80.1.5", onePool("BTC", true)); },
         false,
         "pools set; coin not set: not supported on API 2",
         {Sent::legacy("MT14", "short"), Sent::legacy("MT09", "version2", "admin", pools2.c_str())}},
        {"API 1: a reply that refuses the pools is no success",
         "127.80.1.6",
         [&] { return configurePools(client, "127.80.1.6", onePool("", false)); },
         false,
         "refused by the miner",
         {Sent::legacy("MT14", "short"), Sent::legacy("MT09", "version1", nullptr, pools6.c_str())}},
        {"the settings' coin on API 2: the pools' success, the coin mentioned",
         "127.80.1.7",
         [&] { return configurePools(client, "127.80.1.7", onePool("BTC", false)); },
         true,
         "pools set; coin not set: not supported on API 2",
         {Sent::legacy("MT14", "short"), Sent::legacy("MT09", "version2", "admin", pools7.c_str())}},
    };
    // Cases run one after another against the same client and context, so each one measures only
    // its own traffic.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = journalSize(sim, c.address);
        // Cleared per case so the count checked for the silent miner covers only its own attempt.
        context.resetConnects();
        const OperationResult result = c.run();
        EXPECT_EQ(result.succeeded(), c.succeeded);
        EXPECT_EQ(result.reason, c.reason);
        expectSent(requestsSince(sim, c.address, before), c.sent, c.what);
        // For the silent miner the failure must come from one detection attempt: two connections,
        // one per probe, with no retry and no command afterwards.
        if (std::string(c.address) == "127.80.1.4") {
            EXPECT_EQ(context.connects(), 2) << "one detection attempt: the typed and the legacy probe";
        }
    }
}

// A reply to the typed probe that is valid but gives version 0.
std::string versionZeroReply() {
    // Sixteen zeroed bytes, the size used for every header-only typed reply here; all header
    // fields other than the magic stay 0.
    std::string out(16, '\0');
    writeTypedHeader(reinterpret_cast<uint8_t*>(out.data()), TypedHeader{kFrameMagic, 0, 0, 0, 0});
    return out;
}

// What a host received holds nothing but detection probes: typed probes (which do not start
// with "MT") and "MT00", never another legacy code; and as many typed probes as attempts made.
void expectOnlyDetection(const FakeDevice& device, const std::string& what) {
    // Every request the fake device recorded is checked, from every connection it accepted.
    for (const std::string& request : device.requests()) {
        // rfind with position 0 is a prefix test: only strings starting with "MT" are treated as
        // legacy codes.
        if (request.rfind("MT", 0) == 0) {
            EXPECT_EQ(request, "MT00") << what;
        } else {
            // Anything not legacy is taken for a typed probe, which must stay short; a longer
            // frame would mean a real command got through.
            EXPECT_LE(request.size(), 80u) << what << ": a typed probe is a short frame";
        }
    }
}

// Each host is tried with all five operations; each operation must stop at detection and fail with
// the host's reason.
TEST_F(Refusals, HostsWithoutAUsableAnswerGetOnlyTheDetection) {
    struct Device {
        const char* address;
        FakeDevice::Script script;
        const char* reason;
    } devices[] = {
        // A valid typed answer with version 0: no legacy probe, and nothing else.
        {"127.80.2.1",
         [](int, const std::string&) {
             // The same valid version 0 reply is given to every connection, whatever the request.
             return std::optional<FakeAnswer>(FakeAnswer{versionZeroReply(), true, 0});
         },
         "no valid answer"},
        // Garbage to every probe.
        {"127.80.2.2",
         [](int, const std::string&) {
             // Two bytes that are neither a valid typed header nor a legacy answer.
             return std::optional<FakeAnswer>(FakeAnswer{"??", true, 0});
         },
         "no valid answer"},
        // Accepts and never answers.
        {"127.80.2.3", FakeDevice::silent(), "no answer"},
    };
    for (const Device& d : devices) {
        // Copied into a string the lambdas below capture by reference, so it outlives the loop
        // iteration's use of them.
        const std::string address = d.address;
        using Run = std::function<OperationResult()>;
        const std::pair<const char*, Run> operations[] = {
            {"reboot", [&] { return rebootMiner(client, address); }},
            {"factory reset", [&] { return restoreFactorySettings(client, address); }},
            {"password",
             [&] {
                 return changePassword(client, address, PasswordChange{"admin", "admin", "n3wpass12"});
             }},
            {"pools", [&] { return configurePools(client, address, onePool("BTC", true)); }},
            {"upgrade", [&] { return upgradeOneMiner(client, address, nullptr).outcome; }},
        };
        for (const auto& [name, run] : operations) {
            const std::string what = address + " " + name;
            // A fresh device per operation, so its requests() and accepted() hold only that
            // operation's connections.
            FakeDevice device(address, kManagementPort, d.script);
            ASSERT_TRUE(device.ok()) << what;
            const OperationResult result = run();
            EXPECT_FALSE(result.succeeded()) << what;
            EXPECT_EQ(result.reason, d.reason) << what;
            expectOnlyDetection(device, what);
            // A silent host costs exactly two connections, the typed probe and the legacy probe;
            // the other two hosts answer, so their count is not fixed here.
            if (std::string(d.reason) == "no answer") {
                EXPECT_EQ(device.accepted(), 2) << what << ": one attempt";
            }
        }
    }
}

// The reply to a typed command: header only, result 0.
std::string typedOk(uint32_t type) {
    // Like versionZeroReply but with the command type echoed in the header and the rest 0, which
    // reads as success.
    std::string out(16, '\0');
    writeTypedHeader(reinterpret_cast<uint8_t*>(out.data()), TypedHeader{kFrameMagic, type, 0, 0, 0});
    return out;
}

// Writes the value's two's-complement bits low byte first: -5 becomes FB FF FF FF and 100 becomes
// 64 00 00 00.
std::string littleEndian32(int32_t value) {
    const auto v = uint32_t(value);
    return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
}

TEST_F(Refusals, LogArchivesThatAreNoSuccess) {
    // Connection 0: the configuration item before the export; connection 1: the export.
    const auto exportScript = [](std::string stream, int trickleMs) -> FakeDevice::Script {
        // The first connection gets the success for typed command 13; every later one gets the
        // archive stream, paced by trickleMs.
        return [stream, trickleMs](int index, const std::string&) -> std::optional<FakeAnswer> {
            if (index == 0) return FakeAnswer{typedOk(13), true, 0};
            return FakeAnswer{stream, false, trickleMs};
        };
    };
    struct Case {
        const char* what;
        const char* address;
        std::string stream;
        int trickleMs;
        const char* reasonStart;
    } cases[] = {
        {"a negative length", "127.80.2.10", littleEndian32(-5), 0, "invalid reply (archive length -5)"},
        {"an archive that trickles past its time limit", "127.80.2.11", littleEndian32(100) + std::string(100, 'a'), 20,
         "archive too slow"},
    };
    LogExportLimits limits;
    limits.grace = std::chrono::milliseconds(300);
    // With these limits 100 bytes may take at most 300 ms of grace plus 100 ms, while the trickled
    // stream takes far longer.
    limits.bytesPerSecond = 1000;  // 100 bytes: 0.3 + 0.1 s; the trickle needs 2 s
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir folder;
        FakeDevice device(c.address, kManagementPort, exportScript(c.stream, c.trickleMs));
        ASSERT_TRUE(device.ok());
        // The API is given directly, so no detection probes are sent and the device sees only the
        // configuration and export connections.
        const DetectedApi api{ApiAnswer::Version, 12, 0};
        const OperationResult result = exportLog(client, c.address, api, folder.path(), limits);
        EXPECT_FALSE(result.succeeded());
        // Only the start of the reason is fixed; rfind at position 0 is a prefix test, so any
        // detail after it is allowed.
        EXPECT_EQ(result.reason.rfind(c.reasonStart, 0), 0u) << result.reason;
        // A failed export must leave the folder empty, even after some archive bytes have arrived.
        EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << "no archive, not even a partial one";
        // Exactly the two connections the script expects: the configuration item and the export,
        // with no retry.
        EXPECT_EQ(device.accepted(), 2);
    }
    // For 10 MiB, 10485760 bytes, the default is 60 s of grace plus 640 s, which is 16384 bytes
    // per second.
    EXPECT_EQ(logExportTimeLimit(10 << 20), std::chrono::milliseconds(60000 + 640000)) << "the default limit";
    // A negative length adds nothing to the grace, so the limit never drops below 60 s.
    EXPECT_EQ(logExportTimeLimit(-1), std::chrono::milliseconds(60000));
}

}  // namespace
}  // namespace tarnix

namespace tarnix {
namespace {

// A stop of the command line (Ctrl-C) lets go of the miner in hand: its waits end, it fails with
// the reason "stopped before sending", and the operation ends long before the silent host's detection would.
TEST(RefusalsStop, AStopEndsTheWaitsOfTheMinerInHand) {
    CountingContext context;
    context.setReplyPoll(1000);  // one detection of a silent host: 2 x 10 s
    CMinerInterface client(context);
    FakeDevice silent("127.80.3.1", kManagementPort, FakeDevice::silent());
    ASSERT_TRUE(silent.ok());
    MinerTable table;
    BusyList busy;
    std::mutex mutex;
    std::vector<std::pair<std::string, OperationResult>> reported;
    OperationDispatcher::Options options;
    // Without this option the stop would not end the wait of a miner already being worked on.
    options.stopEndsMinersInHand = true;
    // Called from the dispatcher's work, so the list is filled under the mutex that the checks
    // below also hold.
    options.minerFinished = [&](const std::string& address, const OperationResult& result) {
        std::lock_guard lock(mutex);
        reported.emplace_back(address, result);
    };
    OperationDispatcher dispatcher(withTableRows(options, table), busy);
    RemoteRequest reboot;
    reboot.command = RemoteCommand::Reboot;
    // Only the silent host is started, so exactly one miner can be reported.
    ASSERT_EQ(dispatcher.start(remoteOperation(minerExchanges(), client, reboot), {"127.80.3.1"}),
              OperationDispatcher::StartResult::Started);
    // Polls every 10 ms for up to 5 s until the typed probe has connected, so the stop lands
    // during a wait.
    for (int i = 0; i < 500 && silent.accepted() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(silent.accepted(), 1) << "the typed probe is waiting for its answer";
    // The stop is given while the typed probe waits, well before its 10 s would end.
    dispatcher.stop(OperationKind::RemoteControl);
    // Ten seconds is far less than the silent host's 2 x 10 s detection, so passing shows the
    // waits really ended.
    ASSERT_TRUE(dispatcher.waitUntilIdle(std::chrono::seconds(10)));
    std::lock_guard lock(mutex);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_FALSE(reported[0].second.succeeded());
    EXPECT_EQ(reported[0].second.reason, "stopped before sending");
    // Still one connection: the stop also prevented the legacy probe that detection would have
    // made next.
    EXPECT_EQ(silent.accepted(), 1) << "no legacy probe after the stop";
}

}  // namespace
}  // namespace tarnix
