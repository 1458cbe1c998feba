#pragma once
// setting/ip-binding.ini, section IP: the position counter (Room, Shelf, Layer, Position, Step)
// and the saved rows (Count, then IP0 ... each the seven columns, every one followed by a comma).
// Read with one pass over the file and written with one replacement of it. The scanner's
// position lookup reads the same rows through the same row reader (splitBindingRow).
// Also the list's CSV export.

#include <string>
#include <vector>

#include "bind/binding_list.h"
#include "common/text_table.h"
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

// The CSV export: the seven headers as shown, then one line per row; every field followed by a
// comma, every line ending with CR LF. Written atomically; false when the file cannot be written.
bool exportBindingCsv(const std::string& path, const std::vector<BindingRow>& rows, Language lang);

}  // namespace tarnix
