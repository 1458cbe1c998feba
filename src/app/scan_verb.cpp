/*
 * Implements the "scan" command-line verb. It turns options into a `ScanCommand` and resolves the
 * targets, then probes each address on a `WorkerPool` through a `Scanner` that fills a
 * `MinerTable` and its records. The main thread waits until every address is taken and then for a
 * straggler wait, and writes a text table, CSV or a JSON data-table document with rows in target
 * order. `ScanRun` owns everything the workers touch, and its mutex and condition variable share
 * the taken and finished counts between the workers and the waiting thread. When probes are still
 * running after the wait, the run is released instead of destroyed, so those probes keep live
 * objects.
 */
#include "app/scan_verb.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "app/operation_verbs.h"
#include "app/table_export.h"
#include "cli/option_table.h"
#include "cli/terminal_text.h"
#include "cli/verb_session.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/time_text.h"
#include "export/data_table.h"
#include "fleet/scanner.h"
#include "protocol/miner_interface.h"
#include "protocol/static_context.h"
#include "record/columns.h"
#include "settings/atomic_file.h"
#include "settings/ini_file.h"
#include "settings/paths.h"
#include "settings/startup.h"
#include "status/column_layout.h"
#include "status/identity_parse.h"
#include "status/power_table.h"
#include "status/status_queries.h"
#include "status/typed_reply_parse.h"
#include "workers/worker_pool.h"

namespace tarnix {
namespace {

// An unset format in `ScanCommand` means a text table (see the `value_or` in
// `runScanCommandLine`).
enum class OutputFormat { Table, Csv, Json };

struct ScanCommand {
    std::optional<OutputFormat> format;
    std::string file = "-";  // "-": standard output
    TargetArguments targets;
};

// The verb's options from the command line (cli/option_table): one output at most.
ScanCommand scanCommandOf(const cli::ParsedCommand& parsed) {
    // Each output option counts once. Giving two of them, such as --csv and --format, is a usage
    // error below.
    ScanCommand c;
    int outputs = 0;
    if (parsed.has("--json")) {  // before the verb: the document on standard output
        c.format = OutputFormat::Json;
        ++outputs;
    }
    if (const std::string* file = parsed.value("--csv")) {
        c.format = OutputFormat::Csv;
        c.file = *file;
        ++outputs;
    }
    if (const std::string* file = parsed.value("--json")) {
        c.format = OutputFormat::Json;
        c.file = *file;
        ++outputs;
    }
    // --format always writes to standard output, so it resets the file to "-".
    if (const std::string* value = parsed.value("--format")) {
        if (*value == "table") c.format = OutputFormat::Table;
        else if (*value == "csv") c.format = OutputFormat::Csv;
        else if (*value == "json") c.format = OutputFormat::Json;
        else throw VerbUsageError("scan: --format must be table, csv or json, not '" + *value + "'");
        c.file = "-";
        ++outputs;
    }
    if (outputs > 1) throw VerbUsageError("scan: give one of --csv FILE, --json FILE or --format F");
    // Every item that is neither --sections nor --ip-file is taken as target text, such as an
    // address or a range.
    for (const cli::Item& item : parsed.items) {
        if (item.option == "--sections") c.targets.emplace_back(TargetSource::Sections, "");
        else if (item.option == "--ip-file") c.targets.emplace_back(TargetSource::File, item.value);
        else c.targets.emplace_back(TargetSource::Text, item.value);
    }
    // For example, --csv "" ends here, before any miner is contacted.
    if (c.file.empty()) throw VerbUsageError("scan: the output file name is empty");
    return c;
}

// The output file's folder must exist before anything is sent.
void checkOutputFolder(const std::string& file) {
    if (file == "-") return;
    std::error_code error;
    // The folder is the parent of the absolute path. For a bare name such as "out.csv", that is
    // the current folder.
    const std::filesystem::path folder = std::filesystem::absolute(file, error).parent_path();
    if (error || !std::filesystem::is_directory(folder, error))
        throw VerbUsageError("scan: cannot write " + file + " (no folder " + folder.string() + ")");
    // A name that is itself a folder is refused, since the file could not replace it.
    if (std::filesystem::is_directory(file, error)) throw VerbUsageError("scan: " + file + " is a folder");
}

// The table's columns as the window would build them from the program folder, without touching
// its files: a custom layout counts only when it was stored for this column set.
ColumnMapping shownColumns(int listColumnDisplaySel, const std::string& listHeadersPath) {
    const ColumnMode mode = columnModeFromSetting(listColumnDisplaySel);
    std::optional<CustomColumnConfig> custom;
    if (mode == ColumnMode::Custom) {
        const IniDocument ini = IniFile(listHeadersPath).read();
        // A stored layout is used only when its TAG matches the current column set signature;
        // otherwise the default custom layout is used.
        if (ini.readString("SETTING", "TAG", "", 8192) == columnSetSignature())
            custom = readCustomColumnConfig(listHeadersPath);
        if (!custom) custom = CustomColumnConfig::defaults();
    }
    return buildColumnMapping(mode, custom);
}

// The protocol client's view of the program folder: settings, keys, working account, and the
// typed miner information parsed with the power tables and the position bindings.
class ScanContext : public StaticProtocolContext {
public:
    ScanContext(const ToolSettings& settings, PowerTables& powerTables, std::shared_ptr<const PositionList> positions)
        : StaticProtocolContext(settings),
          positions_(std::move(positions)),
          parse_(ParseContext::from(settings, &powerTables, positions_.get())) {}
    Result<std::string, ReplyFailure> interpretMinerInformation(uint32_t type, const TypedReply& reply,
                                                                MinerRecord& record) const override {
        // The protocol's unsigned type number is passed on as an int to the shared typed-reply
        // parser.
        return parseTypedReply(static_cast<int>(type), reply.payload, record, parse_);
    }
    // Made once for the run: the settings and the position list do not change during it.
    const ParseContext& parseContext() const { return parse_; }
    std::shared_ptr<const PositionList> positions() const { return positions_; }

private:
    // This member is declared before `parse_` so that it is set up first; `parse_`'s initializer
    // reads `positions_.get()`.
    std::shared_ptr<const PositionList> positions_;
    ParseContext parse_;
};

// Everything one scan needs. Left alive when probes outlive the straggler wait: they still use it
// until the process ends.
struct ScanRun {
    // Members are built in declaration order, and each one takes references to those before it
    // (context, client, queries, scanner). Reordering the fields would hand out references to
    // unbuilt objects.
    ScanRun(const ToolSettings& settings, const ProgramPaths& paths)
        : powerTables(paths.dataDir),
          context(settings, powerTables,
                  std::make_shared<const PositionList>(loadPositionList(IniFile(paths.ipBindingIni)))),
          client(context),
          queries(
              client, [this] { return context.parseContext(); }, [this] { return context.positions(); }),
          scanner(scannerOptions(settings.langTypeSel == 0 ? Language::Chinese : Language::English), queries, table) {}

    // Lang setting 0 means Chinese; any other value means English. `runScanCommandLine` sets it
    // from the session's language.
    static Scanner::Options scannerOptions(Language language) {
        Scanner::Options o;
        o.language = [language] { return language; };
        return o;
    }

    PowerTables powerTables;
    ScanContext context;
    CMinerInterface client;
    StatusQueries queries;
    MinerTable table;
    Scanner scanner;
    AddressQueue queue;
    // Built after `queue`, which it references, so the order of these two fields matters too.
    WorkerPool pool{queue};

    // Guards `taken`, `finished` and `allTaken`, and serializes the progress line's writes.
    std::mutex mutex;
    std::condition_variable changed;
    size_t taken = 0;
    size_t finished = 0;
    // Set by the worker that takes the last address. The straggler wait is counted from this time.
    std::chrono::steady_clock::time_point allTaken;
};

// Called under the scan's own lock.
class ProgressLine {
public:
    // When `on` is false, both methods do nothing.
    ProgressLine(FILE* err, bool on, size_t total) : err_(err), on_(on), total_(total) {}
    void update(size_t finished, size_t found) {
        if (!on_) return;
        // "\r\033[K" moves back to the start of the line and clears it, so each update replaces
        // the last one.
        std::fprintf(err_, "\r\033[KScanned: %zu/%zu (%zu found)", finished, total_, found);
        std::fflush(err_);
    }
    // After this the line stays as it is (probes still in flight change nothing).
    void finish() {
        if (!on_) return;
        // Turns updates off, so probes that finish after the wait no longer write to the line.
        on_ = false;
        std::fputs("\n", err_);
        std::fflush(err_);
    }

private:
    FILE* err_;
    bool on_;
    size_t total_;
};

FileWriteResult writeOutput(const std::string& file, const std::string& content, FILE* out) {
    if (file == "-") {
        FileWriteResult result;
        // Succeeds only when every byte was written and the flush worked.
        result.written = std::fwrite(content.data(), 1, content.size(), out) == content.size() && std::fflush(out) == 0;
        return result;
    }
    // An export: never written through a symbolic link at the name.
    return writeExportFile(file, content, 0644);
}

// The data-table document and a line feed, piece by piece: into the file (replaced whole, as
// writeOutput does) or onto `out` for "-".
FileWriteResult writeDocument(const std::string& file, DataTableStream& document, FILE* out) {
    // The document is streamed in pieces. A failed piece stops it, and the final line feed is then
    // skipped.
    if (file == "-") {
        const bool ok = writeDataTable(document, [out](std::string_view piece) {
            return std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
        });
        FileWriteResult result;
        result.written = ok && std::fputc('\n', out) != EOF && std::fflush(out) == 0;
        return result;
    }
    // An export: never written through a symbolic link at the name.
    return writeExportFileFrom(
        file, [&document](const FileContentWriter& write) { return writeDataTable(document, write) && write("\n"); },
        0644);
}

// Codepoints that take two terminal columns (East Asian wide and full-width forms).
bool isWide(uint32_t c) {
    // For example, U+4E2D in the CJK range counts as two columns, and Hangul syllables in
    // AC00–D7A3 count as two as well.
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
           (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// A cell on one line: control characters escaped (a miner's text drives no terminal).
std::string oneLine(std::string_view text) { return cli::escapeControls(text); }

}  // namespace

// Decodes UTF-8 by hand to count terminal columns. For example, E4 B8 AD gives 0x4 → 0x138 →
// 0x4E2D, which is wide, so 2 columns; ASCII is 1 column per byte.
size_t displayWidth(std::string_view text) {
    size_t width = 0;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = 1;
        uint32_t c = lead;
        if (lead >= 0xF0 && lead < 0xF8) {
            length = 4;
            c = lead & 0x07;
        } else if (lead >= 0xE0) {
            length = 3;
            c = lead & 0x0F;
        } else if (lead >= 0xC0) {
            length = 2;
            c = lead & 0x1F;
        }
        // A sequence cut off at the end of the text counts its lead byte as one column, and the
        // remaining bytes go through the loop one by one.
        if (i + length > text.size()) length = 1;  // a cut sequence: one column a byte
        for (size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        // Only multi-byte characters can be wide. Continuation bytes are not checked, only masked.
        width += length > 1 && isWide(c) ? 2 : 1;
        i += length;
    }
    return width;
}

std::string renderTextTable(const CsvTable& table) {
    std::vector<std::vector<std::string>> lines;
    lines.reserve(table.rows.size() + 1);
    std::vector<std::string> titles;
    // Titles are trimmed and cells are not. Both have control characters escaped.
    for (const std::string& title : table.titles) titles.push_back(oneLine(trim(title)));
    lines.push_back(std::move(titles));
    for (const auto& row : table.rows) {
        std::vector<std::string> cells;
        for (const std::string& cell : row) cells.push_back(oneLine(cell));
        lines.push_back(std::move(cells));
    }
    std::vector<size_t> widths;
    for (const auto& line : lines) {
        // A row with more cells than there are titles widens the column list instead of being cut
        // off.
        if (widths.size() < line.size()) widths.resize(line.size(), 0);
        for (size_t k = 0; k < line.size(); ++k) widths[k] = std::max(widths[k], displayWidth(line[k]));
    }
    std::string out;
    for (const auto& line : lines) {
        std::string text;
        for (size_t k = 0; k < line.size(); ++k) {
            if (k > 0) text += "  ";
            text += line[k];
            // Columns are separated by two spaces and padded by display width, not bytes. For
            // example, widths [3, 5] and cells "ab" and "x" give "ab   x"; the last cell is not
            // padded.
            if (k + 1 < line.size()) text.append(widths[k] - displayWidth(line[k]), ' ');
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out += text;
        out += '\n';
    }
    return out;
}

bool isScanCommandLine(const std::vector<std::string>& args) { return cli::verbWord(args) == "scan"; }

int runScanCommandLine(const std::vector<std::string>& args, const ScanStreams& streams) {
    ScanCommand command;
    cli::VerbSession session;
    std::vector<std::string> targets;
    cli::VerbStreams verbStreams;
    verbStreams.out = streams.out;
    verbStreams.err = streams.err;
    // Every usage problem, from parsing to the output folder check, exits with 2 before any miner
    // is contacted.
    try {
        const cli::ParsedCommand parsed = cli::parseCommandLine(args, cli::Expect::Verb);
        if (parsed.verb->family != cli::VerbFamily::Scan)
            throw VerbUsageError("unknown verb '" + std::string(parsed.verb->name) + "'");
        // Help returns before a session is opened, so it needs no settings.
        if (parsed.help) {
            cli::printVerbHelp(*parsed.verb, streams.out);
            return 0;
        }
        command = scanCommandOf(parsed);
        session = cli::openVerbSession(parsed, verbStreams);
        targets = resolveTargetArguments("scan", command.targets, session.paths);
        checkOutputFolder(command.file);
    } catch (const VerbUsageError& e) {
        std::fprintf(streams.err, "tarnixtool: %s\n", cli::escapeControls(e.what()).c_str());
        return 2;
    }
    const ProgramPaths& paths = session.paths;
    ToolSettings settings = session.settings;
    // The session's language is turned into the settings' language number so titles and words
    // follow --lang.
    settings.langTypeSel = session.language == Language::Chinese ? 0 : 1;  // titles and words: English unless --lang
    session.warnWhenNoSettingsFile(streams.err);

    // On the heap because it may have to outlive this function when `run.release()` is called
    // below.
    auto run = std::make_unique<ScanRun>(settings, paths);
    run->context.setAccount(session.account, session.password);
    run->table.setColumns(shownColumns(settings.listColumnDisplaySel, paths.listHeadersIni));

    const size_t total = targets.size();
    // Unless the caller decides, the progress line is shown only when the error stream is a
    // terminal.
    const bool progressOn = streams.progress.value_or(::isatty(fileno(streams.err)) == 1);
    ProgressLine progress(streams.err, progressOn, total);
    const int wanted = session.workers;
    ScanRun& r = *run;
    WorkerPool::Options po;
    // Never starts more workers than there are targets.
    po.workers = static_cast<int>(std::min<size_t>(static_cast<size_t>(wanted), total));
    po.whenEmpty = WorkerPool::WhenEmpty::End;
    po.name = "scan worker";
    // `taken` is counted before the probe and `finished` after it, so `allTaken` marks when the
    // last address left the queue and not when it finished.
    po.handle = [&r, &progress, total](const std::string& address) {
        {
            std::lock_guard lock(r.mutex);
            if (++r.taken == total) r.allTaken = std::chrono::steady_clock::now();
        }
        r.scanner.probe(address);
        std::lock_guard lock(r.mutex);
        ++r.finished;
        progress.update(r.finished, r.scanner.recordCount());
        r.changed.notify_all();
    };
    // The queue is filled before the pool starts. With WhenEmpty::End, workers stop once it is
    // empty.
    r.queue.assign(targets);
    if (r.pool.start(std::move(po)) == 0) {
        std::fprintf(streams.err, "tarnixtool: scan: no worker could be started\n");
        return 1;
    }

    // The cycle: every address taken, then the probes in flight get the straggler wait.
    bool complete = false;
    {
        std::unique_lock lock(r.mutex);
        // First waits until every address has been taken by a worker.
        r.changed.wait(lock, [&] { return r.taken == total; });
        // Then allows the straggler wait from that moment. `complete` is false when some probes
        // are still running at the deadline.
        complete = r.changed.wait_until(lock, r.allTaken + streams.stragglerWait, [&] { return r.finished == total; });
        progress.finish();
    }

    // Rows and records in the order of the targets.
    std::unordered_map<std::string, size_t> order;
    // `emplace` keeps the first index of a repeated target, and `rank` puts addresses outside the
    // list after all the others.
    for (size_t k = 0; k < targets.size(); ++k) order.emplace(targets[k], k);
    auto rank = [&order](const std::string& address) {
        auto it = order.find(address);
        return it == order.end() ? order.size() : it->second;
    };
    std::string content;
    std::optional<DataTableStream> document;
    const OutputFormat format = command.format.value_or(OutputFormat::Table);
    if (format == OutputFormat::Json) {
        // A copy of the records at this moment. The stable sort keeps the scanner's order among
        // records of equal rank.
        auto records = std::make_shared<std::vector<MinerRecord>>(r.scanner.records());
        std::stable_sort(records->begin(), records->end(), [&](const MinerRecord& a, const MinerRecord& b) {
            return rank(a.get(column::Ip)) < rank(b.get(column::Ip));
        });
        // Written in pieces as "/datatable" sends it, never one string of the whole fleet.
        document.emplace(std::move(records), localDateTimeText(std::time(nullptr)), false);
    } else {
        // Each row's cells become one CSV or text line, and the titles follow the table's shown
        // column order.
        std::vector<MinerTable::Row> rows = r.table.snapshotRows();
        std::stable_sort(rows.begin(), rows.end(), [&](const MinerTable::Row& a, const MinerTable::Row& b) {
            return rank(a.address) < rank(b.address);
        });
        CsvTable table;
        for (int id : r.table.columns().idAtPosition) table.titles.emplace_back(columnTitle(id, session.language));
        for (auto& row : rows) table.rows.push_back(std::move(row.cells));
        content = format == OutputFormat::Csv ? renderCsv(table) : renderTextTable(table);
    }

    int exitCode = 0;
    // JSON goes through the streamed document; the other formats write the prepared `content` in
    // one piece.
    const FileWriteResult written = document ? writeDocument(command.file, *document, streams.out)
                                             : writeOutput(command.file, content, streams.out);
    if (!written) {
        // A refused symbolic link gets its own message; every other failure is reported as an open
        // failure on the file.
        if (written.refusedLink)
            std::fprintf(streams.err, "tarnixtool: scan: %s\n",
                         exportFailedText(written, command.file, session.language).c_str());
        else
            std::fprintf(streams.err, "tarnixtool: scan: %s: %s\n", csvOpenFailedText(session.language).c_str(),
                         command.file.c_str());
        exitCode = 1;
    }
    if (!complete) {
        size_t late = 0;
        {
            std::lock_guard lock(r.mutex);
            // Can be 0 when the last probes finished just after the wait ended. In that case no
            // warning is printed, but the run is still released.
            late = total - r.finished;
        }
        if (late > 0)
            std::fprintf(streams.err, "tarnixtool: scan: %zu miner%s did not finish within the cycle and %s left out\n",
                         late, late == 1 ? "" : "s", late == 1 ? "is" : "are");
        // Their probes still use the scan's objects: those stay until the process ends.
        (void)run.release();
    }
    return exitCode;
}

}  // namespace tarnix
