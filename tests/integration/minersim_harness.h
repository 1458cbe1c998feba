#pragma once
// Starts tarnix-minersim on a loopback block for one test and reads its journal.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../../tools/minersim/json.h"
#include "protocol/static_context.h"
#include "settings/tool_settings.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnix::testing {

// Protocol constants of their own, so that the test shows the simulator reads the same settings.
inline ProtocolConstants testProtocolConstants() {
    ProtocolConstants c;
    parseHexKey("00112233445566778899aabbccddeeff102132435465768798a9bacbdcedfe0f", c.frameKeyA);
    parseHexKey("f0e1d2c3b4a5968778695a4b3c2d1e0f0123456789abcdeffedcba9876543210", c.frameKeyB);
    c.legacyScrambleKey = "Qz7Lm2Xc9Vb4Nt";
    c.maintenanceCredential = "mk7Q2p";
    return c;
}

inline std::string hex32(const std::array<uint8_t, 32>& key) {
    std::string out;
    char b[3];
    for (uint8_t v : key) {
        std::snprintf(b, sizeof b, "%02x", v);
        out += b;
    }
    return out;
}

class MinerSim {
public:
    // `fleetJson` is the fleet file; the simulator reads its keys from a program folder whose
    // system.ini holds testProtocolConstants().
    bool start(const std::string& fleetJson) {
        const ProtocolConstants c = testProtocolConstants();
        writeFile(home_.file("setting/system.ini"),
                  "[PROTOCOL]\nFrameKeyA=" + hex32(c.frameKeyA) + "\nFrameKeyB=" + hex32(c.frameKeyB) +
                      "\nLegacyScrambleKey=" + c.legacyScrambleKey + "\nMaintenanceCredential=" +
                      c.maintenanceCredential + "\n");
        writeFile(home_.file("fleet.json"), fleetJson);
        if (!process_.start({TARNIX_MINERSIM_BINARY, "--home", home_.path(), "--config", home_.file("fleet.json"),
                             "--journal", journalPath()}))
            return false;
        return process_.waitForOutput("minersim ready", std::chrono::seconds(20));
    }

    const std::string& home() const { return home_.path(); }
    std::string journalPath() const { return home_.file("journal.jsonl"); }
    std::string output() const { return process_.output(); }

    // Every journal line of one miner.
    std::vector<minersim::json::Value> journal(const std::string& miner) const {
        std::vector<minersim::json::Value> out;
        const std::string text = readFile(journalPath());
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            if (end > start) {
                auto v = minersim::json::parse(std::string_view(text).substr(start, end - start));
                if (v["miner"].asString() == miner) out.push_back(std::move(v));
            }
            start = end + 1;
        }
        return out;
    }

private:
    TempDir home_;
    ChildProcess process_;
};

// A context with the test constants that counts its connection attempts (each connect reads the
// time-out once).
class CountingContext : public StaticProtocolContext {
public:
    CountingContext() {
        setConstants(testProtocolConstants());
        setReplyPoll(1000);
    }
    int minerTimeoutMilliseconds() const override {
        ++connects_;
        return StaticProtocolContext::minerTimeoutMilliseconds();
    }
    int connects() const { return connects_.load(); }
    void resetConnects() { connects_ = 0; }

private:
    mutable std::atomic<int> connects_{0};
};

}  // namespace tarnix::testing
