#include "export/data_table.h"

#include "common/strings.h"
#include "common/time_text.h"
#include "record/columns.h"

#include <algorithm>
#include <climits>

namespace tarnix {

void appendJsonEscaped(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    // Runs of bytes that need no escape are appended at once.
    size_t plain = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // Multibyte characters stay as they are; a byte that starts none cannot be JSON.
            const size_t length = utf8CharacterLength(text, i);
            if (length > 0) {
                i += length - 1;
                continue;
            }
            out.append(text.data() + plain, i - plain);
            plain = i + 1;
            out += "\\ufffd";
            continue;
        }
        if (c != '"' && c != '\\' && c >= 0x20 && c != 0x7F && c != '<' && c != '>' && c != '&') continue;
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            // Control characters, and the three that could end or open markup in a page.
            const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(escaped, sizeof escaped);
        }
    }
    out.append(text.data() + plain, text.size() - plain);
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

// What comes before each value of a record: `{"Position" : "`, then `", "IP" : "` and so on,
// the names escaped once.
const std::vector<std::pair<int, std::string>>& recordPrefixes() {
    static const std::vector<std::pair<int, std::string>> prefixes = [] {
        std::vector<std::pair<int, std::string>> p;
        for (const auto& [id, name] : dataTableKeys()) {
            std::string prefix = p.empty() ? "{\"" : "\", \"";
            appendJsonEscaped(prefix, name);
            prefix += "\" : \"";
            p.emplace_back(id, std::move(prefix));
        }
        return p;
    }();
    return prefixes;
}

void appendRecord(std::string& out, const MinerRecord& r) {
    for (const auto& [id, prefix] : recordPrefixes()) {
        out += prefix;
        appendJsonEscaped(out, trim(r.get(id)));
    }
    out += "\"}";
}

}  // namespace

DataTableStream::DataTableStream(Records records, std::string time, bool page)
    : records_(records ? std::move(records) : std::make_shared<const std::vector<MinerRecord>>()),
      time_(std::move(time)),
      page_(page) {}

bool DataTableStream::next(std::string& out, size_t budget) {
    if (stage_ == 3) return false;  // the records are released once the document is complete
    const size_t start = out.size();
    if (stage_ == 0) {
        if (page_) out += kPageHead;
        out += "{\"Vendor\" : \"Tarnix\", \"Time\" : \"";
        appendJsonEscaped(out, time_);
        out += "\", \"DataCount\" : \"";
        out += std::to_string(records_->size());
        out += "\", \"DataTable\" : [";
        stage_ = 1;
    }
    const std::vector<MinerRecord>& records = *records_;
    while (stage_ == 1 && out.size() - start < budget) {
        if (nextRecord_ == records.size()) {
            stage_ = 2;
            break;
        }
        if (nextRecord_ > 0) out += ", ";
        appendRecord(out, records[nextRecord_++]);
    }
    if (stage_ == 2 && out.size() - start < budget) {
        out += "]}";
        if (page_) out += kPageTail;
        stage_ = 3;
        records_.reset();
    }
    return out.size() != start;
}

bool writeDataTable(DataTableStream& stream, const std::function<bool(std::string_view piece)>& write) {
    std::string piece;
    piece.reserve(kDataTablePieceBytes + 4096);
    while (stream.next(piece, kDataTablePieceBytes)) {
        if (!write(piece)) return false;
        piece.clear();
    }
    return true;
}

std::string buildDataTableJson(const std::vector<MinerRecord>& records, std::string_view time) {
    // The records are only read while this call runs: a stream over them without a copy.
    DataTableStream stream(DataTableStream::Records(&records, [](const std::vector<MinerRecord>*) {}),
                           std::string(time), false);
    std::string out;
    out.reserve(256 + records.size() * 1400);
    while (stream.next(out, static_cast<size_t>(-1))) {
    }
    return out;
}

int snapshotExpirySeconds(int autoScanInterval, int httpTimeoutTimes) {
    // Both numbers come from system.ini: the product is taken in 64 bits and held to an int.
    const long long seconds =
        autoScanInterval < 30 ? 6LL * autoScanInterval : static_cast<long long>(autoScanInterval) * httpTimeoutTimes;
    return static_cast<int>(std::clamp<long long>(seconds, INT_MIN, INT_MAX));
}

void Snapshot::replace(std::vector<MinerRecord> records, std::string time) {
    auto shared = std::make_shared<const std::vector<MinerRecord>>(std::move(records));
    std::lock_guard lock(mutex_);
    records_.swap(shared);
    time_ = std::move(time);
    progress_ = 0;
    // The old records go after the lock is released (a reader may still hold them).
}

void Snapshot::noteCycleProgress(std::time_t now) {
    std::lock_guard lock(mutex_);
    progress_ = std::max(progress_, now);
}

void Snapshot::expireLocked(int expirySeconds, std::time_t now) {
    const std::string cutoff = localDateTimeText(now - expirySeconds);
    // A cycle that moved within the expiry still stands for these rows.
    const bool cycleMoving = progress_ != 0 && progress_ >= now - expirySeconds;
    if (time_.empty() || (time_ < cutoff && !cycleMoving)) {
        if (!records_->empty()) records_ = std::make_shared<const std::vector<MinerRecord>>();
        time_.clear();
    }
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
    std::shared_ptr<const std::vector<MinerRecord>> records;
    std::string time;
    {
        std::lock_guard lock(mutex_);
        expireLocked(expirySeconds, now);
        records = records_;
        time = time_;
    }
    // The records are shared, never changed: read after the lock is released, so a long
    // rendering never holds up the monitoring loop's next snapshot.
    use(*records, time);
}

DataTableStream Snapshot::streamResponse(int expirySeconds, std::time_t now) {
    std::lock_guard lock(mutex_);
    expireLocked(expirySeconds, now);
    return DataTableStream(records_, time_, true);
}

DataTableStream Snapshot::streamDocument(int expirySeconds, std::time_t now) {
    std::lock_guard lock(mutex_);
    expireLocked(expirySeconds, now);
    return DataTableStream(records_, time_, false);
}

std::string Snapshot::renderResponse(int expirySeconds, std::time_t now) {
    DataTableStream stream = streamResponse(expirySeconds, now);
    std::string out;
    out.reserve(kPageHead.size() + kPageTail.size() + 256 + stream.recordCount() * 1900);
    while (stream.next(out, static_cast<size_t>(-1))) {
    }
    return out;
}

size_t Snapshot::size() const {
    std::lock_guard lock(mutex_);
    return records_->size();
}

std::string Snapshot::time() const {
    std::lock_guard lock(mutex_);
    return time_;
}

}  // namespace tarnix
