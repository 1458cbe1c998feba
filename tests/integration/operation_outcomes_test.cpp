// What the operation verbs print for what a miner did, against small fake devices that misbehave
// in ways the simulated fleet does not (127.93.x.x): an upgrade poll reply of the wrong kind or
// with a refusal code, a final word the tool cannot read, a legacy device that answers an error
// text or an HTTP status line, a request that is never answered, a miner that takes the coin and
// refuses the pools, a firmware-date query that gets a truncated reply. Each case checks what the
// device received, and the line, the JSON object and the exit status printed.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/operation_exchanges.h"
#include "protocol/command_set.h"
#include "protocol/frame.h"
#include "protocol/frame_cipher.h"
#include "support/fake_device.h"
#include "support/firmware_builder.h"
#include "support/minersim_harness.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/verb_run.h"

namespace tarnix {
namespace {

using testing::FakeAnswer;
using testing::FakeDevice;
namespace fw = testing::firmware;

// A typed reply: header (magic, type, result, payload length) and the payload bytes given (fewer
// than the length for a truncated one).
std::string typedReply(uint32_t type, uint16_t result, const std::string& payload = {},
                       std::optional<uint16_t> length = std::nullopt, uint32_t magic = kFrameMagic) {
    std::string out(kFrameHeaderSize, '\0');
    writeTypedHeader(reinterpret_cast<uint8_t*>(out.data()),
                     TypedHeader{magic, type, result, length.value_or(uint16_t(payload.size())), 0});
    return out + payload;
}

std::string legacyReply(const std::string& code, uint8_t outcome) {
    return code + std::string{'\0', '\1', char(outcome)};
}

// What a fake miner decoded of one request: a typed frame's type and data, or a legacy code.
struct Received {
    std::string what;  // "typed 8", "legacy MT01"
    std::string data;
};

// A fake miner on one address: deciphers typed frames with the test keys (key A: the version
// stays below 14), answers each request through `answer` (none: silence), and keeps what it
// received in order. A typed probe (type 0) gets `version`; a legacy device (version 1 to 3) lets
// the typed probe go (closes at once) and answers "MT00" with its version.
class FakeMiner {
public:
    using Answer = std::function<std::optional<FakeAnswer>(const Received& request)>;

    FakeMiner(const std::string& address, int version, Answer answer)
        : version_(version),
          answer_(std::move(answer)),
          cipher_(testing::testProtocolConstants().frameKeyA, testing::testProtocolConstants().frameKeyB),
          device_(address, kManagementPort, [this](int, const std::string& bytes) { return onRequest(bytes); }) {}

    bool ok() const { return device_.ok(); }
    // What it received, without the version probes; a request repeated (the follow-up's polls)
    // once.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const std::string& r : requests_)
            if (out.empty() || out.back() != r) out.push_back(r);
        return out;
    }
    std::vector<std::string> data() const {
        std::lock_guard lock(mutex_);
        return data_;
    }

private:
    std::optional<FakeAnswer> onRequest(const std::string& bytes) {
        if (bytes.rfind("MT", 0) == 0) return onLegacy(bytes);
        if (bytes.size() < kFrameHeaderSize) return std::nullopt;
        // The header first (one block), then the whole frame; a firmware stream may follow it.
        std::string first = bytes.substr(0, kFrameHeaderSize);
        if (!cipher_.decipher(FrameKey::A, reinterpret_cast<uint8_t*>(first.data()), first.size())) return std::nullopt;
        const auto header = readTypedHeader(reinterpret_cast<const uint8_t*>(first.data()), first.size());
        if (!header) return std::nullopt;
        const size_t frame = typedFrameLength(size_t(header->length1) + header->length2);
        if (bytes.size() < frame) return std::nullopt;
        std::string plain = bytes.substr(0, frame);
        if (!cipher_.decipher(FrameKey::A, reinterpret_cast<uint8_t*>(plain.data()), plain.size())) return std::nullopt;
        if (header->type == 0) {
            if (version_ < 4) return FakeAnswer{"", true, 0};
            return FakeAnswer{typedReply(0, uint16_t(version_)), true, 0};
        }
        if (header->type == command::FirmwareTransfer) {
            // The image follows the frame: length (4 bytes, little-endian), then the bytes; the
            // miner takes it whole and accepts it.
            if (bytes.size() < frame + 4) return std::nullopt;
            const auto* l = reinterpret_cast<const uint8_t*>(bytes.data() + frame);
            const size_t length = size_t(l[0]) | size_t(l[1]) << 8 | size_t(l[2]) << 16 | size_t(l[3]) << 24;
            if (bytes.size() < frame + 4 + length) return std::nullopt;
            note(Received{"typed 7", {}});
            return FakeAnswer{typedReply(command::FirmwareTransfer, 0), true, 0};
        }
        Received r{"typed " + std::to_string(header->type),
                   plain.substr(kFrameHeaderSize + header->length1, header->length2)};
        note(r);
        return answer_(r);
    }

    std::optional<FakeAnswer> onLegacy(const std::string& bytes) {
        const std::string code = bytes.substr(0, 4);
        if (code == "MT00") return FakeAnswer{legacyReply("MT00", uint8_t(version_)), true, 0};
        std::string data;
        if (code == "MT16") {
            // Version 2 form: code, block length, data length, block, data.
            if (bytes.size() < 8) return std::nullopt;
            const size_t block = size_t(uint8_t(bytes[4])) << 8 | uint8_t(bytes[5]);
            const size_t length = size_t(uint8_t(bytes[6])) << 8 | uint8_t(bytes[7]);
            if (bytes.size() < 8 + block + length) return std::nullopt;
            data = bytes.substr(8 + block, length);
        }
        Received r{"legacy " + code, data};
        note(r);
        return answer_(r);
    }

    void note(const Received& r) {
        std::lock_guard lock(mutex_);
        requests_.push_back(r.what);
        data_.push_back(r.data);
    }

    int version_;
    Answer answer_;
    FrameCipher cipher_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::string> data_;
    FakeDevice device_;  // last: its thread calls the members above
};

std::optional<FakeAnswer> reply(std::string bytes) { return FakeAnswer{std::move(bytes), true, 0}; }

class OperationOutcomes : public ::testing::Test {
protected:
    void SetUp() override {
        testing::writeFile(home_.file("setting/system.ini"),
                           "[SETTING]\nMinerTimeout=300\n" + testing::testProtocolSection());
        fw::OuterFields outer;
        outer.bodyLength = 1024;
        outer.buildTime = fw::localNoon(2021, 3, 4);
        fw::ImageFields embedded;
        embedded.payloadLength = 4096;
        embedded.buildTime = fw::localNoon(2022, 5, 6);
        testing::writeFile(home_.file("firmware.bin"), fw::kind2(outer, embedded));
    }

    testing::VerbRun run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--home", home_.path(), "--yes"});
        return testing::runVerbsInProcess(args, minerExchanges());
    }

    testing::TempDir home_;
};

// One fake miner, one verb: what it received, and the line, the JSON object and the exit status
// of the same run with and without --json.
struct Case {
    const char* what;
    const char* address;
    int version;
    FakeMiner::Answer answer;
    std::vector<std::string> verb;      // the verb and its options (the address is appended)
    std::vector<std::string> received;  // without the version probes
    std::string line;                   // without the address
    std::string json;                   // without {"ip": ...,
    int exitStatus;
};

TEST_F(OperationOutcomes, EveryLineTellsWhatTheMinerDid) {
    const std::string firmware = home_.file("firmware.bin");
    const std::vector<std::string> upgrade{"upgrade", "--firmware", firmware, "--wait-limit", "0.05"};
    // A typed miner that takes the image and answers each poll with `poll`.
    const auto upgradedThen = [](std::string poll) -> FakeMiner::Answer {
        return [poll](const Received& r) -> std::optional<FakeAnswer> {
            if (r.what == "typed 21") return reply(poll);
            return reply(typedReply(0, 0));
        };
    };
    Case cases[] = {
        // 1. The upgrade poll: only a whole type-21 reply with result 0 is read.
        {"poll reply of the wrong magic and type carrying upgrade=success",
         "127.93.1.1",
         12,
         upgradedThen(typedReply(99, 0, "upgrade=success", std::nullopt, 0x12345678u)),
         upgrade,
         {"typed 7", "typed 21"},
         "Upgrading: invalid reply",
         R"("result": "Upgrading", "ok": null, "reason": "invalid reply"})",
         3},
        {"poll reply refusing with code 6 and carrying upgrade=success",
         "127.93.1.2",
         12,
         upgradedThen(typedReply(21, 6, "upgrade=success")),
         upgrade,
         {"typed 7", "typed 21"},
         "Upgrading: No Permission",
         R"("result": "Upgrading", "ok": null, "reason": "No Permission"})",
         3},
        {"upgrade=not successful",
         "127.93.1.3",
         12,
         upgradedThen(typedReply(21, 0, "upgrade=not successful")),
         upgrade,
         {"typed 7", "typed 21"},
         "Failed: upgrade=not successful",
         R"("result": "Failed", "ok": false, "reason": "upgrade=not successful"})",
         1},
        {"upgrade=successfully",
         "127.93.1.4",
         12,
         upgradedThen(typedReply(21, 0, "upgrade=successfully")),
         upgrade,
         {"typed 7", "typed 21"},
         "Success",
         R"("result": "Success", "ok": true, "reason": ""})",
         0},
        {"step=2,upgrade=success",
         "127.93.1.5",
         12,
         upgradedThen(typedReply(21, 0, "step=2,upgrade=success")),
         upgrade,
         {"typed 7", "typed 21"},
         "Success",
         R"("result": "Success", "ok": true, "reason": ""})",
         0},
        {"a final word the tool cannot read",
         "127.93.1.6",
         12,
         upgradedThen(typedReply(21, 0, "upgrade=bogus")),
         upgrade,
         {"typed 7", "typed 21"},
         "Failed: upgrade=bogus",
         R"("result": "Failed", "ok": false, "reason": "upgrade=bogus"})",
         1},
        // 2. A legacy reply of another shape is no success.
        {"legacy reboot answered with an error text",
         "127.93.2.1",
         2,
         [](const Received&) { return reply("ERROR: unknown command\n"); },
         {"reboot"},
         {"legacy MT01"},
         "Failed: invalid reply",
         R"("result": "Failed", "ok": false, "reason": "invalid reply"})",
         1},
        {"legacy reboot answered with an HTTP status line",
         "127.93.2.2",
         2,
         [](const Received&) { return reply("HTTP/1.1 400 Bad Request\r\n\r\n"); },
         {"reboot"},
         {"legacy MT01"},
         "Failed: invalid reply",
         R"("result": "Failed", "ok": false, "reason": "invalid reply"})",
         1},
        {"legacy admin password answered with an error text",
         "127.93.2.3",
         2,
         [](const Received&) { return reply("ERROR: unknown command\n"); },
         {"password", "--account", "admin", "--old", "admin", "--new", "n3wpass12"},
         {"legacy MT16"},
         "Failed: invalid reply",
         R"("result": "Failed", "ok": false, "reason": "invalid reply"})",
         1},
        {"legacy reboot answered as the miners answer",
         "127.93.2.4",
         2,
         [](const Received&) { return reply(legacyReply("MT01", 1)); },
         {"reboot"},
         {"legacy MT01"},
         "Success",
         R"("result": "Success", "ok": true, "reason": ""})",
         0},
        // 3. A request that went out unanswered: the miner may have acted.
        {"typed reboot never answered",
         "127.93.3.1",
         12,
         [](const Received&) { return std::optional<FakeAnswer>(); },
         {"reboot"},
         {"typed 8"},
         "Unknown: no reply",
         R"("result": "Unknown", "ok": null, "reason": "no reply"})",
         3},
        // 5. A change of two steps that took one.
        {"the coin taken, the pools refused",
         "127.93.5.1",
         12,
         [](const Received& r) { return reply(typedReply(r.what == "typed 6" ? 6 : 2, r.what == "typed 6" ? 0 : 6)); },
         {"pools", "--coin", "HC", "--url1", "stratum+tcp://pool.example:3333", "--worker1", "rig"},
         {"typed 6", "typed 2"},
         "Failed: coin set; pools not set: No Permission",
         R"("result": "Failed", "ok": false, "reason": "coin set; pools not set: No Permission", "applied": ["coin"]})",
         1},
        // 6. No guessing.
        {"leds flash without a firmware date: the date reply is truncated",
         "127.93.6.1",
         12,
         [](const Received& r) {
             if (r.what == "typed 1") return reply(typedReply(1, 0, "a-b-c", 200));
             return reply(typedReply(13, 0));
         },
         {"leds", "flash"},
         {"typed 1"},
         "Failed: firmware date unknown",
         R"("result": "Failed", "ok": false, "reason": "firmware date unknown"})",
         1},
        {"a success header with a truncated payload",
         "127.93.6.2",
         12,
         [](const Received&) { return reply(typedReply(8, 0, "ab", 40)); },
         {"reboot"},
         {"typed 8"},
         "Failed: invalid reply (truncated)",
         R"j("result": "Failed", "ok": false, "reason": "invalid reply (truncated)"})j",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool json : {false, true}) {
            FakeMiner miner(c.address, c.version, c.answer);
            ASSERT_TRUE(miner.ok());
            std::vector<std::string> args = c.verb;
            if (json) args.insert(args.begin(), "--json");
            args.push_back(c.address);
            const testing::VerbRun r = run(args);
            EXPECT_EQ(r.exitCode, c.exitStatus) << r.err;
            const std::string expected =
                json ? "{\"ip\": \"" + std::string(c.address) + "\", " + c.json : std::string(c.address) + " " + c.line;
            EXPECT_EQ(r.out, expected + "\n") << r.err;
            EXPECT_EQ(miner.requests(), c.received);
        }
    }
}

}  // namespace
}  // namespace tarnix

namespace tarnix {
namespace {

using minersim::json::Value;

bool isReboot(const Value& e) {
    return (e["kind"].asString() == "typed" && e["type"].asInt() == int(command::Reboot)) ||
           (e["kind"].asString() == "legacy" && e["code"].asString() == "MT01");
}

// The reboots the simulator received so far, over the whole journal.
size_t rebootsReceived(const testing::MinerSim& sim) {
    size_t count = 0;
    const std::string text = testing::readFile(sim.journalPath());
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // a line still being written
        if (isReboot(minersim::json::parse(std::string_view(text).substr(start, end - start)))) ++count;
        start = end + 1;
    }
    return count;
}

// Ctrl-C in the middle of a reboot of slow simulated miners, typed and legacy, through the real
// program: every target has exactly one line, and the simulator's journal agrees with each:
// "Failed: stopped before sending" received no reboot, "Success" and "Unknown: stopped after
// sending" received it.
TEST(OperationOutcomesStop, EveryTargetHasOneLineThatTheJournalBearsOut) {
    testing::MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.93.8.1", "count": 120, "version": 12, "fault": "slow", "delayMs": 400},
        {"address": "127.93.9.1", "count": 40, "version": 2, "fault": "slow", "delayMs": 400}
    ]})"))
        << sim.output();
    testing::TempDir home;
    testing::writeFile(home.file("setting/system.ini"),
                       "[SETTING]\nMinerTimeout=500\n" + testing::testProtocolSection());
    std::vector<std::string> targets;
    for (int i = 1; i <= 120; ++i) targets.push_back("127.93.8." + std::to_string(i));
    for (int i = 1; i <= 40; ++i) targets.push_back("127.93.9." + std::to_string(i));

    testing::ChildProcess tool;
    ASSERT_TRUE(tool.start({TARNIX_TOOL_BINARY, "--home", home.path(), "--yes", "--workers", "20", "reboot",
                            "127.93.8.1-127.93.8.120", "127.93.9.1-127.93.9.40"}));
    // Stop once some miners have rebooted and others are in hand.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rebootsReceived(sim) < 30 && std::chrono::steady_clock::now() < deadline)
        tool.readSome(std::chrono::milliseconds(50));
    ASSERT_GE(rebootsReceived(sim), 30u) << tool.output();
    tool.signal(SIGINT);
    const int exitStatus = tool.finish(std::chrono::seconds(30));
    EXPECT_EQ(exitStatus, 1) << "some targets were not sent anything: " << tool.output();

    std::map<std::string, std::string> lineOf;
    for (const std::string& line : testing::linesOf(tool.output())) {
        if (line.rfind("127.93.", 0) != 0) continue;
        const std::string address = line.substr(0, line.find(' '));
        EXPECT_EQ(lineOf.count(address), 0u) << "a second line for " << address;
        lineOf[address] = line.substr(line.find(' ') + 1);
    }
    EXPECT_EQ(lineOf.size(), targets.size()) << tool.output();
    std::map<std::string, int> seen;
    for (const std::string& address : targets) {
        SCOPED_TRACE(address);
        ASSERT_EQ(lineOf.count(address), 1u);
        const std::string& result = lineOf[address];
        size_t reboots = 0;
        for (const Value& e : sim.journal(address)) reboots += isReboot(e) ? 1 : 0;
        if (result == "Failed: stopped before sending") {
            EXPECT_EQ(reboots, 0u) << "the journal shows a reboot the line denies";
        } else if (result == "Success" || result == "Unknown: stopped after sending") {
            EXPECT_EQ(reboots, 1u) << result;
        } else {
            ADD_FAILURE() << "unexpected line: " << result;
        }
        ++seen[result];
    }
    EXPECT_GT(seen["Success"], 0) << tool.output();
    EXPECT_GT(seen["Failed: stopped before sending"], 0) << tool.output();
    EXPECT_NE(tool.output().find("stopped before sending"), std::string::npos);
}

}  // namespace
}  // namespace tarnix
