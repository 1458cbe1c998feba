#pragma once
// The three operations of the binding list: Scan (fill the list from addresses), Set Static IP
// (each row's miner gets its destination address) and Reboot Miners. One runs at a time; each
// runs a coordinator thread over the shared address queue and bounded workers: the smallest of
// MinerConnections, 5000 and the number of jobs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bind/binding_list.h"
#include "bind/static_address.h"
#include "common/text_table.h"
#include "protocol/miner_interface.h"
#include "protocol/operation_params.h"
#include "workers/worker_pool.h"

namespace tarnix {

enum class BindOperation { None, Scan, SetStaticIp, Reboot };

// A job: "%d:%s" of a row index and the row's source address.
std::string bindJobText(size_t index, const std::string& address);
// The row index and address of a job; nothing for another text.
std::optional<std::pair<size_t, std::string>> parseBindJob(std::string_view job);

// The MAC address a scan finds at an address: the API version detection, then the legacy
// miner-info query below version 4 or the new miner-info query (with its retries) from 4 on.
// Nothing when the miner does not answer.
std::optional<std::string> queryMinerMac(CMinerInterface& client, const std::string& address);

class BindOperations {
public:
    struct Options {
        std::function<int()> minerConnections;  // the MinerConnections setting
        std::function<Language()> language;     // of the status texts
        // After a row got its status (workers' threads).
        std::function<void(size_t index, const BindingRow& row, const OperationResult& result)> rowDone;
        // A scanned address answered (MAC) or not (nothing), on a worker's thread.
        std::function<void(const std::string& address, const std::optional<std::string>& mac)> scanned;
        // A scan found no miner at an address: remove its row from the main table.
        std::function<void(const std::string& address)> notFound;
        // An operation ended (coordinator thread), the busy flag already clear.
        std::function<void(BindOperation)> finished;
        // Per-miner exchanges; the defaults use the client.
        std::function<OperationResult(const std::string& address)> reboot;
        std::function<OperationResult(const std::string& address, const std::string& text)> setStaticAddress;
        std::function<std::optional<std::string>(const std::string& address)> queryMac;
        int connectTimeoutMs = 3000;  // MinerTimeout: the plain static-address frame's connection
    };

    enum class Start { Started, Busy, Empty, NoWorker };

    // Without a client every exchange of Options must be given.
    BindOperations(CMinerInterface* client, BindingList& list, Options options);
    ~BindOperations();  // waits for the running operation
    BindOperations(const BindOperations&) = delete;
    BindOperations& operator=(const BindOperations&) = delete;

    // Each starts only when no operation runs (Busy otherwise) and there is work (Empty). The
    // checks of the front-end come before; these only act.
    Start startReboot();
    Start startSetStaticIp(const NetworkParameters& network);
    // Empties the list, then fills it with the miners that answer at the addresses.
    Start startScan(std::vector<std::string> addresses);

    // The workers finish the rows in hand and take no new one.
    void stop();

    bool busy() const { return busy_.load(); }
    BindOperation running() const { return running_.load(); }
    // True when idle before the time-out.
    bool waitUntilIdle(std::chrono::milliseconds timeout);
    int lastWorkerCount() const { return lastWorkers_.load(); }

private:
    Start launch(BindOperation kind, std::vector<std::string> jobs, std::function<void(const std::string&)> handle);
    void finishRow(size_t index, const OperationResult& result);
    void joinCoordinator();

    CMinerInterface* client_;
    BindingList& list_;
    Options options_;
    std::atomic<bool> busy_{false};
    std::atomic<BindOperation> running_{BindOperation::None};
    std::atomic<int> lastWorkers_{0};
    std::mutex startMutex_;  // one start at a time
    std::thread coordinator_;
    AddressQueue queue_;
    std::unique_ptr<WorkerPool> pool_;
    std::mutex idleMutex_;
    std::condition_variable idle_;
};

}  // namespace tarnix
