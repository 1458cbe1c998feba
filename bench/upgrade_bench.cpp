// A firmware upgrade of a simulated fleet: one 64 MB image to N miners with UpgradeThreadsSel 9
// (10 transfers at a time), each miner through the dispatcher's upgrade operation and the
// follow-up to its final word. Reports the aggregate transfer throughput and the tool's memory: the image is read
// once and every transfer sends from that one buffer, so the peak must not grow with the number
// of miners (compare the 10- and the 100-miner runs).
//
// The simulated miners run in their own process (tarnix-minersim) on 127.66.200.x
// (TARNIX_BENCH_UPGRADE_FIRST overrides the first address); they receive every byte, keep a
// CRC-32 of it and nothing else.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "fleet/table_rows.h"
#include "operations/firmware_file.h"
#include "operations/operation_dispatch.h"
#include "operations/upgrade_follow_up.h"
#include "operations/upgrade_operation.h"
#include "protocol/miner_interface.h"
#include "protocol/static_context.h"
#include "support/firmware_builder.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace tarnix;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kImageBytes = size_t(64) << 20;

std::string firstAddress() {
    const char* first = std::getenv("TARNIX_BENCH_UPGRADE_FIRST");
    return first != nullptr && *first != '\0' ? first : "127.66.200.1";
}

std::string addressAt(const std::string& first, int index) {
    in_addr a{};
    inet_pton(AF_INET, first.c_str(), &a);
    a.s_addr = htonl(ntohl(a.s_addr) + uint32_t(index));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// The resident set now, from /proc/self/statm.
double residentMegabytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Samples the resident set every 10 ms while it lives and keeps the largest.
class ResidentSampler {
public:
    ResidentSampler()
        : thread_([this](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  const double now = residentMegabytes();
                  double seen = peak_.load();
                  while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
                  }
                  std::this_thread::sleep_for(10ms);
              }
          }) {}
    double peak() const { return peak_.load(); }

private:
    std::atomic<double> peak_{0};
    std::jthread thread_;
};

// The 64 MB image (one type-0 image), written to a file and checked as the upgrade start does.
std::shared_ptr<const FirmwareFile> loadImage(const tarnix::testing::TempDir& dir) {
    const std::string path = dir.file("image-64m.bin");
    {
        tarnix::testing::firmware::ImageFields layout;
        layout.payloadLength = uint32_t(kImageBytes - tarnix::testing::firmware::kImageHeader);
        tarnix::testing::writeFile(path, tarnix::testing::firmware::kind1(layout));
    }
    const SelectionCheck selection = checkFirmwareSelection(path);
    if (selection.failure) return nullptr;
    return checkFirmwareFile(selection.selection).file;
}

// Counts the miners' final results.
class Owner {
public:
    std::function<void(const std::string&, const std::string&)> finished() {
        return [this](const std::string&, const std::string& word) {
            std::lock_guard lock(mutex_);
            ++finals_;
            if (word == internalWord(StatusWord::UpgradeSuccess)) ++succeeded_;
            changed_.notify_all();
        };
    }
    bool waitForFinals(int count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return finals_ >= count; });
    }
    int succeeded() {
        std::lock_guard lock(mutex_);
        return succeeded_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int finals_ = 0;
    int succeeded_ = 0;
};

void BM_UpgradeFleet(benchmark::State& state) {
    const int miners = int(state.range(0));
    const int upgradeThreadsSel = int(state.range(1));
    int workers = 0;
    const std::string first = firstAddress();

    tarnix::testing::TempDir dir;
    tarnix::testing::writeFile(dir.file("fleet.json"), "{\"miners\": [{\"address\": \"" + first +
                                                           "\", \"count\": " + std::to_string(miners) +
                                                           ", \"version\": 12, \"installMs\": 200}]}");
    tarnix::testing::ChildProcess sim;
    if (!sim.start({TARNIX_MINERSIM_BINARY, "--config", dir.file("fleet.json")}) ||
        !sim.waitForOutput("minersim ready", 60s)) {
        state.SkipWithError(("the simulated fleet did not start: " + sim.output()).c_str());
        return;
    }

    const auto image = loadImage(dir);
    if (!image) {
        state.SkipWithError("the generated image did not pass the check");
        return;
    }
    StaticProtocolContext context;
    CMinerInterface client(context);
    double transferSeconds = 0, finalSeconds = 0, peak = 0, before = 0;
    int succeeded = 0;
    for (auto _ : state) {
        // The window's path: the dispatcher runs the upgrade operation (at most UpgradeThreadsSel
        // + 1 workers) and the follow-up thread takes each miner to its final word.
        Owner owner;
        UpgradeWaitList waitList;
        MinerTable table;
        BusyList busy;
        OperationDispatcher::Options dispatch;
        dispatch.minerConnections = [] { return 1000; };
        OperationDispatcher dispatcher(withTableRows(dispatch, table), busy);
        UpgradeHooks hooks = upgradeHooksFor(dispatcher);
        hooks.finished = owner.finished();
        FollowUpOptions options;  // 500 ms / 3000 ms as in the window
        UpgradeFollowUp followUp(client, waitList, hooks, options);
        followUp.start();
        before = residentMegabytes();
        ResidentSampler sampler;
        const auto started = Clock::now();
        UpgradeOperationOptions upgrade;
        upgrade.firmware = image;
        upgrade.upgradeThreadsSel = upgradeThreadsSel;
        std::vector<std::string> targets;
        for (int i = 0; i < miners; ++i) targets.push_back(addressAt(first, i));
        if (dispatcher.start(upgradeOperation(client, waitList, std::move(upgrade)), std::move(targets)) !=
                OperationDispatcher::StartResult::Started ||
            !dispatcher.waitUntilIdle(600s)) {
            state.SkipWithError("the upgrade did not run to its end");
            break;
        }
        transferSeconds = std::chrono::duration<double>(Clock::now() - started).count();
        workers = dispatcher.lastWorkerCount();
        if (!owner.waitForFinals(miners, 120s)) state.SkipWithError("not every miner reported its result");
        finalSeconds = std::chrono::duration<double>(Clock::now() - started).count();
        peak = sampler.peak();
        succeeded = owner.succeeded();
        followUp.stop();
        state.SetIterationTime(transferSeconds);
    }
    sim.signal(SIGTERM);
    sim.finish(10s);

    const double megabytes = double(miners) * double(image->bytes().size()) / (1024.0 * 1024.0);
    state.counters["miners"] = miners;
    state.counters["concurrent"] = workers;
    state.counters["succeeded"] = succeeded;
    state.counters["transfer_s"] = transferSeconds;
    state.counters["all_final_s"] = finalSeconds;
    state.counters["MB_per_s"] = megabytes / transferSeconds;
    state.counters["rss_before_MB"] = before;
    state.counters["peak_rss_MB"] = peak;
}
BENCHMARK(BM_UpgradeFleet)->Args({10, 9})->Args({100, 9})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
