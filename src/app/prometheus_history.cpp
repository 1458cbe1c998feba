/*
 * Reads chart history from a Prometheus server over HTTP and turns query_range answers into fleet
 * and per-miner points. `query` builds the address with `queryRangeUrl` and downloads the body
 * with libcurl into a `Body` capped by `answerLimit`. The `progress` callback ends the transfer
 * once `history::queryStopped()` says so, and `parseQueryRange` reads the text with the local
 * `JsonReader`, keeping only well-formed (time, value) pairs. `fleet` and `miner` run several
 * queries one after another and merge their values by timestamp in a `std::map`, so points come
 * out in ascending time. The first query that fails ends the whole call with its error.
 */
#include "app/prometheus_history.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "common/strings.h"
#include "fleet/ip_sections.h"

namespace tarnix {

namespace {

// --- A small JSON reader for the answers of query_range ---

struct Json {
    // Only the fields that match `kind` are filled: numbers as doubles, strings in `text`, arrays
    // in `items`, and objects in `members` in document order with duplicate keys kept.
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;
    // A linear search that returns the first member with that key. It gives nullptr when the key
    // is absent and also for any value that is not an object, whose `members` is empty.
    const Json* member(std::string_view name) const {
        for (const auto& [key, value] : members)
            if (key == name) return &value;
        return nullptr;
    }
};

// A recursive-descent reader over a string_view it does not own, so the text must outlive the
// reader; `at_` is the only cursor and moves forward only.
class JsonReader {
public:
    explicit JsonReader(std::string_view s) : s_(s) {}
    // Succeeds only when exactly one value is followed by nothing but whitespace. For example, "{}
    // x" reads the object but then fails because `at_` stops short of the end.
    bool read(Json& out) {
        if (!value(out, 0)) return false;
        blanks();
        return at_ == s_.size();
    }

private:
    // Only the four JSON whitespace characters are skipped.
    void blanks() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
    }
    // Matches the word's bytes without looking at what follows. "trueX" matches "true", and the
    // leftover "X" then fails in the caller.
    bool literal(std::string_view word) {
        if (s_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }
    // Appends the decoded characters to `out` without clearing it. Reaching the end of the input
    // before the closing quote returns false at the bottom.
    bool string(std::string& out) {
        if (at_ >= s_.size() || s_[at_] != '"') return false;
        ++at_;
        while (at_ < s_.size()) {
            const char c = s_[at_++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= s_.size()) return false;
            const char e = s_[at_++];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    unsigned code = 0;
                    if (!hex4(code)) return false;
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        // A surrogate pair: the low half must follow.
                        unsigned low = 0;
                        if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else if (code >= 0xDC00 && code <= 0xDFFF) {
                        return false;  // a low half alone
                    }
                    appendUtf8(out, code);
                    break;
                }
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                default:
                    return false;  // no such escape
            }
        }
        return false;
    }
    // Four hex digits, exactly.
    bool hex4(unsigned& code) {
        // The cursor moves only after all four digits are read, so a failed read leaves `at_`
        // where it was.
        if (at_ + 4 > s_.size()) return false;
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[at_ + static_cast<size_t>(i)];
            const int v = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (v < 0) return false;
            code = code * 16 + static_cast<unsigned>(v);
        }
        at_ += 4;
        return true;
    }
    // Standard UTF-8 encoding by size class. For example, 0xE9 becomes 0xC3 0xA9, and anything
    // from 0x10000 upward takes four bytes.
    static void appendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | code >> 6);
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | code >> 12);
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | code >> 18);
            out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    bool value(Json& out, int depth) {
        // Caps nesting at 32 levels, so deeply nested input fails instead of exhausting the stack
        // through recursion.
        if (depth > 32) return false;
        blanks();
        if (at_ >= s_.size()) return false;
        const char c = s_[at_];
        if (c == '{') {
            out.kind = Json::Kind::Object;
            ++at_;
            blanks();
            if (at_ < s_.size() && s_[at_] == '}') return ++at_, true;
            // A trailing comma such as {"a":1,} fails here, because `string` then finds '}'
            // instead of a quote.
            for (;;) {
                blanks();
                std::string key;
                if (!string(key)) return false;
                blanks();
                if (at_ >= s_.size() || s_[at_++] != ':') return false;
                Json v;
                if (!value(v, depth + 1)) return false;
                out.members.emplace_back(std::move(key), std::move(v));
                blanks();
                if (at_ >= s_.size()) return false;
                if (s_[at_] == ',') {
                    ++at_;
                    continue;
                }
                if (s_[at_] == '}') return ++at_, true;
                return false;
            }
        }
        if (c == '[') {
            out.kind = Json::Kind::Array;
            ++at_;
            blanks();
            if (at_ < s_.size() && s_[at_] == ']') return ++at_, true;
            for (;;) {
                Json v;
                if (!value(v, depth + 1)) return false;
                out.items.push_back(std::move(v));
                blanks();
                if (at_ >= s_.size()) return false;
                if (s_[at_] == ',') {
                    ++at_;
                    continue;
                }
                if (s_[at_] == ']') return ++at_, true;
                return false;
            }
        }
        if (c == '"') {
            out.kind = Json::Kind::String;
            return string(out.text);
        }
        // For true or false only the kind is recorded; nothing in this file reads a boolean's
        // value.
        if (literal("true") || literal("false")) return out.kind = Json::Kind::Bool, true;
        // `kind` keeps its default, Null.
        if (literal("null")) return true;
        const size_t start = at_;
        while (at_ < s_.size() && std::string_view("+-0123456789.eE").find(s_[at_]) != std::string_view::npos) ++at_;
        if (start == at_) return false;
        out.kind = Json::Kind::Number;
        out.number = parseLeadingReal(s_.substr(start, at_ - start));
        return true;
    }

    std::string_view s_;
    size_t at_ = 0;
};

// The answer as it comes, up to a size in proportion to the points asked for.
struct Body {
    std::string text;
    size_t limit = 0;
    bool tooLarge = false;
};

// A libcurl write callback. Returning a count other than size * count makes libcurl abort the
// transfer, and `tooLarge` lets `query` tell that case from a network error.
size_t collect(char* data, size_t size, size_t count, void* target) {
    auto* body = static_cast<Body*>(target);
    if (body->text.size() + size * count > body->limit) {
        body->tooLarge = true;
        return 0;  // the transfer ends
    }
    body->text.append(data, size * count);
    return size * count;
}

// Called by the transfer now and then: a non-zero answer ends it (the chart no longer waits).
int progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return history::queryStopped() ? 1 : 0; }

// An answer holds a few series of (time, value) pairs of some 30 bytes each: the bytes allowed for
// `points` points, with room for the labels and an error text.
size_t answerLimit(int64_t points) {
    constexpr size_t kSeries = 8, kPerPoint = 64, kRoom = 256 * 1024, kMost = 256u * 1024 * 1024;
    // Worked example: 1441 points give 262144 + 1441 * 8 * 64 = 999936 bytes. A point count below
    // 1 counts as 1, and the limit never exceeds 256 MiB.
    const size_t wanted = kRoom + static_cast<size_t>(std::max<int64_t>(points, 1)) * kSeries * kPerPoint;
    return std::min(wanted, kMost);
}

std::string percentEncoded(std::string_view s) {
    std::string out;
    for (const unsigned char c : s) {
        // Keeps the RFC 3986 unreserved characters and writes every other byte as %XX in
        // upper-case hex, so a space becomes %20 and '{' becomes %7B.
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else out += format("%%%02X", c);
    }
    return out;
}

}  // namespace

std::string queryRangeUrl(std::string_view base, std::string_view promql, int64_t from, int64_t to, int64_t step) {
    std::string url(base);
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/api/v1/query_range?query=";
    url += percentEncoded(promql);
    url += format("&start=%lld&end=%lld&step=%lld", static_cast<long long>(from), static_cast<long long>(to),
                  static_cast<long long>(std::max<int64_t>(step, 1)));
    return url;
}

Result<std::vector<PrometheusSeries>, std::string> parseQueryRange(std::string_view json) {
    Json doc;
    // The whole text must parse and its top level must be an object. A truncated answer therefore
    // fails here with no partial series.
    if (!JsonReader(json).read(doc) || doc.kind != Json::Kind::Object)
        return Unexpected(std::string("the answer is not JSON"));
    const Json* status = doc.member("status");
    if (!status || status->text != "success") {
        const Json* why = doc.member("error");
        // Prometheus's own error text is passed on. If "error" is present but not a string, its
        // `text` is empty and so is the message.
        return Unexpected(why ? why->text : std::string("the answer says no success"));
    }
    const Json* data = doc.member("data");
    const Json* type = data ? data->member("resultType") : nullptr;
    const Json* result = data ? data->member("result") : nullptr;
    if (!type || type->text != "matrix" || !result || result->kind != Json::Kind::Array)
        return Unexpected(std::string("the answer is no matrix"));
    std::vector<PrometheusSeries> out;
    for (const Json& series : result->items) {
        PrometheusSeries s;
        if (const Json* metric = series.member("metric"))
            for (const auto& [key, value] : metric->members) s.labels[key] = value.text;
        if (const Json* values = series.member("values")) {
            for (const Json& pair : values->items) {
                // A malformed pair is skipped silently rather than failing the whole answer.
                if (pair.items.size() != 2 || pair.items[0].kind != Json::Kind::Number ||
                    pair.items[1].kind != Json::Kind::String)
                    continue;
                const double time = pair.items[0].number;
                const double v = parseLeadingReal(pair.items[1].text);
                // Times a chart can show (seconds between 1970 and 9999), values that are numbers.
                if (!std::isfinite(time) || time < 0 || time > 253402300799.0 || !std::isfinite(v)) continue;
                // Times are rounded to the nearest whole second, so fractional timestamps from the
                // same second land on the same key.
                s.values.emplace_back(static_cast<int64_t>(std::llround(time)), v);
            }
        }
        // A series whose pairs were all skipped is still returned, with empty `values`.
        out.push_back(std::move(s));
    }
    return out;
}

PrometheusHistorySource::PrometheusHistorySource(std::string baseUrl, std::chrono::milliseconds timeout)
    : baseUrl_(std::move(baseUrl)), timeout_(timeout) {}

Result<std::vector<PrometheusSeries>, std::string> PrometheusHistorySource::query(std::string_view promql, int64_t from,
                                                                                  int64_t to, int64_t step) {
    // A stop that was already requested returns before any connection is made.
    if (history::queryStopped()) return Unexpected(std::string("stopped"));
    step = std::max<int64_t>(step, 1);
    const std::string url = queryRangeUrl(baseUrl_, promql, from, to, step);
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Unexpected(std::string("no HTTP client"));
    Body body;
    // The point count sets the size cap. For example, from 0 to 3600 with step 60 gives 61 points;
    // a reversed range counts as 1.
    body.limit = answerLimit(to >= from ? (to - from) / step + 1 : 1);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, progress);
    // libcurl calls the transfer-info callback only when progress is enabled, so `progress` would
    // never run without this line.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    // Keeps libcurl from using signals for its timeouts, which it needs in a program with several
    // threads, such as the charts' query thread.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // Only HTTP and HTTPS are allowed for the configured base address.
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    const CURLcode rc = curl_easy_perform(curl.get());
    // A stop is checked first. Then size is checked, because an oversized answer ends with a write
    // error in `rc` that would otherwise be reported as a plain network failure.
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Unexpected(std::string("stopped"));
    if (body.tooLarge)
        return Unexpected(format("%s: the answer is larger than %zu bytes, more than the %lld points asked for",
                                 baseUrl_.c_str(), body.limit,
                                 static_cast<long long>(to >= from ? (to - from) / step + 1 : 1)));
    if (rc != CURLE_OK) return Unexpected(baseUrl_ + ": " + curl_easy_strerror(rc));
    long status = 0;
    // The HTTP status is used only in the message. A non-2xx answer is still parsed, so
    // Prometheus's JSON error text can be reported.
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    auto series = parseQueryRange(body.text);
    if (!series) return Unexpected(format("%s: HTTP %ld: %s", baseUrl_.c_str(), status, series.error().c_str()));
    return series;
}

Result<std::vector<history::FleetPoint>, std::string> PrometheusHistorySource::fleet(int64_t from, int64_t to,
                                                                                     int64_t step) {
    // The step is at least 60 s, whatever the caller asks for.
    step = std::max<int64_t>(step, 60);
    std::map<int64_t, history::FleetPoint> byTime;
    // Every query's value for the same second goes into one point. `samples` is set to 1 for each
    // point made here.
    auto point = [&](int64_t t) -> history::FleetPoint& {
        history::FleetPoint& p = byTime[t];
        p.time = t;
        p.samples = 1;
        return p;
    };
    const auto hashRate = query("sum(tarnix_fleet_hashrate_ths)", from, to, step);
    if (!hashRate) return Unexpected(hashRate.error());
    for (const auto& s : *hashRate)
        for (const auto& [t, v] : s.values) point(t).totals.hashRate = v;
    const auto power = query("sum(tarnix_fleet_power_watts)", from, to, step);
    if (!power) return Unexpected(power.error());
    for (const auto& s : *power)
        for (const auto& [t, v] : s.values) point(t).totals.power = v;
    const auto byStatus = query("sum by (status) (tarnix_fleet_miners_by_status)", from, to, step);
    if (!byStatus) return Unexpected(byStatus.error());
    for (const auto& s : *byStatus) {
        const auto it = s.labels.find("status");
        const std::string word = it == s.labels.end() ? "" : it->second;
        for (const auto& [t, v] : s.values) {
            history::FleetTotals& totals = point(t).totals;
            // The miner count is the sum over all status series. For example, at one time Running
            // 90, Fault 5 and Shutdown 5 give 100 miners.
            totals.miners += v;
            (word == "Running"    ? totals.running
             : word == "Fault"    ? totals.fault
             : word == "Shutdown" ? totals.shutdown
                                  : totals.other) += v;
        }
    }
    std::vector<history::FleetPoint> out;
    // The map iterates in ascending time, so the points come out sorted.
    for (const auto& [t, p] : byTime) out.push_back(p);
    return out;
}

Result<history::MinerHistory, std::string> PrometheusHistorySource::miner(const std::string& address, int64_t from,
                                                                          int64_t to, int64_t step) {
    // Only an address goes into the query text.
    if (!isValidAddress(address)) return Unexpected("'" + address + "' is not an IPv4 address");
    // As in `fleet`, the step is at least 60 s.
    step = std::max<int64_t>(step, 60);
    history::MinerHistory found;
    found.info = history::MinerInfo{address, {}, std::nullopt};
    // The address is spliced into each PromQL label matcher. This is why only a validated IPv4
    // address reaches this line.
    const std::string ip = "ip=\"" + address + "\"";
    std::map<int64_t, history::MinerPoint> byTime;
    auto point = [&](int64_t t) -> history::MinerPoint& {
        history::MinerPoint& p = byTime[t];
        p.time = t;
        p.samples = 1;
        return p;
    };
    const std::pair<history::Figure, std::string> figures[] = {
        {history::HashRateRt, "max(tarnix_miner_hashrate_rt_ths{" + ip + "})"},
        {history::HashRateAvg, "max(tarnix_miner_hashrate_avg_ths{" + ip + "})"},
        {history::HottestBoard, "max(tarnix_miner_temperature_celsius{" + ip + ",sensor=\"board\"})"},
        {history::FanSpeed, "max(tarnix_miner_fan_speed_rpm{" + ip + ",fan=~\"in|out\"})"},
        {history::Power, "max(tarnix_miner_power_watts{" + ip + "})"},
        {history::RejectRate, "100 * max(tarnix_miner_pool_rejected_ratio{" + ip + "})"},
    };
    // Six queries run in turn. Any failure discards the figures gathered so far and returns that
    // query's error.
    for (const auto& [figure, promql] : figures) {
        const auto series = query(promql, from, to, step);
        if (!series) return Unexpected(series.error());
        for (const auto& s : *series)
            for (const auto& [t, v] : s.values) point(t).figures[figure] = v;
    }
    const auto byStatus = query("max by (status) (tarnix_miner_info{" + ip + "})", from, to, step);
    if (!byStatus) return Unexpected(byStatus.error());
    for (const auto& s : *byStatus) {
        const auto it = s.labels.find("status");
        const std::string word = it == s.labels.end() ? "" : it->second;
        const history::MinerStatus status = word == "Running"    ? history::MinerStatus::Running
                                            : word == "Fault"    ? history::MinerStatus::Fault
                                            : word == "Shutdown" ? history::MinerStatus::Shutdown
                                                                 : history::MinerStatus::Other;
        // If several status series have a value at the same time, the status from the last series
        // wins.
        for (const auto& [t, v] : s.values) point(t).status = status;
    }
    const auto rated = query("max(tarnix_miner_rated_hashrate_ths{" + ip + "})", from, to, step);
    if (!rated) return Unexpected(rated.error());
    for (const auto& s : *rated)
        if (!s.values.empty()) found.info.ratedHashRate = s.values.back().second;
    for (const auto& [t, p] : byTime) found.points.push_back(p);
    return found;
}

}  // namespace tarnix
