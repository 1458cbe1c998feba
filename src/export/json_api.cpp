#include "export/json_api.h"

#include "common/strings.h"
#include "export/data_table.h"
#include "record/columns.h"

namespace tarnix {

bool isNumericColumn(int id) {
    if (id == column::ThsRt) return true;
    const SortClass sort = columnSortClass(id);
    return sort == SortClass::Real || sort == SortClass::Integer;
}

namespace {

// A cell that is a plain decimal number: optional minus, digits, optional fraction.
bool isPlainNumber(std::string_view s) {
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
        const std::string_view cell = trim(record.get(id));
        if (!isNumericColumn(id)) {
            appendString(out, cell);
        } else if (cell.empty()) {
            out += "null";
        } else if (isPlainNumber(cell)) {
            appendNumber(out, cell);
        } else {
            appendString(out, cell);
        }
    }
    out += '}';
}

std::string buildMinersJson(const std::vector<MinerRecord>& records, std::string_view time) {
    std::string out;
    out.reserve(128 + records.size() * 1500);
    out += "{\"time\":";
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
    std::string body = "{\"error\":\"no miner at this address in the data table\",\"address\":";
    appendString(body, address);
    body += '}';
    return jsonResponse(404, body);
}

}  // namespace tarnix
