/*
 * Tests the column catalogue: titles in both languages, sort classes, the id-to-index mapping that
 * skips record-only ids, the signature string and DPI scaling. They also cover ColumnMapping in
 * its compact, complete and custom modes. A custom layout goes out through saveCustomColumnConfig,
 * stamped with columnSetSignature under SETTING/TAG. prepareColumnMapping reads the layout back
 * only in mode 2. If the stamp does not match, the file is deleted and every available column is
 * shown in id order. MinerRecord cells are covered too.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "record/columns.h"
#include "record/miner_record.h"
#include "settings/ini_file.h"
#include "status/column_layout.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

using testing::TempDir;

TEST(ColumnCatalogue, TitlesAndClasses) {
    // Only the IP title carries leading padding, 18 spaces in English and 8 in Chinese.
    EXPECT_EQ(columnTitle(0, Language::English), std::string(18, ' ') + "IP");
    EXPECT_EQ(columnTitle(0, Language::Chinese), std::string(8, ' ') + "IP");
    EXPECT_EQ(columnTitle(column::Status, Language::Chinese), "状态");
    EXPECT_EQ(columnTitle(column::AccountPermission, Language::English), "Account Permissoin");
    EXPECT_EQ(columnTitle(column::ApiVer, Language::English), "API ver");
    EXPECT_EQ(columnInfo(column::ChipType2).storedId, 15);
    EXPECT_EQ(columnSortClass(column::Ip), SortClass::Address);
    EXPECT_EQ(columnSortClass(column::UpTime), SortClass::Duration);
    EXPECT_EQ(columnSortClass(column::ThsRt), SortClass::Text);
    EXPECT_EQ(columnSortClass(column::Volt), SortClass::Integer);
    EXPECT_EQ(columnSortClass(column::Position), SortClass::Position);
}

TEST(ColumnCatalogue, AvailabilityIndexesSkipRecordOnlyIds) {
    // Ids 0 to 11 keep their number, 12 maps to -1 and later ids shift down by one: 13 gives 12
    // and 65 gives 64.
    EXPECT_EQ(availabilityIndex(11), 11);
    EXPECT_EQ(availabilityIndex(12), -1);
    EXPECT_EQ(availabilityIndex(13), 12);
    EXPECT_EQ(availabilityIndex(65), 64);  // 65 columns: indexes 0 to 64
    for (int id : {12, 66, 67, 68}) EXPECT_TRUE(isRecordOnlyColumn(id));
    // The two mappings are inverses over every available index.
    for (int i = 0; i < kAvailableColumnCount; ++i) EXPECT_EQ(availabilityIndex(columnOfAvailabilityIndex(i)), i);
}

TEST(ColumnCatalogue, SignatureIsTheTrimmedEnglishTitles) {
    const std::string& s = columnSetSignature();
    EXPECT_EQ(s.rfind("IP_Status_Miner Type_Power Version_", 0), 0u);
    const std::string tail = "_Position_Status Description_CommState_API data_API ver";
    EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
    // The titles are joined by 68 underscores, which covers record-only ids as well as shown ones.
    EXPECT_EQ(std::count(s.begin(), s.end(), '_'), 68);
}

TEST(ColumnCatalogue, WidthsScaleWithDpi) {
    // Consistent with width × dpi / 96, rounded up: 80 × 144 / 96 = 120, and 96 dpi leaves a width
    // unchanged.
    EXPECT_EQ(scaledColumnWidth(80, 144), 120);
    EXPECT_EQ(scaledColumnWidth(80, 96), 80);
    EXPECT_EQ(scaledColumnWidth(65, 120), 82);  // 81.25 rounded up
}

TEST(ColumnMapping, CompactAndCompleteModes) {
    const ColumnMapping compact = buildColumnMapping(ColumnMode::Compact, std::nullopt);
    EXPECT_EQ(compact.shownCount(), 27);
    EXPECT_EQ(compact.idAtPosition.front(), column::Ip);
    // VersionInfo sits at position 12 in compact mode, though its id differs.
    EXPECT_EQ(compact.positionOfId[column::VersionInfo], 12);
    EXPECT_FALSE(compact.shown(column::ChipType1));
    const ColumnMapping complete = buildColumnMapping(ColumnMode::Complete, std::nullopt);
    // Complete mode shows all 65 available columns; record-only ids 12 and 66 to 68 are never
    // shown in either mode.
    EXPECT_EQ(complete.shownCount(), 65);
    for (const ColumnMapping* m : {&compact, &complete})
        for (int id : {12, 66, 67, 68}) EXPECT_FALSE(m->shown(id));
}

TEST(ColumnMapping, CustomLayoutFromTheFile) {
    TempDir dir;
    const std::string path = dir.file("listheaders.ini");
    CustomColumnConfig config = CustomColumnConfig::defaults();
    // Hide every column but IP, Status and Pool 1, and put Pool 1 right after Status.
    for (auto& place : config.placeOfRow) place = -1;
    config.placeOfRow[0] = 0;
    config.placeOfRow[1] = 1;
    config.placeOfRow[static_cast<size_t>(config.rowOfId[column::Pool1])] = 2;
    ASSERT_TRUE(saveCustomColumnConfig(path, config));
    // The saved TAG must be exactly the current signature, or a later load discards the file.
    EXPECT_EQ(IniFile(path).readString("SETTING", "TAG", "", 8192), columnSetSignature());

    const ColumnMapping m = prepareColumnMapping(2, path);
    ASSERT_EQ(m.shownCount(), 3);
    EXPECT_EQ(m.idAtPosition[2], column::Pool1);
    // The other modes ignore the stored layout.
    EXPECT_EQ(prepareColumnMapping(0, path).shownCount(), 27);
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(ColumnMapping, ForeignSignatureDeletesTheFile) {
    TempDir dir;
    const std::string path = dir.file("listheaders.ini");
    CustomColumnConfig config = CustomColumnConfig::defaults();
    ASSERT_TRUE(saveCustomColumnConfig(path, config));
    IniFile(path).writeString("SETTING", "TAG", "IP_Status_Other");
    const ColumnMapping m = prepareColumnMapping(2, path);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(m.shownCount(), 65);  // no stored layout: every column in id order
}

TEST(ColumnMapping, ConfigTexts) {
    CustomColumnConfig c = CustomColumnConfig::defaults();
    c.placeOfRow = {0, 1, 2, -1, 3};
    // config1Text writes row:place for each placeOfRow entry, hidden rows as -1.
    EXPECT_EQ(c.config1Text(), "0:0;1:1;2:2;3:-1;4:3;");
    // config0Text does not follow placeOfRow: it starts with "3:3;" although row 3 is hidden. It
    // writes id:availabilityIndex for every id, so "12:-1;" and the closing "68:-1;" appear.
    const std::string c0 = c.config0Text();
    EXPECT_EQ(c0.substr(0, 16), "0:0;1:1;2:2;3:3;");
    EXPECT_NE(c0.find(";12:-1;13:12;"), std::string::npos);
    EXPECT_EQ(c0.substr(c0.size() - 6), "68:-1;");
}

TEST(MinerRecord, UnwrittenCellsReadEmpty) {
    MinerRecord r;
    EXPECT_EQ(r.get(column::Status), "");
    r.set(column::Status, "Running");
    EXPECT_EQ(r[column::Status], "Running");
    // Ids outside the record, such as 99 or -1, are ignored on set and read as empty.
    r.set(99, "ignored");
    EXPECT_EQ(r.get(99), "");
    EXPECT_EQ(r.get(-1), "");
}

}  // namespace
}  // namespace tarnix
