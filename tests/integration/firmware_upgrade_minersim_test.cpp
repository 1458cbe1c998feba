// Firmware upgrades against simulated miners of both generations (addresses 127.66.x.x): the
// upgrade procedure and the follow-up take each miner from "传输固件" to its final word. The
// simulated miners judge the images with their own reading of the layout and journal what arrived
// (bytes and CRC-32); the tests compare that with the part of the file each miner should get.

#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/crc32.h"
#include "operations/firmware_file.h"
#include "operations/upgrade_follow_up.h"
#include "protocol/firmware_transfer.h"
#include "protocol/miner_interface.h"
#include "protocol/socket_io.h"
#include "status/status_queries.h"
#include "status/typed_reply_parse.h"
#include "support/firmware_builder.h"
#include "support/minersim_harness.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using minersim::json::Value;
using testing::CountingContext;
using testing::MinerSim;
using testing::TempDir;
namespace fw = testing::firmware;

using testing::firmware::localNoon;

std::string crcText(const std::string& bytes) {
    // The usual CRC-32: the complement of the register.
    char text[16];
    std::snprintf(text, sizeof text, "%08x", ~crc32Register(bytes));
    return text;
}

// The owner's side of an upgrade: the Status cells (every word each row was given, in order) and
// the busy list, with a bounded wait for final words.
class Owner {
public:
    UpgradeHooks hooks() {
        UpgradeHooks h;
        h.setRowStatus = [this](const std::string& a, std::string_view w) {
            std::lock_guard lock(mutex_);
            words_[a].emplace_back(w);
        };
        h.addBusy = [this](const std::string& a) {
            std::lock_guard lock(mutex_);
            return busy_.insert(a).second;
        };
        h.removeBusy = [this](const std::string& a) {
            std::lock_guard lock(mutex_);
            busy_.erase(a);
        };
        h.finished = [this](const std::string& a, const std::string& w) {
            std::lock_guard lock(mutex_);
            final_[a] = w;
            changed_.notify_all();
        };
        h.gaveUp = [this](const std::string& a, const std::string& w) {
            std::lock_guard lock(mutex_);
            gaveUp_[a] = w;
            changed_.notify_all();
        };
        return h;
    }
    bool waitForFinal(const std::string& address, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit,
                                 [&] { return final_.count(address) != 0 || gaveUp_.count(address) != 0; });
    }
    std::vector<std::string> words(const std::string& address) {
        std::lock_guard lock(mutex_);
        return words_[address];
    }
    bool busy(const std::string& address) {
        std::lock_guard lock(mutex_);
        return busy_.count(address) != 0;
    }
    std::optional<std::string> gaveUp(const std::string& address) {
        std::lock_guard lock(mutex_);
        auto it = gaveUp_.find(address);
        if (it == gaveUp_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::vector<std::string>> words_;
    std::set<std::string> busy_;
    std::map<std::string, std::string> final_, gaveUp_;
};

// The test constants, and the typed miner information parsed into records as the tool does.
class ScanningContext : public CountingContext {
public:
    Result<std::string, ReplyFailure> interpretMinerInformation(uint32_t type, const TypedReply& reply,
                                                                MinerRecord& record) const override {
        ParseContext context;
        context.language = Language::English;
        return parseTypedReply(static_cast<int>(type), reply.payload, record, context);
    }
};

class FirmwareUpgrade : public ::testing::Test {
protected:
    void SetUp() override { context.setReplyPoll(200); }

    void start(const std::string& fleet) { ASSERT_TRUE(sim.start(fleet)) << sim.output(); }

    // Writes the bytes as a file and checks it as the upgrade start does.
    std::shared_ptr<const FirmwareFile> firmwareFile(const std::string& bytes) {
        const std::string path = files.file("firmware-" + std::to_string(++fileCount) + ".bin");
        testing::writeFile(path, bytes);
        const SelectionCheck selection = checkFirmwareSelection(path);
        EXPECT_FALSE(selection.failure);
        const FirmwareFileCheck check = checkFirmwareFile(selection.selection);
        EXPECT_TRUE(check.valid()) << (check.failure ? check.failure->message(Language::English) : "");
        return check.file;
    }

    // The miner's journal lines of one kind (typed frames of a type, legacy codes, firmware).
    std::vector<Value> lines(const std::string& address, const std::string& kind, int type = -1,
                             const std::string& code = {}) {
        std::vector<Value> out;
        for (Value& v : sim.journal(address)) {
            if (v["kind"].asString() != kind) continue;
            if (type >= 0 && v["type"].asInt() != type) continue;
            if (!code.empty() && v["code"].asString() != code) continue;
            out.push_back(std::move(v));
        }
        return out;
    }

    // Waits (bounded) until the miner listens again after its installation.
    static bool waitUntilReachable(const std::string& address) {
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (connectWithTimeout(address, kManagementPort, 200)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // The firmware date the miner reports once it is back (type 1 or MT14).
    int reportedDate(const std::string& address) {
        if (!waitUntilReachable(address)) return -1;
        StatusQueries queries(client, nullptr, nullptr);
        const ApiIdentity api = queries.detectApiVersion(address);
        return queries.firmwareDate(address, api.version, api.auxiliary);
    }

    FollowUpOptions quickFollowUp() {
        FollowUpOptions o;
        o.busyPause = 100ms;
        o.idlePause = 100ms;
        return o;
    }

    MinerSim sim;
    ScanningContext context;
    CMinerInterface client{context};
    Owner owner;
    UpgradeWaitList waitList;
    TempDir files;
    int fileCount = 0;
};

// --- Success ---

TEST_F(FirmwareUpgrade, EachGenerationReachesItsFinalWord) {
    start(R"({"defaults": {"installMs": 300, "firmwareDate": 20190801}, "miners": [
        {"address": "127.66.1.1", "version": 14, "aux": "1a2b"},
        {"address": "127.66.1.2", "version": 12},
        {"address": "127.66.1.3", "version": 8},
        {"address": "127.66.1.4", "version": 6},
        {"address": "127.66.1.5", "version": 5},
        {"address": "127.66.1.6", "version": 3},
        {"address": "127.66.1.7", "version": 1}
    ]})");
    // One file for every miner: an outer package built on 2021-03-04 with an embedded image built
    // on 2022-05-06 (kind 2).
    fw::OuterFields outer;
    outer.bodyLength = 4096;
    outer.buildTime = localNoon(2021, 3, 4);
    fw::ImageFields embedded;
    embedded.payloadLength = 300000;
    embedded.buildTime = localNoon(2022, 5, 6);
    const std::string bytes = fw::kind2(outer, embedded);
    const auto file = firmwareFile(bytes);
    ASSERT_TRUE(file);
    const std::string outerPart = bytes.substr(0, 4096 + 32), imagePart = bytes.substr(4096 + 32);

    UpgradeFollowUp followUp(client, waitList, owner.hooks(), quickFollowUp());
    followUp.start();
    struct Case {
        const char* address;
        const std::string& expected;  // what the miner must receive
        int dateAfter;                // the firmware date it reports afterwards
        bool polled;                  // asks type 21 (API version 7 and up)
    } cases[] = {
        {"127.66.1.1", bytes, 20210304, true},  // generation 2: no image 2, the whole file
        {"127.66.1.2", bytes, 20210304, true},
        {"127.66.1.3", imagePart, 20220506, true},  // generation 1: the embedded image
        {"127.66.1.4", imagePart, 20220506, false},
        {"127.66.1.5", outerPart, 20210304, false},  // generation 0: the outer package
        {"127.66.1.6", outerPart, 20210304, false},  // legacy: "MT03" and the outer package
        {"127.66.1.7", outerPart, 20210304, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const UpgradeProcedureResult r =
            runUpgradeProcedure(client, c.address, *file, FirmwareTransferOptions{}, owner.hooks(), waitList);
        EXPECT_EQ(r.start, UpgradeStart::Upgrading);
        EXPECT_EQ(r.transfer.outcome.word, StatusWord::Success);
        ASSERT_TRUE(owner.waitForFinal(c.address, 30s));
        // Below API version 7 there is no result to ask for: the image went over, that is all.
        const std::string finalWord = c.polled ? "升级成功" : "已传输";
        EXPECT_EQ(owner.words(c.address), (std::vector<std::string>{"传输固件", "正在升级", finalWord}));
        EXPECT_FALSE(owner.busy(c.address));
        EXPECT_FALSE(waitList.contains(c.address));

        const auto received = lines(c.address, "firmware");
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0]["generation"].asString(), r.transfer.api.version >= 4 ? "typed" : "legacy");
        EXPECT_EQ(received[0]["announced"].asInt(), (long long)c.expected.size());
        EXPECT_EQ(received[0]["received"].asInt(), (long long)c.expected.size());
        EXPECT_EQ(received[0]["crc32"].asString(), crcText(c.expected));
        EXPECT_TRUE(received[0]["installed"].asBool());
        if (r.transfer.api.version >= 4) {
            const auto frames = lines(c.address, "typed", 7);
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0]["key"].asString(), frames[0]["expectedKey"].asString());
            EXPECT_TRUE(frames[0]["loginOk"].asBool());
            EXPECT_EQ(frames[0]["dataLength"].asInt(), 0);
        } else {
            EXPECT_EQ(lines(c.address, "legacy", -1, "MT03").size(), 1u);
        }
        // Below version 7 the result is taken for granted; from 7 the miner is asked until it reports.
        EXPECT_EQ(lines(c.address, "typed", 21).empty(), !c.polled);
        EXPECT_EQ(reportedDate(c.address), c.dateAfter) << "the new firmware shows in the miner's identity";
    }
    followUp.stop();
}

TEST_F(FirmwareUpgrade, PiecesBrandOptionAndProgressWords) {
    start(R"({"defaults": {"installMs": 200}, "miners": [
        {"address": "127.66.2.1", "version": 12},
        {"address": "127.66.2.2", "version": 12, "upgradeResult": "failed"},
        {"address": "127.66.2.3", "version": 9, "upgradeResult": "installing"}
    ]})");
    fw::ImageFields first, second;
    first.payloadLength = 100000;
    second.payloadLength = 70001;  // not a multiple of 1024: a remainder piece
    second.imageType = 1;
    const std::string bytes = fw::kind4(first, second);
    const auto file = firmwareFile(bytes);
    ASSERT_TRUE(file);
    FirmwareTransferOptions options;
    options.burst = false;
    options.brandOption = true;

    UpgradeFollowUp followUp(client, waitList, owner.hooks(), quickFollowUp());
    followUp.start();
    struct Case {
        const char* address;
        std::string expected;
        const char* finalWord;
    } cases[] = {
        {"127.66.2.1", bytes.substr(100184), "升级成功"},
        {"127.66.2.2", bytes.substr(100184), "升级失败"},
        {"127.66.2.3", bytes.substr(0, 100184), "installing"},  // a progress text: asked again
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const auto r = runUpgradeProcedure(client, c.address, *file, options, owner.hooks(), waitList);
        EXPECT_EQ(r.start, UpgradeStart::Upgrading);
        if (std::string(c.finalWord) == "installing") {
            // No final word: the miner stays followed, with the word it reported last.
            EXPECT_FALSE(owner.waitForFinal(c.address, 2s));
            const auto waiting = waitList.snapshot();
            ASSERT_EQ(waiting.size(), 1u);
            EXPECT_EQ(waiting[0].lastWord, "installing");
            EXPECT_TRUE(owner.busy(c.address));
        } else {
            ASSERT_TRUE(owner.waitForFinal(c.address, 30s));
            EXPECT_EQ(owner.words(c.address).back(), c.finalWord);
        }
        // The brand option goes first, then the transfer frame and the image.
        std::vector<std::string> order;
        for (const Value& v : sim.journal(c.address)) {
            if (v["kind"].asString() == "typed" && v["type"].asInt() == 13)
                order.push_back("13:" + v["data"].asString());
            if (v["kind"].asString() == "typed" && v["type"].asInt() == 7) order.push_back("7");
            if (v["kind"].asString() == "firmware") order.push_back("image " + v["crc32"].asString());
        }
        EXPECT_EQ(order, (std::vector<std::string>{"13:3=1", "7", "image " + crcText(c.expected)}));
    }
    followUp.stop();
}

TEST_F(FirmwareUpgrade, BundlePackageByFirmwareKey) {
    start(R"({"defaults": {"installMs": 200, "version": 12}, "miners": [
        {"address": "127.66.3.1", "chipData": "CH3203A-BINV12-7326X"},
        {"address": "127.66.3.2", "chipData": "CH3203A-BINV12-7346X"},
        {"address": "127.66.3.3", "chipData": "CH3203A-BINV12-7314X", "version": 3}
    ]})");
    // The miners' "Version Info" starts with their control board, CB5 (typed) and CB3 (legacy).
    fw::ImageFields a, b, c, d;
    a.seed = 1;
    b.seed = 2;
    c.seed = 3;
    d.seed = 4;
    fw::BundleFields layout;
    layout.packages = {{"7314", "CB3", fw::kind4(a, b)}, {"7326", "CB5", fw::kind4(c, d)}};
    const std::string bytes = fw::bundle(layout);
    const auto file = firmwareFile(bytes);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->isBundle());

    // The record list as a scan leaves it: the key comes from the miner's cells.
    for (const char* address : {"127.66.3.1", "127.66.3.2", "127.66.3.3"}) {
        StatusQueries queries(
            client, [] { return ParseContext{}; }, [] { return std::make_shared<const PositionList>(); });
        MinerRecord record;
        record.set(column::Ip, address);
        const int v = queries.detectApiVersion(address).version;
        if (v >= 4) (void)queries.newMinerInfo(address, record, v);
        else (void)queries.legacyMinerInfo(address, record, v);
        context.setRecord(address, record);
    }

    // 7326-CB5: image 2 of its package.
    auto r = runUpgradeProcedure(client, "127.66.3.1", *file, {}, owner.hooks(), waitList);
    EXPECT_EQ(r.transfer.outcome.word, StatusWord::Success);
    auto received = lines("127.66.3.1", "firmware");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["crc32"].asString(), crcText(fw::image(d)));

    // 7346-CB5: no package; nothing is sent.
    r = runUpgradeProcedure(client, "127.66.3.2", *file, {}, owner.hooks(), waitList);
    EXPECT_EQ(r.start, UpgradeStart::Failed);
    EXPECT_EQ(owner.words("127.66.3.2"), (std::vector<std::string>{"传输固件", "升级失败"}));
    EXPECT_FALSE(owner.busy("127.66.3.2"));
    EXPECT_TRUE(lines("127.66.3.2", "typed", 7).empty());

    // A legacy miner gets nothing from a bundle.
    r = runUpgradeProcedure(client, "127.66.3.3", *file, {}, owner.hooks(), waitList);
    EXPECT_EQ(r.start, UpgradeStart::Failed);
    EXPECT_TRUE(lines("127.66.3.3", "legacy", -1, "MT03").empty());
    EXPECT_EQ(waitList.size(), 1u);
}

// --- Refusals and failures ---

TEST_F(FirmwareUpgrade, RefusedImagesFailAtOnce) {
    start(R"({"defaults": {"installMs": 200, "platform": "P1", "firmwareDate": 20190801}, "miners": [
        {"address": "127.66.4.1", "version": 12},
        {"address": "127.66.4.2", "version": 3, "firmwareDate": 20190101},
        {"address": "127.66.4.3", "version": 12, "results": {"7": 6}},
        {"address": "127.66.4.4", "version": 3, "platform": "P0"},
        {"address": "127.66.4.5", "version": 12, "platform": "P0"}
    ]})");
    // An image of platform P0 for the P1 miners, with an outer package built on 2019-07-01.
    fw::OuterFields outer;
    outer.buildTime = localNoon(2019, 7, 1);
    const auto file = firmwareFile(fw::kind2(outer, fw::ImageFields{}));
    ASSERT_TRUE(file);

    struct Case {
        const char* address;
        const char* refused;  // the miner's reason; nullptr: no image reached it
        bool transferSent;    // a transfer frame (type 7 or MT03) went out
    } cases[] = {
        {"127.66.4.1", "platform", true},
        {"127.66.4.2", "platform", true},
        {"127.66.4.3", nullptr, true},  // refused at once by its configured answer
        // Legacy, dated after 2019-07-17, and a file built before it: not sent at all.
        {"127.66.4.4", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const auto r = runUpgradeProcedure(client, c.address, *file, {}, owner.hooks(), waitList);
        EXPECT_EQ(r.start, UpgradeStart::Failed);
        EXPECT_EQ(r.transfer.outcome.word, StatusWord::Failed);
        EXPECT_EQ(owner.words(c.address), (std::vector<std::string>{"传输固件", "升级失败"}));
        EXPECT_FALSE(owner.busy(c.address));
        const auto received = lines(c.address, "firmware");
        if (c.refused != nullptr) {
            ASSERT_EQ(received.size(), 1u);
            EXPECT_EQ(received[0]["refused"].asString(), c.refused);
            EXPECT_FALSE(received[0]["installed"].asBool());
        } else {
            EXPECT_TRUE(received.empty());
        }
        const size_t frames = lines(c.address, "typed", 7).size() + lines(c.address, "legacy", -1, "MT03").size();
        EXPECT_EQ(frames, c.transferSent ? 1u : 0u);
    }
    EXPECT_EQ(waitList.size(), 0u);

    // A miner already in the busy list is skipped and keeps its word.
    ASSERT_TRUE(owner.hooks().addBusy("127.66.4.5"));
    const auto skipped = runUpgradeProcedure(client, "127.66.4.5", *file, {}, owner.hooks(), waitList);
    EXPECT_EQ(skipped.start, UpgradeStart::Skipped);
    EXPECT_TRUE(owner.words("127.66.4.5").empty());
    EXPECT_TRUE(owner.busy("127.66.4.5"));
    EXPECT_TRUE(sim.journal("127.66.4.5").empty());
}

TEST_F(FirmwareUpgrade, DroppedConnectionMidTransfer) {
    start(R"({"defaults": {"installMs": 200, "firmwareFault": "drop"}, "miners": [
        {"address": "127.66.5.1", "version": 12},
        {"address": "127.66.5.2", "version": 2}
    ]})");
    fw::OuterFields outer;
    outer.bodyLength = 8 << 20;  // larger than any socket buffer between tool and miner
    outer.buildTime = localNoon(2020, 1, 1);
    fw::ImageFields image;
    image.payloadLength = 8 << 20;
    const auto file = firmwareFile(fw::kind2(outer, image));
    ASSERT_TRUE(file);
    for (const char* address : {"127.66.5.1", "127.66.5.2"}) {
        SCOPED_TRACE(address);
        for (bool burst : {true, false}) {
            FirmwareTransferOptions options;
            options.burst = burst;
            const auto r = runUpgradeProcedure(client, address, *file, options, owner.hooks(), waitList);
            EXPECT_EQ(r.start, UpgradeStart::Failed);
            EXPECT_EQ(r.transfer.outcome.status, -1);
            EXPECT_EQ(owner.words(address).back(), "升级失败");
            EXPECT_FALSE(owner.busy(address));
        }
        const auto received = lines(address, "firmware");
        ASSERT_EQ(received.size(), 2u);
        for (const Value& v : received) {
            EXPECT_FALSE(v["complete"].asBool());
            EXPECT_TRUE(v["dropped"].asBool());
            EXPECT_LT(v["received"].asInt(), v["announced"].asInt());
        }
    }
    EXPECT_EQ(waitList.size(), 0u);
}

TEST_F(FirmwareUpgrade, MinerThatNeverReports) {
    start(R"({"defaults": {"installMs": 200, "version": 12}, "miners": [
        {"address": "127.66.6.1", "upgradeResult": "none"},
        {"address": "127.66.6.2", "installMs": 600000}
    ]})");
    const auto file = firmwareFile(fw::kind4());
    ASSERT_TRUE(file);
    UpgradeFollowUp followUp(client, waitList, owner.hooks(), quickFollowUp());
    for (const char* address : {"127.66.6.1", "127.66.6.2"})
        EXPECT_EQ(runUpgradeProcedure(client, address, *file, {}, owner.hooks(), waitList).start,
                  UpgradeStart::Upgrading);

    // The window follows them for as long as it runs: still waiting and busy after many polls,
    // the rows showing "正在升级". The first answers without a result, the second never comes back.
    followUp.start();
    for (int i = 0; i < 100 && lines("127.66.6.1", "typed", 21).size() < 4; ++i)
        ASSERT_TRUE(followUp.waitForPasses(followUp.passes() + 1, 10s));
    EXPECT_GE(lines("127.66.6.1", "typed", 21).size(), 4u);
    followUp.stop();
    for (const char* address : {"127.66.6.1", "127.66.6.2"}) {
        SCOPED_TRACE(address);
        EXPECT_TRUE(waitList.contains(address));
        EXPECT_TRUE(owner.busy(address));
        EXPECT_EQ(owner.words(address).back(), "正在升级");
        EXPECT_FALSE(owner.gaveUp(address));
    }
    EXPECT_TRUE(lines("127.66.6.2", "typed", 21).empty()) << "an unreachable miner is never asked";
    for (const WaitingMiner& m : waitList.snapshot())
        EXPECT_EQ(m.lastWord, m.address == "127.66.6.1" ? "升级失败" : "正在升级");

    // With a wait limit (the command line) both are given up with their last word.
    FollowUpOptions limited = quickFollowUp();
    limited.giveUpAfter = 0ms;
    UpgradeFollowUp giveUp(client, waitList, owner.hooks(), limited);
    giveUp.pollOnce();
    EXPECT_EQ(owner.gaveUp("127.66.6.1"), std::optional<std::string>("升级失败"));
    EXPECT_EQ(owner.gaveUp("127.66.6.2"), std::optional<std::string>("正在升级"));
    EXPECT_FALSE(owner.busy("127.66.6.1"));
    EXPECT_EQ(waitList.size(), 0u);
}

}  // namespace
}  // namespace tarnix
