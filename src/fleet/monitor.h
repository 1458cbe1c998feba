#pragma once
// The monitoring loop: while monitoring is on, one scan cycle after another with a pause of
// AutoScanInterval seconds between them; after each cycle the snapshot for the HTTP data table
// and the time of the last scan.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "export/data_table.h"
#include "fleet/scanner.h"

namespace tarnix {

// The longest pause between two cycles the loop keeps (a day): a larger AutoScanInterval waits this.
inline constexpr int kMaxAutoScanIntervalSeconds = 86400;

class Monitor {
public:
    struct Options {
        std::function<int()> autoScanInterval;  // seconds, read before every pause
        std::function<void()> cycleFinished;    // after the snapshot of a cycle
        int stragglerWaits = 50;                // times 300 ms
    };

    Monitor(Options options, Scanner& scanner, Snapshot& snapshot);
    ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    void startThread();
    void stop();

    enum class Toggle { Started, Stopped, EmptyList };
    // The Start Monitor button: switches off when on; otherwise reloads when flagged and
    // switches on unless the address list is empty.
    Toggle toggle();

    // One cycle on the calling thread (with the straggler wait and the snapshot), monitoring
    // switched on for its duration. False when the address list is empty.
    bool runOneCycle();

    // Ends the pause between two cycles now (the files were reloaded): the next cycle starts at
    // once when monitoring is on.
    void endPause();

    std::string lastScanTime() const;
    // The last cycle that took a snapshot: how long it ran and when it ended (0 before the
    // first), and how many cycles have taken one.
    struct CycleTiming {
        double seconds = 0;
        std::time_t endTime = 0;
        uint64_t completed = 0;
    };
    CycleTiming lastCycle() const;
    std::mutex& cycleLock() { return cycleLock_; }

private:
    void loop();
    void runCycleLocked();
    // Sleeps up to ms; false when the monitor is stopping.
    bool pause(int ms);
    // pause() that ends early once every address of the cycle is dispatched (or finished).
    bool pauseForCycle(bool untilFinished, int ms);

    Options options_;
    Scanner& scanner_;
    Snapshot& snapshot_;
    std::mutex cycleLock_;
    mutable std::mutex timeMutex_;
    std::string lastScanTime_;
    CycleTiming lastCycle_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> endPause_{false};
    std::mutex sleepMutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace tarnix
