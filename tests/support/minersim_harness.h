#pragma once
// Starts tarnix-minersim on a loopback block for one test and reads its journal. Tests reach the
// simulator only through this header (and its JSON reader through support/strict_json.h).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fleet/ip_sections.h"
#include "protocol/static_context.h"
#include "settings/tool_settings.h"
#include "support/process.h"
#include "support/strict_json.h"
#include "support/temp_dir.h"
#include "tarnix_source_dir.h"

namespace tarnix::testing {

// Protocol constants of their own, so that the test shows the simulator reads the same settings.
inline ProtocolConstants testProtocolConstants() {
    ProtocolConstants c;
    c.frameKeyA = *parseHexKey("00112233445566778899aabbccddeeff102132435465768798a9bacbdcedfe0f");
    c.frameKeyB = *parseHexKey("f0e1d2c3b4a5968778695a4b3c2d1e0f0123456789abcdeffedcba9876543210");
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

// The PROTOCOL section of system.ini holding testProtocolConstants().
inline std::string testProtocolSection() {
    const ProtocolConstants c = testProtocolConstants();
    return "[PROTOCOL]\nFrameKeyA=" + hex32(c.frameKeyA) + "\nFrameKeyB=" + hex32(c.frameKeyB) +
           "\nLegacyScrambleKey=" + c.legacyScrambleKey + "\nMaintenanceCredential=" + c.maintenanceCredential + "\n";
}

class MinerSim {
public:
    // `fleetJson` is the fleet file; the simulator reads its keys from a program folder whose
    // system.ini holds testProtocolConstants(). `extraArgs` go to the simulator as they are
    // (e.g. "--fleet", "100", "--first", "127.20.0.1").
    bool start(const std::string& fleetJson, const std::vector<std::string>& extraArgs = {}) {
        writeFile(home_.file("setting/system.ini"), testProtocolSection());
        writeFile(home_.file("fleet.json"), fleetJson);
        std::vector<std::string> args{TARNIX_MINERSIM_BINARY,   "--home",    home_.path(), "--config",
                                      home_.file("fleet.json"), "--journal", journalPath()};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        if (!process_.start(args)) return false;
        return process_.waitForOutput("minersim ready", std::chrono::seconds(60));
    }

    // Ends the simulator (its addresses are free again when this returns).
    void stop() {
        process_.signal(SIGTERM);
        process_.finish(std::chrono::seconds(10));
    }

    // Sends a signal to the simulator (SIGUSR1, SIGUSR2: the miners' buttons).
    void signal(int sig) { process_.signal(sig); }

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

// A program folder for the tool under test: the test protocol constants, the given settings
// lines of section SETTING (short time-outs), the IP ranges to scan and the power tables of data/.
class ToolHome {
public:
    ToolHome(const std::vector<std::pair<std::string, std::string>>& ranges, const std::string& settingLines) {
        writeFile(home_.file("setting/system.ini"), "[SETTING]\n" + settingLines + "\n" + testProtocolSection());
        std::vector<IpSection> sections;
        for (const auto& [first, last] : ranges) sections.push_back(IpSection::range(first, last, "test"));
        if (!sections.empty()) saveIpSections(home_.file("setting/ip.ini"), sections);
        std::filesystem::create_directories(home_.file("data"));
        for (const auto& entry : std::filesystem::directory_iterator(std::string(TARNIX_SOURCE_DIR) + "/data"))
            if (entry.path().extension() == ".tsv")
                std::filesystem::copy_file(entry.path(), home_.file("data/" + entry.path().filename().string()));
    }
    const std::string& path() const { return home_.path(); }
    std::string file(const std::string& name) const { return home_.file(name); }

private:
    TempDir home_;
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
