/*
 * Builds the address list from the IP sections and hands it to a worker pool at each cycle. Each
 * address is probed: its API version is detected, then the typed or legacy miner queries run. The
 * result settles into the miner table and into a record list indexed by address. startCycle must
 * run before dispatch: it resets the dispatched and finished counters under counterMutex_, loads
 * the positions, refills the queue and starts the workers once. waitForCycle wakes on
 * cycleProgress_ when either count reaches cycleTotal_. Records and their index change only under
 * recordMutex_, from the worker threads.
 */
#include "fleet/scanner.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <system_error>

#include "common/log.h"
#include "common/strings.h"
#include "diagnostics/crash_handler.h"
#include "fleet/ip_sections.h"
#include "settings/ini_file.h"
#include "status/identity_parse.h"
#include "workers/connect_stage.h"
#include "workers/exchange_engine.h"

namespace tarnix {

namespace {
// A MAC equal to this text counts as no MAC in the legacy step, so that probe fails like an empty
// one.
constexpr const char* kZeroMac = "00:00:00:00:00:00";
}

// Both counts are widened to unsigned long long so that the values passed to the format have one
// fixed width, whatever uint64_t maps to.
std::string addressListCutText(uint64_t wanted, uint64_t kept, Language lang) {
    const std::string fmt(text(TextId::AddressListCut, lang));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return format(fmt.c_str(), static_cast<unsigned long long>(wanted), static_cast<unsigned long long>(kept));
#pragma GCC diagnostic pop
}

// busy_ binds to the caller's busy list when one is given, else to the scanner's own. positions_
// starts as an empty list so that positions() never hands out null before the first load.
Scanner::Scanner(Options options, MinerQueries& queries, MinerTable& table)
    : options_(std::move(options)),
      queries_(queries),
      table_(table),
      busy_(options_.busyList != nullptr ? *options_.busyList : ownBusy_),
      positions_(std::make_shared<const PositionList>()) {
    if (!options_.language) options_.language = [] { return Language::Chinese; };
}

Scanner::~Scanner() { stop(); }

void Scanner::stop() { pool_.stop(); }

namespace {
constexpr int kFirstScanWorkers = 16;
}  // namespace

// The pool reads monitoring_ through runFlag, so switching monitoring off makes workers drop what
// they take. The exchange engine is installed only when the queries name a first-connection port
// and offer typed exchanges.
void Scanner::startWorkers() {
    WorkerPool::Options po;
    po.workers = options_.workerCount;
    po.whenEmpty = WorkerPool::WhenEmpty::Wait;
    // An address taken while monitoring is off is dropped uncounted.
    po.runFlag = [this] { return monitoring_.load(); };
    po.handle = [this](const std::string& address) { probe(address); };
    po.trimAddresses = true;
    po.idleWait = std::chrono::milliseconds(1000);
    po.launcher = options_.launcher;
    po.name = "scan worker";
    // The first connection of every step is made ahead by the connect stage when the queries
    // say where it goes: silent and refusing addresses then never hold a worker.
    const MinerQueries::FirstConnection first = queries_.firstConnection();
    if (first.port != 0 && queries_.typedScanExchanges() != nullptr) {
        // Typed miners on the exchange engine; what it does not finish goes to the workers.
        po.handleConnected = [this](const std::string& address, UniqueFd socket) { probe(address, std::move(socket)); };
        // MinerConnections exchanges in flight, and connection attempts ahead of them, within
        // what the open-file limit leaves.
        const int workers = WorkerPool::cappedCount(options_.workerCount);
        const size_t descriptors = ConnectStage::inFlightLimit(workers);
        // The engine finishes most typed miners itself: workers start as what it hands over
        // needs them (legacy and version-4 miners, retries), up to MinerConnections.
        po.firstWorkers = kFirstScanWorkers;
        po.feed = [this, workers, descriptors](AddressQueue& queue, int) -> std::unique_ptr<WorkFeed> {
            ExchangeEngine::Options eo;
            eo.exchanges = queries_.typedScanExchanges();
            // With 200 workers and a limit of 1000 descriptors, exchanges are min(200, 501) = 200
            // and connection attempts max(16, 1000 - 200) = 800.
            eo.maxExchanges = std::min(size_t(workers), descriptors / 2 + 1);
            eo.maxConnecting = std::max<size_t>(16, descriptors - eo.maxExchanges);
            eo.runFlag = [this] { return monitoring_.load(); };
            eo.trimAddresses = true;
            eo.unreachable = [this](const std::string& address) { settleUnreachable(address); };
            // The engine's finished step counts the dispatch here. A retry counts it inside
            // resumeTypedStep instead.
            eo.finished = [this](const std::string& address, MinerRecord record, int version, uint32_t, int result,
                                 std::string status) {
                countDispatched();
                finishStep(address, std::move(record), version, result, status);
            };
            eo.retry = [this](const std::string& address, MinerRecord record, int version, uint32_t, int attemptsMade) {
                resumeTypedStep(address, std::move(record), version, attemptsMade);
            };
            return std::make_unique<ExchangeEngine>(queue, std::move(eo));
        };
    }
    // The timeout is read through a lambda at each connection, so a changed query setting applies
    // without restarting the pool.
    if (first.port != 0) {
        po.connectAhead.port = first.port;
        po.connectAhead.timeoutMilliseconds = [this] { return queries_.firstConnection().timeoutMilliseconds; };
        po.connectAhead.unreachable = [this](const std::string& address) { settleUnreachable(address); };
        po.handleConnected = [this](const std::string& address, UniqueFd socket) { probe(address, std::move(socket)); };
    }
    pool_.start(std::move(po));
}

// progressStep_ is total/1000 + 1: 25000 addresses give 26, so progress refreshes about a thousand
// times per cycle; an empty list gives 1. Returns how many addresses were cut, and reports wanted
// minus cut as kept.
uint64_t Scanner::buildAddressList() {
    Expansion e = expandSections(loadIpSections(options_.ipIniPath), options_.ipFolder);
    const uint64_t wanted = e.wanted();
    const uint64_t cut = e.cut;
    {
        std::lock_guard lock(queueMutex_);
        addresses_ = std::move(e.addresses);
        total_ = static_cast<int>(addresses_.size());
        cycleTotal_ = total_;
        progressStep_ = total_ / 1000 + 1;
    }
    if (cut != 0) {
        const uint64_t kept = wanted - cut;
        logInfo(addressListCutText(wanted, kept, Language::English));
        if (options_.addressListCut) options_.addressListCut(wanted, kept);
    }
    return cut;
}

size_t Scanner::addressCount() const {
    std::lock_guard lock(queueMutex_);
    return addresses_.size();
}

std::vector<std::string> Scanner::addressList() const {
    std::lock_guard lock(queueMutex_);
    return addresses_;
}

// Table rows go first, then the records, then the list is rebuilt, so no row survives for an
// address the new list may lack.
void Scanner::reloadNow() {
    table_.clearRows();
    clearRecords();
    buildAddressList();
}

// The list is loaded outside the lock and swapped in under it; a reader still holding the old
// pointer keeps the old list.
void Scanner::loadPositions() {
    auto list = std::make_shared<const PositionList>(loadPositionList(IniFile(options_.ipBindingIniPath)));
    std::lock_guard lock(positionMutex_);
    positions_ = std::move(list);
}

std::shared_ptr<const PositionList> Scanner::positions() const {
    std::lock_guard lock(positionMutex_);
    return positions_;
}

// A pending reload is applied before the counters reset, so total_ and cycleTotal_ already match
// the new list when the queue is filled.
void Scanner::startCycle() {
    if (takeReload()) reloadNow();
    // The operator's status and type filters, and the sort, last across cycles (a filter reset by
    // every cycle lasted at most one monitoring interval).
    {
        std::lock_guard lock(counterMutex_);
        dispatched_ = 0;
        finished_ = 0;
        localShortage_ = {};
    }
    // A countdown of zero makes the first settled address of the cycle refresh the progress.
    countdown_ = 0;
    refreshProgress();
    loadPositions();
    queue_.assign(addressList());
    // The workers are created by the first cycle and kept; later cycles reuse them.
    if (pool_.started() == 0) startWorkers();
    pool_.wake();
}

int Scanner::total() const {
    std::lock_guard lock(queueMutex_);
    return total_;
}

int Scanner::progressStep() const {
    std::lock_guard lock(queueMutex_);
    return progressStep_;
}

int Scanner::dispatched() const {
    std::lock_guard lock(counterMutex_);
    return dispatched_;
}

int Scanner::finished() const {
    std::lock_guard lock(counterMutex_);
    return finished_;
}

// The product is taken in long long so dispatched*100 cannot overflow int. For example, 37 of 250
// gives 14. The result is capped at 100.
int Scanner::progressPercent() const {
    const int t = total();
    if (t <= 0) return 0;
    const long long p = static_cast<long long>(dispatched()) * 100 / t;
    return p > 100 ? 100 : static_cast<int>(p);
}

std::string Scanner::progressText(Language lang) const {
    const std::string fmt(text(TextId::ProgressFormat, lang));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return format(fmt.c_str(), progressPercent());
#pragma GCC diagnostic pop
}

// Waiters are notified only once the count reaches the cycle total, not on every dispatch.
void Scanner::countDispatched() {
    bool all;
    {
        std::lock_guard lock(counterMutex_);
        all = ++dispatched_ >= cycleTotal_.load();
    }
    if (all) cycleProgress_.notify_all();
}

// The target is read from total() before the counter lock is taken. The call returns true once the
// chosen count reaches it within wait.
bool Scanner::waitForCycle(bool untilFinished, std::chrono::milliseconds wait) const {
    const int all = total();
    std::unique_lock lock(counterMutex_);
    return cycleProgress_.wait_for(lock, wait, [&] { return (untilFinished ? finished_ : dispatched_) >= all; });
}

void Scanner::refreshProgress() {
    if (options_.progressChanged) options_.progressChanged();
}

size_t Scanner::recordCount() const {
    std::lock_guard lock(recordMutex_);
    return records_.size();
}

std::vector<MinerRecord> Scanner::records() const {
    std::lock_guard lock(recordMutex_);
    return {records_.begin(), records_.end()};
}

// A missing address yields a default record, not an error.
MinerRecord Scanner::lookupRecord(const std::string& address) const {
    std::lock_guard lock(recordMutex_);
    auto it = recordIndex_.find(address);
    return it == recordIndex_.end() ? MinerRecord{} : *it->second;
}

void Scanner::clearRecords() {
    std::lock_guard lock(recordMutex_);
    records_.clear();
    recordIndex_.clear();
}

void Scanner::setBusy(const std::string& address, bool busy) {
    if (busy) busy_.add(address);
    else busy_.remove(address);
}

bool Scanner::isBusy(const std::string& address) const { return busy_.contains(address); }

Scanner::LocalShortage Scanner::localShortage() const {
    std::lock_guard lock(counterMutex_);
    return localShortage_;
}

// With a 50 ms first pause, attempts 1, 3 and 6 wait 50, 200 and 1600 ms. Attempt 7 would be 3200
// and is capped at 2000. Each pause gets 0 to base/2 ms more from a per-thread generator seeded by
// the thread id.
void Scanner::waitAfterLocalShortage(int attempt) {
    // The first pause doubling up to 40 times itself (50 ms to 2 s), each stretched by up to half
    // again so that the workers that ran short together do not all come back at once.
    thread_local std::minstd_rand jitter(
        static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
    const long long first = std::max<long long>(1, options_.localShortagePause.count());
    const long long base = std::min(40 * first, first << std::min(attempt - 1, 6));
    const auto pause = std::chrono::milliseconds(base + static_cast<long long>(jitter() % (base / 2 + 1)));
    pool_.pause(pause);
}

// Versions 15 and up settle as found, with a version-error status. Versions 4 to 14 use the new
// info query, and 1 to 3 the legacy one. Version 0 leaves result -1 and an empty status, so the
// row is removed.
int Scanner::scanStep(const std::string& address, MinerRecord& record, UniqueFd connected) {
    record.set(column::Ip, address);
    const ApiIdentity api =
        connected ? queries_.detectApiVersionOn(address, std::move(connected)) : queries_.detectApiVersion(address);
    const int v = api.version;
    const Language lang = options_.language();
    int result = -1;
    std::string status;
    if (v >= 15) {
        status = std::string(text(TextId::VersionErr, lang));
        result = 0;
    } else if (v >= 4) {
        // Only version 14 records the version number and the auxiliary value, the latter in hex.
        if (v == 14) {
            record.set(column::ApiVer, format("%d", v));
            record.set(column::ApiData, format("%x", api.auxiliary));
        }
        result = queries_.newMinerInfo(address, record, v) ? 0 : -1;
        status = record.get(column::Status);
    } else if (v >= 1) {
        const QueryResult identity = queries_.legacyMinerInfo(address, record, v);
        const CellText mac = record.get(column::MacAddr);
        // A legacy miner with no usable MAC, or with a CommState text, is treated as unreachable
        // even when its identity answered.
        if (mac.empty() || mac == kZeroMac || !record.get(column::CommState).empty()) {
            result = -1;
        } else if (identity) {
            result = 0;
            // Status starts as fault. The supply query's status, when not empty, replaces it, and
            // a passing hardware check turns it into running.
            status = std::string(text(TextId::WordFault, lang));
            const auto supply = queries_.hardwareQuery(address, record, v);
            if (supply && !supply->status.empty()) status = supply->status;
            if (queries_.hardwareCheck(address, record, supply ? supply->power : 0.0, v))
                status = std::string(text(TextId::WordRunning, lang));
        }
    }
    if (v != 0) Log(3, "<%s> DetectRpcApiVersion: %d, Get Miner Info : %s", address.c_str(), v, status.c_str());
    record.set(column::Status, status);
    return result;
}

// The dispatch is counted before the step runs, so dispatched can reach the total while steps are
// still in flight.
void Scanner::probe(const std::string& address, UniqueFd connected) {
    countDispatched();
    runStep(address, std::move(connected));
}

void Scanner::finishStep(const std::string& address, MinerRecord record, int apiVersion, int result,
                         const std::string& status) {
    if (apiVersion != 0)
        Log(3, "<%s> DetectRpcApiVersion: %d, Get Miner Info : %s", address.c_str(), apiVersion, status.c_str());
    record.set(column::Status, status);
    settle(address, std::move(record), result, false);
}

// When the retries were cut short by a local shortage, the whole step runs again on a new
// connection of its own.
void Scanner::resumeTypedStep(const std::string& address, MinerRecord record, int apiVersion, int attemptsMade) {
    countDispatched();
    const uint64_t shortagesBefore = queries_.localShortagesOnThisThread();
    const int result = queries_.newMinerInfoRetries(address, record, apiVersion, attemptsMade) ? 0 : -1;
    // Cut short by the tool's own shortage: the whole step again, with its rules for that.
    if (queries_.localShortagesOnThisThread() != shortagesBefore) return runStep(address, UniqueFd());
    const std::string status = record.get(column::Status);
    finishStep(address, std::move(record), apiVersion, result, status);
}

void Scanner::runStep(const std::string& address, UniqueFd connected) {
    MinerRecord record;
    int result = -1;
    bool undecided = false;
    // Each attempt compares this thread's shortage counter before and after the step. An unchanged
    // counter means the answer stands.
    for (int attempt = 1;; ++attempt) {
        // A connection that failed because the tool is out of descriptors (or buffers, memory)
        // is no answer of the miner: what the step found is set aside and the step runs again.
        const uint64_t shortagesBefore = queries_.localShortagesOnThisThread();
        record = MinerRecord{};
        // Only the first attempt gets the connected socket. Later attempts get an empty one, so
        // detectApiVersion connects by itself.
        result = scanStep(address, record, std::move(connected));  // taken over by the first attempt
        if (queries_.localShortagesOnThisThread() == shortagesBefore) break;
        const bool last = attempt >= kLocalShortageAttempts || pool_.stopping();
        bool first = false;
        {
            std::lock_guard lock(counterMutex_);
            // cutShort is reset at each cycle start, so the hint to raise the limit is logged at
            // most once per cycle.
            if (attempt == 1) first = localShortage_.cutShort++ == 0;
            if (last) ++localShortage_.undecided;
        }
        if (first)
            logInfo(
                "Short of file descriptors (or socket buffers, memory): scan steps wait and try again; "
                "raise the open-file limit");
        // After kLocalShortageAttempts attempts, or when the pool is stopping, the step is left
        // undecided and the row stays untouched.
        if (last) {
            Log(2, "<%s> scan step still cut short by a local shortage after %d attempts; row left as it was",
                address.c_str(), attempt);
            undecided = true;
            break;
        }
        waitAfterLocalShortage(attempt);
    }
    settle(address, std::move(record), result, undecided);
}

void Scanner::settleUnreachable(const std::string& address) {
    countDispatched();
    settle(address, MinerRecord{}, -1, false);
}

// On success the record moves to the end of records_, so the list keeps the order of the last
// successful probes. A busy address keeps its table row as the operation left it, while its record
// is still replaced.
void Scanner::settle(const std::string& address, MinerRecord record, int result, bool undecided) {
    if (undecided) {
        // Nothing is known about the miner: its row and record stay as they were.
    } else if (result == 0) {
        if (!isBusy(address)) table_.showRecord(record);
        std::lock_guard lock(recordMutex_);
        auto it = recordIndex_.find(address);
        if (it != recordIndex_.end()) records_.erase(it->second);
        records_.push_back(std::move(record));
        recordIndex_[address] = std::prev(records_.end());
    } else {
        table_.removeRow(address);
        std::lock_guard lock(recordMutex_);
        auto it = recordIndex_.find(address);
        if (it != recordIndex_.end()) {
            records_.erase(it->second);
            recordIndex_.erase(it);
        }
    }
    bool all;
    {
        std::lock_guard lock(counterMutex_);
        all = ++finished_ >= cycleTotal_.load();
    }
    if (all) cycleProgress_.notify_all();
    // With a step of 26, progress refreshes on the 1st, 27th, 53rd and later settled addresses.
    if (countdown_.load() <= 0) {
        refreshProgress();
        countdown_ = progressStep();
    }
    --countdown_;
}

}  // namespace tarnix
