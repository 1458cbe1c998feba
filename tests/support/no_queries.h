#pragma once
// Scan queries for tests that never scan: every query fails with no reply, nothing is detected.

#include "status/miner_queries.h"

namespace tarnix::testing {

class NoQueries : public MinerQueries {
public:
    ApiIdentity detectApiVersion(const std::string&) override { return {}; }
    QueryResult legacyMinerInfo(const std::string&, MinerRecord&, int) override {
        return Unexpected(QueryFailure::NoReply);
    }
    Result<PowerSupply, QueryFailure> hardwareQuery(const std::string&, MinerRecord&, int) override {
        return Unexpected(QueryFailure::NoReply);
    }
    QueryResult hardwareCheck(const std::string&, MinerRecord&, double, int) override {
        return Unexpected(QueryFailure::NoReply);
    }
    QueryResult newMinerInfo(const std::string&, MinerRecord&, int) override {
        return Unexpected(QueryFailure::NoReply);
    }
};

}  // namespace tarnix::testing
