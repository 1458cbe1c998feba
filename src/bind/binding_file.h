#pragma once
// setting/ip-binding.ini, section IP: the position counter (Room, Shelf, Layer, Position, Step)
// and the saved rows (Count, then IP0 ... each the seven columns, every one followed by a comma).
// Read with one pass over the file and written with one replacement of it. The scanner's
// position lookup reads the same rows through the same row reader (splitBindingRow).
// Also the list's CSV export.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bind/binding_list.h"
#include "common/text_table.h"
#include "settings/atomic_file.h"
#include "settings/ini_file.h"

namespace tarnix {

struct BindingFileContents {
    PositionCounter counter;
    std::vector<BindingRow> rows;
};

// The counter (each value "1" when missing) and the rows of the file; a missing file gives the
// defaults and no row. Count is an upper bound only: the rows are the IP%d keys below it that the
// file holds, in index order (a row key missing in between is no row), so memory follows the
// file's size, never the number it states.
BindingFileContents loadBindingFile(const IniFile& file);
// The same from section IP read already.
BindingFileContents bindingFileContents(const IniSection& section);

// One saved row: the seven columns each followed by a comma, the MAC address normalised
// ("%02X" of each of six ":"-separated hexadecimal parts, missing parts "00").
std::string bindingRowText(const BindingRow& row);
// A saved row read back (the MAC address as saved).
BindingRow bindingRowFromText(std::string_view text);

// Save: the old position keys, Count and every IP%d below the old count go, then the five
// position values, and Count and the rows when there are rows. False when the file could not be
// written.
bool saveBindingFile(IniFile& file, const PositionCounter& counter, const std::vector<BindingRow>& rows);
// Rebind: the position keys, Count and the rows go.
bool clearBindingFile(IniFile& file);

// Saves a list that grows while it is recorded (`listen`) in batches: a change only marks the list
// as changed, and a thread of its own writes the file at most once per interval, so a burst of new
// miners costs a few writes instead of one per miner and never holds up the listener. finish()
// writes the last state.
class BindingFileSaver {
public:
    struct State {
        PositionCounter counter;
        std::vector<BindingRow> rows;
    };
    struct Options {
        std::chrono::milliseconds interval{250};
        // The state to write, taken when a write starts (on the saver's thread).
        std::function<State()> take;
        // After each write, with its outcome (on the saver's thread, or finish()'s caller).
        std::function<void(bool written)> saved;
    };

    BindingFileSaver(IniFile& file, Options options);
    ~BindingFileSaver();  // ends the thread; no last write (finish() makes it)
    BindingFileSaver(const BindingFileSaver&) = delete;
    BindingFileSaver& operator=(const BindingFileSaver&) = delete;

    // From any thread: the list changed; a write follows within the interval.
    void changed();
    // Ends the thread and writes the current state once more (whether or not it changed). True
    // when that last write succeeded; later calls return the same.
    bool finish();

    size_t writes() const;    // writes made so far
    size_t failures() const;  // of them, the ones that failed

private:
    bool writeNow();
    void loop();

    IniFile& file_;
    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;
    bool stopping_ = false;
    bool finished_ = false;
    bool lastWritten_ = false;
    size_t writes_ = 0;
    size_t failures_ = 0;
    std::mutex writeMutex_;  // one write at a time
    std::thread thread_;
};

// The CSV export: the seven headers as shown, then one line per row; every field followed by a
// comma, every line ending with CR LF. Written atomically as an export (writeExportFile: never
// through a symbolic link at the name).
FileWriteResult exportBindingCsv(const std::string& path, const std::vector<BindingRow>& rows, Language lang);

}  // namespace tarnix
