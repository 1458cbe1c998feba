#pragma once
// The Export command: the miner table as it is shown (the columns of the current mode, titled in
// the current language, the rows in the table's order) copied under the cycle lock, so that no
// scan cycle changes it half-way, then written into a CSV file without the lock, on a thread of
// its own. The file is replaced whole or not at all: a failed write leaves no partial file
// (writeCsvFile, export/csv_export).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/text_table.h"
#include "export/csv_export.h"
#include "fleet/miner_table.h"

namespace tarnix {

// The shown columns' titles in `lang` and every row's texts, in the table's order.
CsvTable shownTable(const MinerTable& table, Language lang);

// One export at a time, each on a thread of its own.
class TableExporter {
public:
    using Done = std::function<void(const TableExportResult&)>;

    TableExporter(MinerTable& table, std::mutex& cycleLock) : table_(table), cycleLock_(cycleLock) {}
    ~TableExporter();  // waits for an export in progress
    TableExporter(const TableExporter&) = delete;
    TableExporter& operator=(const TableExporter&) = delete;

    // Starts an export into `path`; `done` is called on the export thread when it has ended.
    // False (nothing done) while an earlier export is still running.
    bool start(std::string path, Language lang, Done done);
    // Waits until no export runs; false when the time ran out.
    bool waitUntilIdle(std::chrono::milliseconds limit);

private:
    void run(const std::string& path, Language lang, const Done& done);

    MinerTable& table_;
    std::mutex& cycleLock_;
    std::mutex mutex_;
    std::condition_variable idle_;
    bool running_ = false;  // under mutex_
    std::thread thread_;
};

}  // namespace tarnix
