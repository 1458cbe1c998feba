#pragma once
// Where the charts read the history: the local store, or (app/prometheus_history) a Prometheus
// server that scrapes the tool. Called from a query thread, never from the window's.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history/history_store.h"

namespace tarnix::history {

class HistorySource {
public:
    virtual ~HistorySource() = default;
    // The fleet over [from, to] in buckets of `step` (0: as stored); false and `error` on failure.
    virtual bool fleet(int64_t from, int64_t to, int64_t step, std::vector<FleetPoint>& out, std::string& error) = 0;
    // One miner; false and `error` when it cannot be read (a miner without history: no error, no points).
    virtual bool miner(const std::string& address, int64_t from, int64_t to, int64_t step, MinerInfo& info,
                       std::vector<MinerPoint>& out, std::string& error) = 0;
    // Names the source for the operator ("local history", the server's URL).
    virtual std::string description() const = 0;
};

// The store of this program folder.
class LocalHistorySource : public HistorySource {
public:
    explicit LocalHistorySource(HistoryReader& reader) : reader_(reader) {}
    bool fleet(int64_t from, int64_t to, int64_t step, std::vector<FleetPoint>& out, std::string& error) override {
        if (!reader_.open(error)) return false;
        out = reader_.fleet(from, to, step);
        return true;
    }
    bool miner(const std::string& address, int64_t from, int64_t to, int64_t step, MinerInfo& info,
               std::vector<MinerPoint>& out, std::string& error) override {
        if (!reader_.open(error)) return false;
        info = reader_.minerInfo(address).value_or(MinerInfo{address, {}, std::nullopt});
        out = reader_.miner(address, from, to, step).value_or(std::vector<MinerPoint>{});
        return true;
    }
    std::string description() const override { return "local history"; }

private:
    HistoryReader& reader_;
};

}  // namespace tarnix::history
