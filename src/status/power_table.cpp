/*
 * Finds the power-table row for a miner and turns it into an efficiency and a divisor. lookup runs
 * under a mutex and keeps the sorted folder listing and each parsed file, keyed by name. It checks
 * both against stat stamps (device, inode, size, modification time in nanoseconds). A stamp
 * younger than kSettleNs is not trusted, so that entry is read again on each lookup. lookupFresh
 * takes the same path with no cache: list the folder, pick the first name containing the
 * model-version text, read its rows, then pick the first row of the voltage.
 */
#include "status/power_table.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/strings.h"

namespace tarnix {

namespace fs = std::filesystem;

namespace {

// A file or folder changed less than this long ago may change again within the same
// timestamp tick, so it is read afresh instead of trusted from the cache.
constexpr std::int64_t kSettleNs = 2'000'000'000;

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Callers pass a listing that listFiles sorted, so the first hit is the alphabetically first name;
// an empty modelVersion is found in every name and picks the first file.
const std::string* firstMatchingName(const std::vector<std::string>& names, std::string_view modelVersion) {
    for (const std::string& name : names) {
        if (name.find(modelVersion) != std::string::npos) return &name;
    }
    return nullptr;
}

// When a table holds the same voltage twice, the earliest line wins.
const PowerTables::Row* rowOfVoltage(const std::vector<PowerTables::Row>& rows, int voltage) {
    for (const PowerTables::Row& row : rows) {
        if (row.voltage == voltage) return &row;
    }
    return nullptr;
}

}  // namespace

PowerTables::PowerTables(std::string folder) : folder_(std::move(folder)) {}

PowerTables::Row PowerTables::parseRow(std::string_view line) {
    std::string_view fields[5];
    const std::vector<std::string_view> parts = split(line, '\t');
    // Field 0, the label, is split off but never read; fields a short line lacks stay empty views.
    for (size_t i = 0; i < 5 && i < parts.size(); ++i) fields[i] = trim(parts[i]);
    Row row;
    row.voltage = parseLeadingInt(fields[1]);
    row.frequency = parseLeadingReal(fields[2]);
    row.power = parseLeadingReal(fields[3]);
    row.hashRate = parseLeadingReal(fields[4]);
    return row;
}

PowerTableMatch PowerTables::matchOf(const Row& row, int averageFrequency, long long gigaHash) {
    PowerTableMatch match;
    match.found = true;
    // A row with a zero hash rate, or a miner without a frequency, gives no estimate
    // rather than an infinite one.
    match.efficiency = row.hashRate != 0.0 ? row.power * 1000.0 / row.hashRate : 0.0;
    // Going through uint32_t reads a negative frequency as unsigned: -1 becomes 4294967295, giving
    // a tiny positive divisor instead of a negative one.
    const double frequency = static_cast<double>(static_cast<std::uint32_t>(averageFrequency));
    const double denominator = frequency * row.hashRate;
    // Example: G 14000, reference frequency 600, F 500, reference hash rate 12000 give 14000 × 600
    // / (500 × 12000) = 1.4; a reference power of 1200 gives an efficiency of 1200 × 1000 / 12000
    // = 100.
    match.divisor = denominator != 0.0 ? static_cast<double>(gigaHash) * row.frequency / denominator : 0.0;
    return match;
}

std::optional<PowerTables::Stamp> PowerTables::stampOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    Stamp stamp;
    stamp.device = static_cast<std::uintmax_t>(st.st_dev);
    stamp.inode = static_cast<std::uintmax_t>(st.st_ino);
    stamp.size = static_cast<std::intmax_t>(st.st_size);
    // Seconds and nanoseconds are combined so that two writes within the same second still give
    // different stamps.
    stamp.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return stamp;
}

// A modification time in the future makes the difference negative, so that stamp is never trusted
// and is reread on every lookup.
bool PowerTables::trustworthy(const Stamp& stamp) { return nowNs() - stamp.modifiedNs >= kSettleNs; }

std::vector<std::string> PowerTables::listFiles(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return names;
    // An error while advancing ends the listing with the names gathered so far; an entry whose
    // type cannot be read is kept, since is_directory gives false on error.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code typeError;
        if (it->is_directory(typeError)) continue;
        names.push_back(it->path().filename().string());
    }
    // The platform's listing order is arbitrary; by name, the choice among several
    // matching files is the same on every machine.
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::vector<PowerTables::Row>> PowerTables::readRows(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Row> rows;
    std::string_view rest(content);
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A blank line in the middle still becomes an all-zero row that matches voltage 0; a final
        // newline adds no row, because the loop stops once rest is empty.
        rows.push_back(parseRow(line));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return rows;
}

PowerTableMatch PowerTables::lookupFresh(const std::string& folder, std::string_view modelVersion, int voltage,
                                         int averageFrequency, long long gigaHash) {
    const std::vector<std::string> names = listFiles(folder);
    const std::string* name = firstMatchingName(names, modelVersion);
    if (name == nullptr) return {};
    const auto rows = readRows((fs::path(folder) / *name).string());
    if (!rows) return {};
    const Row* row = rowOfVoltage(*rows, voltage);
    return row != nullptr ? matchOf(*row, averageFrequency, gigaHash) : PowerTableMatch{};
}

PowerTableMatch PowerTables::lookup(std::string_view modelVersion, int voltage, int averageFrequency,
                                    long long gigaHash) {
    std::lock_guard<std::mutex> lock(mutex_);

    const std::optional<Stamp> folderStamp = stampOf(folder_);
    // When the folder cannot be examined, both caches are dropped, so the folder is read in full
    // if it comes back.
    if (!folderStamp) {
        listingValid_ = false;
        files_.clear();
        return {};
    }
    // The listing is read again when it was never read, when the folder's stamp changed (adding or
    // removing an entry changes its modification time), or while the stamp is too young to trust.
    if (!listingValid_ || !(*folderStamp == folderStamp_) || !trustworthy(*folderStamp)) {
        names_ = listFiles(folder_);
        folderStamp_ = *folderStamp;
        listingValid_ = true;
        // Forget files that left the folder.
        for (auto it = files_.begin(); it != files_.end();) {
            // binary_search relies on names_ being sorted; erase returns the next iterator, which
            // keeps the walk valid.
            it = std::binary_search(names_.begin(), names_.end(), it->first) ? std::next(it) : files_.erase(it);
        }
    }

    const std::string* name = firstMatchingName(names_, modelVersion);
    if (name == nullptr) return {};

    const std::string path = (fs::path(folder_) / *name).string();
    const std::optional<Stamp> fileStamp = stampOf(path);
    // A listed file may have gone since the listing was read; its cache entry is dropped rather
    // than served.
    if (!fileStamp) {
        files_.erase(*name);
        return {};
    }
    auto cached = files_.find(*name);
    if (cached == files_.end() || !(cached->second.stamp == *fileStamp) || !trustworthy(*fileStamp)) {
        std::optional<std::vector<Row>> rows = readRows(path);
        if (!rows) {
            files_.erase(*name);
            return {};
        }
        // insert_or_assign replaces a stale entry in place and yields the iterator used for the
        // row search below.
        cached = files_.insert_or_assign(*name, CachedFile{*fileStamp, std::move(*rows)}).first;
    }
    const Row* row = rowOfVoltage(cached->second.rows, voltage);
    return row != nullptr ? matchOf(*row, averageFrequency, gigaHash) : PowerTableMatch{};
}

}  // namespace tarnix
