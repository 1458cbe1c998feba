/*
 * Runs a HistoryStore on a thread of its own so that handing over a cycle never waits for the
 * disk. submit() puts a closure that makes a cycle into a bounded deque under mutex_ and wakes
 * run(). run() takes one closure at a time, makes the cycle with the lock released, writes it
 * after any earlier cycles whose write failed, then adds its counts to the shared counters under
 * the lock and wakes flush() once the queue is empty. stop() sets stopping_ and joins; run() still
 * writes every queued cycle before it leaves.
 */
#include "history/history_writer.h"

#include "common/log.h"
#include "diagnostics/crash_handler.h"

namespace tarnix::history {

HistoryWriter::HistoryWriter(Options options) : options_(std::move(options)) {
    if (!options_.clock) options_.clock = &systemClock();
    // With a capacity of 0, submit() would call pop_front on an empty deque, so the least capacity
    // is 1.
    if (options_.queueCapacity == 0) options_.queueCapacity = 1;
}

HistoryWriter::~HistoryWriter() { stop(); }

void HistoryWriter::start() {
    // A second start() while the thread exists does nothing; after stop() the thread has been
    // joined, so start() can run it again.
    if (thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        // Cleared under the lock, or a restart after stop() would leave run() at once.
        stopping_ = false;
    }
    thread_ = tarnix::startThread([this] { run(); });
    running_ = true;
}

void HistoryWriter::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // run() leaves only once the queue is empty, so the join waits until the queued cycles are
    // written; without a thread only the flag is set.
    if (thread_.joinable()) thread_.join();
    running_ = false;
}

void HistoryWriter::submit(CycleReading cycle) {
    submit(std::function<CycleReading()>([cycle = std::move(cycle)]() mutable { return std::move(cycle); }));
}

void HistoryWriter::submit(std::function<CycleReading()> makeCycle) {
    {
        std::lock_guard lock(mutex_);
        // Capacity 8 and eight closures queued: a ninth drops the oldest one and dropped_ becomes
        // 1. A closure that run() has already taken is no longer in the queue and is not dropped.
        if (queue_.size() >= options_.queueCapacity) {
            queue_.pop_front();
            ++dropped_;
        }
        queue_.push_back(std::move(makeCycle));
    }
    wake_.notify_one();
}

bool HistoryWriter::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // busy_ is part of the test because run() pops a closure before writing it; an empty queue
    // alone would report idle while the last cycle is still being written.
    return idle_.wait_for(lock, limit, [this] { return queue_.empty() && !busy_; });
}

uint64_t HistoryWriter::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

uint64_t HistoryWriter::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

uint64_t HistoryWriter::retrying() const {
    std::lock_guard lock(mutex_);
    return retrying_;
}

uint64_t HistoryWriter::failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

std::string HistoryWriter::problem() const {
    std::lock_guard lock(mutex_);
    return problem_;
}

void HistoryWriter::run() {
    // The store is made and opened on this thread, so every store call stays on it.
    HistoryStore store(options_.path, options_.settings, *options_.clock);
    store.open();
    {
        std::lock_guard lock(mutex_);
        problem_ = store.problem();
    }
    // Cycles whose write failed, oldest first: tried again before each new one (a full disk, a
    // lock held by another program), at most queueCapacity of them.
    std::deque<CycleReading> waiting;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;  // stopping, all written
        std::function<CycleReading()> makeCycle = std::move(queue_.front());
        queue_.pop_front();
        // Set before the lock is released, so flush() does not report idle between the pop and the
        // write.
        busy_ = true;
        lock.unlock();
        uint64_t written = 0, failed = 0, dropped = 0;
        try {
            // makeCycle runs without the lock; if it throws, the catch counts one failure and
            // nothing is added to waiting.
            waiting.push_back(makeCycle());
            // A store that could not be opened is tried again at each cycle (the folder may come back).
            if (!store.isOpen()) store.open();
            // Oldest first, ending at the first failure, so cycles are written in time order and a
            // new cycle waits behind the ones that failed before it.
            while (!waiting.empty()) {
                if (!store.append(waiting.front())) {
                    ++failed;
                    break;
                }
                waiting.pop_front();
                ++written;
            }
            // At capacity 8, a ninth failed cycle drops the oldest one and counts it as dropped.
            while (waiting.size() > options_.queueCapacity) {
                waiting.pop_front();
                ++dropped;
            }
        } catch (const std::exception& e) {
            // Never out of the thread: the cycle is lost, the next ones are written.
            logInfo(std::string("The history could not write a cycle: ") + e.what());
            ++failed;
        }
        // Read before the lock is taken again, so no store call is made under the lock.
        const std::string problem = store.problem();
        lock.lock();
        busy_ = false;
        written_ += written;
        failed_ += failed;
        dropped_ += dropped;
        retrying_ = waiting.size();
        problem_ = problem;
        if (queue_.empty()) idle_.notify_all();
    }
    // Stopping: the cycles still waiting get a last try.
    lock.unlock();
    uint64_t written = 0;
    // One last pass while the store is open, ending at the first failure; what is left over counts
    // as dropped.
    while (!waiting.empty() && store.isOpen() && store.append(waiting.front())) {
        waiting.pop_front();
        ++written;
    }
    lock.lock();
    written_ += written;
    dropped_ += waiting.size();
    retrying_ = 0;
    idle_.notify_all();
}

}  // namespace tarnix::history
