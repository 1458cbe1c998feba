#pragma once
// "/api/v1/miners" and "/api/v1/miners/ADDRESS": the snapshot as plain JSON with proper headers.
// A miner is an object with every cell of "/datatable" under the same keys; the cells of numeric
// columns are JSON numbers when they hold a plain decimal a machine can report (null when empty,
// outside the column's bounds, or a number written otherwise: NaN, infinity, hexadecimal,
// exponent), every other cell (a list such as "58-71") a string.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/miner_record.h"

namespace tarnix {

inline constexpr std::string_view kMinersApiPath = "/api/v1/miners";

// Columns whose cells are numbers: the real and integer sort classes and THS RT.
bool isNumericColumn(int id);

// Whether a number can be what a machine reports in a numeric column: hash rates (TH/s) up to
// 10 EH/s, powers up to 1 MW, efficiencies up to 1,000,000 W/T, frequencies up to 100,000 MHz,
// chip counts up to 100,000, temperatures from -100 to 300 °C, voltages and fan speeds up to
// 1,000,000, daily costs and earnings within ±1e12. A number outside is unknown wherever it
// would be shown as a number (the JSON API writes null, /metrics leaves the sample out).
bool isPlausibleColumnValue(int id, double value);

// Appends one miner as a JSON object.
void appendMinerJson(std::string& out, const MinerRecord& record);

// {"time":"…","count":N,"miners":[…]}; "time" is null when there is no snapshot.
std::string buildMinersJson(const std::vector<MinerRecord>& records, std::string_view time);

// The miner whose IP cell is `address`; none when the snapshot has no such miner.
std::optional<std::string> buildMinerJson(const std::vector<MinerRecord>& records, std::string_view address);

// A complete response: status line, Content-Type application/json, Content-Length, the body.
std::string jsonResponse(int status, std::string_view body);

// The response of "/api/v1/miners/ADDRESS" (404 with an error object when unknown).
std::string minerResponse(const std::vector<MinerRecord>& records, std::string_view address);

}  // namespace tarnix
