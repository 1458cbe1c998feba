#pragma once
// "/api/v1/history/fleet?from=&to=&step=" and "/api/v1/history/miners/ADDRESS?from=&to=&step=":
// the history as JSON (numbers as numbers, times in UTC with their zone). from and to default to
// the last 24 hours, step to every stored point; a parameter that cannot be read is answered 400
// with a message saying why.

#include <cstdint>
#include <string>
#include <string_view>

#include "export/http_service.h"
#include "history/history_store.h"
#include "history/history_text.h"

namespace tarnix {

class ToolCore;

inline constexpr std::string_view kHistoryApiPath = "/api/v1/history";

// The span of a query string ("from=…&to=…&step=…"; '+' is itself, %XX is decoded), or a message
// when a parameter is unknown or cannot be read.
Result<history::Span, std::string> parseHistoryQuery(std::string_view query, int64_t now);

// The response of a history path (with its query string) read from `reader`; `enabled` false when
// the tool keeps no local history.
std::string historyResponse(std::string_view pathAndQuery, history::HistoryReader* reader, int64_t now);

void addHistoryRoutes(HttpRoutes& routes, ToolCore& core);

}  // namespace tarnix
