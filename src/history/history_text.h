#pragma once
// The history as programs and people read it: times and steps as given on a command line or in a
// query string, and the series as JSON (numbers as numbers, times in UTC with their zone), CSV or
// a table. The HTTP routes and the `history` verb use the same functions, so they give the same
// numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "history/sample.h"

namespace tarnix::history {

// A time: seconds since 1970 ("1765620000"), a UTC date and time ("2026-12-13T10:00:00Z",
// "2026-12-13 10:00:00", "2026-12-13T12:00:00+02:00", "2026-12-13" for its midnight UTC), "now",
// or an age before now ("-24h", "-7d", "-90m", "-30s"); otherwise a message that says why not.
Result<int64_t, std::string> parseTime(std::string_view text, int64_t now);
// A step: seconds ("300") or "5m", "1h", "1d"; "0" or "raw" for every stored point; otherwise a
// message that says why not.
Result<int64_t, std::string> parseStep(std::string_view text);

// "2026-12-13T10:00:00Z".
std::string utcText(int64_t t);

// The span a query covers.
struct Span {
    int64_t from = 0;
    int64_t to = 0;
    int64_t step = 0;
};

std::string fleetJson(const Span& span, const std::vector<FleetPoint>& points, std::string_view section = {});
std::string minerJson(const Span& span, const MinerInfo& miner, const std::vector<MinerPoint>& points);
std::string fleetCsv(const std::vector<FleetPoint>& points);
std::string minerCsv(const std::vector<MinerPoint>& points);
std::string fleetTable(const std::vector<FleetPoint>& points);
std::string minerTable(const std::vector<MinerPoint>& points);

// {"error":"..."}
std::string errorJson(std::string_view message);

}  // namespace tarnix::history
