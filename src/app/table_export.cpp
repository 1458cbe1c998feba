#include "app/table_export.h"

#include <system_error>

#include "common/log.h"
#include "common/strings.h"
#include "diagnostics/crash_handler.h"
#include "settings/ini_file.h"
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

std::string exportFailedText(const FileWriteResult& result, const std::string& path, Language lang) {
    if (!result.refusedLink) return csvOpenFailedText(lang);
    const std::string fmt(text(TextId::ExportRefusedLink, lang));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return format(fmt.c_str(), path.c_str());
#pragma GCC diagnostic pop
}

TableExportResult writeCsvFile(const std::string& path, const CsvTable& table, Language lang) {
    TableExportResult result;
    // A new file may be read by everyone (as a spreadsheet would save it); a replaced one keeps
    // its mode and owner.
    const FileWriteResult written = writeExportFile(path, renderCsv(table), 0644);
    result.written = written.written;
    result.message = result.written ? csvExportedText(path, lang) : exportFailedText(written, path, lang);
    if (!result.written)
        logInfo("CSV export: cannot write " + path + (written.refusedLink ? " (a symbolic link)" : ""));
    return result;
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
