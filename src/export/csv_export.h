#pragma once
// The miner table as a comma-separated file for spreadsheets and scripts: a line of column titles,
// then one line per row, every line ended by CR LF; UTF-8 without a byte-order mark.
//
// A field that holds a comma, a quotation mark, a CR or a LF is written between quotation marks
// with its quotation marks doubled (RFC 4180), so that it keeps its column and every character in
// a spreadsheet; every other field is written exactly as it is. A table without such texts is
// therefore written byte for byte as plain comma-joined lines.
//
// The file is written as every export is (settings/atomic_file: replaced whole or not at all,
// never through a symbolic link at its name).

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_table.h"
#include "settings/atomic_file.h"

namespace tarnix {

struct CsvTable {
    std::vector<std::string> titles;             // trimmed of blanks when written
    std::vector<std::vector<std::string>> rows;  // written as they are
};

// Appends one field, quoted when it has to be; a text a spreadsheet would take for a formula
// (starting with =, +, -, @, a tab or a carriage return, and not a number) gets a leading quote.
void appendCsvField(std::string& out, std::string_view field);
// The whole file: the title line and the row lines.
std::string renderCsv(const CsvTable& table);

// The name the save dialog proposes: the local time as "%Y%m%d%H%M%S.csv".
std::string defaultCsvFileName(std::time_t now);

// The messages of an export, "%s" replaced by the file's full path.
std::string csvOpenFailedText(Language lang);
std::string csvExportedText(const std::string& path, Language lang);

struct TableExportResult {
    bool written = false;
    std::string message;  // the export-done or the open-failure message, in the export's language
};

// Writes the file (atomically, never through a symbolic link at its name); the result carries the
// message to show.
TableExportResult writeCsvFile(const std::string& path, const CsvTable& table, Language lang);

// The message of an export that was not written: a refused symbolic link says so, any other
// failure is the open-failure message.
std::string exportFailedText(const FileWriteResult& result, const std::string& path, Language lang);

}  // namespace tarnix
