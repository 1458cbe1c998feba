/*
 * Tests the fleet scanner and its monitor against a fake fleet that answers from a table instead
 * of the network. FakeQueries maps each address to a FakeMiner and can hold every version
 * detection at a gate. ScannerTest builds the scanner lazily over a temporary home and writes IP
 * sections to ip.ini. Tests then either probe each address on the test thread or let a Monitor run
 * whole cycles on worker threads. Options must be final before the first scanner() call, because
 * the scanner is built only once unless scanner_ is reset.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "diagnostics/crash_handler.h"
#include "fleet/ip_sections.h"
#include "fleet/monitor.h"
#include "fleet/scanner.h"
#include "support/gate.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

// A fleet answering from a table instead of the network.
struct FakeMiner {
    // Returned by detectApiVersion. StatusAndCellsByVersion feeds 15, 14, 10, 2, 3 and -127 here
    // to reach each status path.
    int version = 10;
    // Second half of the ApiIdentity. For version 14 it comes back as hex text in ApiData, so
    // 0x1a2b shows as "1a2b".
    uint32_t aux = 0;
    std::string mac = "AA:BB:CC:DD:EE:01";
    // Passed through outcome(): 0 is success, and any other value is a NoReply failure.
    int infoResult = 0;
    std::string status = "Running";
    int hardwareCheck = 0;
    std::string rate = "10.000";
};

class FakeQueries : public MinerQueries {
public:
    std::map<std::string, FakeMiner> miners;
    // Incremented before gate.pass(), so a count of 4 while the gate is closed means four threads
    // are waiting inside a probe.
    std::atomic<int> probes{0};
    // Closed by hold(): every probe waits until released (to hold a cycle open).
    testing::Gate gate{true};

    ApiIdentity detectApiVersion(const std::string& address) override {
        ++probes;
        gate.pass();
        auto it = miners.find(address);
        // An address with no entry gets a default ApiIdentity, which is what an unanswering
        // address yields; such addresses never get a row.
        if (it == miners.end()) return {};
        return {it->second.version, it->second.aux};
    }
    QueryResult legacyMinerInfo(const std::string& address, MinerRecord& r, int) override {
        // at() throws std::out_of_range for an address missing from the table.
        const FakeMiner& m = miners.at(address);
        r.set(column::MacAddr, m.mac);
        r.set(column::MinerType, "L1");
        return outcome(m.infoResult);
    }
    // The power-supply query always succeeds with a default PowerSupply.
    Result<PowerSupply, QueryFailure> hardwareQuery(const std::string&, MinerRecord&, int) override {
        return PowerSupply{};
    }
    QueryResult hardwareCheck(const std::string& address, MinerRecord& r, double, int) override {
        // The rate is written before the result is returned, so a failing check still leaves
        // ThsAvg set on the record.
        r.set(column::ThsAvg, miners.at(address).rate);
        return outcome(miners.at(address).hardwareCheck);
    }
    QueryResult newMinerInfo(const std::string& address, MinerRecord& r, int) override {
        const FakeMiner& m = miners.at(address);
        r.set(column::MacAddr, m.mac);
        r.set(column::ThsAvg, m.rate);
        r.set(column::Status, m.status);
        return outcome(m.infoResult);
    }
    // A fake miner's result as the queries give it: 0 done, else no reply.
    static QueryResult outcome(int result) {
        if (result == 0) return {};
        return Unexpected(QueryFailure::NoReply);
    }
    // hold() and release() act on every probe at once. A probe already past pass() is not stopped
    // by a later hold().
    void hold() { gate.close(); }
    void release() { gate.open(); }
};

class ScannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        options_.ipIniPath = home_.file("setting/ip.ini");
        options_.ipFolder = home_.file("IP");
        options_.ipBindingIniPath = home_.file("setting/ip-binding.ini");
        options_.workerCount = 8;
        options_.language = [] { return Language::English; };
        // Counts each progress refresh; ProgressStepAndPercentFor2500Addresses reads the count
        // after every probe.
        options_.progressChanged = [this] { ++progressRefreshes_; };
        // Starts with an empty ip.ini. EmptyListRefusesToStart relies on it holding no sections.
        testing::writeFile(options_.ipIniPath, "");
    }
    void setRange(const std::string& start, const std::string& end) {
        ASSERT_TRUE(saveIpSections(options_.ipIniPath, {IpSection::range(start, end, "test")}));
    }
    Scanner& scanner() {
        // Built on the first call with the options as they are then. Later changes to options_
        // need scanner_.reset() to take effect.
        if (!scanner_) scanner_ = std::make_unique<Scanner>(options_, queries_, table_);
        return *scanner_;
    }
    // Runs the probes of every address on this thread, as the workers would.
    void probeAll() {
        scanner().startCycle();  // monitoring stays off: the workers stay idle, probes run here
        for (const std::string& a : scanner().addressList()) scanner().probe(a);
    }
    std::string addressAt(int i) { return addressText(addressNumber(start_) + static_cast<uint32_t>(i)); }

    testing::TempDir home_;
    Scanner::Options options_;
    FakeQueries queries_;
    MinerTable table_;
    std::unique_ptr<Scanner> scanner_;
    std::atomic<int> progressRefreshes_{0};
    std::string start_ = "10.1.0.1";
};

TEST_F(ScannerTest, StatusAndCellsByVersion) {
    setRange("10.1.0.1", "10.1.0.8");
    queries_.miners["10.1.0.1"] = {15};                                   // unsupported
    queries_.miners["10.1.0.2"] = {14, 0x1a2b};                           // typed, version 14
    queries_.miners["10.1.0.3"] = {10};                                   // typed
    queries_.miners["10.1.0.4"] = {2, 0, "00:00:00:00:00:00"};            // legacy, MAC all zeros
    queries_.miners["10.1.0.5"] = {2, 0, "AA:BB:CC:DD:EE:05", 0, "", 1};  // legacy, check fails
    queries_.miners["10.1.0.6"] = {3, 0, "AA:BB:CC:DD:EE:06"};            // legacy, check passes
    queries_.miners["10.1.0.7"] = {-127};                                 // signed legacy byte: no answer
    table_.setColumns(buildColumnMapping(ColumnMode::Complete, std::nullopt));
    probeAll();

    auto status = [&](const char* ip) { return table_.cellText(table_.findRow(ip), column::Status); };
    EXPECT_EQ(status("10.1.0.1"), "Version Err");
    EXPECT_EQ(table_.cellText(table_.findRow("10.1.0.1"), column::MacAddr), "");
    EXPECT_EQ(scanner().lookupRecord("10.1.0.1").get(column::ApiVer), "");
    EXPECT_EQ(status("10.1.0.3"), "Running");
    // Only the version-14 record carries ApiVer and ApiData. Version 10 leaves ApiVer blank, and
    // so does the unsupported version 15.
    EXPECT_EQ(scanner().lookupRecord("10.1.0.2").get(column::ApiVer), "14");
    EXPECT_EQ(scanner().lookupRecord("10.1.0.2").get(column::ApiData), "1a2b");
    EXPECT_EQ(scanner().lookupRecord("10.1.0.3").get(column::ApiVer), "");
    EXPECT_EQ(table_.findRow("10.1.0.4"), -1);
    EXPECT_EQ(status("10.1.0.5"), "Fault");
    EXPECT_EQ(status("10.1.0.6"), "Running");
    EXPECT_EQ(table_.findRow("10.1.0.7"), -1);
    EXPECT_EQ(table_.findRow("10.1.0.8"), -1);
    // The five records are .1 (Version Err), .2, .3, .5 and .6. The all-zero MAC, the -127 byte
    // and the missing miner add none.
    EXPECT_EQ(scanner().recordCount(), 5u);
}

TEST_F(ScannerTest, RejectedProbeDeletesRowAndRecordButBusyRowStays) {
    setRange("10.1.0.1", "10.1.0.3");
    for (const char* ip : {"10.1.0.1", "10.1.0.2", "10.1.0.3"}) queries_.miners[ip] = {10};
    probeAll();
    ASSERT_EQ(table_.rowCount(), 3);

    // Second cycle: .1 stops answering, .2 is busy and answers with new values, .3 answers.
    queries_.miners.erase("10.1.0.1");
    queries_.miners["10.1.0.2"].rate = "20.000";
    queries_.miners["10.1.0.3"].rate = "30.000";
    // While busy, the probe still replaces the record but leaves the row's cells and status alone.
    // That is why the row keeps 10.000 while the record holds 20.000.
    scanner().setBusy("10.1.0.2", true);
    table_.setStatus("10.1.0.2", "正在升级");
    for (const char* ip : {"10.1.0.1", "10.1.0.2", "10.1.0.3"}) scanner().probe(ip);

    EXPECT_EQ(table_.findRow("10.1.0.1"), -1);
    EXPECT_EQ(scanner().lookupRecord("10.1.0.1").get(column::Ip), "");
    EXPECT_EQ(table_.cellText(table_.findRow("10.1.0.2"), column::Status), "正在升级");
    EXPECT_EQ(table_.cellText(table_.findRow("10.1.0.2"), column::ThsAvg), "10.000");
    EXPECT_EQ(scanner().lookupRecord("10.1.0.2").get(column::ThsAvg), "20.000");  // record replaced
    EXPECT_EQ(table_.cellText(table_.findRow("10.1.0.3"), column::ThsAvg), "30.000");
    // Replaced records move to the end of the list, one per address.
    const auto records = scanner().records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].get(column::Ip), "10.1.0.3");

    // A busy miner that does not answer loses its row.
    queries_.miners.erase("10.1.0.2");
    scanner().probe("10.1.0.2");
    EXPECT_EQ(table_.findRow("10.1.0.2"), -1);
}

TEST_F(ScannerTest, ProgressStepAndPercentFor2500Addresses) {
    // From .0.1 to .9.196 is 9 × 256 + 196 = 2500 addresses inclusive.
    setRange("10.2.0.1", "10.2.9.196");  // 2,500 addresses
    scanner().startCycle();
    EXPECT_EQ(scanner().total(), 2500);
    EXPECT_EQ(scanner().progressStep(), 3);
    const int afterStart = progressRefreshes_;
    start_ = "10.2.0.1";
    std::vector<int> refreshedAfter;
    for (int i = 0; i < 10; ++i) {
        const int before = progressRefreshes_;
        scanner().probe(addressAt(i));
        if (progressRefreshes_ > before) refreshedAfter.push_back(i + 1);
    }
    EXPECT_EQ(afterStart, 1);  // the cycle start refreshes once
    // A step of 3 refreshes after the first probe and then after every third one: 1, 4, 7, 10.
    EXPECT_EQ(refreshedAfter, (std::vector<int>{1, 4, 7, 10}));
    // 10 of 2500 is 0.4 percent, which shows as 0.
    EXPECT_EQ(scanner().progressText(Language::English), "Progress: 0%");
    EXPECT_EQ(scanner().progressText(Language::Chinese), "扫描进度: 0%");
    for (int i = 10; i < 2500; ++i) scanner().probe(addressAt(i));
    EXPECT_EQ(scanner().progressText(Language::English), "Progress: 100%");
    scanner().probe(addressAt(0));  // more than total never shows above 100
    EXPECT_EQ(scanner().progressPercent(), 100);
}

TEST_F(ScannerTest, MonitoringOffMidCycleDropsQueuedAddresses) {
    setRange("10.3.0.1", "10.3.0.100");
    for (int i = 0; i < 100; ++i) queries_.miners[addressText(addressNumber("10.3.0.1") + i)] = {10};
    options_.workerCount = 4;
    Snapshot snapshot;
    Monitor::Options mo;
    mo.autoScanInterval = [] { return 1; };
    std::atomic<int> cycles{0};
    mo.cycleFinished = [&] { ++cycles; };
    Monitor monitor(mo, scanner(), snapshot);
    // Closing the gate first keeps each of the four workers blocked in its first detection.
    // Stopping therefore happens with exactly four addresses dispatched.
    queries_.hold();
    ASSERT_EQ(monitor.toggle(), Monitor::Toggle::Started);
    monitor.startThread();
    // Wait until the four workers are each inside a probe.
    for (int i = 0; i < 200 && queries_.probes < 4; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(queries_.probes, 4);
    ASSERT_EQ(monitor.toggle(), Monitor::Toggle::Stopped);
    queries_.release();
    // The in-flight probes finish and show their rows; the rest is dropped uncounted.
    for (int i = 0; i < 500 && cycles == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(cycles, 1);
    EXPECT_EQ(scanner().dispatched(), 4);
    EXPECT_EQ(table_.rowCount(), 4);
    EXPECT_EQ(monitor.lastScanTime(), "");  // the cycle did not complete
}

TEST_F(ScannerTest, MonitorRunsCyclesAndTakesSnapshots) {
    setRange("10.4.0.1", "10.4.0.20");
    for (int i = 0; i < 20; ++i) queries_.miners[addressText(addressNumber("10.4.0.1") + i)] = {10};
    Snapshot snapshot;
    Monitor monitor(Monitor::Options{}, scanner(), snapshot);
    // runOneCycle returns only after the cycle ends. Monitoring is off again afterwards.
    ASSERT_TRUE(monitor.runOneCycle());
    EXPECT_EQ(snapshot.size(), 20u);
    EXPECT_FALSE(monitor.lastScanTime().empty());
    EXPECT_EQ(scanner().finished(), 20);
    EXPECT_FALSE(scanner().monitoring());
}

TEST_F(ScannerTest, EmptyListRefusesToStart) {
    Snapshot snapshot;
    Monitor monitor(Monitor::Options{}, scanner(), snapshot);
    EXPECT_EQ(monitor.toggle(), Monitor::Toggle::EmptyList);
    EXPECT_FALSE(scanner().monitoring());
    // With no sections in ip.ini, a single cycle is refused just as the toggle is.
    EXPECT_FALSE(monitor.runOneCycle());
}

TEST_F(ScannerTest, ReloadEmptiesTableAndRecordsOnTheNextCycle) {
    setRange("10.5.0.1", "10.5.0.2");
    queries_.miners["10.5.0.1"] = {10};
    probeAll();
    ASSERT_EQ(table_.rowCount(), 1);
    setRange("10.5.1.1", "10.5.1.3");
    // setReload has no effect until startCycle. Only then are the rows and records cleared and the
    // three new addresses counted.
    scanner().setReload();
    scanner().startCycle();
    EXPECT_EQ(table_.rowCount(), 0);
    EXPECT_EQ(scanner().recordCount(), 0u);
    EXPECT_EQ(scanner().total(), 3);
}

// A thread starter that refuses after `allowed` threads, as the system does when it is out of
// threads; counts what it was asked for. Copies share their state.
struct RefusingStarter {
    struct State {
        std::atomic<int> allowed{-1};  // -1: never refuses
        std::atomic<int> asked{0};
    };
    // A shared_ptr, so the counters the test reads through its own starter are the same ones the
    // launcher it gave the scanner updates.
    std::shared_ptr<State> state = std::make_shared<State>();
    std::thread operator()(std::function<void()> body) const {
        // n is the call's index before the increment. With allowed = 37, calls 0 to 36 start
        // threads, and call 37 (the 38th) throws, leaving asked at 38.
        const int n = state->asked++;
        if (state->allowed >= 0 && n >= state->allowed)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
        // startThread gets the body only when the call is not refused.
        return startThread(std::move(body));
    }
};

TEST_F(ScannerTest, WorkerCountIsClampedAndAFailedThreadStartLeavesTheWorkersThatStarted) {
    struct Case {
        const char* name;
        int configured;
        int allowed;
        int started;
        int asked;
    };
    const Case cases[] = {
        {"MinerConnections=50000 is clamped", 50000, -1, kMaxScanWorkers, kMaxScanWorkers},
        {"MinerConnections=0 still scans", 0, -1, 1, 1},
        {"the system refuses the 38th thread", 100, 37, 37, 38},
        {"the system refuses the first thread", 8, 0, 0, 1},
    };
    for (const Case& c : cases) {
        setRange("10.6.0.1", "10.6.0.20");
        for (int i = 0; i < 20; ++i) queries_.miners[addressText(addressNumber("10.6.0.1") + uint32_t(i))] = {10};
        RefusingStarter starter;
        starter.state->allowed = c.allowed;
        options_.workerCount = c.configured;
        options_.launcher = starter;
        // The scanner is rebuilt so the new workerCount and launcher apply, and rows from the
        // previous case are cleared.
        scanner_.reset();
        table_.clearRows();
        Snapshot snapshot;
        Monitor monitor(Monitor::Options{}, scanner(), snapshot);
        // The cycle runs with the workers there are; without any it ends instead of waiting.
        ASSERT_TRUE(monitor.runOneCycle()) << c.name;
        EXPECT_EQ(scanner().workersStarted(), c.started) << c.name;
        EXPECT_EQ(starter.state->asked, c.asked) << c.name;
        // With no workers the cycle still returns true. Nothing is probed, so the snapshot and
        // finished count are 0.
        EXPECT_EQ(snapshot.size(), c.started > 0 ? 20u : 0u) << c.name;
        EXPECT_EQ(scanner().finished(), c.started > 0 ? 20 : 0) << c.name;
        // Later cycles reuse the workers; after a cycle without any, the next one tries again.
        starter.state->allowed = c.asked + 4;
        ASSERT_TRUE(monitor.runOneCycle()) << c.name;
        EXPECT_EQ(scanner().workersStarted(), c.started > 0 ? c.started : 4) << c.name;
        EXPECT_EQ(starter.state->asked, c.started > 0 ? c.asked : c.asked + 5) << c.name;  // 4 and a refusal
        EXPECT_EQ(snapshot.size(), 20u) << c.name;
        scanner().stop();
    }
}

TEST_F(ScannerTest, ScanWorkersAndTheMonitorLoopHaveAnAlternateSignalStack) {
    // A stack overflow in any of these threads must still reach the crash handler.
    setRange("10.8.0.1", "10.8.0.8");
    std::atomic<int> withStack{0}, without{0};
    // Counts, per detection, whether the calling thread has an alternate signal stack. It returns
    // no version, so no rows are made.
    struct StackProbe : FakeQueries {
        std::atomic<int>* with = nullptr;
        std::atomic<int>* without = nullptr;
        ApiIdentity detectApiVersion(const std::string&) override {
            // One count per detection: 8 addresses give 8, whichever worker runs each.
            ++*(threadHasAlternateSignalStack() ? with : without);
            return {};
        }
    };
    StackProbe probe;
    probe.with = &withStack;
    probe.without = &without;
    Scanner scanner(options_, probe, table_);
    Snapshot snapshot;
    Monitor::Options mo;
    std::atomic<int> loopWithStack{-1};
    // Runs on the monitor loop's thread. That makes this the check for the loop's own stack.
    mo.cycleFinished = [&] { loopWithStack = threadHasAlternateSignalStack() ? 1 : 0; };
    Monitor monitor(mo, scanner, snapshot);
    ASSERT_EQ(monitor.toggle(), Monitor::Toggle::Started);
    monitor.startThread();
    // Waits up to ten seconds for the first cycle to finish.
    for (int i = 0; i < 1000 && loopWithStack < 0; ++i) std::this_thread::sleep_for(10ms);
    monitor.stop();
    scanner.stop();
    EXPECT_EQ(withStack, 8);
    EXPECT_EQ(without, 0);
    EXPECT_EQ(loopWithStack, 1);
}

TEST_F(ScannerTest, ACutAddressListIsReportedWithItsCounts) {
    // A file of more addresses than a scan holds (duplicates count: they are scanned twice).
    std::string file;
    // Every line is the same address, but each still counts toward the limit.
    for (size_t i = 0; i < kMaxScanAddresses + 5; ++i) file += "10.9.0.1\n";
    testing::writeFile(options_.ipFolder + "/big.txt", file);
    ASSERT_TRUE(saveIpSections(options_.ipIniPath,
                               {IpSection::file("big.txt"), IpSection::range("10.9.1.1", "10.9.1.3", "after")}));
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    options_.addressListCut = [&](uint64_t wanted, uint64_t kept) { reports.emplace_back(wanted, kept); };
    // Wanted is kMaxScanAddresses + 5 from the file plus 3 from the range. The return value is the
    // 8 dropped, and the three range addresses fall after the cut.
    EXPECT_EQ(scanner().buildAddressList(), 8u);
    EXPECT_EQ(scanner().total(), int(kMaxScanAddresses));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], std::make_pair(uint64_t(kMaxScanAddresses + 8), uint64_t(kMaxScanAddresses)));
    EXPECT_EQ(addressListCutText(1048584, 1048576, Language::English),
              "The checked IP sections hold 1048584 addresses; only the first 1048576 are scanned");
    EXPECT_EQ(addressListCutText(1048584, 1048576, Language::Chinese),
              "选中的 IP 段共有 1048584 个地址，只扫描前 1048576 个");

    // A whole list is not reported.
    setRange("10.9.2.1", "10.9.2.9");
    // Nine addresses fit, so nothing is dropped and the callback is not called again.
    EXPECT_EQ(scanner().buildAddressList(), 0u);
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(ScannerTest, PositionsComeFromTheBindingFile) {
    // Comma-separated fields after the address; the expected place is the fourth field, "1-2-3-4".
    testing::writeFile(options_.ipBindingIniPath, "[IP]\nCount=1\nIP0=10.7.0.1,x,AA:BB:CC:DD:EE:01,1-2-3-4,a,b,c\n");
    setRange("10.7.0.1", "10.7.0.1");
    // Positions are filled when the cycle starts.
    scanner().startCycle();
    ASSERT_EQ(scanner().positions()->size(), 1u);
    EXPECT_EQ(scanner().positions()->front().place, "1-2-3-4");
}

}  // namespace
}  // namespace tarnix
