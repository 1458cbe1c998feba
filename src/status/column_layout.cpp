/*
 * Builds the mapping from column ids to table positions for the compact, complete and custom
 * modes, and reads and writes the custom layout as two "key:value;" lists in the SETTING section
 * of an ini file. prepareColumnMapping is the entry point: it compares the stored TAG with
 * columnSetSignature and deletes the file on a mismatch, reads the custom layout only in custom
 * mode, falls back to the default layout, and then hands off to buildColumnMapping. A custom
 * layout maps in two steps, from an id to its row (rowOfId) and from that row to its place
 * (placeOfRow).
 */
#include "status/column_layout.h"

#include <algorithm>
#include <cstdio>

#include "common/strings.h"
#include "settings/ini_file.h"

namespace tarnix {
namespace {
constexpr size_t kConfigBuffer = 8192;
constexpr const char* kSection = "SETTING";
}  // namespace

// Any setting other than 1 or 2, negatives included, selects the compact mode.
ColumnMode columnModeFromSetting(int sel) {
    if (sel == 1) return ColumnMode::Complete;
    if (sel == 2) return ColumnMode::Custom;
    return ColumnMode::Compact;
}

CustomColumnConfig CustomColumnConfig::defaults() {
    CustomColumnConfig c;
    // Each row takes its own index as its place, so the default order follows the row order and no
    // row is hidden.
    for (int id = 0; id < kColumnCount; ++id) c.rowOfId[static_cast<size_t>(id)] = availabilityIndex(id);
    c.placeOfRow.resize(kAvailableColumnCount);
    for (int row = 0; row < kAvailableColumnCount; ++row) c.placeOfRow[static_cast<size_t>(row)] = row;
    return c;
}

std::string CustomColumnConfig::config0Text() const {
    std::string s;
    // Writes one "id:row;" pair for every id, rows of -1 included; for example "0:0;1:1;".
    for (int id = 0; id < kColumnCount; ++id) s += format("%d:%d;", id, rowOfId[static_cast<size_t>(id)]);
    return s;
}

std::string CustomColumnConfig::config1Text() const {
    std::string s;
    // Writes one "row:place;" pair per stored row, so the text has as many pairs as placeOfRow has
    // entries.
    for (size_t row = 0; row < placeOfRow.size(); ++row) s += format("%d:%d;", static_cast<int>(row), placeOfRow[row]);
    return s;
}

std::optional<CustomColumnConfig> readCustomColumnConfig(const std::string& path) {
    IniFile ini(path);
    const std::string config0 = ini.readString(kSection, "CONFIG0", "", kConfigBuffer);
    const std::string config1 = ini.readString(kSection, "CONFIG1", "", kConfigBuffer);
    if (config0.empty() || config1.empty()) return std::nullopt;

    CustomColumnConfig c;
    // Ids that CONFIG0 does not list keep row -1 and are never placed; an id listed twice takes
    // its last value.
    c.rowOfId.fill(-1);
    for (std::string_view item : split(config0, ';')) {
        auto pair = split(item, ':');
        if (pair.size() < 2) continue;
        const int id = parseLeadingInt(pair[0]);
        if (id < 0 || id >= kColumnCount) continue;  // ids above 68 are ignored
        c.rowOfId[static_cast<size_t>(id)] = parseLeadingInt(pair[1]);
    }
    for (std::string_view item : split(config1, ';')) {
        auto pair = split(item, ':');
        if (pair.size() < 2) continue;
        const int row = parseLeadingInt(pair[0]);
        if (row < 0 || row >= kAvailableColumnCount) continue;
        // placeOfRow grows only up to the highest row listed, and the new slots are -1 (hidden),
        // so rows that are never listed stay hidden.
        if (c.placeOfRow.size() <= static_cast<size_t>(row)) c.placeOfRow.resize(static_cast<size_t>(row) + 1, -1);
        c.placeOfRow[static_cast<size_t>(row)] = parseLeadingInt(pair[1]);
    }
    return c;
}

bool saveCustomColumnConfig(const std::string& path, const CustomColumnConfig& config) {
    IniFile ini(path);
    return ini.apply({{kSection, "CONFIG0", config.config0Text(), false},
                      {kSection, "CONFIG1", config.config1Text(), false},
                      {kSection, "TAG", columnSetSignature(), false}});
}

ColumnMapping buildColumnMapping(ColumnMode mode, const std::optional<CustomColumnConfig>& custom) {
    ColumnMapping m;
    // -1 marks an id that is not shown; only ids that are added below get a position.
    m.positionOfId.fill(-1);
    if (mode == ColumnMode::Custom && custom) {
        // Order the shown ids by their stored place; IP and Status are always shown first.
        std::vector<std::pair<int, int>> placed;  // place, id
        for (int id = 0; id < kColumnCount; ++id) {
            if (isRecordOnlyColumn(id)) continue;
            const int row = custom->rowOfId[static_cast<size_t>(id)];
            int place = -1;
            if (row >= 0 && static_cast<size_t>(row) < custom->placeOfRow.size())
                place = custom->placeOfRow[static_cast<size_t>(row)];
            // IP and Status hold the two fixed first rows and are always shown.
            if (id == column::Ip) place = -2;
            else if (id == column::Status) place = -1;
            else if (place < 0) continue;
            placed.emplace_back(place, id);
        }
        // Pairs compare by place first and by id second, so equal places fall back to id order:
        // ids 5 and 3 both at place 2 come out as 3, then 5. IP (-2) and Status (-1) sort ahead of
        // every stored place, which is never negative.
        std::stable_sort(placed.begin(), placed.end());
        for (const auto& [place, id] : placed) {
            // The position is the index the id takes in idAtPosition, so the two arrays stay
            // inverse to each other.
            m.positionOfId[static_cast<size_t>(id)] = static_cast<int>(m.idAtPosition.size());
            m.idAtPosition.push_back(id);
        }
        return m;
    }
    for (int id = 0; id < kColumnCount; ++id) {
        if (isRecordOnlyColumn(id)) continue;
        // The complete mode shows every id that is not record-only; the compact mode shows only
        // the ids flagged compact.
        const bool show = mode == ColumnMode::Compact ? columnInfo(id).compact : true;
        if (!show) continue;
        m.positionOfId[static_cast<size_t>(id)] = static_cast<int>(m.idAtPosition.size());
        m.idAtPosition.push_back(id);
    }
    return m;
}

ColumnMapping prepareColumnMapping(int listColumnDisplaySel, const std::string& listHeadersPath) {
    const IniDocument ini = IniFile(listHeadersPath).read();
    const std::string stored = ini.readString(kSection, "TAG", "", kConfigBuffer);
    std::optional<CustomColumnConfig> custom;
    if (!ini.readable()) {
        // A file that cannot be read is left alone (never deleted as a stale layout).
    } else if (stored != columnSetSignature()) {
        // The result of the removal is not checked; custom stays empty, so the custom mode falls
        // back to the defaults below.
        std::remove(listHeadersPath.c_str());
    } else if (columnModeFromSetting(listColumnDisplaySel) == ColumnMode::Custom) {
        custom = readCustomColumnConfig(listHeadersPath);
    }
    // Without a stored layout the custom mode shows the default layout: every column in id order.
    if (columnModeFromSetting(listColumnDisplaySel) == ColumnMode::Custom && !custom)
        custom = CustomColumnConfig::defaults();
    // The mode is derived again from the same setting, so a setting of 1 or 0 ignores any custom
    // layout that was read.
    return buildColumnMapping(columnModeFromSetting(listColumnDisplaySel), custom);
}

}  // namespace tarnix
