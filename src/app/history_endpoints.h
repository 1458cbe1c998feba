#pragma once
// "/api/v1/history/fleet?from=&to=&step=" and "/api/v1/history/miners/ADDRESS?from=&to=&step=":
// the history as JSON (numbers as numbers, times in UTC with their zone). from and to default to
// the last 24 hours, step to every stored point; a parameter that cannot be read is answered 400
// with a message saying why.

#include <cstdint>
#include <string>
#include <string_view>

#include "export/http_service.h"
#include "export/metrics.h"
#include "history/history_store.h"
#include "history/history_text.h"
#include "history/history_writer.h"

namespace tarnix {

class ToolCore;

inline constexpr std::string_view kHistoryApiPath = "/api/v1/history";

// The span of a query string ("from=…&to=…&step=…"; '+' is itself, %XX is decoded), or a message
// when a parameter is unknown or cannot be read.
Result<history::Span, std::string> parseHistoryQuery(std::string_view query, int64_t now);

// A valid address as the history keeps it: the dotted quad without leading zeros
// ("127.161.001.001" is 127.161.1.1).
std::string canonicalAddress(std::string_view address);

// The response of a history path (with its query string) read from `reader`; `enabled` false when
// the tool keeps no local history.
std::string historyResponse(std::string_view pathAndQuery, history::HistoryReader* reader, int64_t now);

void addHistoryRoutes(HttpRoutes& routes, ToolCore& core);

// The history writer's counters as /metrics families: tarnix_history_cycles_written_total,
// _cycles_dropped_total (never written: the queue was full, or too many waited for a retry),
// _write_failures_total (a retried cycle counts again), and the gauges _cycles_waiting (failed,
// to be tried again) and _write_failing (1 while the file cannot be written).
std::vector<MetricFamily> historyMetricFamilies(const history::HistoryWriter& writer);

}  // namespace tarnix
