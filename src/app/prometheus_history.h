#pragma once
// The charts' history read from a Prometheus server that scrapes the tool ([History] PrometheusUrl):
// PromQL query_range over the series "/metrics" exports (tarnix_fleet_*, tarnix_miner_* keyed by
// ip), summed over every scraped tool for the fleet. Blocking (libcurl); the charts call it on their
// query thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "history/history_source.h"

namespace tarnix {

// One series of a query_range answer.
struct PrometheusSeries {
    std::map<std::string, std::string> labels;
    std::vector<std::pair<int64_t, double>> values;  // time (s), value
};

// BASE/api/v1/query_range?query=…&start=…&end=…&step=… with the query percent-encoded.
std::string queryRangeUrl(std::string_view base, std::string_view promql, int64_t from, int64_t to, int64_t step);
// Reads a query_range answer ("matrix"): its series, or why not (Prometheus's own error text).
Result<std::vector<PrometheusSeries>, std::string> parseQueryRange(std::string_view json);

class PrometheusHistorySource : public history::HistorySource {
public:
    explicit PrometheusHistorySource(std::string baseUrl,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
    Result<std::vector<history::FleetPoint>, std::string> fleet(int64_t from, int64_t to, int64_t step) override;
    Result<history::MinerHistory, std::string> miner(const std::string& address, int64_t from, int64_t to,
                                                     int64_t step) override;
    std::string description() const override { return baseUrl_; }

    // One query_range (step at least 1 s): its series, or why not.
    Result<std::vector<PrometheusSeries>, std::string> query(std::string_view promql, int64_t from, int64_t to,
                                                             int64_t step);

private:
    std::string baseUrl_;
    std::chrono::milliseconds timeout_;
};

}  // namespace tarnix
