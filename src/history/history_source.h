#pragma once
// Where the charts read the history: the local store, or (app/prometheus_history) a Prometheus
// server that scrapes the tool. Called from a query thread, never from the window's.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "history/history_store.h"
#include "history/query_stop.h"

namespace tarnix::history {

// One miner's history as a source gives it.
struct MinerHistory {
    MinerInfo info;
    std::vector<MinerPoint> points;
};

class HistorySource {
public:
    virtual ~HistorySource() = default;
    // The fleet over [from, to] in buckets of `step` (0: as stored), or why it cannot be read.
    virtual Result<std::vector<FleetPoint>, std::string> fleet(int64_t from, int64_t to, int64_t step) = 0;
    // One miner (a miner without history: its address and no points), or why it cannot be read.
    virtual Result<MinerHistory, std::string> miner(const std::string& address, int64_t from, int64_t to,
                                                    int64_t step) = 0;
    // Names the source for the operator ("local history", the server's URL).
    virtual std::string description() const = 0;
};

// The store of this program folder.
class LocalHistorySource : public HistorySource {
public:
    explicit LocalHistorySource(HistoryReader& reader) : reader_(reader) {}
    Result<std::vector<FleetPoint>, std::string> fleet(int64_t from, int64_t to, int64_t step) override {
        if (auto opened = reader_.open(); !opened) return Unexpected(std::move(opened).error());
        std::vector<FleetPoint> points = reader_.fleet(from, to, step);
        if (!lastReadFailure().empty()) return Unexpected("the history cannot be read: " + lastReadFailure());
        return points;
    }
    Result<MinerHistory, std::string> miner(const std::string& address, int64_t from, int64_t to,
                                            int64_t step) override {
        if (auto opened = reader_.open(); !opened) return Unexpected(std::move(opened).error());
        MinerHistory found;
        found.info = reader_.minerInfo(address).value_or(MinerInfo{address, {}, std::nullopt});
        if (!lastReadFailure().empty()) return Unexpected("the history cannot be read: " + lastReadFailure());
        found.points = reader_.miner(address, from, to, step).value_or(std::vector<MinerPoint>{});
        if (!lastReadFailure().empty()) return Unexpected("the history cannot be read: " + lastReadFailure());
        return found;
    }
    std::string description() const override { return "local history"; }

private:
    HistoryReader& reader_;
};

}  // namespace tarnix::history
