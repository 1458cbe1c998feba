// A scan step cut short by the tool's own shortage of descriptors is run again instead of
// counting the miner offline; a lasting shortage leaves the row as it was.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>

#include "fleet/scanner.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

// Miners answering from a table. A miner runs short `shortSteps` times before it answers (-1:
// always), at the version detection or at the miner-information query.
class ShortOfDescriptors : public MinerQueries {
public:
    struct Miner {
        int version = 10;
        int shortSteps = 0;
        bool shortAtInformation = false;  // else at the detection
        bool answers = true;
    };
    std::map<std::string, Miner> miners;
    std::map<std::string, int> steps;  // detections per address

    ApiIdentity detectApiVersion(const std::string& address) override {
        std::lock_guard lock(mutex_);
        const int step = ++steps[address];
        const Miner& m = miners.at(address);
        if (!m.shortAtInformation && runsShort(m, step)) {
            ++shortages_;
            return {};  // what a failed connection gives: no version
        }
        return {m.answers ? m.version : 0, 0};
    }
    QueryResult newMinerInfo(const std::string& address, MinerRecord& r, int) override {
        std::lock_guard lock(mutex_);
        const Miner& m = miners.at(address);
        if (m.shortAtInformation && runsShort(m, steps[address])) {
            ++shortages_;
            return Unexpected(QueryFailure::Unreachable);
        }
        r.set(column::MacAddr, "AA:BB:CC:DD:EE:01");
        r.set(column::Status, "Running");
        return {};
    }
    QueryResult legacyMinerInfo(const std::string&, MinerRecord&, int) override {
        return Unexpected(QueryFailure::NoReply);
    }
    Result<PowerSupply, QueryFailure> hardwareQuery(const std::string&, MinerRecord&, int) override {
        return PowerSupply{};
    }
    QueryResult hardwareCheck(const std::string&, MinerRecord&, double, int) override { return {}; }
    // One thread runs every probe of these tests.
    uint64_t localShortagesOnThisThread() const override {
        std::lock_guard lock(mutex_);
        return shortages_;
    }

private:
    static bool runsShort(const Miner& m, int step) { return m.shortSteps < 0 || step <= m.shortSteps; }
    mutable std::mutex mutex_;
    uint64_t shortages_ = 0;
};

TEST(ScannerLocalShortage, StepsCutShortRunAgainAndALastingShortageLeavesTheRowAlone) {
    testing::TempDir dir;
    ShortOfDescriptors queries;
    MinerTable table;
    Scanner::Options options;
    options.ipIniPath = dir.file("ip.ini");
    options.ipFolder = dir.file("IP");
    options.ipBindingIniPath = dir.file("ip-binding.ini");
    options.localShortagePause = 1ms;
    Scanner scanner(options, queries, table);
    scanner.setMonitoring(true);

    struct Case {
        const char* address;
        ShortOfDescriptors::Miner miner;
        bool seenBefore;  // has a row and a record from an earlier cycle
        int steps;        // detections made by the one probe
        bool shown;
    } cases[] = {
        {"10.61.0.1", {10, 0, false, true}, false, 1, true},
        {"10.61.0.2", {10, 2, false, true}, false, 3, true},
        {"10.61.0.3", {10, 4, true, true}, false, 5, true},
        // Silent: offline at once, no second try.
        {"10.61.0.4", {10, 0, false, false}, true, 1, false},
        // Short on every attempt: nothing learned, the earlier row stays; a new miner stays away.
        {"10.61.0.5", {10, -1, false, true}, true, Scanner::kLocalShortageAttempts, true},
        {"10.61.0.6", {10, -1, true, true}, false, Scanner::kLocalShortageAttempts, false},
    };
    for (const auto& c : cases) queries.miners[c.address] = c.miner;
    // The earlier cycle.
    for (const auto& c : cases) {
        if (!c.seenBefore) continue;
        auto m = c.miner;
        queries.miners[c.address] = {m.version, 0, false, true};
        scanner.probe(c.address);
        queries.miners[c.address] = m;
        queries.steps[c.address] = 0;
    }
    EXPECT_EQ(scanner.localShortage().cutShort, 0);

    for (const auto& c : cases) {
        scanner.probe(c.address);
        EXPECT_EQ(queries.steps[c.address], c.steps) << c.address;
        EXPECT_EQ(table.findRow(c.address) >= 0, c.shown) << c.address;
        EXPECT_EQ(scanner.lookupRecord(c.address).get(column::Ip).empty(), !c.shown) << c.address;
    }
    const Scanner::LocalShortage shortage = scanner.localShortage();
    EXPECT_EQ(shortage.cutShort, 4);
    EXPECT_EQ(shortage.undecided, 2);
    EXPECT_EQ(scanner.dispatched(), scanner.finished());
}

}  // namespace
}  // namespace tarnix
