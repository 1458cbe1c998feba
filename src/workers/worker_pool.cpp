/*
 * Runs a bounded set of threads that take address texts from a locked first-in first-out queue. A
 * worker either pops addresses itself and calls Options::handle, or takes them from a WorkFeed
 * that prepared them ahead and calls handleConnected or a resume callback. start() sets up the
 * feed first, either the one from Options::feed or a ConnectStage when a port is set, and then
 * launches the workers. With firstWorkers, only some workers start at once, and grow() adds the
 * rest when the feed asks. Stopping has two steps: requestStop() sets stopping_ and wakes
 * sleepers, then join() joins the threads and stops the feed last.
 */
#include "workers/worker_pool.h"

#include <algorithm>
#include <system_error>

#include "common/log.h"
#include "common/strings.h"
#include "diagnostics/crash_handler.h"
#include "protocol/socket_io.h"
#include "workers/connect_stage.h"

namespace tarnix {

// The wait is rounded up, so a deadline 0.3 ms away gives 1, not a busy 0. A deadline 2500 ms
// ahead is clamped to 1000, and one already past gives a negative count, clamped to 0.
int millisecondsToFirstDeadline(const std::multimap<std::chrono::steady_clock::time_point, int>& deadlines) {
    constexpr long long kLongest = 1000;
    // With no deadlines, the longest wait is used.
    if (deadlines.empty()) return int(kLongest);
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadlines.begin()->first - std::chrono::steady_clock::now())
            .count();
    return int(std::clamp<long long>(left, 0, kLongest));
}

// Each string is moved from the by-value vector into the deque, replacing what was there.
void AddressQueue::assign(std::vector<std::string> addresses) {
    std::lock_guard lock(mutex_);
    addresses_.assign(std::make_move_iterator(addresses.begin()), std::make_move_iterator(addresses.end()));
}

void AddressQueue::push(std::string address) {
    std::lock_guard lock(mutex_);
    addresses_.push_back(std::move(address));
}

void AddressQueue::clear() {
    std::lock_guard lock(mutex_);
    addresses_.clear();
}

// On false, `address` keeps its old contents.
bool AddressQueue::pop(std::string& address) {
    std::lock_guard lock(mutex_);
    if (addresses_.empty()) return false;
    address = std::move(addresses_.front());
    addresses_.pop_front();
    return true;
}

size_t AddressQueue::size() const {
    std::lock_guard lock(mutex_);
    return addresses_.size();
}

WorkerPool::WorkerPool(AddressQueue& queue) : queue_(queue) {}

const ConnectStage* WorkerPool::connectStage() const { return dynamic_cast<const ConnectStage*>(stage_.get()); }

WorkerPool::~WorkerPool() { stop(); }

int WorkerPool::cappedCount(int wanted) { return std::clamp(wanted, 1, kMaxWorkers); }

int WorkerPool::start(Options options) {
    std::lock_guard lock(threadsMutex_);
    // After join(), threads_ is empty but started_ stays above 0, so a stopped pool is never
    // started again; a second call's options are ignored.
    if (!threads_.empty() || started_.load() > 0) return started_.load();
    options_ = std::move(options);
    if (!options_.launcher) options_.launcher = [](std::function<void()> body) { return startThread(std::move(body)); };
    const int wanted = cappedCount(options_.workers);
    bool onDemand = false;
    if (options_.feed && options_.handleConnected) {
        stage_ = options_.feed(queue_, wanted);
        // For example, 100 workers with firstWorkers 10 start 10 now and up to 90 through grow();
        // firstWorkers 0 or 100 starts all 100.
        onDemand = stage_ && options_.firstWorkers > 0 && options_.firstWorkers < wanted;
        // The callback is registered before stage_->start(), as WorkFeed requires.
        if (onDemand) stage_->onWorkerWanted([this] { grow(); });
        // If the feed fails to start, it is dropped and all workers start, taking addresses from
        // the queue.
        if (stage_ && !stage_->start()) {
            stage_.reset();
            onDemand = false;
        }
    }
    if (!stage_ && options_.connectAhead.port != 0 && options_.handleConnected) {
        ConnectStage::Options so;
        so.port = options_.connectAhead.port;
        so.timeoutMilliseconds = options_.connectAhead.timeoutMilliseconds;
        so.runFlag = options_.runFlag;
        so.trimAddresses = options_.trimAddresses;
        so.unreachable = options_.connectAhead.unreachable;
        so.maxInFlight = options_.connectAhead.maxInFlight;
        // By default, 40 workers give 40 / 4 + 2 = 12 waiting connections.
        so.waitingLimit =
            options_.connectAhead.waitingLimit != 0 ? options_.connectAhead.waitingLimit : size_t(wanted) / 4 + 2;
        so.workers = wanted;
        stage_ = std::make_unique<ConnectStage>(queue_, std::move(so));
        if (!stage_->start()) stage_.reset();
    }
    wanted_ = wanted;
    const int first = onDemand ? options_.firstWorkers : wanted;
    threads_.reserve(static_cast<size_t>(first));
    // Launching stops at the first refused thread; the pool keeps the ones already started.
    for (int i = 0; i < first; ++i)
        if (!launchLocked(i, wanted)) break;
    if (started_.load() == 0 && stage_) {
        // Nobody would take its connections; a later start() tries again.
        stage_->stop();
        stage_.reset();
    }
    return started_.load();
}

bool WorkerPool::launchLocked(int number, int wanted) {
    // active_ is raised before the thread exists, so a worker that ends at once cannot drive it
    // below the real count.
    ++active_;
    try {
        // The loop is chosen when the thread runs, so stage_ must be settled before any launch.
        threads_.push_back(options_.launcher([this] { stage_ ? connectedWorkerLoop() : workerLoop(); }));
    } catch (const std::system_error& e) {
        --active_;
        // After one refusal, grow() starts nothing more.
        growthRefused_ = true;
        Log(1, "%s: thread %d of %d could not be created (%s); running with %d", options_.name.c_str(), number + 1,
            wanted, e.what(), number);
        return false;
    }
    ++started_;
    return true;
}

void WorkerPool::grow() {
    // Never waits: join() holds the list while it stops the feed whose thread may be calling.
    std::unique_lock lock(threadsMutex_, std::try_to_lock);
    // A busy lock, a stop, an earlier refusal or a full count drops this request.
    if (!lock || stopping_.load() || growthRefused_ || started_.load() >= wanted_) return;
    // The new worker's number continues from the current count, so log numbering stays
    // consecutive.
    launchLocked(started_.load(), wanted_);
}

void WorkerPool::wake() {
    if (stage_) stage_->wake();
    {
        std::lock_guard lock(idleMutex_);
        // The counter lets idle() tell a real wake from a spurious one.
        ++wakeups_;
    }
    idleWake_.notify_all();
}

bool WorkerPool::idle() {
    std::unique_lock lock(idleMutex_);
    const uint64_t seen = wakeups_;
    // Returns early on stop or on any wake() since this call read the counter; otherwise it
    // returns after idleWait.
    idleWake_.wait_for(lock, options_.idleWait, [&] { return stopping_.load() || wakeups_ != seen; });
    return !stopping_.load();
}

bool WorkerPool::pause(std::chrono::milliseconds pause) {
    std::unique_lock lock(idleMutex_);
    // Only a stop ends this sleep early; wake() does not.
    idleWake_.wait_for(lock, pause, [&] { return stopping_.load(); });
    return !stopping_.load();
}

void WorkerPool::workerLoop() {
    std::string address;
    while (!stopping_.load()) {
        const bool taken = queue_.pop(address);
        if (taken && options_.trimAddresses) address = std::string(trim(address));
        // The flag is read after the pop, so a cleared flag drops the address just taken.
        const bool run = !options_.runFlag || options_.runFlag();
        if (!taken || address.empty() || !run) {
            // With End, an empty queue or a cleared flag ends the worker; with Wait, it sleeps and
            // looks again.
            if (options_.whenEmpty == WhenEmpty::End) break;
            if (!idle()) break;
            continue;
        }
        options_.handle(address);
    }
    // Pairs with the increment in launchLocked.
    --active_;
}

void WorkerPool::connectedWorkerLoop() {
    const bool endWhenDrained = options_.whenEmpty == WhenEmpty::End;
    ConnectedAddress next;
    while (!stopping_.load()) {
        if (!stage_->take(next, options_.idleWait, endWhenDrained)) {
            // A time-out ends the worker only once the feed is drained; the while condition
            // catches a stop.
            if (endWhenDrained && stage_->drained()) break;
            continue;
        }
        if (next.resume) {
            // Work the feed began: it is finished whatever the run flag says now.
            next.resume();
            // `next` is reused on each turn, so the callback is cleared here.
            next.resume = nullptr;
            continue;
        }
        if (options_.runFlag && !options_.runFlag()) {
            // The connection is closed and the address dropped.
            next.socket.reset();
            if (endWhenDrained) break;
            continue;
        }
        // The socket may be -1, and the worker then connects itself.
        options_.handleConnected(next.address, std::move(next.socket));
    }
    --active_;
}

void WorkerPool::requestStop() {
    {
        std::lock_guard lock(idleMutex_);
        // Setting the flag under idleMutex_ means a worker between its predicate check and its
        // wait cannot miss the notify.
        stopping_ = true;
    }
    idleWake_.notify_all();
    if (stage_) stage_->requestStop();
}

void WorkerPool::stop() {
    requestStop();
    join();
}

void WorkerPool::join() {
    std::lock_guard lock(threadsMutex_);
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    // The workers are gone: the stage's connections in flight or waiting are closed with it.
    if (stage_) stage_->stop();
}

}  // namespace tarnix
