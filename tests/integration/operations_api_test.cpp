// The operations API of a headless service against a simulated fleet (127.92.1-3.x for the
// miners, 127.92.0.1-3 for the service; one block per test, so ctest -j may run them together): each
// role against each kind of operation (refused with 403 and nothing sent to any miner, as the
// simulator's journal shows, or run), a confirm count that does not match, a dry run, a token
// limited to one IP section, a job stopped mid-way, and the audit trail of it all.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/minersim_harness.h"
#include "support/process.h"

namespace tarnix {
namespace {

using nlohmann::json;
using testing::MinerSim;
using testing::ToolHome;

// What a miner was sent beyond the scan's version probe and miner information.
size_t commandsTo(const MinerSim& sim, std::string address) {
    size_t n = 0;
    for (const auto& e : sim.journal(address)) {
        const int type = static_cast<int>(e["type"].asInt());
        if (e["kind"].asString() == "typed" && type != 0 && type != 19 && type != 22) ++n;
    }
    return n;
}

struct Reply {
    int status = 0;
    std::string head;
    json body;
};

class OperationsApiTest : public ::testing::Test {
protected:
    // The fleet of block 127.92.N.x and the service on 127.92.0.N. Addresses in the tests are
    // written 127.92.1.x and moved to the block by `at`.
    void begin(int block) {
        block_ = block;
        bind_ = "127.92.0." + std::to_string(block);
        const std::string fleet = R"({"miners": [
            {"address": "127.92.1.1", "version": 14, "rebootMs": 200},
            {"address": "127.92.1.2", "version": 14, "rebootMs": 200},
            {"address": "127.92.1.11", "version": 14, "rebootMs": 200, "fault": "slow", "delayMs": 700},
            {"address": "127.92.1.12", "version": 14, "rebootMs": 200, "fault": "slow", "delayMs": 700},
            {"address": "127.92.1.13", "version": 14, "rebootMs": 200, "fault": "slow", "delayMs": 700},
            {"address": "127.92.1.14", "version": 14, "rebootMs": 200, "fault": "slow", "delayMs": 700}]})";
        ASSERT_TRUE(sim.start(at(fleet))) << sim.output();
        home = std::make_unique<ToolHome>(
            std::vector<std::pair<std::string, std::string>>{{at("127.92.1.1"), at("127.92.1.2")},
                                                             {at("127.92.1.11"), at("127.92.1.14")}},
            "MinerTimeout=3000\nMinerConnections=1\nAutoScanInterval=3600");
        tokens["viewer"] = token("viewer", "viewer", {});
        tokens["operator"] = token("operator", "operator", {});
        tokens["admin"] = token("admin", "admin", {});
        tokens["section1"] = token("section1", "operator", {"--sections", "1"});
        ASSERT_TRUE(tool.start(
            {TARNIX_TOOL_BINARY, "--headless", "--home", home->path(), "--http-bind", bind_, "--http-port", "0"},
            working.path()));
        const std::string announce = "HTTP data table: http://" + bind_ + ":";
        ASSERT_TRUE(tool.waitForOutput("/datatable\n", std::chrono::seconds(20))) << tool.output();
        port = std::stoi(tool.output().substr(tool.output().find(announce) + announce.size()));
        // The first cycle's scan is over before the journals are counted.
        ASSERT_TRUE(tool.waitForOutput(":6 ", std::chrono::seconds(60))) << tool.output();
    }

    std::string token(const std::string& name, const std::string& role, std::vector<std::string> extra) {
        std::vector<std::string> args{TARNIX_TOOL_BINARY, "--home", home->path(), "tokens", "add", name,
                                      "--role",           role};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto result = testing::runCommand(args, working.path());
        EXPECT_EQ(result.exitCode, 0) << result.output;
        const size_t at = result.output.find("tnx_");
        return at == std::string::npos ? std::string() : result.output.substr(at, 68);
    }

    // A text with 127.92.1. moved to this test's block.
    std::string at(std::string text) const {
        const std::string from = "127.92.1.", to = "127.92." + std::to_string(block_) + ".";
        for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
            text.replace(p, from.size(), to);
        return text;
    }

    Reply call(const std::string& method, const std::string& path, const std::string& who, const json& body = nullptr) {
        const std::string text = body.is_null() ? std::string() : at(body.dump());
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + bind_ + "\r\n";
        if (!who.empty()) request += "Authorization: Bearer " + tokens[who] + "\r\n";
        if (!text.empty())
            request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n";
        request += "\r\n" + text;
        const std::string response = testing::httpExchange(bind_, port, request);
        Reply r;
        if (response.size() < 12) return r;
        r.status = std::stoi(response.substr(9, 3));
        const size_t end = response.find("\r\n\r\n");
        r.head = response.substr(0, end);
        try {
            r.body = json::parse(response.substr(end + 4));
        } catch (const json::exception&) {
        }
        return r;
    }

    // Polls a job until it has ended (bounded).
    json waitForJob(const std::string& who, int64_t id) {
        json job;
        for (int i = 0; i < 300; ++i) {
            job = call("GET", "/api/v1/operations/" + std::to_string(id), who).body;
            if (job.contains("state") && (job["state"] == "done" || job["state"] == "stopped")) return job;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return job;
    }

    size_t commandsToAll() {
        size_t n = 0;
        for (const char* a : {"127.92.1.1", "127.92.1.2", "127.92.1.11", "127.92.1.12", "127.92.1.13", "127.92.1.14"})
            n += sent(a);
        return n;
    }
    size_t sent(const std::string& address) const { return commandsTo(sim, at(address)); }

    MinerSim sim;
    std::unique_ptr<ToolHome> home;
    testing::TempDir working;
    testing::ChildProcess tool;
    int port = 0;
    int block_ = 1;
    std::string bind_;
    std::map<std::string, std::string> tokens;
};

TEST_F(OperationsApiTest, EachRoleAgainstEachKindOfOperation) {
    begin(1);
    struct Case {
        std::string who;
        json request;
        int status;
    };
    const json one = json::array({"127.92.1.1"});
    const std::vector<Case> cases = {
        {"", {{"kind", "reboot"}, {"targets", one}}, 401},
        {"viewer", {{"kind", "reboot"}, {"targets", one}}, 403},
        {"viewer", {{"kind", "leds"}, {"parameter", "flash"}, {"targets", one}}, 403},
        {"operator", {{"kind", "factory-reset"}, {"targets", one}}, 403},
        {"operator", {{"kind", "dhcp"}, {"targets", one}}, 403},
        {"operator", {{"kind", "pools"}, {"targets", one}}, 403},
        {"section1", {{"kind", "fast-boot"}, {"parameter", "enable"}, {"targets", one}}, 403},
        {"admin", {{"kind", "format-disk"}, {"targets", one}}, 400},
        {"operator", {{"kind", "mining"}, {"parameter", "sideways"}, {"targets", one}}, 400},
        // Two miners need their count confirmed; a dry run sends nothing.
        {"operator", {{"kind", "reboot"}, {"targets", {"127.92.1.1-127.92.1.2"}}}, 409},
        {"operator", {{"kind", "reboot"}, {"targets", {"127.92.1.1-127.92.1.2"}}, {"confirm", 3}}, 409},
        {"admin", {{"kind", "factory-reset"}, {"targets", {"127.92.1.1-127.92.1.2"}}, {"dry_run", true}}, 200},
    };
    const size_t before = commandsToAll();
    for (const Case& c : cases) {
        const Reply r = call("POST", "/api/v1/operations", c.who, c.request);
        EXPECT_EQ(r.status, c.status) << c.who << " " << c.request.dump() << " " << r.body.dump();
    }
    EXPECT_EQ(commandsToAll(), before) << "a refused or dry-run request reached a miner";

    // The same requests by a role that holds them run, with the verbs' words per miner.
    const std::vector<std::pair<std::string, json>> allowed = {
        {"operator", {{"kind", "leds"}, {"parameter", "flash"}, {"targets", one}}},
        {"admin", {{"kind", "fast-boot"}, {"parameter", "enable"}, {"targets", one}}},
        {"operator", {{"kind", "reboot"}, {"targets", {"127.92.1.1-127.92.1.2"}}, {"confirm", 2}}},
    };
    for (const auto& [who, request] : allowed) {
        const size_t before = sent("127.92.1.1");
        const Reply r = call("POST", "/api/v1/operations", who, request);
        ASSERT_EQ(r.status, 202) << who << " " << request.dump() << " " << r.body.dump();
        const json job = waitForJob(who, r.body["id"].get<int64_t>());
        EXPECT_EQ(job["state"], "done") << job.dump();
        ASSERT_TRUE(job["results"].is_array()) << job.dump();
        for (const json& miner : job["results"]) {
            EXPECT_EQ(miner["result"], "Success") << job.dump();
            EXPECT_EQ(miner["ok"], true) << job.dump();
        }
        EXPECT_GT(sent("127.92.1.1"), before) << request.dump();
    }
    // Jobs are listed for who started them; a viewer sees none of them.
    EXPECT_EQ(call("GET", "/api/v1/operations", "operator").body["operations"].size(), 2u);
    EXPECT_EQ(call("GET", "/api/v1/operations", "viewer").body["operations"].size(), 0u);

    // The audit trail holds the refusals and the jobs, without a token in it.
    const Reply trail = call("GET", "/api/v1/audit?limit=1000", "admin");
    ASSERT_EQ(trail.status, 200);
    const std::string text = trail.body.dump();
    EXPECT_NE(text.find("\"actor\":\"token:viewer\""), std::string::npos);
    EXPECT_NE(text.find("\"outcome\":\"refused: confirm\""), std::string::npos);
    EXPECT_NE(text.find("\"action\":\"operation-end\""), std::string::npos);
    for (const auto& [name, secret] : tokens) EXPECT_EQ(text.find(secret.substr(4)), std::string::npos);
}

TEST_F(OperationsApiTest, ASectionTokenActsOnlyOnItsSectionsMiners) {
    begin(2);
    const Reply r =
        call("POST", "/api/v1/operations", "section1",
             {{"kind", "leds"}, {"parameter", "flash"}, {"targets", {"127.92.1.1", "127.92.1.11"}}, {"confirm", 2}});
    ASSERT_EQ(r.status, 202) << r.body.dump();
    const json job = waitForJob("section1", r.body["id"].get<int64_t>());
    ASSERT_EQ(job["results"].size(), 2u) << job.dump();
    std::map<std::string, json> byAddress;
    for (const json& m : job["results"]) byAddress[m["ip"]] = m;
    EXPECT_EQ(byAddress[at("127.92.1.1")]["result"], "Success");
    EXPECT_EQ(byAddress[at("127.92.1.11")]["result"], "Failed");
    EXPECT_EQ(byAddress[at("127.92.1.11")]["reason"], "not in your sections");
    EXPECT_EQ(sent("127.92.1.11"), 0u);
}

TEST_F(OperationsApiTest, AJobStoppedMidwayLeavesTheRestUntouched) {
    begin(3);
    // One worker (MinerConnections=1), miners that take 0.7 s to answer each exchange.
    const Reply r = call("POST", "/api/v1/operations", "operator",
                         {{"kind", "leds"}, {"parameter", "flash"}, {"sections", {2}}, {"confirm", 4}});
    ASSERT_EQ(r.status, 202) << r.body.dump();
    const int64_t id = r.body["id"].get<int64_t>();
    const Reply other = call("DELETE", "/api/v1/operations/" + std::to_string(id), "viewer");
    EXPECT_EQ(other.status, 403);  // a viewer stops nothing
    const Reply stopped = call("DELETE", "/api/v1/operations/" + std::to_string(id), "operator");
    EXPECT_EQ(stopped.status, 200) << stopped.body.dump();
    const json job = waitForJob("operator", id);
    EXPECT_EQ(job["state"], "stopped") << job.dump();
    EXPECT_LT(job["done"].get<int>(), 4) << job.dump();
    EXPECT_EQ(sent("127.92.1.14"), 0u);  // the last miner was never reached
    // Another operation may start once it has ended.
    EXPECT_EQ(call("POST", "/api/v1/operations", "operator",
                   {{"kind", "leds"}, {"parameter", "normal"}, {"targets", {"127.92.1.1"}}})
                  .status,
              202);
}

}  // namespace
}  // namespace tarnix
