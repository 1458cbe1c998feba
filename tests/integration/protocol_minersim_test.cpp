// The protocol client against simulated miners on loopback (each test its own 127.3.N.x or
// 127.61.N.x block). The simulator judges every request by its own rules, so these tests catch a
// wrong table on the tool's side.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "protocol/miner_interface.h"
#include "status/status_queries.h"
#include "support/minersim_harness.h"

namespace tarnix {
namespace {

// A command's status and word, compared as one.
struct Outcome {
    int status;
    StatusWord word;
    // The defaulted == lets one EXPECT_EQ compare status and word together.
    bool operator==(const Outcome&) const = default;
};
// Keeps only the status and word of an OperationResult.
Outcome outcome(const OperationResult& r) { return {r.status, r.word}; }

using testing::CountingContext;
using testing::MinerSim;

// Counts journal entries of one kind; a negative type turns the type filter off and an empty code
// turns the code filter off, so countOf(j, "legacy", -1, "MT00") counts MT00 legacy frames of any
// type.
size_t countOf(const std::vector<minersim::json::Value>& entries, const std::string& kind, long long type = -1,
               const std::string& code = {}) {
    size_t n = 0;
    for (const auto& e : entries) {
        if (e["kind"].asString() != kind) continue;
        if (type >= 0 && e["type"].asInt() != type) continue;
        if (!code.empty() && e["code"].asString() != code) continue;
        ++n;
    }
    return n;
}

TEST(ProtocolDetection, VersionOfEveryGeneration) {
    MinerSim sim;
    // Each miner's generation and fault are set here; aux is hex text, so "12345678" is expected
    // back as 0x12345678.
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.3.1.1", "version": 9},
        {"address": "127.3.1.2", "version": 5},
        {"address": "127.3.1.3", "version": 15, "aux": "12345678"},
        {"address": "127.3.1.4", "version": 2},
        {"address": "127.3.1.5", "version": 1, "mt00Byte": 129},
        {"address": "127.3.1.6", "version": 14, "aux": "1a2b"},
        {"address": "127.3.1.7", "version": 4},
        {"address": "127.3.1.8", "version": 12, "fault": "wrongType"},
        {"address": "127.3.1.9", "version": 11, "fault": "garbage"}
    ]})"))
        << sim.output();
    CountingContext context;
    const CMinerInterface client(context);
    // The version 14 miner was seen before: the record list holds its version and number, so its
    // probe carries the fifth login field. Every other miner is new to the tool.
    MinerRecord seen;
    seen.set(column::Ip, "127.3.1.6");
    seen.set(column::ApiVer, "14");
    seen.set(column::ApiData, "1a2b");
    context.setRecord("127.3.1.6", seen);
    struct Case {
        const char* address;
        int version;
        uint32_t aux;
        // typedProbes and legacyProbes are the numbers of type-0 and MT00 frames that the
        // simulator logs for the address.
        size_t typedProbes;
        size_t legacyProbes;
    } cases[] = {
        {"127.3.1.1", 9, 0, 1, 0},
        {"127.3.1.2", 5, 0, 1, 0},
        {"127.3.1.3", 15, 0x12345678, 1, 0},
        {"127.3.1.4", 2, 0, 1, 1},
        // 0x81 is -127: an answer, but no version of 1 or more, so all ten attempts run, and
        // no version is found.
        {"127.3.1.5", 0, 0, 10, 10},
        {"127.3.1.6", 14, 0x1a2b, 1, 0},
        {"127.3.1.7", 4, 0, 1, 0},
        // A type-0 reply that echoes another type, or garbage, is no answer: MT00 decides.
        {"127.3.1.8", 12, 0, 1, 1},
        {"127.3.1.9", 11, 0, 1, 1},
    };
    // Version 4 and above are settled by the typed probe alone; version 2 needs one typed probe
    // and then one MT00 probe.
    for (const auto& c : cases) {
        const CMinerInterface::ApiIdentity found = client.getApiVersion(c.address);
        EXPECT_EQ(found.version, c.version) << c.address;
        EXPECT_EQ(found.auxiliary, c.aux) << c.address;
        // The journal holds every frame the simulator received from that address.
        const auto journal = sim.journal(c.address);
        EXPECT_EQ(countOf(journal, "typed", 0), c.typedProbes) << c.address;
        EXPECT_EQ(countOf(journal, "legacy", -1, "MT00"), c.legacyProbes) << c.address;
        const bool known = std::string(c.address) == "127.3.1.6";
        for (const auto& e : journal) {
            if (e["kind"].asString() != "typed") continue;
            // The probe: key A always; the login fields by the record list entry; sound frame.
            EXPECT_EQ(e["key"].asString(), "A") << c.address;
            EXPECT_EQ(e["loginFields"].asInt(), known ? 5 : 4) << c.address;
            EXPECT_EQ(e["apiData"].asString(), known ? "1a2b" : "") << c.address;
            EXPECT_TRUE(e["loginOk"].asBool()) << c.address;
            EXPECT_TRUE(e["checksumOk"].asBool());
            EXPECT_TRUE(e["paddingOk"].asBool());
        }
    }
    // The detected generation decides this: version 4 speaks typed frames and version 2 does not.
    EXPECT_TRUE(client.speaksTypedFrames("127.3.1.7"));
    EXPECT_FALSE(client.speaksTypedFrames("127.3.1.4"));
}

TEST(ProtocolDetection, RefusingMinerAndSilentMinerTriedOnce) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.3.2.1", "version": 14, "fault": "refuse"},
        {"address": "127.3.2.2", "version": 14, "fault": "silent"}
    ]})"))
        << sim.output();
    CountingContext context;
    context.setReplyPoll(5);  // each read gives up after 10 x 5 ms
    const CMinerInterface client(context);

    // detectApiVersion gives the reason for a failure: a refused connection is Unreachable, not a
    // version of 0.
    const auto refused = client.detectApiVersion("127.3.2.1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ApiAnswer::Unreachable);
    // getApiVersion turns the same failure into version 0 and makes only one connection to a
    // refusing miner.
    context.resetConnects();
    EXPECT_EQ(client.getApiVersion("127.3.2.1").version, 0);
    EXPECT_EQ(context.connects(), 1);

    context.resetConnects();
    // A silent miner costs two connections, one per probe kind, and its journal shows exactly one
    // probe of each.
    EXPECT_EQ(client.getApiVersion("127.3.2.2").version, 0);
    // Connected, but not a byte on either probe: one attempt, not ten.
    EXPECT_EQ(context.connects(), 2);
    const auto journal = sim.journal("127.3.2.2");
    EXPECT_EQ(countOf(journal, "typed", 0), 1u);
    EXPECT_EQ(countOf(journal, "legacy", -1, "MT00"), 1u);
}

TEST(ProtocolTypedFrames, KeyAndLoginTextByRecord) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.3.3.1", "version": 14, "aux": "1a2b"},
        {"address": "127.3.3.2", "version": 13}
    ]})"))
        << sim.output();
    CountingContext context;
    const CMinerInterface client(context);
    // v14 carries a stored number, which becomes the fifth login field; v13 has none, so its
    // frames have four fields.
    MinerRecord v14, v13;
    v14.set(column::ApiVer, "14");
    v14.set(column::ApiData, "1a2b");
    v13.set(column::ApiVer, "13");
    context.setRecord("127.3.3.1", v14);
    context.setRecord("127.3.3.2", v13);

    // With a version 14 record, PerformanceMode goes out with key B and five fields, as journal
    // entry 0 confirms.
    EXPECT_EQ(outcome(client.sendTypedCommand("127.3.3.1", command::PerformanceMode, "1")),
              (Outcome{0, StatusWord::Success}));
    // A bare type-0 frame sent and received in two steps; receiveTypedResult takes the SentFrame
    // by move and fills scratch.
    SentFrame probe = client.sendTypedFrame("127.3.3.1", command::ApiVersion, nullptr, 0);
    ASSERT_TRUE(probe);
    MinerRecord scratch;
    EXPECT_TRUE(client.receiveTypedResult(std::move(*probe), command::ApiVersion, scratch));
    EXPECT_EQ(outcome(client.sendTypedCommand("127.3.3.2", command::PerformanceMode, "2")),
              (Outcome{0, StatusWord::Success}));
    // No record: version 0, four fields and key A, which a version 14 miner cannot accept.
    context.setRecord("127.3.3.1", MinerRecord{});
    EXPECT_EQ(outcome(client.sendTypedCommand("127.3.3.1", command::PerformanceMode, "0")),
              (Outcome{0, StatusWord::Failed}));

    const auto j14 = sim.journal("127.3.3.1");
    ASSERT_EQ(j14.size(), 3u);
    struct Expect {
        long long type;
        const char* key;
        long long fields;
        const char* data;
        long long result;
    } expected[] = {{5, "B", 5, "1", 0}, {0, "A", 5, "", 14}, {5, "A", 4, "0", 2}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(j14[i]["type"].asInt(), expected[i].type) << i;
        EXPECT_EQ(j14[i]["key"].asString(), expected[i].key) << i;
        EXPECT_EQ(j14[i]["loginFields"].asInt(), expected[i].fields) << i;
        EXPECT_EQ(j14[i]["data"].asString(), expected[i].data) << i;
        EXPECT_EQ(j14[i]["result"].asInt(), expected[i].result) << i;
        EXPECT_EQ(j14[i]["account"].asString(), "super");
        EXPECT_TRUE(j14[i]["passwordOk"].asBool());
        EXPECT_TRUE(j14[i]["checksumOk"].asBool());
        EXPECT_TRUE(j14[i]["paddingOk"].asBool());
    }
    // The first frame's fifth login field carries the record's ApiData.
    EXPECT_EQ(j14[0]["apiData"].asString(), "1a2b");
    const auto j13 = sim.journal("127.3.3.2");
    ASSERT_EQ(j13.size(), 1u);
    EXPECT_EQ(j13[0]["key"].asString(), "A");
    EXPECT_EQ(j13[0]["loginFields"].asInt(), 4);
    EXPECT_TRUE(j13[0]["loginOk"].asBool());
}

TEST(ProtocolTypedFrames, RebootAndStaticAddressRenewTheVersion) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.3.4.1", "version": 14, "aux": "beef"},
        {"address": "127.3.4.2", "version": 14, "fault": "refuse"}
    ]})"))
        << sim.output();
    CountingContext context;  // no records: the list would say version 0
    const CMinerInterface client(context);
    // With no record, the reboot still goes out with key B and the number beef, both taken from a
    // type-0 probe made just before it.
    EXPECT_EQ(outcome(client.sendTypedCommand("127.3.4.1", command::Reboot)), (Outcome{0, StatusWord::Success}));
    EXPECT_EQ(
        outcome(client.sendTypedCommand("127.3.4.1", command::SetStaticAddress,
                                        "IP::127.3.4.9::netmask::255.255.255.0::broadcastaddr::127.3.4.255::gateway::"
                                        "127.3.4.254::dns::127.3.4.254::enddns")),
        (Outcome{0, StatusWord::Success}));
    const auto journal = sim.journal("127.3.4.1");
    // Four frames: a probe and the type-8 reboot, then a probe and the type-3 static address, so
    // each of these two commands probes again first.
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_EQ(journal[0]["type"].asInt(), 0);
    EXPECT_EQ(journal[1]["type"].asInt(), 8);
    EXPECT_EQ(journal[1]["key"].asString(), "B");
    EXPECT_EQ(journal[1]["apiData"].asString(), "beef");
    EXPECT_EQ(journal[3]["type"].asInt(), 3);
    EXPECT_EQ(journal[3]["key"].asString(), "B");

    context.resetConnects();
    // Against the refusing miner the command fails with -1 and makes one connection in all.
    EXPECT_EQ(outcome(client.sendTypedCommand("127.3.4.2", command::Reboot)), (Outcome{-1, StatusWord::Failed}));
    EXPECT_EQ(context.connects(), 1);
}

TEST(ProtocolTypedFrames, RepliesInterpretedIntoRecords) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.3.5.1", "version": 12, "fault": "wrongType"},
        {"address": "127.3.5.2", "version": 12, "results": {"10": 1}},
        {"address": "127.3.5.3", "version": 12, "fault": "pieces", "delayMs": 100},
        {"address": "127.3.5.4", "version": 12, "fault": "oversize"},
        {"address": "127.3.5.5", "version": 12, "fault": "slow", "delayMs": 300}
    ]})"))
        << sim.output();
    CountingContext context;
    const CMinerInterface client(context);
    MinerRecord twelve;
    twelve.set(column::ApiVer, "12");
    // Every address gets a version 12 record, so all frames go out in that generation.
    for (const char* a : {"127.3.5.1", "127.3.5.2", "127.3.5.3", "127.3.5.4", "127.3.5.5"})
        context.setRecord(a, twelve);

    // status is 0 when receiveTypedResult returns a value and -1 when it does not; result is that
    // value, or 失败 when none is returned.
    struct Case {
        const char* what;
        const char* address;
        Language language;
        const char* password;
        uint32_t type;
        int status;
        const char* result;
        const char* commState;
        const char* description;
    } cases[] = {
        {"wrong type", "127.3.5.1", Language::English, "super", 12, -1, "失败", "Invalid packet", ""},
        {"wrong type, Chinese", "127.3.5.1", Language::Chinese, "super", 12, -1, "失败", "网络包错误", ""},
        {"wrong password", "127.3.5.2", Language::English, "nope", 11, 0, "失败", "", "Incorrect Password"},
        {"wrong password, Chinese", "127.3.5.2", Language::Chinese, "nope", 11, 0, "失败", "", "账号密码错误"},
        {"result 1", "127.3.5.2", Language::English, "super", 10, 0, "失败", "", ""},
        {"accepted", "127.3.5.2", Language::English, "super", 11, 0, "成功", "", ""},
        {"three pieces", "127.3.5.3", Language::English, "super", 11, 0, "成功", "", ""},
        {"oversize reply", "127.3.5.4", Language::English, "super", 11, 0, "成功", "", ""},
        {"slow reply", "127.3.5.5", Language::English, "super", 11, 0, "成功", "", ""},
    };
    // Language and password change per case on one client: a reply of the wrong type gives no
    // value and writes its text in the chosen language to CommState; a wrong password still
    // returns 失败 with status 0 and writes StatusDescription; replies in pieces, oversized or slow
    // are read as success.
    for (const auto& c : cases) {
        context.setLanguage(c.language);
        context.setAccount("super", c.password);
        SentFrame sent = client.sendTypedFrame(c.address, c.type, nullptr, 0);
        ASSERT_TRUE(sent) << c.what;
        MinerRecord record;
        const auto result = client.receiveTypedResult(std::move(*sent), c.type, record);
        EXPECT_EQ(result ? 0 : -1, c.status) << c.what;
        EXPECT_EQ(result.value_or("失败"), c.result) << c.what;
        EXPECT_EQ(record.get(column::CommState), c.commState) << c.what;
        EXPECT_EQ(record.get(column::StatusDescription), c.description) << c.what;
    }
}

TEST(ProtocolCommands, GenerationChoiceAndConfigurationItems) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.3.6.1", "version": 3},
        {"address": "127.3.6.2", "version": 9},
        {"address": "127.3.6.3", "version": 8},
        {"address": "127.3.6.4", "version": 12, "firmwareDate": 20190802}
    ]})"))
        << sim.output();
    CountingContext context;
    const CMinerInterface client(context);
    for (const char* a : {"127.3.6.2", "127.3.6.3", "127.3.6.4"}) {
        MinerRecord r;
        // .2 is given version 9, .3 version 8 and .4 version 12; .1 has no record and is detected
        // as a legacy miner.
        r.set(column::ApiVer, a == std::string("127.3.6.2") ? "9" : a == std::string("127.3.6.3") ? "8" : "12");
        context.setRecord(a, r);
    }
    // A legacy miner gets no restore-DHCP frame of either generation.
    EXPECT_EQ(outcome(client.typedOnlyCommand("127.3.6.1", command::RestoreDhcp, "")),
              (Outcome{-1, StatusWord::Failed}));
    // Every frame to the legacy miner is a detection probe, type 0 or MT00, and never a command.
    for (const auto& e : sim.journal("127.3.6.1")) {
        EXPECT_TRUE(e["kind"].asString() == "legacy" ? e["code"].asString() == "MT00" : e["type"].asInt() == 0)
            << minersim::json::quote(e["kind"].asString());
    }
    // Configuration items are refused for the legacy miner as well, with -1.
    EXPECT_EQ(outcome(client.setConfigurationItem("127.3.6.1", config_item::MinerApi, 1)),
              (Outcome{-1, StatusWord::Failed}));

    // Item 4 needs version 9.
    EXPECT_EQ(outcome(client.setConfigurationItem("127.3.6.2", config_item::FrequencyAdjust, -10)),
              (Outcome{0, StatusWord::Success}));
    // Version 8 is refused by the tool before sending, so no type-13 frame reaches .3.
    EXPECT_EQ(outcome(client.setConfigurationItem("127.3.6.3", config_item::FrequencyAdjust, -10)),
              (Outcome{-1, StatusWord::Failed}));
    EXPECT_EQ(outcome(client.setConfigurationItem("127.3.6.4", config_item::Leds, kLedFlash)),
              (Outcome{0, StatusWord::Success}));
    // Suspend (type 9) exists only up to version 11.
    EXPECT_EQ(outcome(client.typedOnlyCommand("127.3.6.4", command::SuspendMining, "")),
              (Outcome{-1, StatusWord::Failed}));

    // Collects the data text of the type-13 frames, the configuration-item frames, sent to one
    // address.
    auto dataOf = [&](const char* address) {
        std::vector<std::string> data;
        for (const auto& e : sim.journal(address))
            if (e["type"].asInt() == 13) data.push_back(e["data"].asString());
        return data;
    };
    // An item is sent as number=value, here 4=-10.
    EXPECT_EQ(dataOf("127.3.6.2"), std::vector<std::string>{"4=-10"});
    EXPECT_TRUE(dataOf("127.3.6.3").empty());
    // kLedFlash is sent as item 1 with this colour text.
    EXPECT_EQ(dataOf("127.3.6.4"), std::vector<std::string>{"1=red 200 100 0|green 200 100 0"});
    // Suspend was refused before any type-9 frame went out.
    EXPECT_EQ(countOf(sim.journal("127.3.6.4"), "typed", 9), 0u);
}

TEST(ProtocolLegacyCommands, FormsAndCredentials) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.3.7.1", "version": 3, "firmwareDate": 20190801},
        {"address": "127.3.7.2", "version": 3, "firmwareDate": 20180101},
        {"address": "127.3.7.3", "version": 3, "results": {"MT01": 0}},
        {"address": "127.3.7.4", "version": 3, "fault": "pieces", "delayMs": 300}
    ]})"))
        << sim.output();
    CountingContext context;
    const CMinerInterface client(context);
    // standardLegacyCredential chooses by firmware date: the journal shows maintenance for
    // 20190801 and root for 20180101.
    EXPECT_EQ(outcome(client.legacyCommand("127.3.7.1", LegacyForm::Version2, legacy::PerformanceMode,
                                           client.standardLegacyCredential(20190801), "2")),
              (Outcome{0, StatusWord::Success}));
    EXPECT_EQ(outcome(client.legacyCommand("127.3.7.2", LegacyForm::Version2, legacy::CoinType,
                                           client.standardLegacyCredential(20180101), "BTC")),
              (Outcome{0, StatusWord::Success}));
    // The wrong credential is refused by the miner.
    EXPECT_EQ(outcome(client.legacyCommand("127.3.7.2", LegacyForm::Version2, legacy::CoinType,
                                           client.standardLegacyCredential(20190801), "BTC")),
              (Outcome{0, StatusWord::Failed}));
    EXPECT_EQ(
        outcome(client.legacyCommand("127.3.7.1", LegacyForm::Version1, legacy::SetStaticAddress, {},
                                     "IP::127.3.7.9::netmask::255.255.255.0::broadcastaddr::127.3.7.255::gateway::"
                                     "127.3.7.254::dns::127.3.7.254::enddns")),
        (Outcome{0, StatusWord::Success}));
    // results MT01 0 makes the miner refuse: status 0 means the exchange took place, and Failed
    // comes from its reply.
    EXPECT_EQ(outcome(client.legacyCommand("127.3.7.3", LegacyForm::Short, legacy::Reboot, {}, "")),
              (Outcome{0, StatusWord::Failed}));
    // A reply whose first piece is shorter than 7 bytes is a failure for the read-once reader.
    EXPECT_EQ(outcome(client.legacyCommand("127.3.7.4", LegacyForm::Short, legacy::Reboot, {}, "")),
              (Outcome{0, StatusWord::Failed}));

    const auto j1 = sim.journal("127.3.7.1");
    ASSERT_EQ(j1.size(), 2u);
    // A version2 frame carries the credential and the miner's own address in its login block.
    EXPECT_EQ(j1[0]["form"].asString(), "version2");
    EXPECT_EQ(j1[0]["credential"].asString(), "maintenance");
    EXPECT_EQ(j1[0]["loginAddress"].asString(), "127.3.7.1");
    EXPECT_EQ(j1[0]["data"].asString(), "2");
    EXPECT_EQ(j1[1]["form"].asString(), "version1");
    EXPECT_EQ(j1[1]["data"].asString(),
              "IP::127.3.7.9::netmask::255.255.255.0::broadcastaddr::127.3.7.255::gateway::127.3.7.254::dns::"
              "127.3.7.254::enddns");
    // The miner takes the static-address text and its journal names the new address.
    EXPECT_EQ(j1[1]["effect"].asString(), "static address 127.3.7.9");
    const auto j2 = sim.journal("127.3.7.2");
    ASSERT_EQ(j2.size(), 2u);
    EXPECT_EQ(j2[0]["credential"].asString(), "root");
    EXPECT_TRUE(j2[0]["credentialOk"].asBool());
    EXPECT_FALSE(j2[1]["credentialOk"].asBool());
}

}  // namespace
}  // namespace tarnix

namespace tarnix {
namespace {

TEST(ProtocolConcurrency, OneClientManyThreads) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.3.8.1", "count": 32, "version": 14, "aux": "5eed"},
        {"address": "127.3.8.101", "count": 16, "version": 3}
    ]})"))
        << sim.output();
    CountingContext context;
    const CMinerInterface client(context);
    std::vector<std::string> addresses;
    // The 32 typed miners are .1 to .32 and the 16 legacy ones .101 to .116, as count sets them in
    // the simulator.
    for (int i = 0; i < 32; ++i) addresses.push_back("127.3.8." + std::to_string(1 + i));
    for (int i = 0; i < 16; ++i) addresses.push_back("127.3.8." + std::to_string(101 + i));
    std::atomic<int> wrong{0};
    {
        // The jthreads join when this vector leaves the block, so every thread has finished before
        // wrong is read.
        std::vector<std::jthread> threads;
        // 192 threads give four per address, so several threads talk to each miner at once through
        // one shared const client.
        for (int t = 0; t < 192; ++t) {
            threads.emplace_back([&, t] {
                const std::string& address = addresses[size_t(t) % addresses.size()];
                const auto [version, aux] = client.getApiVersion(address);
                // The first 32 indexes are the version 14 miners; the rest must read as version 3
                // with aux 0.
                const bool typed = size_t(t) % addresses.size() < 32;
                if (version != (typed ? 14 : 3) || aux != (typed ? 0x5eedu : 0u)) ++wrong;
                if (typed) {
                    if (!client.sendTypedCommand(address, command::Reboot).succeeded()) ++wrong;
                }
            });
        }
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tarnix

namespace tarnix {
namespace {

// The type-0 probe takes the API version and number of the record list entry, as every typed
// frame without a record of its own does: a version 14 miner the tool has seen gets the fifth
// login field (still key A); one it has not seen, or whose entry says less than 14, gets four.
TEST(ProtocolDetection, ProbeCarriesTheRecordListEntry) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.61.2.1", "version": 14, "aux": "c0ffee"},
        {"address": "127.61.2.2", "version": 14, "aux": "c0ffee"},
        {"address": "127.61.2.3", "version": 12}
    ]})"))
        << sim.output();
    CountingContext context;
    const CMinerInterface client(context);
    // Builds a record holding the address, the API version and the stored number, all as text.
    auto record = [](const char* address, const char* version, const char* data) {
        MinerRecord r;
        r.set(column::Ip, address);
        r.set(column::ApiVer, version);
        r.set(column::ApiData, data);
        return r;
    };
    context.setRecord("127.61.2.1", record("127.61.2.1", "14", "c0ffee"));
    context.setRecord("127.61.2.3", record("127.61.2.3", "12", ""));
    struct Case {
        const char* address;
        int version;
        long long fields;
        const char* apiData;
    } cases[] = {
        {"127.61.2.1", 14, 5, "c0ffee"},
        {"127.61.2.2", 14, 4, ""},
        {"127.61.2.3", 12, 4, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client.getApiVersion(c.address).version, c.version) << c.address;
        // Reboot renews the version with one more probe before its own frame.
        EXPECT_EQ(outcome(client.sendTypedCommand(c.address, command::Reboot)), (Outcome{0, StatusWord::Success}))
            << c.address;
        const auto journal = sim.journal(c.address);
        // Two probes per address, one from getApiVersion and one renewed by the reboot, and both
        // must have the same login shape.
        ASSERT_EQ(countOf(journal, "typed", 0), 2u) << c.address;
        for (const auto& e : journal) {
            if (e["type"].asInt() != 0) continue;
            EXPECT_EQ(e["key"].asString(), "A") << c.address;
            EXPECT_EQ(e["loginFields"].asInt(), c.fields) << c.address;
            EXPECT_EQ(e["apiData"].asString(), c.apiData) << c.address;
            EXPECT_TRUE(e["loginOk"].asBool()) << c.address;
        }
    }
}

// Every legacy command of the catalogue against miners of several API versions and firmware
// dates. The simulated miners know which form and credential they expect; the tool takes the
// firmware date from the miner and the form and credential from its catalogue.
TEST(ProtocolLegacyCommands, CatalogueAgreesWithMinersOfEveryFirmwareDate) {
    MinerSim sim;
    ASSERT_TRUE(sim.start(R"({"miners": [
        {"address": "127.61.1.1", "version": 2, "firmwareDate": 20180101},
        {"address": "127.61.1.2", "version": 3, "firmwareDate": 0},
        {"address": "127.61.1.3", "version": 3, "firmwareDate": 20181121},
        {"address": "127.61.1.4", "version": 3, "firmwareDate": 20190625},
        {"address": "127.61.1.5", "version": 3, "firmwareDate": 20190626},
        {"address": "127.61.1.6", "version": 1, "firmwareDate": 20190801}
    ]})"))
        << sim.output();
    CountingContext context;
    // With the 10-poll rule noted for setReplyPoll(5), each read now waits up to 10 x 200 ms, 2
    // seconds.
    context.setReplyPoll(200);
    CMinerInterface client(context);
    // The parse context and position list are empty; only firmwareDate is used, and it reads the
    // date from the miner.
    StatusQueries queries(
        client, [] { return ParseContext{}; }, [] { return std::make_shared<const PositionList>(); });

    struct Case {
        const char* address;
        const char* code;
        const char* data;
        const char* form;        // as the miner received it; empty: nothing sent
        const char* credential;  // of a version 2 login block
        StatusWord result;
    } cases[] = {
        // Set pools: "root" before 20181121, the maintenance credential from then on and for an
        // unknown date, "admin" from 20190626; version 1 without a login block.
        {"127.61.1.1", "MT09", "pool1::u", "version2", "root", StatusWord::Success},
        {"127.61.1.2", "MT09", "pool1::u", "version2", "maintenance", StatusWord::Success},
        {"127.61.1.3", "MT09", "pool1::u", "version2", "maintenance", StatusWord::Success},
        {"127.61.1.4", "MT09", "pool1::u", "version2", "maintenance", StatusWord::Success},
        {"127.61.1.5", "MT09", "pool1::u", "version2", "admin", StatusWord::Success},
        {"127.61.1.6", "MT09", "pool1::u", "version1", "", StatusWord::Success},
        // The standard credential: an unknown date is old firmware.
        {"127.61.1.1", "MT99", "uptime", "version2", "root", StatusWord::Success},
        {"127.61.1.2", "MT25", "1", "version2", "root", StatusWord::Success},
        {"127.61.1.3", "MT26", "BTC", "version2", "maintenance", StatusWord::Success},
        {"127.61.1.5", "MT26", "DCR", "version2", "maintenance", StatusWord::Success},
        {"127.61.1.6", "MT99", "uptime", "version1", "", StatusWord::Success},
        // Mode and coin need version 3; the password change any version but 1.
        {"127.61.1.1", "MT25", "1", "", "", StatusWord::Failed},
        {"127.61.1.6", "MT16", "secret", "", "", StatusWord::Failed},
        {"127.61.1.1", "MT16", "secret", "version2", "admin", StatusWord::Success},
        // Suspend: the version 2 form with "admin" from 20190626, the four letters before.
        {"127.61.1.4", "MT18", "", "short", "", StatusWord::Success},
        {"127.61.1.5", "MT18", "", "version2", "admin", StatusWord::Success},
        {"127.61.1.2", "MT01", "", "short", "", StatusWord::Success},
        // A miner reads the static-address text and takes it at its next reboot.
        {"127.61.1.3", "MT11",
         "IP::127.61.1.9::netmask::255.255.255.0::broadcastaddr::127.61.1.255::gateway::127.61.1.254::dns::"
         "127.61.1.254::enddns",
         "version1", "", StatusWord::Success},
        {"127.61.1.6", "MT11", "ip=1", "version1", "", StatusWord::Failed},  // not a static-address text
    };
    // Per case the version is detected and the date read first, so only the journal entries added
    // after that count as frames of the send.
    for (const auto& c : cases) {
        const std::string what = std::string(c.code) + " to " + c.address;
        const int version = client.getApiVersion(c.address).version;
        const int date = queries.firmwareDate(c.address);
        const size_t before = sim.journal(c.address).size();
        const OperationResult sentResult = client.sendLegacyCommand(c.address, c.code, version, date, c.data);
        const int status = sentResult.status;
        EXPECT_EQ(sentResult.word, c.result) << what;
        std::vector<minersim::json::Value> sent;
        const auto journal = sim.journal(c.address);
        for (size_t i = before; i < journal.size(); ++i) sent.push_back(journal[i]);
        // An empty form means the catalogue refuses the command for that version: status -1 and
        // nothing new in the journal.
        if (*c.form == '\0') {
            EXPECT_EQ(status, -1) << what;
            EXPECT_TRUE(sent.empty()) << what;
            continue;
        }
        EXPECT_EQ(status, 0) << what;
        ASSERT_EQ(sent.size(), 1u) << what;
        EXPECT_EQ(sent[0]["code"].asString(), c.code) << what;
        EXPECT_EQ(sent[0]["form"].asString(), c.form) << what;
        // extraBytes 0: the frame has no bytes beyond what its form needs.
        EXPECT_EQ(sent[0]["extraBytes"].asInt(), 0) << what;
        EXPECT_EQ(sent[0]["credential"].asString(), c.credential) << what;
        EXPECT_TRUE(sent[0]["credentialOk"].asBool()) << what;
        EXPECT_EQ(sent[0]["data"].asString(), c.data) << what;
    }
}

}  // namespace
}  // namespace tarnix
