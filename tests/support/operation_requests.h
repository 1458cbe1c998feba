#pragma once
// What a simulated miner decoded of an operation: its journal lines after a given position,
// without the version probes of the detections, compared with the requests the operation must
// have sent.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/minersim_harness.h"

namespace tarnix::testing {

using minersim::json::Value;

inline size_t journalSize(const MinerSim& sim, const std::string& address) { return sim.journal(address).size(); }

// The requests a miner decoded after the first `from` journal lines, without the version probes
// of the detections (typed type 0, MT00).
inline std::vector<Value> requestsSince(const MinerSim& sim, const std::string& address, size_t from) {
    std::vector<Value> out;
    const auto all = sim.journal(address);
    for (size_t i = from; i < all.size(); ++i) {
        const Value& e = all[i];
        if (e["kind"].asString() == "typed" && e["type"].asInt() == 0) continue;
        if (e["kind"].asString() == "legacy" && e["code"].asString() == "MT00") continue;
        out.push_back(e);
    }
    return out;
}

// One request as the miner should have decoded it.
struct Sent {
    const char* kind;                  // "typed" or "legacy"
    int type = -1;                     // typed command type
    const char* code = "";             // legacy code
    const char* data = nullptr;        // nullptr: not checked
    const char* form = nullptr;        // legacy frame form
    const char* credential = nullptr;  // legacy login block

    static Sent typed(int type, const char* data = nullptr) { return Sent{"typed", type, "", data}; }
    static Sent legacy(const char* code, const char* form, const char* credential = nullptr,
                       const char* data = nullptr) {
        return Sent{"legacy", -1, code, data, form, credential};
    }
};

// Compares the decoded requests with the expected ones; every typed frame must also be sound
// (the key the miner expects, its login text and password), every legacy login block hold the
// credential the miner expects.
inline void expectSent(const std::vector<Value>& actual, const std::vector<Sent>& expected, const std::string& label) {
    std::string seen;
    for (const Value& e : actual)
        seen += "\n  " + e["kind"].asString() + " " + std::to_string(e["type"].asInt()) + e["code"].asString() + " [" +
                e["data"].asString() + "]";
    ASSERT_EQ(actual.size(), expected.size()) << label << seen;
    for (size_t i = 0; i < expected.size(); ++i) {
        const Value& e = actual[i];
        const Sent& x = expected[i];
        SCOPED_TRACE(label + " request " + std::to_string(i));
        ASSERT_EQ(e["kind"].asString(), x.kind);
        if (x.data != nullptr) {
            EXPECT_EQ(e["data"].asString(), x.data);
        }
        if (std::string(x.kind) == "typed") {
            EXPECT_EQ(e["type"].asInt(), x.type);
            EXPECT_EQ(e["key"].asString(), e["expectedKey"].asString());
            EXPECT_TRUE(e["loginOk"].asBool());
            EXPECT_TRUE(e["checksumOk"].asBool());
            EXPECT_TRUE(e["paddingOk"].asBool());
        } else {
            EXPECT_EQ(e["code"].asString(), x.code);
            if (x.form != nullptr) {
                EXPECT_EQ(e["form"].asString(), x.form);
            }
            if (x.credential != nullptr) {
                EXPECT_EQ(e["credential"].asString(), x.credential);
            }
            EXPECT_TRUE(e["credentialOk"].asBool());
        }
    }
}

}  // namespace tarnix::testing
