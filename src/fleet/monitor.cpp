#include "fleet/monitor.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "common/time_text.h"
#include "diagnostics/crash_handler.h"

namespace tarnix {

Monitor::Monitor(Options options, Scanner& scanner, Snapshot& snapshot)
    : options_(std::move(options)), scanner_(scanner), snapshot_(snapshot) {
    if (!options_.autoScanInterval) options_.autoScanInterval = [] { return 30; };
}

Monitor::~Monitor() { stop(); }

void Monitor::startThread() {
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = tarnix::startThread([this] { loop(); });
}

void Monitor::stop() {
    {
        std::lock_guard lock(sleepMutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool Monitor::pause(int ms) {
    std::unique_lock lock(sleepMutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load() || endPause_.load(); });
    return !stopping_.load();
}

void Monitor::endPause() {
    {
        std::lock_guard lock(sleepMutex_);
        endPause_ = true;
    }
    wake_.notify_all();
}

bool Monitor::pauseForCycle(bool untilFinished, int ms) {
    // In short steps, so that a stop is seen as soon as with pause().
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping_.load()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        if (scanner_.waitForCycle(untilFinished, std::min(left, std::chrono::milliseconds(50))))
            return !stopping_.load();
    }
    return false;
}

Monitor::Toggle Monitor::toggle() {
    if (scanner_.monitoring()) {
        scanner_.setMonitoring(false);
        return Toggle::Stopped;
    }
    if (scanner_.takeReload()) scanner_.reloadNow();
    if (scanner_.addressCount() == 0) return Toggle::EmptyList;
    scanner_.setMonitoring(true);
    wake_.notify_all();
    return Toggle::Started;
}

std::string Monitor::lastScanTime() const {
    std::lock_guard lock(timeMutex_);
    return lastScanTime_;
}

Monitor::CycleTiming Monitor::lastCycle() const {
    std::lock_guard lock(timeMutex_);
    return lastCycle_;
}

void Monitor::runCycleLocked() {
    const auto started = std::chrono::steady_clock::now();
    scanner_.startCycle();
    // While addresses keep finishing, the last snapshot stays served (slow or silent hosts
    // make a cycle long; the miners that answer are no less alive for it).
    int finishedSeen = 0;
    auto noteProgress = [&] {
        const int finished = scanner_.finished();
        if (finished == finishedSeen) return;
        finishedSeen = finished;
        snapshot_.noteCycleProgress(std::time(nullptr));
    };
    // Without a single worker (the system gave no thread) nothing would ever be dispatched: the
    // cycle ends at once and the next one tries to start workers again.
    while (scanner_.monitoring() && !stopping_ && scanner_.workersStarted() > 0) {
        noteProgress();
        if (scanner_.dispatched() >= scanner_.total()) {
            for (int i = 0; i < options_.stragglerWaits; ++i) {
                if (scanner_.finished() >= scanner_.total() || !scanner_.monitoring()) break;
                if (!pauseForCycle(true, 300)) break;
                noteProgress();
            }
            {
                std::lock_guard lock(timeMutex_);
                lastScanTime_ = localDateTimeText(std::time(nullptr));
            }
            scanner_.refreshProgressNow();
            break;
        }
        if (!pauseForCycle(false, 500)) break;
    }
    const std::time_t end = std::time(nullptr);
    snapshot_.replace(scanner_.records(), localDateTimeText(end));
    std::lock_guard lock(timeMutex_);
    lastCycle_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    lastCycle_.endTime = end;
    ++lastCycle_.completed;
}

bool Monitor::runOneCycle() {
    if (scanner_.takeReload()) scanner_.reloadNow();
    if (scanner_.addressCount() == 0) return false;
    {
        // Monitoring is on only while this cycle holds the cycle lock: the loop thread, which
        // looks at the flag before it takes the lock, finds it off once it has the lock (a cycle
        // of its own would take its addresses with the flag off, drop them and wait for them).
        std::lock_guard lock(cycleLock_);
        scanner_.setMonitoring(true);
        runCycleLocked();
        scanner_.setMonitoring(false);
    }
    if (options_.cycleFinished) options_.cycleFinished();
    return true;
}

void Monitor::loop() {
    while (!stopping_) {
        if (!scanner_.monitoring()) {
            endPause_ = false;  // nothing to hurry while idle
            pause(1000);
            continue;
        }
        {
            std::lock_guard lock(cycleLock_);
            // A one-off cycle (runOneCycle) may have run and ended while this thread waited.
            if (!scanner_.monitoring()) continue;
            // A reload during this cycle ends the pause after it: the cycle took the old files.
            endPause_ = false;
            runCycleLocked();
        }
        if (options_.cycleFinished) options_.cycleFinished();
        // The setting is checked where it is read too; held here as well, since the pause is
        // counted in milliseconds and a larger number would overflow into no pause at all.
        const int64_t pauseMs = int64_t{std::clamp(options_.autoScanInterval(), 1, kMaxAutoScanIntervalSeconds)} * 1000;
        for (int64_t waited = 0; waited < pauseMs && !stopping_ && !endPause_; waited += 500) {
            if (!scanner_.monitoring()) {
                pause(1000);
                break;
            }
            pause(500);
        }
    }
}

}  // namespace tarnix
