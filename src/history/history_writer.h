#pragma once
// The history's own thread: cycles are handed over through a bounded queue and written there, so
// a cycle never waits for the disk. When the queue is full the oldest cycle not yet written is
// dropped (and counted); handing over never blocks. A cycle whose write failed (a full disk, a
// lock held by another program) is tried again before the next one, up to queueCapacity cycles.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "history/history_store.h"

namespace tarnix::history {

class HistoryWriter {
public:
    struct Options {
        std::string path;
        HistorySettings settings;
        const Clock* clock = &systemClock();
        size_t queueCapacity = 8;  // cycles waiting to be written
    };

    explicit HistoryWriter(Options options);
    ~HistoryWriter();
    HistoryWriter(const HistoryWriter&) = delete;
    HistoryWriter& operator=(const HistoryWriter&) = delete;

    // Opens the store on the writer's thread and starts writing.
    void start();
    // Writes what is queued, then ends the thread.
    void stop();
    // Between start() and stop(): cycles handed over are written.
    bool running() const { return running_.load(); }

    // Hands a cycle over; never blocks.
    void submit(CycleReading cycle);
    // The same, with the readings made on the writer's thread (the cycle's thread only copies
    // what they are made from).
    void submit(std::function<CycleReading()> makeCycle);
    // Waits until every cycle handed over so far is written (or dropped); false when the time ran out.
    bool flush(std::chrono::milliseconds limit);

    uint64_t written() const;
    // Cycles dropped unwritten: the queue was full, or more than queueCapacity cycles were
    // waiting to be tried again.
    uint64_t dropped() const;
    uint64_t failed() const;    // writes that failed (a cycle tried again counts again)
    uint64_t retrying() const;  // cycles that failed and wait to be tried again

    // The store's message for the operator (damaged file moved aside, cannot write); empty when well.
    std::string problem() const;
    const std::string& path() const { return options_.path; }

private:
    void run();

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<CycleReading()>> queue_;
    bool stopping_ = false;
    bool busy_ = false;
    uint64_t written_ = 0, dropped_ = 0, failed_ = 0, retrying_ = 0;
    std::string problem_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace tarnix::history
