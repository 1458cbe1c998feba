// The charts' history read from a Prometheus server ([History] PrometheusUrl), against a loopback
// HTTP server that answers query_range as Prometheus does (blocks 127.126.30.x, 127.133.1.x): the
// queries asked, the points made of the answers, Prometheus's own errors passed on, an address
// checked before it goes into a query, malformed and oversized answers refused, a query stopped
// half-way.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/prometheus_history.h"
#include "history/query_stop.h"
#include "support/test_http_server.h"

namespace tarnix {
namespace {

using testing::TestHttpServer;

// Wraps raw series JSON in the success envelope of a query_range answer with resultType matrix;
// several series can be passed joined by commas.
std::string matrix(const std::string& series) {
    return R"({"status":"success","data":{"resultType":"matrix","result":[)" + series + "]}}";
}

TEST(PrometheusHistory, QueryRangeUrlsAreEncoded) {
    // Parentheses, braces, the equals sign and quotes in the PromQL are percent-encoded, and the
    // base's trailing slash is not doubled before api/v1.
    EXPECT_EQ(queryRangeUrl("http://prom:9090/", "max(tarnix_miner_power_watts{ip=\"10.0.0.1\"})", 100, 200, 60),
              "http://prom:9090/api/v1/query_range?query=max%28tarnix_miner_power_watts%7Bip%3D%2210.0.0.1%22%7D%29"
              "&start=100&end=200&step=60");
    // A base with a path keeps it, a space becomes %20 and a plus %2B, and a step of 0 is written
    // as step=1.
    EXPECT_EQ(queryRangeUrl("http://prom:9090/sub", "a + b", 1, 2, 0),
              "http://prom:9090/sub/api/v1/query_range?query=a%20%2B%20b&start=1&end=2&step=1");
}

TEST(PrometheusHistory, AnswersAreReadAndRefusalsExplained) {
    // The middle point has a fractional time and NaN, so it is dropped and two values remain; the
    // string 3.25 is read as the double 3.25.
    const auto read =
        parseQueryRange(matrix(R"({"metric":{"status":"Fault"},"values":[[1765620000,"2"],[1765620060.5,"NaN"],
                                          [1765620120,"3.25"]]})"));
    ASSERT_TRUE(read) << read.error();
    std::vector<PrometheusSeries> series = *read;
    ASSERT_EQ(series.size(), 1u);
    EXPECT_EQ(series[0].labels["status"], "Fault");
    ASSERT_EQ(series[0].values.size(), 2u);  // NaN is no value
    EXPECT_EQ(series[0].values[1], (std::pair<int64_t, double>(1765620120, 3.25)));
    // Each answer is paired with the exact error: Prometheus's own error text passed through, a
    // body that is not JSON, and a success whose resultType is not matrix.
    const struct {
        const char* answer;
        const char* error;
    } refusals[] = {
        {R"({"status":"error","errorType":"bad_data","error":"1:5: parse error: unexpected \"}\""})",
         "1:5: parse error: unexpected \"}\""},
        {"<html>502 Bad Gateway</html>", "the answer is not JSON"},
        {R"({"status":"success","data":{"resultType":"vector","result":[]}})", "the answer is no matrix"},
    };
    for (const auto& r : refusals) {
        const auto refused = parseQueryRange(r.answer);
        ASSERT_FALSE(refused) << r.answer;
        EXPECT_EQ(refused.error(), r.error);
    }
}

TEST(PrometheusHistory, TheFleetAndAMinerFromQueryRange) {
    TestHttpServer server("127.126.30.1");
    const std::string base = server.url("");
    const int64_t from = 1765620000, to = from + 120;
    // Routes are keyed by path and query alone (empty base). fleet is called below with step 0,
    // yet the routes use step 60, so the test passes only if the source picks 60 itself for this
    // 120-second window.
    auto path = [&](const std::string& promql) { return queryRangeUrl("", promql, from, to, 60); };
    server.route(
        path("sum(tarnix_fleet_hashrate_ths)"),
        TestHttpServer::respond(200, matrix(R"({"metric":{},"values":[[1765620000,"1100.5"],[1765620060,"1090"]]})")));
    server.route(
        path("sum(tarnix_fleet_power_watts)"),
        TestHttpServer::respond(200, matrix(R"({"metric":{},"values":[[1765620000,"33000"],[1765620060,"32900"]]})")));
    server.route(path("sum by (status) (tarnix_fleet_miners_by_status)"),
                 TestHttpServer::respond(
                     200, matrix(R"({"metric":{"status":"Running"},"values":[[1765620000,"9"],[1765620060,"8"]]},
                                                       {"metric":{"status":"Fault"},"values":[[1765620000,"1"],[1765620060,"2"]]})")));
    // fleet asks the three fleet queries and joins their answers into one point per timestamp.
    PrometheusHistorySource source(base);
    const auto read = source.fleet(from, to, 0);
    ASSERT_TRUE(read) << read.error();
    const std::vector<history::FleetPoint>& fleet = *read;
    ASSERT_EQ(fleet.size(), 2u);
    EXPECT_EQ(fleet[1].time, 1765620060);
    EXPECT_EQ(fleet[1].totals.hashRate, 1090);
    EXPECT_EQ(fleet[1].totals.power, 32900);
    EXPECT_EQ(fleet[1].totals.running, 8);
    EXPECT_EQ(fleet[1].totals.fault, 2);
    // miners is the sum over the status series: 8 running plus 2 fault gives 10 at the second
    // timestamp.
    EXPECT_EQ(fleet[1].totals.miners, 10);

    // A miner: each figure one query, the status from its label.
    const std::string ip = "ip=\"127.126.30.9\"";
    const std::string one = R"({"metric":{},"values":[[1765620000,"VALUE"]]})";
    auto answer = [&](const char* value) {
        std::string body = one;
        // Replaces the five-character VALUE placeholder with the given number, giving a one-point
        // answer.
        body.replace(body.find("VALUE"), 5, value);
        return TestHttpServer::respond(200, matrix(body));
    };
    server.route(path("max(tarnix_miner_hashrate_rt_ths{" + ip + "})"), answer("101.5"));
    server.route(path("max(tarnix_miner_hashrate_avg_ths{" + ip + "})"), answer("100.25"));
    server.route(path("max(tarnix_miner_temperature_celsius{" + ip + ",sensor=\"board\"})"), answer("77.5"));
    // Temperature is narrowed to the board sensor, and the fan query takes the in and out fans by
    // a regular expression.
    server.route(path("max(tarnix_miner_fan_speed_rpm{" + ip + ",fan=~\"in|out\"})"), answer("6100"));
    server.route(path("max(tarnix_miner_power_watts{" + ip + "})"), answer("3300"));
    // The PromQL multiplies the ratio by 100, and the 0.4 answered is stored unchanged as
    // RejectRate.
    server.route(path("100 * max(tarnix_miner_pool_rejected_ratio{" + ip + "})"), answer("0.4"));
    server.route(path("max(tarnix_miner_rated_hashrate_ths{" + ip + "})"), answer("110"));
    // The status comes from the series' status label, not from its value of 1.
    server.route(path("max by (status) (tarnix_miner_info{" + ip + "})"),
                 TestHttpServer::respond(200, matrix(R"({"metric":{"status":"Fault"},"values":[[1765620000,"1"]]})")));
    const auto miner = source.miner("127.126.30.9", from, to, 60);
    ASSERT_TRUE(miner) << miner.error();
    const std::vector<history::MinerPoint>& points = miner->points;
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].status, history::MinerStatus::Fault);
    EXPECT_EQ(*points[0].figures[history::HashRateRt], 101.5);
    EXPECT_EQ(*points[0].figures[history::HottestBoard], 77.5);
    EXPECT_EQ(*points[0].figures[history::RejectRate], 0.4);
    EXPECT_EQ(miner->info.ratedHashRate, 110);

    // Only an address goes into a query: anything else is refused before a request.
    const auto injected = source.miner("1.2.3.4\"}) or vector(1", from, to, 60);
    ASSERT_FALSE(injected);
    EXPECT_NE(injected.error().find("is not an IPv4 address"), std::string::npos) << injected.error();

    // Prometheus's refusal reaches the operator.
    server.route(path("sum(tarnix_fleet_hashrate_ths)"),
                 TestHttpServer::respond(
                     400, R"({"status":"error","errorType":"bad_data","error":"exceeded maximum resolution"})"));
    const auto refused = source.fleet(from, to, 0);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("HTTP 400: exceeded maximum resolution"), std::string::npos) << refused.error();
}

TEST(PrometheusHistory, MalformedAnswersAreRefusedWithAMessage) {
    const struct {
        const char* name;
        std::string answer;
    } cases[] = {
        {"\\u escape that is no number in a label",
         matrix(R"({"metric":{"status":"\uZZZZ"},"values":[[1765620000,"1"]]})")},
        {"\\u escape in an error body", R"({"status":"error","errorType":"bad_data","error":"bad \uZZZZ"})"},
        {"\\u escape cut short", R"({"status":"error","error":"\u12"})"},
        {"\\u escape with a sign", R"({"status":"error","error":"\u+1ab"})"},
        {"lone low surrogate", R"({"status":"error","error":"\uDC00"})"},
        {"high surrogate without its low half", R"({"status":"error","error":"\uD800x"})"},
        {"unknown escape", R"({"status":"error","error":"\q"})"},
        {"nested too deep", std::string(100, '[') + std::string(100, ']')},
        {"unterminated", R"({"status":"success","data":{"resultType":"matrix","result":[)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = parseQueryRange(c.answer);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "the answer is not JSON");
    }
    // Escapes that are JSON read as the characters they stand for; odd values are left out.
    const auto read = parseQueryRange(
        matrix(R"({"metric":{"status":"R\u0075nning","x":"\uD83D\uDE00\u00e9\/"},)"
               R"("values":[[1765620000,"1"],["1765620060","2"],[1e300,"3"],[1765620120,4],[1765620180,"+Inf"]]})"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)[0].labels.at("status"), "Running");
    EXPECT_EQ((*read)[0].labels.at("x"), "\xF0\x9F\x98\x80\xC3\xA9/");
    ASSERT_EQ((*read)[0].values.size(), 1u);
}

TEST(PrometheusHistory, AnAnswerFarLargerThanAskedForIsRefused) {
    TestHttpServer server("127.133.1.1");
    // Two points asked for; an answer of 40 MB.
    std::string values;
    // Appends [i,"1"] entries until the text passes 40 MiB, far more than the two points that a
    // 60-second step over 0..60 yields.
    for (int i = 0; values.size() < 40u * 1024 * 1024; ++i) values += (i ? ",[" : "[") + std::to_string(i) + ",\"1\"]";
    server.route(queryRangeUrl("", "sum(tarnix_fleet_hashrate_ths)", 0, 60, 60),
                 TestHttpServer::respond(200, matrix(R"({"metric":{},"values":[)" + values + "]}")));
    PrometheusHistorySource source(server.url(""));
    const auto read = source.query("sum(tarnix_fleet_hashrate_ths)", 0, 60, 60);
    ASSERT_FALSE(read);
    // The answer is refused for its size, with a message containing larger than.
    EXPECT_NE(read.error().find("larger than"), std::string::npos) << read.error();
}

TEST(PrometheusHistory, AQueryNobodyWaitsForStopsHalfWay) {
    TestHttpServer server("127.133.1.2");
    const std::string path = queryRangeUrl("", "sum(tarnix_fleet_hashrate_ths)", 0, 60, 60);
    // silent keeps the request open without answering, so only the stop flag can end the query
    // before the 60-second time-out.
    server.route(path, TestHttpServer::silent());
    PrometheusHistorySource source(server.url(""), std::chrono::milliseconds(60000));
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    Result<std::vector<PrometheusSeries>, std::string> read = Unexpected(std::string("not run"));
    std::thread query([&] {
        // The stop pointer is set on the thread that runs the query and cleared after query
        // returns, before stop goes out of scope.
        history::currentQueryStop = &stop;
        read = source.query("sum(tarnix_fleet_hashrate_ths)", 0, 60, 60);
        history::currentQueryStop = nullptr;
        done = true;
    });
    // The server holds the request; the chart is closed.
    EXPECT_TRUE(server.waitForRequests(path, 1, std::chrono::seconds(20)));
    EXPECT_FALSE(done.load());
    stop = true;
    query.join();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "stopped");  // not the server's time-out
}

TEST(PrometheusHistory, ANamedServerThatIsNotThereIsReported) {
    // Port 9 on a loopback address where no server listens; the error must begin with the
    // configured base URL so the operator can see which server failed.
    PrometheusHistorySource source("http://127.126.30.2:9", std::chrono::milliseconds(3000));
    const auto fleet = source.fleet(0, 3600, 60);
    ASSERT_FALSE(fleet);
    EXPECT_EQ(fleet.error().rfind("http://127.126.30.2:9: ", 0), 0u) << fleet.error();
}

}  // namespace
}  // namespace tarnix
