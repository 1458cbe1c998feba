#include "export/data_table.h"

#include "common/strings.h"
#include "common/time_text.h"
#include "status/columns.h"

namespace tarnix {

void appendJsonEscaped(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
}

const std::vector<std::pair<int, std::string>>& dataTableKeys() {
    static const std::vector<std::pair<int, std::string>> keys = [] {
        std::vector<std::pair<int, std::string>> k;
        k.emplace_back(column::Position, std::string(trim(columnTitle(column::Position, Language::English))));
        for (int id = 0; id < column::ApiVer; ++id)
            if (id != column::Position) k.emplace_back(id, std::string(trim(columnTitle(id, Language::English))));
        k.emplace_back(column::ApiVer, std::string(trim(columnTitle(column::ApiVer, Language::English))));
        return k;
    }();
    return keys;
}

namespace {

void appendRecord(std::string& out, const MinerRecord& r) {
    out += '{';
    bool first = true;
    for (const auto& [id, name] : dataTableKeys()) {
        if (!first) out += ", ";
        first = false;
        out += '"';
        appendJsonEscaped(out, name);
        out += "\" : \"";
        appendJsonEscaped(out, trim(r.get(id)));
        out += '"';
    }
    out += '}';
}

}  // namespace

std::string buildDataTableJson(const std::vector<MinerRecord>& records, std::string_view time) {
    std::string out;
    out.reserve(256 + records.size() * 1400);
    out += "{\"Vendor\" : \"Tarnix\", \"Time\" : \"";
    appendJsonEscaped(out, time);
    out += "\", \"DataCount\" : \"";
    out += std::to_string(records.size());
    out += "\", \"DataTable\" : [";
    for (size_t i = 0; i < records.size(); ++i) {
        if (i > 0) out += ", ";
        appendRecord(out, records[i]);
    }
    out += "]}";
    return out;
}

int snapshotExpirySeconds(int autoScanInterval, int httpTimeoutTimes) {
    return autoScanInterval < 30 ? autoScanInterval * 6 : autoScanInterval * httpTimeoutTimes;
}

std::string requestPath(std::string_view request) {
    // Received bytes end at the first NUL, as a C string would.
    request = request.substr(0, request.find('\0'));
    if (request.empty()) return {};
    const auto fields = split(request, ' ');
    return fields.size() > 1 ? std::string(fields[1]) : std::string();
}

void Snapshot::replace(std::vector<MinerRecord> records, std::string time) {
    std::lock_guard lock(mutex_);
    records_ = std::move(records);
    time_ = std::move(time);
}

std::string Snapshot::renderJson(int expirySeconds, std::time_t now) {
    std::string json;
    read(expirySeconds, now, [&](const std::vector<MinerRecord>& records, const std::string& time) {
        json = buildDataTableJson(records, time);
    });
    return json;
}

void Snapshot::read(int expirySeconds, std::time_t now,
                    const std::function<void(const std::vector<MinerRecord>&, const std::string&)>& use) {
    std::lock_guard lock(mutex_);
    const std::string cutoff = localDateTimeText(now - expirySeconds);
    if (time_.empty() || time_ < cutoff) {
        records_.clear();
        time_.clear();
    }
    use(records_, time_);
}

std::string Snapshot::renderResponse(int expirySeconds, std::time_t now) {
    std::string json = renderJson(expirySeconds, now);
    std::string out;
    out.reserve(kPageHead.size() + json.size() + kPageTail.size());
    out += kPageHead;
    out += json;
    out += kPageTail;
    return out;
}

size_t Snapshot::size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

std::string Snapshot::time() const {
    std::lock_guard lock(mutex_);
    return time_;
}

}  // namespace tarnix
