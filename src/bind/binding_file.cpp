/*
 * Stores the binding list in the IP section of an ini file: the five position-counter keys, Count,
 * and one IP%d line per row. Every save first erases the keys the file holds now and writes the
 * new ones in one apply, so no stale rows remain. BindingFileSaver's thread coalesces changed()
 * calls into spaced writes. finish() stops the thread and makes one last write.
 */
#include "bind/binding_file.h"

#include "common/strings.h"
#include "diagnostics/crash_handler.h"
#include "status/identity_parse.h"

namespace tarnix {
namespace {

constexpr std::string_view kSection = "IP";
constexpr const char* kPositionKeys[] = {"Room", "Shelf", "Layer", "Position", "Step"};
// A saved row is read into a buffer of this size (the terminator included).
constexpr size_t kRowBuffer = 1024;

// Index i follows kPositionKeys, from 0 for room to 4 for step; callers keep i within 0..4.
int* counterField(PositionCounter& c, int i) {
    int* fields[] = {&c.room, &c.shelf, &c.layer, &c.position, &c.step};
    return fields[i];
}

// The saved rows a section holds: the IP%d keys below its Count. The count is only a bound; a
// huge one costs nothing.
std::vector<int> savedRowIndices(const IniSection& section) {
    return section.numberedIndices({"IP"}, section.readInt("Count", 0));
}

// The keys the file holds now: the position keys, Count and the rows below its count.
void eraseSaved(const IniDocument& document, std::vector<IniChange>& changes) {
    for (const char* key : kPositionKeys) changes.push_back({std::string(kSection), key, {}, true});
    changes.push_back({std::string(kSection), "Count", {}, true});
    for (int i : savedRowIndices(document.section(kSection)))
        changes.push_back({std::string(kSection), format("IP%d", i), {}, true});
}

}  // namespace

BindingFileContents loadBindingFile(const IniFile& file) { return bindingFileContents(file.section(kSection)); }

BindingFileContents bindingFileContents(const IniSection& section) {
    BindingFileContents contents;
    // A missing position key reads as 1.
    for (int i = 0; i < 5; ++i) *counterField(contents.counter, i) = section.readInt(kPositionKeys[i], 1);
    for (int i : savedRowIndices(section))
        contents.rows.push_back(bindingRowFromText(section.readString(format("IP%d", i), "", kRowBuffer)));
    return contents;
}

std::string bindingRowText(const BindingRow& row) {
    std::string text;
    for (int c = 0; c < kBindingColumnCount; ++c) {
        const BindingColumn column = BindingColumn(c);
        // Only the MAC is normalized. Every field, the last included, is followed by a comma.
        text += column == BindingColumn::Mac ? normalizeMac(row[column]) : row[column];
        text += ',';
    }
    return text;
}

BindingRow bindingRowFromText(std::string_view text) { return BindingRow{splitBindingRow(text)}; }

bool saveBindingFile(IniFile& file, const PositionCounter& counter, const std::vector<BindingRow>& rows) {
    std::vector<IniChange> changes;
    // The erase is based on what the file holds, so 10 saved rows followed by 4 new ones leave no
    // IP4..IP9 behind.
    eraseSaved(file.read(), changes);
    PositionCounter values = counter;
    for (int i = 0; i < 5; ++i)
        changes.push_back({std::string(kSection), kPositionKeys[i], format("%d", *counterField(values, i)), false});
    // An empty list writes no Count, so the erased Count stays absent and loading gives no rows.
    if (!rows.empty()) {
        changes.push_back({std::string(kSection), "Count", format("%d", int(rows.size())), false});
        for (size_t i = 0; i < rows.size(); ++i)
            changes.push_back({std::string(kSection), format("IP%d", int(i)), bindingRowText(rows[i]), false});
    }
    return file.apply(changes);
}

bool clearBindingFile(IniFile& file) {
    std::vector<IniChange> changes;
    eraseSaved(file.read(), changes);
    return file.apply(changes);
}

FileWriteResult exportBindingCsv(const std::string& path, const std::vector<BindingRow>& rows, Language lang) {
    std::string csv;
    for (int c = 0; c < kBindingColumnCount; ++c) {
        // The header uses the column titles in the given language. Each line ends in a comma and
        // CRLF.
        csv += bindingColumnTitle(BindingColumn(c), lang);
        csv += ',';
    }
    csv += "\r\n";
    for (const BindingRow& row : rows) {
        for (const std::string& field : row.fields) {
            csv += field;
            csv += ',';
        }
        csv += "\r\n";
    }
    return writeExportFile(path, csv, 0644);
}

BindingFileSaver::BindingFileSaver(IniFile& file, Options options) : file_(file), options_(std::move(options)) {
    thread_ = startThread([this] { loop(); });
}

BindingFileSaver::~BindingFileSaver() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void BindingFileSaver::changed() {
    {
        std::lock_guard lock(mutex_);
        pending_ = true;
    }
    wake_.notify_all();
}

size_t BindingFileSaver::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

size_t BindingFileSaver::failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

bool BindingFileSaver::writeNow() {
    // writeMutex_ keeps a write from the thread and finish()'s last write from interleaving.
    std::lock_guard write(writeMutex_);
    // Without a take callback, an empty state is saved, which erases the saved rows.
    const State state = options_.take ? options_.take() : State{};
    const bool written = saveBindingFile(file_, state.counter, state.rows);
    {
        std::lock_guard lock(mutex_);
        ++writes_;
        if (!written) ++failures_;
    }
    if (options_.saved) options_.saved(written);
    return written;
}

void BindingFileSaver::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return pending_ || stopping_; });
        // A change still pending at stop is not written by the thread; only finish() writes after
        // the join.
        if (stopping_) return;
        pending_ = false;
        lock.unlock();
        // The write runs without mutex_, so changed() can mark new changes while the file is being
        // written.
        writeNow();
        lock.lock();
        // The changes of the next interval make one write.
        wake_.wait_for(lock, options_.interval, [this] { return stopping_; });
    }
}

bool BindingFileSaver::finish() {
    {
        std::lock_guard lock(mutex_);
        // finish() acts once; later calls return its write's result.
        if (finished_) return lastWritten_;
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // The last write comes after the join, so it saves the state as it stands once the thread has
    // stopped.
    const bool written = writeNow();
    std::lock_guard lock(mutex_);
    finished_ = true;
    lastWritten_ = written;
    return written;
}

}  // namespace tarnix
