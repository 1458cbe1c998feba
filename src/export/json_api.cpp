/*
 * Turns miner records into JSON for the HTTP API. Each record becomes an object keyed by the data
 * table's column names. Numeric columns are written as JSON numbers when they are plain decimals
 * within a plausible range. They become null when empty, implausible, or written as NaN, infinity,
 * hexadecimal or exponent, and are strings otherwise. buildMinersJson wraps all records with the
 * time and a count, while buildMinerJson and minerResponse take the first record whose trimmed Ip
 * cell equals the address. jsonResponse frames a body as a complete HTTP/1.1 response that closes
 * the connection.
 */
#include "export/json_api.h"

#include <cctype>
#include <cmath>

#include "common/strings.h"
#include "export/data_table.h"
#include "record/columns.h"

namespace tarnix {

// ThsRt counts as numeric whatever its sort class; other columns are numeric when they sort as
// Real or Integer.
bool isNumericColumn(int id) {
    if (id == column::ThsRt) return true;
    const SortClass sort = columnSortClass(id);
    return sort == SortClass::Real || sort == SortClass::Integer;
}

// NaN and infinities always fail. Hashrate columns allow 0 to 1e7, power-like ones 0 to 1e6,
// frequencies and chip counts 0 to 1e5, temperatures -100 to 300, and any other column ±1e12. A
// Temp1 of 350, for example, is implausible and is written as null.
bool isPlausibleColumnValue(int id, double value) {
    if (!std::isfinite(value)) return false;
    double low = 0, high = 0;
    switch (id) {
        case column::ThsRt:
        case column::ThsAvg:
        case column::ThsSm0:
        case column::ThsSm1:
        case column::ThsSm2:
        case column::ThsSm3:
            high = 1e7;  // 10 EH/s
            break;
        case column::Power:
        case column::Efficiency:
        case column::Volt:
        case column::SpdIn:
        case column::SpdOut:
        case column::PowerSpd:
            high = 1e6;
            break;
        case column::FreqAvg:
        case column::FreqSm0:
        case column::FreqSm1:
        case column::FreqSm2:
        case column::FreqSm3:
        case column::ChipsSm0:
        case column::ChipsSm1:
        case column::ChipsSm2:
        case column::ChipsSm3:
            high = 1e5;
            break;
        case column::Temp1:
        case column::Temp2:
            low = -100;
            high = 300;
            break;
        default:
            low = -1e12;
            high = 1e12;
            break;
    }
    return value >= low && value <= high;
}

namespace {

// A cell that reads as a number in a way no plain decimal is written: NaN, infinity, a
// hexadecimal or an exponent. Such a cell of a numeric column is no number to pass on.
bool isOddNumber(std::string_view s) {
    std::string lower(s);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view t = lower;
    // The sign is dropped first so "-inf" and "+NaN" match as well.
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
    if (t == "nan" || t == "inf" || t == "infinity" || t.rfind("nan(", 0) == 0) return true;
    if (t.rfind("0x", 0) == 0) return true;
    // Digits with an exponent ("1.7e+302").
    const size_t e = t.find('e');
    // A leading digit and only number characters are required, so "1e5" counts but "e5" (e at
    // position 0) does not.
    return e != std::string_view::npos && e > 0 && t[0] >= '0' && t[0] <= '9' &&
           t.find_first_not_of("0123456789.e+-") == std::string_view::npos;
}

// A cell that is a plain decimal number: optional minus, digits, optional fraction.
bool isPlainNumber(std::string_view s) {
    // Accepts "-0.25" and "12", but rejects "+5", ".5", "5." and "1e3", which fall through to the
    // odd-number test or stay strings.
    size_t i = 0;
    if (i < s.size() && s[i] == '-') ++i;
    const size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == digits) return false;
    if (i < s.size() && s[i] == '.') {
        const size_t fraction = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == fraction) return false;
    }
    return i == s.size();
}

// The cell has already passed isPlainNumber, so it is non-empty and front() is valid. For "007",
// cell[0] is '0' and cell[1] is not '.', so it is rewritten via %.17g as "7"; "0.5" and "-0" are
// copied unchanged.
void appendNumber(std::string& out, std::string_view cell) {
    // JSON allows no leading zero ("007"); such a cell is written as the value it stands for.
    const size_t start = cell.front() == '-' ? 1 : 0;
    const bool leadingZero = cell.size() > start + 1 && cell[start] == '0' && cell[start + 1] != '.';
    if (!leadingZero) {
        out += cell;
    } else {
        out += format("%.17g", parseLeadingReal(cell));
    }
}

void appendString(std::string& out, std::string_view text) {
    out += '"';
    appendJsonEscaped(out, text);
    out += '"';
}

}  // namespace

void appendMinerJson(std::string& out, const MinerRecord& record) {
    out += '{';
    bool first = true;
    for (const auto& [id, name] : dataTableKeys()) {
        if (!first) out += ',';
        first = false;
        appendString(out, name);
        out += ':';
        // Cells are trimmed before classification, so " 12 " is written as the number 12.
        const std::string_view cell = trim(record.get(id));
        if (!isNumericColumn(id)) {
            appendString(out, cell);
        } else if (cell.empty()) {
            out += "null";
        } else if (isPlainNumber(cell)) {
            if (isPlausibleColumnValue(id, parseLeadingReal(cell))) {
                appendNumber(out, cell);
            } else {
                out += "null";
            }
        } else if (isOddNumber(cell)) {
            out += "null";
        } else {
            appendString(out, cell);
        }
    }
    out += '}';
}

std::string buildMinersJson(const std::vector<MinerRecord>& records, std::string_view time) {
    std::string out;
    // The size estimate is only a capacity hint; the string grows past it if needed.
    out.reserve(128 + records.size() * 1500);
    out += "{\"time\":";
    // An empty time is written as null rather than as an empty string.
    if (time.empty()) {
        out += "null";
    } else {
        appendString(out, time);
    }
    out += ",\"count\":";
    out += std::to_string(records.size());
    out += ",\"miners\":[";
    for (size_t i = 0; i < records.size(); ++i) {
        if (i > 0) out += ',';
        appendMinerJson(out, records[i]);
    }
    out += "]}";
    return out;
}

std::optional<std::string> buildMinerJson(const std::vector<MinerRecord>& records, std::string_view address) {
    for (const MinerRecord& r : records) {
        if (trim(r.get(column::Ip)) != address) continue;
        std::string out;
        appendMinerJson(out, r);
        return out;
    }
    return std::nullopt;
}

std::string jsonResponse(int status, std::string_view body) {
    std::string out;
    out.reserve(body.size() + 160);
    out += "HTTP/1.1 ";
    // Statuses other than these four get a generic reason, so 500 becomes "500 Error".
    out += status == 200   ? "200 OK"
           : status == 400 ? "400 Bad Request"
           : status == 404 ? "404 Not Found"
           : status == 503 ? "503 Service Unavailable"
                           : std::to_string(status) + " Error";
    out += "\r\nContent-Type: application/json\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

std::string minerResponse(const std::vector<MinerRecord>& records, std::string_view address) {
    if (auto miner = buildMinerJson(records, address)) return jsonResponse(200, *miner);
    // The 404 body echoes the requested address, JSON-escaped, so the client sees what was looked
    // up.
    std::string body = "{\"error\":\"no miner at this address in the data table\",\"address\":";
    appendString(body, address);
    body += '}';
    return jsonResponse(404, body);
}

}  // namespace tarnix
