// The upgrade follow-up over a wait list, with polls of the test's own: final words reach the row
// and free the miner, miners without a result stay (or are given up when a limit is set), and the
// wait lock is not held while a miner is polled.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "operations/upgrade_follow_up.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

// The owner's side: rows and a busy list, recorded.
struct FakeOwner {
    std::mutex mutex;
    std::map<std::string, std::string> rows;
    std::set<std::string> busy;
    std::vector<std::pair<std::string, std::string>> finished, gaveUp;

    UpgradeHooks hooks() {
        UpgradeHooks h;
        h.setRowStatus = [this](const std::string& a, std::string_view w) {
            std::lock_guard lock(mutex);
            rows[a] = std::string(w);
        };
        h.addBusy = [this](const std::string& a) {
            std::lock_guard lock(mutex);
            return busy.insert(a).second;
        };
        h.removeBusy = [this](const std::string& a) {
            std::lock_guard lock(mutex);
            busy.erase(a);
        };
        h.finished = [this](const std::string& a, const std::string& w) {
            std::lock_guard lock(mutex);
            finished.emplace_back(a, w);
        };
        h.gaveUp = [this](const std::string& a, const std::string& w) {
            std::lock_guard lock(mutex);
            gaveUp.emplace_back(a, w);
        };
        return h;
    }
};

// What a poll of a miner that does not answer gives.
UpgradeReport noAnswer() { return Unexpected(UpgradePending{UpgradeWait::NoAnswer, {}}); }

WaitingMiner waiting(const std::string& address, std::chrono::steady_clock::duration age = 0s) {
    WaitingMiner m;
    m.address = address;
    m.api.version = 12;
    m.since = std::chrono::steady_clock::now() - age;
    return m;
}

TEST(UpgradeFollowUp, FinalWordsFreeTheMinerOthersStay) {
    FakeOwner owner;
    UpgradeWaitList list;
    for (const char* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        owner.busy.insert(a);
        owner.rows[a] = "正在升级";
        list.add(waiting(a));
    }
    // .1 reports success, .2 a reply without a result, .3 stays unreachable.
    std::map<std::string, int> polls;
    UpgradeFollowUp followUp(
        [&](const WaitingMiner& m) {
            ++polls[m.address];
            if (m.address == "10.0.0.1") return interpretUpgradeReport("upgrade=success");
            if (m.address == "10.0.0.2") return interpretUpgradeReport("status=idle");
            return noAnswer();
        },
        list, owner.hooks());
    followUp.pollOnce();
    followUp.pollOnce();

    EXPECT_EQ(polls["10.0.0.1"], 1) << "a miner with its final word is not asked again";
    EXPECT_EQ(polls["10.0.0.2"], 2);
    EXPECT_EQ(owner.rows["10.0.0.1"], "升级成功");
    EXPECT_EQ(owner.rows["10.0.0.2"], "正在升级") << "no final result: the row keeps its word";
    EXPECT_EQ(owner.rows["10.0.0.3"], "正在升级");
    EXPECT_EQ(owner.busy, (std::set<std::string>{"10.0.0.2", "10.0.0.3"}));
    EXPECT_FALSE(list.contains("10.0.0.1"));
    EXPECT_EQ(list.size(), 2u);
    ASSERT_EQ(owner.finished.size(), 1u);
    EXPECT_EQ(owner.finished[0].second, "升级成功");
    // The last word of a miner that answered without a result.
    for (const WaitingMiner& m : list.snapshot())
        EXPECT_EQ(m.lastWord, m.address == "10.0.0.2" ? "升级失败" : "正在升级");
    EXPECT_TRUE(owner.gaveUp.empty()) << "without a limit nobody is given up";
    EXPECT_EQ(followUp.passes(), 2u);
}

TEST(UpgradeFollowUp, GivesUpAfterTheLimitWithTheLastWord) {
    FakeOwner owner;
    UpgradeWaitList list;
    owner.busy = {"10.0.0.7", "10.0.0.8"};
    list.add(waiting("10.0.0.7", 10min));
    list.add(waiting("10.0.0.8"));
    FollowUpOptions options;
    options.giveUpAfter = 5min;
    UpgradeFollowUp followUp([](const WaitingMiner&) { return interpretUpgradeReport(""); }, list, owner.hooks(),
                             options);
    followUp.pollOnce();
    ASSERT_EQ(owner.gaveUp.size(), 1u);
    EXPECT_EQ(owner.gaveUp[0], (std::pair<std::string, std::string>{"10.0.0.7", "升级失败"}));
    EXPECT_EQ(owner.busy, std::set<std::string>{"10.0.0.8"});
    EXPECT_TRUE(list.contains("10.0.0.8"));
    EXPECT_FALSE(list.contains("10.0.0.7"));
    EXPECT_TRUE(owner.rows.empty()) << "a miner given up keeps its row's word";
}

TEST(UpgradeFollowUp, WorkersAddWhileAMinerIsPolled) {
    FakeOwner owner;
    UpgradeWaitList list;
    list.add(waiting("10.0.0.1"));
    std::promise<void> added;
    auto addedFuture = added.get_future().share();
    std::atomic<bool> sawAdd{false};
    UpgradeFollowUp followUp(
        [&](const WaitingMiner& m) {
            if (m.address == "10.0.0.1") {
                // A worker appends its miner while this poll runs; with the wait lock held here it
                // could not.
                sawAdd = addedFuture.wait_for(5s) == std::future_status::ready;
                return interpretUpgradeReport("upgrade=failed");
            }
            return noAnswer();
        },
        list, owner.hooks());
    std::thread pass([&] { followUp.pollOnce(); });
    std::thread worker([&] {
        list.add(waiting("10.0.0.2"));
        added.set_value();
    });
    worker.join();
    pass.join();
    EXPECT_TRUE(sawAdd);
    EXPECT_EQ(owner.rows["10.0.0.1"], "升级失败");
    EXPECT_TRUE(list.contains("10.0.0.2"));
}

TEST(UpgradeFollowUp, ThreadPollsUntilStopped) {
    FakeOwner owner;
    UpgradeWaitList list;
    std::atomic<int> polls{0};
    FollowUpOptions options;
    options.busyPause = 5ms;
    options.idlePause = 5ms;
    UpgradeFollowUp followUp(
        [&](const WaitingMiner&) {
            // The third poll brings the result.
            return ++polls >= 3 ? interpretUpgradeReport("upgrade=success") : noAnswer();
        },
        list, owner.hooks(), options);
    owner.busy.insert("10.0.0.9");
    list.add(waiting("10.0.0.9"));
    followUp.start();
    ASSERT_TRUE(followUp.waitForPasses(5, 10s));
    followUp.stop();
    EXPECT_EQ(polls.load(), 3);
    EXPECT_EQ(owner.rows["10.0.0.9"], "升级成功");
    EXPECT_TRUE(owner.busy.empty());
    const uint64_t after = followUp.passes();
    EXPECT_FALSE(followUp.waitForPasses(after + 1, 50ms)) << "no pass after stop";
}

}  // namespace
}  // namespace tarnix
