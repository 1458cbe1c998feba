#pragma once
// The catalogue of miner table columns: ids, titles in both languages, widths, compact flags,
// sort classes, availability indexes and the column-set signature.

#include <array>
#include <string>
#include <string_view>

#include "common/text_table.h"

namespace tarnix {

constexpr int kColumnCount = 69;
constexpr int kAvailableColumnCount = 65;

// Column ids: the position in the catalogue, also the key of a record's cell.
namespace column {
enum : int {
    Ip = 0,
    Status,
    MinerType,
    PowerVersion,
    MacAddr,
    ErrorCode,
    UpTime,
    Elapsed,
    ThsRt,
    ThsAvg,
    Efficiency,
    Power,
    ChipData,
    VersionInfo,
    ChipType0,
    ChipType1,
    ChipType2,
    ChipType3,
    ThsSm0,
    ThsSm1,
    ThsSm2,
    ThsSm3,
    FreqAvg,
    FreqSm0,
    FreqSm1,
    FreqSm2,
    FreqSm3,
    ChipsSm0,
    ChipsSm1,
    ChipsSm2,
    ChipsSm3,
    Temp1,
    Temp2,
    Temp3,
    Volt,
    SpdIn,
    SpdOut,
    PowerSpd,
    PowerVIn,
    PowerIIn,
    PcbSn0,
    PcbSn1,
    PcbSn2,
    PcbSn3,
    TaggedHashRate,
    CoinType,
    Performance,
    AccountPermission,
    Ssh,
    Api,
    WebPool,
    FastBoot,
    ActivePool,
    RejectRate,
    LastValidWork,
    Pool1,
    Worker1,
    Pool2,
    Worker2,
    Pool3,
    Worker3,
    PowerFee,
    TotalEarn,
    NetEarn,
    Position,
    StatusDescription,
    CommState,
    ApiData,
    ApiVer
};
}  // namespace column
static_assert(column::ApiVer == kColumnCount - 1);

// How two cells of a column compare when the table is sorted.
enum class SortClass { Address, Text, Duration, Real, Integer, Position };

struct ColumnInfo {
    int storedId;         // catalogue id field (repeats 15 for ChipType2/3; not used for keys)
    const char* chinese;  // title as stored, with the IP title's leading blanks
    const char* english;
    bool autosize;
    int width;     // pixels at 96 dpi
    bool compact;  // shown in compact mode
    SortClass sort;
};

const ColumnInfo& columnInfo(int id);
std::string_view columnTitle(int id, Language lang);  // as stored (IP keeps its blanks)
SortClass columnSortClass(int id);

// Ids 12, 66, 67 and 68 are cells of the record only and never get a column.
bool isRecordOnlyColumn(int id);
// Index among the columns that can be shown, counting in id order; -1 for record-only ids.
int availabilityIndex(int id);
// The id of an availability index; -1 when out of range.
int columnOfAvailabilityIndex(int index);

// English titles of all 69 entries, trimmed, joined by "_".
const std::string& columnSetSignature();

// Width in pixels at a screen dpi: width × dpi / 96, rounded up.
int scaledColumnWidth(int width96, int dpi);

}  // namespace tarnix
