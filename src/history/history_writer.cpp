#include "history/history_writer.h"

#include "diagnostics/crash_handler.h"

namespace tarnix::history {

HistoryWriter::HistoryWriter(Options options) : options_(std::move(options)) {
    if (!options_.clock) options_.clock = &systemClock();
    if (options_.queueCapacity == 0) options_.queueCapacity = 1;
}

HistoryWriter::~HistoryWriter() { stop(); }

void HistoryWriter::start() {
    if (thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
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
    if (thread_.joinable()) thread_.join();
    running_ = false;
}

void HistoryWriter::submit(CycleReading cycle) {
    submit(std::function<CycleReading()>([cycle = std::move(cycle)]() mutable { return std::move(cycle); }));
}

void HistoryWriter::submit(std::function<CycleReading()> makeCycle) {
    {
        std::lock_guard lock(mutex_);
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

uint64_t HistoryWriter::failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

std::string HistoryWriter::problem() const {
    std::lock_guard lock(mutex_);
    return problem_;
}

void HistoryWriter::run() {
    HistoryStore store(options_.path, options_.settings, *options_.clock);
    store.open();
    {
        std::lock_guard lock(mutex_);
        problem_ = store.problem();
    }
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;  // stopping, all written
        std::function<CycleReading()> makeCycle = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        const CycleReading cycle = makeCycle();
        // A store that could not be opened is tried again at each cycle (the folder may come back).
        if (!store.isOpen()) store.open();
        const bool ok = store.append(cycle);
        const std::string problem = store.problem();
        lock.lock();
        busy_ = false;
        ok ? ++written_ : ++failed_;
        problem_ = problem;
        if (queue_.empty()) idle_.notify_all();
    }
    idle_.notify_all();
}

}  // namespace tarnix::history
