/*
 * Runs the binding list's operations. Each start takes startMutex_ and refuses while busy_. It
 * builds one job per row (or takes the scan addresses), and launch hands them to a WorkerPool
 * driven by a coordinator thread. For Reboot and Set Static IP, workers parse each job back to its
 * row, and finishRow writes Success or Failed. When the pool ends, the coordinator clears busy_,
 * wakes waitUntilIdle and calls finished.
 */
#include "bind/bind_operations.h"

#include <algorithm>
#include <charconv>

#include "common/log.h"
#include "common/strings.h"
#include "diagnostics/crash_handler.h"
#include "protocol/device_commands.h"
#include "record/columns.h"
#include "record/status_words.h"
#include "status/status_queries.h"

namespace tarnix {
namespace {

constexpr int kTypedVersion = 4;
constexpr int kAuxiliaryVersion = 14;

}  // namespace

std::string bindJobText(size_t index, const std::string& address) {
    return format("%d:%s", int(index), address.c_str());
}

std::optional<std::pair<size_t, std::string>> parseBindJob(std::string_view job) {
    const size_t colon = job.find(':');
    // A missing colon or an empty index is refused. from_chars must consume the whole text before
    // the colon, so "12:a" gives row 12 with address "a", and "1x:a" gives nothing.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    size_t index = 0;
    const auto [end, error] = std::from_chars(job.data(), job.data() + colon, index);
    if (error != std::errc() || end != job.data() + colon) return std::nullopt;
    return std::make_pair(index, std::string(job.substr(colon + 1)));
}

std::optional<std::string> queryMinerMac(CMinerInterface& client, const std::string& address) {
    const CMinerInterface::ApiIdentity identity = client.getApiVersion(address);
    const int version = identity.version;
    const uint32_t auxiliary = identity.auxiliary;
    if (version <= 0) return std::nullopt;  // nobody answered the detection
    // The queries get a parse context carrying only the client's language, plus an empty position
    // list. Only the MAC cell of the record they fill is returned.
    StatusQueries queries(
        client,
        [&client] {
            ParseContext context;
            context.language = client.context().language();
            return context;
        },
        [] { return std::make_shared<const PositionList>(); });
    MinerRecord record;
    record.set(column::Ip, address);
    QueryResult found;
    if (version < kTypedVersion) {
        found = queries.legacyMinerInfo(address, record, version);
    } else {
        record.set(column::ApiVer, format("%d", version));
        if (version >= kAuxiliaryVersion) record.set(column::ApiData, format("%x", auxiliary));
        found = queries.newMinerInfo(address, record, version);
    }
    if (!found) return std::nullopt;
    return record.get(column::MacAddr);
}

BindOperations::BindOperations(CMinerInterface* client, BindingList& list, Options options)
    : client_(client), list_(list), options_(std::move(options)) {
    if (client_ != nullptr) {
        // Exchanges given in Options are kept; only missing ones get defaults, which go through
        // client_.
        if (!options_.reboot) options_.reboot = [this](const std::string& a) { return rebootMiner(*client_, a); };
        if (!options_.setStaticAddress) {
            options_.setStaticAddress = [this](const std::string& a, const std::string& text) {
                return tarnix::setStaticAddress(*client_, a, text, options_.connectTimeoutMs);
            };
        }
        if (!options_.queryMac) options_.queryMac = [this](const std::string& a) { return queryMinerMac(*client_, a); };
    }
    if (!options_.language) options_.language = [] { return Language::English; };
    if (!options_.minerConnections) options_.minerConnections = [] { return WorkerPool::kMaxWorkers; };
}

BindOperations::~BindOperations() { joinCoordinator(); }

void BindOperations::joinCoordinator() {
    if (coordinator_.joinable()) coordinator_.join();
}

void BindOperations::stop() {
    // Holding startMutex_ orders this against a start. The queue is emptied and the pool is asked
    // to stop, but the coordinator is not joined here.
    std::lock_guard start(startMutex_);
    queue_.clear();
    if (pool_) pool_->requestStop();
}

bool BindOperations::waitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(idleMutex_);
    return idle_.wait_for(lock, timeout, [this] { return !busy_.load(); });
}

void BindOperations::finishRow(size_t index, const OperationResult& result) {
    const Language lang = options_.language();
    const std::string word(displayWord(result.succeeded() ? StatusWord::Success : StatusWord::Failed, lang));
    list_.setField(index, BindingColumn::Status, word);
    if (options_.rowDone) {
        // rowDone gets the row from a fresh copy of the list, so the row includes the status just
        // set. An index no longer in the list gets no callback.
        const std::vector<BindingRow> rows = list_.rows();
        if (index < rows.size()) options_.rowDone(index, rows[index], result);
    }
}

BindOperations::Start BindOperations::startReboot() {
    std::lock_guard start(startMutex_);
    if (busy_) return Start::Busy;
    std::vector<std::string> jobs;
    const std::vector<BindingRow> rows = list_.rows();
    for (size_t i = 0; i < rows.size(); ++i) jobs.push_back(bindJobText(i, rows[i][BindingColumn::SourceIp]));
    return launch(BindOperation::Reboot, std::move(jobs), [this](const std::string& job) {
        const auto parsed = parseBindJob(job);
        if (!parsed) return;
        finishRow(parsed->first, options_.reboot(parsed->second));
    });
}

BindOperations::Start BindOperations::startSetStaticIp(const NetworkParameters& network) {
    std::lock_guard start(startMutex_);
    if (busy_) return Start::Busy;
    std::vector<std::string> jobs;
    // The rows are copied once into a shared snapshot that the handler reads each destination
    // address from. Edits to the list during the run do not change the addresses sent.
    auto rows = std::make_shared<const std::vector<BindingRow>>(list_.rows());
    for (size_t i = 0; i < rows->size(); ++i) jobs.push_back(bindJobText(i, (*rows)[i][BindingColumn::SourceIp]));
    return launch(BindOperation::SetStaticIp, std::move(jobs), [this, rows, network](const std::string& job) {
        const auto parsed = parseBindJob(job);
        if (!parsed || parsed->first >= rows->size()) return;
        const std::string text = staticAddressText((*rows)[parsed->first][BindingColumn::DestIp], network);
        finishRow(parsed->first, options_.setStaticAddress(parsed->second, text));
    });
}

BindOperations::Start BindOperations::startScan(std::vector<std::string> addresses) {
    std::lock_guard start(startMutex_);
    if (busy_) return Start::Busy;
    if (addresses.empty()) return Start::Empty;
    // The list is emptied before the workers start, so each answering address appends a new row.
    // Rows arrive in the order the workers finish, not in address order.
    list_.clear();
    return launch(BindOperation::Scan, std::move(addresses), [this](const std::string& address) {
        const std::optional<std::string> mac = options_.queryMac(address);
        if (mac) {
            list_.appendFound(address, *mac);
        } else if (options_.notFound) {
            options_.notFound(address);
        }
        if (options_.scanned) options_.scanned(address, mac);
    });
}

BindOperations::Start BindOperations::launch(BindOperation kind, std::vector<std::string> jobs,
                                             std::function<void(const std::string&)> handle) {
    if (jobs.empty()) return Start::Empty;
    // Joining first ensures the previous coordinator is done with pool_ and queue_ before they are
    // replaced. Its busy_ is already clear, so only its finished callback can still be running.
    joinCoordinator();  // the previous operation's coordinator has ended or is ending
    pool_.reset();
    if (kind != BindOperation::Scan) list_.clearStatus();
    // For example, 50 connections and 8 jobs give 8 workers. A setting of 0 or less counts as 1.
    const int workers = std::min<long long>({(long long)std::max(1, options_.minerConnections()),
                                             (long long)WorkerPool::kMaxWorkers, (long long)jobs.size()});
    queue_.assign(std::move(jobs));
    pool_ = std::make_unique<WorkerPool>(queue_);
    busy_ = true;
    running_ = kind;
    WorkerPool::Options po;
    po.workers = workers;
    po.whenEmpty = WorkerPool::WhenEmpty::End;
    po.handle = std::move(handle);
    po.name = "bind worker";
    try {
        coordinator_ = startThread([this, po = std::move(po), kind]() mutable {
            const int started = pool_->start(std::move(po));
            lastWorkers_ = started;
            // Fewer workers than asked may start. With none, the queue is emptied and the
            // operation ends without running any job.
            if (started == 0) {
                Log(1, "bind operation: no worker could be started");
                queue_.clear();
            }
            pool_->join();
            {
                // busy_ is cleared under idleMutex_ before the notify. Otherwise waitUntilIdle
                // could miss the wake-up between its check and its wait.
                std::lock_guard lock(idleMutex_);
                running_ = BindOperation::None;
                busy_ = false;
            }
            idle_.notify_all();
            if (options_.finished) options_.finished(kind);
        });
    } catch (const std::system_error&) {
        // When the thread cannot be created, the state set above is undone, and no worker ever
        // ran.
        queue_.clear();
        running_ = BindOperation::None;
        busy_ = false;
        return Start::NoWorker;
    }
    return Start::Started;
}

}  // namespace tarnix
