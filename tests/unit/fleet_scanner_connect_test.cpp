// A scan cycle whose first connections are made by the connect stage, against listeners on
// loopback (block 127.72.5.x): answering addresses reach a worker with their connection, the
// others are settled without one, as a step without an answer is.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "export/data_table.h"
#include "fleet/ip_sections.h"
#include "fleet/monitor.h"
#include "fleet/scanner.h"
#include "support/loopback_listener.h"
#include "support/temp_dir.h"
#include "workers/connect_stage.h"

namespace tarnix {
namespace {

constexpr uint16_t kPort = 28890;

// Miners that answer version 10 on the connection the stage made; a probe that connects itself
// is a fault of the wiring.
class ConnectedQueries : public MinerQueries {
public:
    FirstConnection firstConnection() const override {
        ++timeoutReads;
        return {kPort, 300};
    }
    ApiIdentity detectApiVersion(const std::string& address) override {
        std::lock_guard lock(mutex);
        selfConnected.insert(address);
        return {};
    }
    ApiIdentity detectApiVersionOn(const std::string& address, UniqueFd socket) override {
        const bool connected = testing::connectedTo(socket.get(), kPort);
        socket.reset();
        std::lock_guard lock(mutex);
        (connected ? onConnection : onDeadSocket).insert(address);
        return {connected ? 10 : 0, 0};
    }
    QueryResult legacyMinerInfo(const std::string&, MinerRecord&, int) override {
        return Unexpected(QueryFailure::NoReply);
    }
    Result<PowerSupply, QueryFailure> hardwareQuery(const std::string&, MinerRecord&, int) override {
        return Unexpected(QueryFailure::NoReply);
    }
    QueryResult hardwareCheck(const std::string&, MinerRecord&, double, int) override {
        return Unexpected(QueryFailure::NoReply);
    }
    QueryResult newMinerInfo(const std::string&, MinerRecord& r, int) override {
        r.set(column::MacAddr, "AA:BB:CC:DD:EE:01");
        r.set(column::Status, "Running");
        return {};
    }

    mutable std::atomic<int> timeoutReads{0};
    std::mutex mutex;
    std::set<std::string> selfConnected, onConnection, onDeadSocket;
};

TEST(ScannerConnectStage, OnlyAnsweringAddressesTakeAWorkerAndTheOthersLoseTheirRows) {
    using Listener = testing::LoopbackListener;
    enum Kind { Answering, Refusing, Dropping };
    std::vector<std::unique_ptr<Listener>> listeners;
    std::set<std::string> answering, others;
    for (int host = 1; host <= 12; ++host) {
        const std::string a = "127.72.5." + std::to_string(host);
        const Kind kind = host <= 4 ? Answering : host <= 8 ? Refusing : Dropping;
        if (kind == Answering) listeners.push_back(std::make_unique<Listener>(a, kPort, Listener::Answering));
        if (kind == Dropping) listeners.push_back(std::make_unique<Listener>(a, kPort, Listener::Silent));
        if (kind != Refusing) {
            ASSERT_TRUE(listeners.back()->ok()) << a;
        }
        (kind == Answering ? answering : others).insert(a);
    }

    testing::TempDir home;
    Scanner::Options options;
    options.ipIniPath = home.file("setting/ip.ini");
    options.ipFolder = home.file("IP");
    options.ipBindingIniPath = home.file("setting/ip-binding.ini");
    options.workerCount = 1;
    options.language = [] { return Language::English; };
    testing::writeFile(options.ipIniPath, "");  // the folder
    ASSERT_TRUE(saveIpSections(options.ipIniPath, {IpSection::range("127.72.5.1", "127.72.5.12", "test")}));
    ConnectedQueries queries;
    MinerTable table;
    Scanner scanner(options, queries, table);
    scanner.takeReload();
    scanner.reloadNow();
    // Rows of a previous cycle for an address that now refuses and one that now drops.
    for (const char* gone : {"127.72.5.5", "127.72.5.9"}) {
        MinerRecord r;
        r.set(column::Ip, gone);
        table.showRecord(r);
    }
    Snapshot snapshot;
    Monitor monitor(Monitor::Options{}, scanner, snapshot);
    ASSERT_TRUE(monitor.runOneCycle());

    EXPECT_EQ(queries.onConnection, answering);
    EXPECT_TRUE(queries.selfConnected.empty());
    EXPECT_TRUE(queries.onDeadSocket.empty());
    EXPECT_EQ(scanner.dispatched(), 12);
    EXPECT_EQ(scanner.finished(), 12);
    EXPECT_EQ(scanner.recordCount(), answering.size());
    for (const auto& a : answering) EXPECT_NE(table.findRow(a), -1) << a;
    for (const auto& a : others) EXPECT_EQ(table.findRow(a), -1) << a;
    ASSERT_NE(scanner.workers().connectStage(), nullptr);
    const ConnectStage::Counters c = scanner.workers().connectStage()->counters();
    EXPECT_EQ(c.connected, answering.size());
    EXPECT_EQ(c.unreachable, others.size());
    // Each attempt read the time-out (MinerTimeout) once.
    EXPECT_GE(queries.timeoutReads.load(), 12);
    scanner.stop();
}

}  // namespace
}  // namespace tarnix
