#include "app/table_export.h"

#include <system_error>

#include "common/log.h"
#include "diagnostics/crash_handler.h"
#include "record/columns.h"

namespace tarnix {

CsvTable shownTable(const MinerTable& table, Language lang) {
    CsvTable csv;
    const ColumnMapping mapping = table.columns();
    csv.titles.reserve(mapping.idAtPosition.size());
    for (int id : mapping.idAtPosition) csv.titles.emplace_back(columnTitle(id, lang));
    for (MinerTable::Row& row : table.snapshotRows()) csv.rows.push_back(std::move(row.cells));
    return csv;
}

TableExporter::~TableExporter() {
    std::thread finished;
    {
        std::lock_guard lock(mutex_);
        finished = std::move(thread_);
    }
    if (finished.joinable()) finished.join();
}

bool TableExporter::start(std::string path, Language lang, Done done) {
    std::lock_guard lock(mutex_);
    if (running_) return false;
    if (thread_.joinable()) thread_.join();  // the previous export has ended: only its thread is left
    try {
        thread_ = startThread([this, path = std::move(path), lang, done = std::move(done)] { run(path, lang, done); });
    } catch (const std::system_error&) {
        logInfo("CSV export: no thread could be started");
        return false;
    }
    // The thread cannot report its end before this: it takes the same lock.
    running_ = true;
    return true;
}

void TableExporter::run(const std::string& path, Language lang, const Done& done) {
    CsvTable copy;
    {
        // A running scan cycle ends first; the next one waits for the copy.
        std::lock_guard cycle(cycleLock_);
        copy = shownTable(table_, lang);
    }
    const TableExportResult result = writeCsvFile(path, copy, lang);
    if (done) done(result);
    std::lock_guard lock(mutex_);
    running_ = false;
    idle_.notify_all();
}

bool TableExporter::waitUntilIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return !running_; });
}

}  // namespace tarnix
