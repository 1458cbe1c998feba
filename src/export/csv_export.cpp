/*
 * Builds the CSV text of the table and writes it through writeExportFile, turning the outcome into
 * a message in the caller's language. Each field passes through appendCsvField, which prefixes
 * formula-like texts with a quote and quotes fields holding separators. Failures are logged, and a
 * refused symbolic link gets its own message.
 */
#include "export/csv_export.h"

#include "common/log.h"
#include "common/strings.h"

namespace tarnix {

namespace {

// A number as a spreadsheet reads it ("-3", "+1.5"): kept as it is.
bool isSignedNumber(std::string_view s) {
    // A sign, digits, and at most one '.' followed by digits. "-3", "+1.5", "1." and "-.5" pass;
    // "-", "+" and "1e5" do not.
    size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    size_t digits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++digits;
    if (i < s.size() && s[i] == '.')
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++digits;
    return digits > 0 && i == s.size();
}

}  // namespace

void appendCsvField(std::string& out, std::string_view field) {
    // A text a spreadsheet would run as a formula (a worker name "=WEBSERVICE(...)", "+SUM(1)",
    // "@cmd"): a leading quote keeps it text, as spreadsheet-safe exporters do.
    std::string neutralised;
    // For example, "-3" stays a number, while "-x" becomes "'-x"; the added quote alone never
    // forces quoting.
    if (!field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos &&
        !isSignedNumber(field)) {
        neutralised = "'" + std::string(field);
        field = neutralised;
    }
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        // Doubles each quotation mark inside the quoted field, so a"b is written as "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

namespace {

void appendLine(std::string& out, const std::vector<std::string>& fields, bool trimFields) {
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ',';
        // Trimming is applied only to the title line; row values keep their blanks.
        appendCsvField(out, trimFields ? trim(fields[i]) : std::string_view(fields[i]));
    }
    out += "\r\n";
}

}  // namespace

std::string renderCsv(const CsvTable& table) {
    std::string out;
    size_t estimate = 64;
    for (const auto& row : table.rows)
        for (const auto& cell : row) estimate += cell.size() + 1;
    // The estimate is a cell's bytes plus one separator, and two bytes per line for CR LF.
    out.reserve(estimate + table.rows.size() * 2);
    appendLine(out, table.titles, true);
    for (const auto& row : table.rows) appendLine(out, row, false);
    return out;
}

std::string defaultCsvFileName(std::time_t now) {
    std::tm local{};
    localtime_r(&now, &local);
    char name[32];
    // strftime returns 0 when the text does not fit; the 18 characters of the name fit in 32.
    const size_t n = std::strftime(name, sizeof name, "%Y%m%d%H%M%S.csv", &local);
    return std::string(name, n);
}

std::string csvOpenFailedText(Language lang) { return std::string(text(TextId::CsvOpenFailed, lang)); }

std::string csvExportedText(const std::string& path, Language lang) {
    const std::string fmt(text(TextId::CsvExported, lang));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return format(fmt.c_str(), path.c_str());
#pragma GCC diagnostic pop
}

std::string exportFailedText(const FileWriteResult& result, const std::string& path, Language lang) {
    // Any failure other than a refused link shows the generic open-failure text, without the path.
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

}  // namespace tarnix
