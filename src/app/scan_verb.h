#pragma once
// The `scan` verb: one scan cycle over the targets given, then the rows the cycle found:
//   tarnixtool [--home DIR] [--account NAME] [--workers N] scan [--csv FILE|--json FILE|--format F] TARGET...
// CSV as the window's Export writes it, the data-table JSON document ("/datatable"), or an
// aligned text table. Only reads the program folder; texts in English.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "export/csv_export.h"
#include "fleet/miner_table.h"

namespace tarnix {

struct ScanStreams {
    FILE* out = stdout;            // the rows (with --format or FILE "-")
    FILE* err = stderr;            // errors and the progress line
    std::optional<bool> progress;  // progress line on `err`; when not given: `err` is a terminal
    // After the last address was taken, how long the cycle waits for the probes still in flight
    // (as a monitoring cycle does); their miners are left out when they take longer.
    std::chrono::milliseconds stragglerWait{15000};
};

// True when the first argument after the global options is `scan` (args without the program name).
bool isScanCommandLine(const std::vector<std::string>& args);

// Parses and runs the verb. Exit status: 0 the cycle ran (whether or not miners answered), 1 the
// output could not be written, 2 bad usage or input (nothing sent). Probes that outlived the
// straggler wait are still running when this returns: the caller ends the process.
int runScanCommandLine(const std::vector<std::string>& args, const ScanStreams& streams = {});

// The aligned text table: the titles, then one line per row; columns two blanks apart, each as
// wide as its widest text (East Asian wide characters count twice); control characters in a
// cell are shown escaped (\n, \xNN); no blanks at the end of a line.
std::string renderTextTable(const CsvTable& table);
// Terminal columns a UTF-8 text takes.
size_t displayWidth(std::string_view text);

}  // namespace tarnix
