/*
 * Answers the history API and reports the history writer's counters. historyResponse splits a
 * request target into path and query, then checks the path, the miner address (percent-decoded,
 * then made canonical) and the query through parseHistoryQuery. Only after that does it ask the
 * reader, so bad input gets 404 or 400 even when no history is kept. After each read it checks
 * history::lastReadFailure and answers 503 instead of a partial result. addHistoryRoutes hooks
 * this under the history prefix, and historyMetricFamilies turns the writer's counters into
 * /metrics families.
 */
#include "app/history_endpoints.h"

#include <sys/stat.h>

#include "app/tool_core.h"
#include "common/strings.h"
#include "export/json_api.h"
#include "fleet/ip_sections.h"

namespace tarnix {

namespace {

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes each %XX into its byte and copies every other character unchanged, '+' included, so
// "a%20b" gives "a b". A '%' without two hex digits after it, as in "a%4" or "%zz", returns false,
// and out then holds only what came before it.
bool percentDecode(std::string_view in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        if (i + 2 >= in.size() || hexValue(in[i + 1]) < 0 || hexValue(in[i + 2]) < 0) return false;
        out += static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
        i += 2;
    }
    return true;
}

std::string shown(std::string_view s) {
    // Echoed in a message: printable ASCII only, and short.
    std::string out;
    // Characters past the first 64 are dropped. Every byte outside 0x20..0x7e, including any with
    // the high bit set, becomes '?'.
    for (const char c : s.substr(0, 64)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

}  // namespace

std::string canonicalAddress(std::string_view address) {
    std::string out;
    for (std::string_view part : split(address, '.')) {
        if (!out.empty()) out += '.';
        const size_t first = part.find_first_not_of('0');
        out += first == std::string_view::npos ? std::string_view("0") : part.substr(first);
    }
    return out;
}

// Starts from the 86400 seconds before now with step 0 and overwrites a field for each parameter,
// so a repeated parameter keeps its last value. Names are compared as written, not decoded. from
// and to are compared only after all parameters are read, so their order does not matter. A to
// alone that lies more than a day before now leaves the default from after it and is refused.
Result<history::Span, std::string> parseHistoryQuery(std::string_view query, int64_t now) {
    history::Span span{now - 86400, now, 0};
    for (std::string_view item : split(query, '&')) {
        // Empty items, as from "from=x&&to=y" or a trailing '&', are skipped.
        if (item.empty()) continue;
        const size_t equals = item.find('=');
        const std::string_view name = item.substr(0, equals);
        std::string value;
        if (equals == std::string_view::npos || !percentDecode(item.substr(equals + 1), value))
            return Unexpected("parameter '" + shown(name) + "' needs a value");
        if (name == "from" || name == "to") {
            const auto t = history::parseTime(value, now);
            if (!t) return Unexpected(std::string(name) + ": " + t.error());
            (name == "from" ? span.from : span.to) = *t;
        } else if (name == "step") {
            const auto step = history::parseStep(value);
            if (!step) return Unexpected("step: " + step.error());
            span.step = *step;
        } else {
            return Unexpected("unknown parameter '" + shown(name) + "' (from, to and step are known)");
        }
    }
    if (span.from > span.to)
        return Unexpected("from (" + history::utcText(span.from) + ") is after to (" + history::utcText(span.to) + ")");
    return span;
}

// The checks run in a fixed order, each with its own status: unknown path 404, bad address or
// query 400, no reader 503, unreadable file 503, a miner with no stored history 404, otherwise 200
// with the JSON.
std::string historyResponse(std::string_view pathAndQuery, history::HistoryReader* reader, int64_t now) {
    const size_t mark = pathAndQuery.find('?');
    const std::string_view path = pathAndQuery.substr(0, mark);
    const std::string_view query = mark == std::string_view::npos ? std::string_view() : pathAndQuery.substr(mark + 1);
    const std::string fleetPath = std::string(kHistoryApiPath) + "/fleet";
    const std::string minersPath = std::string(kHistoryApiPath) + "/miners/";
    const bool fleet = path == fleetPath;
    const bool miner = path.substr(0, minersPath.size()) == minersPath;
    if (!fleet && !miner)
        return jsonResponse(404, history::errorJson("no such history: use /api/v1/history/fleet or "
                                                    "/api/v1/history/miners/ADDRESS"));
    std::string address;
    // The address is decoded before it is checked. The message echoes the raw text through shown,
    // so control bytes and long input stay out of the body.
    if (miner && (!percentDecode(path.substr(minersPath.size()), address) || !isValidAddress(address)))
        return jsonResponse(400, history::errorJson(format("'%s' is not an IPv4 address",
                                                           shown(path.substr(minersPath.size())).c_str())));
    if (miner) address = canonicalAddress(address);
    const auto parsed = parseHistoryQuery(query, now);
    if (!parsed) return jsonResponse(400, history::errorJson(parsed.error()));
    const history::Span& span = *parsed;
    if (reader == nullptr)
        return jsonResponse(503, history::errorJson("this tool keeps no history ([History] Enabled=0 in system.ini)"));
    // A file not written yet holds nothing; one that cannot be read is 503 with the reason, never
    // an empty answer.
    const auto opened = reader->open();
    // A failed open with no file on disk counts as none. The fleet then answers 200 with no points
    // and a miner answers 404, not 503.
    const bool none = !opened && !fileExists(reader->path());
    if (!opened && !none) return jsonResponse(503, history::errorJson("the history cannot be read: " + opened.error()));
    auto unreadable = [] {
        return jsonResponse(503, history::errorJson("the history cannot be read: " + history::lastReadFailure()));
    };
    if (fleet) {
        const std::vector<history::FleetPoint> points =
            none ? std::vector<history::FleetPoint>{} : reader->fleet(span.from, span.to, span.step);
        // lastReadFailure is read after each read: a non-empty text means the read stopped short,
        // and the partial answer is replaced by 503.
        if (!none && !history::lastReadFailure().empty()) return unreadable();
        return jsonResponse(200, history::fleetJson(span, points));
    }
    const std::optional<history::MinerInfo> info = none ? std::nullopt : reader->minerInfo(address);
    if (!none && !history::lastReadFailure().empty()) return unreadable();
    if (!info) return jsonResponse(404, history::errorJson("no history of " + address));
    const auto points = reader->miner(address, span.from, span.to, span.step);
    if (!history::lastReadFailure().empty()) return unreadable();
    return jsonResponse(200, history::minerJson(span, *info, points.value_or(std::vector<history::MinerPoint>{})));
}

// The route captures core by reference, so core must outlive routes; request.path is handed over
// as the path with its query.
void addHistoryRoutes(HttpRoutes& routes, ToolCore& core) {
    // Read apart from /metrics and the table: a slow or locked file holds up only the history.
    routes.addPrefix(
        std::string(kHistoryApiPath) + "/",
        [&core](const HttpRequest& request) {
            return historyResponse(request.path, core.historyReader(), core.historyClock().now());
        },
        HttpRoutes::Work::Apart);
}

std::vector<MetricFamily> historyMetricFamilies(const history::HistoryWriter& writer) {
    using Type = MetricFamily::Type;
    auto family = [](const char* name, const char* help, Type type, double value) {
        return MetricFamily{name, help, type, {MetricSample{{}, value}}};
    };
    // retrying() is read once, so the two gauges always agree: waiting 3 gives 3 and 1, waiting 0
    // gives 0 and 0.
    const uint64_t waiting = writer.retrying();
    return {
        family("tarnix_history_cycles_written_total", "Cycles written to the history file.", Type::Counter,
               static_cast<double>(writer.written())),
        family("tarnix_history_cycles_dropped_total",
               "Cycles never written to the history (the writer fell behind, or too many failed).", Type::Counter,
               static_cast<double>(writer.dropped())),
        family("tarnix_history_write_failures_total", "Writes of a cycle to the history that failed.", Type::Counter,
               static_cast<double>(writer.failed())),
        family("tarnix_history_cycles_waiting", "Cycles whose write failed, tried again with the next one.",
               Type::Gauge, static_cast<double>(waiting)),
        family("tarnix_history_write_failing", "1 while the history file cannot be written.", Type::Gauge,
               waiting > 0 ? 1.0 : 0.0),
    };
}

}  // namespace tarnix
