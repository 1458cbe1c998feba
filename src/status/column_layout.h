#pragma once
// Which columns the table shows and where: compact, complete and custom modes, and the custom
// layout stored in setting/listheaders.ini.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "record/columns.h"

namespace tarnix {

enum class ColumnMode { Compact = 0, Complete = 1, Custom = 2 };
ColumnMode columnModeFromSetting(int listColumnDisplaySel);

// The operator's column layout: the row of each id in the configuration list (-1 for the
// record-only ids) and, per row, its place among the shown columns (-1 hidden).
struct CustomColumnConfig {
    std::array<int, kColumnCount> rowOfId{};
    std::vector<int> placeOfRow;

    // Rows in id order, every column shown.
    static CustomColumnConfig defaults();
    std::string config0Text() const;
    std::string config1Text() const;
};

// Reads CONFIG0/CONFIG1 of the file; nothing when the file or the keys are missing.
std::optional<CustomColumnConfig> readCustomColumnConfig(const std::string& listHeadersPath);
// Writes CONFIG0, CONFIG1 and TAG (the current signature).
bool saveCustomColumnConfig(const std::string& listHeadersPath, const CustomColumnConfig& config);

// Shown columns: the position of each id (-1 when not shown) and the id at each position.
struct ColumnMapping {
    std::array<int, kColumnCount> positionOfId{};
    std::vector<int> idAtPosition;

    int shownCount() const { return static_cast<int>(idAtPosition.size()); }
    bool shown(int id) const { return id >= 0 && id < kColumnCount && positionOfId[static_cast<size_t>(id)] >= 0; }
};

ColumnMapping buildColumnMapping(ColumnMode mode, const std::optional<CustomColumnConfig>& custom);

// The column build: compares the stored TAG with the signature (a different TAG deletes the
// file), reads the custom layout when the mode is custom, and returns the mapping.
ColumnMapping prepareColumnMapping(int listColumnDisplaySel, const std::string& listHeadersPath);

}  // namespace tarnix
