/*
 * Holds the fixed table of 69 column entries, indexed by column id, and answers lookups on it:
 * titles by language, sort classes, the mapping between ids and availability indexes, a signature
 * of the whole set and dpi scaling of widths. Every lookup by id goes through columnInfo, so an id
 * outside 0 to 68 throws std::out_of_range instead of reading past the table. Availability indexes
 * leave out the four record-only ids. Since 66, 67 and 68 are the last ids, only ChipData (12)
 * sits inside the range, and the mapping is a shift by one past it.
 */
#include "record/columns.h"

#include "common/strings.h"

namespace tarnix {
namespace {

using S = SortClass;

// clang-format off
constexpr std::array<ColumnInfo, kColumnCount> kColumns = {{
    {0,  "        IP", "                  IP", false, 140, true,  S::Address},
    {1,  "状态", "Status", false, 70, true, S::Text},
    {2,  "矿机型号", "Miner Type", false, 90, true, S::Text},
    {3,  "电源版本", "Power Version", false, 95, true, S::Text},
    {4,  "MAC地址", "MAC Addr", false, 135, true, S::Text},
    {5,  "错误码", "Error Code", false, 120, true, S::Text},
    {6,  "开机时间", "UpTime", false, 80, true, S::Duration},
    {7,  "挖矿时间", "Elapsed", false, 80, true, S::Duration},
    {8,  "实时算力", "THS RT", false, 80, true, S::Text},
    {9,  "平均算力", "THS Avg", false, 80, true, S::Real},
    {10, "功耗比(W/T)", "Efficiency(W/T)", false, 95, true, S::Real},
    {11, "功耗(W)", "Power(W)", false, 70, true, S::Real},
    {12, "芯片批次", "Chip Data", false, 160, false, S::Text},
    {13, "版本信息", "Version Info", false, 190, true, S::Text},
    {14, "算力板类型0", "ChipType0", false, 100, true, S::Text},
    {15, "算力板类型1", "ChipType1", false, 100, false, S::Text},
    {15, "算力板类型2", "ChipType2", false, 100, false, S::Text},
    {15, "算力板类型3", "ChipType3", false, 100, false, S::Text},
    {18, "SM0算力", "THSSM0", false, 70, false, S::Real},
    {19, "SM1算力", "THSSM1", false, 70, false, S::Real},
    {20, "SM2算力", "THSSM2", false, 70, false, S::Real},
    {21, "SM3算力", "THSSM3", false, 70, false, S::Real},
    {22, "平均频率", "FreqAvg", false, 65, true, S::Integer},
    {23, "SM0频率", "FreqSM0", false, 65, false, S::Integer},
    {24, "SM1频率", "FreqSM1", false, 65, false, S::Integer},
    {25, "SM2频率", "FreqSM2", false, 65, false, S::Integer},
    {26, "SM3频率", "FreqSM3", false, 65, false, S::Integer},
    {27, "SM0芯片数", "ChipsSM0", false, 75, false, S::Integer},
    {28, "SM1芯片数", "ChipsSM1", false, 75, false, S::Integer},
    {29, "SM2芯片数", "ChipsSM2", false, 75, false, S::Integer},
    {30, "SM3芯片数", "ChipsSM3", false, 75, false, S::Integer},
    {31, "温度1", "Temp1", false, 60, true, S::Real},
    {32, "温度2", "Temp2", false, 60, true, S::Real},
    {33, "温度3", "Temp3", false, 80, false, S::Text},
    {34, "电压", "Volt", false, 60, true, S::Integer},
    {35, "转速In", "SpdIn", false, 60, true, S::Integer},
    {36, "转速Out", "SpdOut", false, 60, true, S::Integer},
    {37, "电源转速", "PowerSpd", false, 80, false, S::Integer},
    {38, "电源VIn", "PowerVIn", false, 70, false, S::Text},
    {39, "电源IIn", "PowerIIn", false, 70, false, S::Text},
    {40, "PCB SN0", "PCB SN0", false, 120, false, S::Text},
    {41, "PCB SN1", "PCB SN1", false, 120, false, S::Text},
    {42, "PCB SN2", "PCB SN2", false, 120, false, S::Text},
    {43, "PCB SN3", "PCB SN3", false, 120, false, S::Text},
    {44, "标记算力", "Tagged Hash Rate", false, 140, true, S::Text},
    {45, "支持币种", "Coin Type", false, 70, false, S::Text},
    {46, "性能模式", "Performance", false, 85, true, S::Text},
    {47, "账号权限", "Account Permissoin", false, 280, false, S::Text},
    {48, "SSH", "SSH", false, 60, false, S::Text},
    {49, "API", "API", false, 60, false, S::Text},
    {50, "网页矿池", "WebPool", false, 65, false, S::Text},
    {51, "快速启动", "FastBoot", false, 65, false, S::Text},
    {52, "当前连接矿池", "Active Pool", false, 300, true, S::Text},
    {53, "矿池拒绝率", "Reject Rate", false, 80, true, S::Text},
    {54, "最近工作提交", "Last Valid Work", false, 130, true, S::Text},
    {55, "矿池1", "Pool 1", false, 300, true, S::Text},
    {56, "矿工1", "Worker 1", false, 140, true, S::Text},
    {57, "矿池2", "Pool 2", false, 300, false, S::Text},
    {58, "矿工2", "Worker 2", false, 140, false, S::Text},
    {59, "矿池3", "Pool 3", false, 300, false, S::Text},
    {60, "矿工3", "Worker 3", false, 140, false, S::Text},
    {61, "电费(天)", "PowerFee(Day)", false, 100, false, S::Real},
    {62, "总收益(天)", "TotalEarn(Day)", false, 100, false, S::Real},
    {63, "净收益(天)", "NetEarn(Day)", false, 100, false, S::Real},
    {64, "位置", "Position", false, 110, false, S::Position},
    {65, "状态描述", "Status Description", false, 120, false, S::Text},
    {66, "通信状态", "CommState", false, 100, false, S::Text},
    {67, "API数据", "API data", false, 100, false, S::Text},
    {68, "API版本", "API ver", false, 100, false, S::Text},
}};
// clang-format on

}  // namespace

// std::array::at checks the bound, and the position in the array is the id, whatever storedId
// holds.
const ColumnInfo& columnInfo(int id) { return kColumns.at(static_cast<size_t>(id)); }

// Returns a view of the stored title, which lives for the whole program; the IP entry keeps its
// leading blanks here.
std::string_view columnTitle(int id, Language lang) {
    const ColumnInfo& c = columnInfo(id);
    return lang == Language::Chinese ? c.chinese : c.english;
}

SortClass columnSortClass(int id) { return columnInfo(id).sort; }

// An id out of range is not record-only, so a caller that needs a range check does it itself, as
// availabilityIndex does.
bool isRecordOnlyColumn(int id) {
    return id == column::ChipData || id == column::CommState || id == column::ApiData || id == column::ApiVer;
}

// Ids below 12 keep their value and ids 13 to 65 move down one, so the 65 shown columns get
// indexes 0 to 64: VersionInfo (13) gets 12 and StatusDescription (65) gets 64.
int availabilityIndex(int id) {
    if (id < 0 || id >= kColumnCount || isRecordOnlyColumn(id)) return -1;
    return id < column::ChipData ? id : id - 1;
}

// The inverse of availabilityIndex: index 12 gives 13 and 64 gives 65, so no index maps to a
// record-only id.
int columnOfAvailabilityIndex(int index) {
    if (index < 0 || index >= kAvailableColumnCount) return -1;
    return index < column::ChipData ? index : index + 1;
}

// Built once, on the first call, because a function-local static is initialised only once even
// with several threads. It starts "IP_Status_Miner Type" since trim removes the IP title's blanks,
// and it covers the record-only entries too.
const std::string& columnSetSignature() {
    static const std::string signature = [] {
        std::string s;
        for (int id = 0; id < kColumnCount; ++id) {
            if (id > 0) s += '_';
            s += trim(kColumns[static_cast<size_t>(id)].english);
        }
        return s;
    }();
    return signature;
}

// The product is taken in long long so that a large width times dpi does not overflow int. Adding
// 95 before dividing rounds up: 65 at 120 dpi is 7895 / 96 = 82, where 65 × 120 / 96 is 81.25. A
// dpi of zero or less counts as 96, which returns the width unchanged.
int scaledColumnWidth(int width96, int dpi) {
    if (dpi <= 0) dpi = 96;
    return static_cast<int>((static_cast<long long>(width96) * dpi + 95) / 96);
}

}  // namespace tarnix
