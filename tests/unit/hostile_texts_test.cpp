// What a miner says cannot break an output: texts in GBK or in no encoding at all become valid
// UTF-8 when they are parsed; markup in a text never reaches a page as markup; absurd rates stay
// in their cells but out of every total and metric.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/strings.h"
#include "export/csv_export.h"
#include "export/data_table.h"
#include "export/json_api.h"
#include "export/metrics.h"
#include "fleet/miner_table.h"
#include "status/board_pool_parse.h"
#include "status/identity_parse.h"
#include "status/summary_parse.h"
#include "status/typed_reply_parse.h"
#include "support/strict_json.h"
#include "tarnix_source_dir.h"

namespace tarnix {
namespace {

using testing::StrictJson;

const std::string kGbkMinerType = "\xBF\xF3\xBB\xFAT3";  // "矿机T3" in GBK
// U+FFFD in UTF-8. The converter writes one for each byte it cannot decode, as the lone-bytes case
// expects one after '|' and one after '='.
const std::string kReplacement = "\xEF\xBF\xBD";

// ---- Conversion ----------------------------------------------------------------------------------

TEST(MinerTextEncoding, EveryTextBecomesValidUtf8) {
    // The expected outputs fix the converter's choices. Valid UTF-8 is kept as it is. Other text
    // that reads as GBK is converted from GBK, even when mixed with UTF-8. Every other undecodable
    // byte becomes one replacement character. A zero byte is valid and kept.
    const struct {
        const char* name;
        std::string in;
        std::string out;  // empty: only validity and separators are checked
    } cases[] = {
        {"UTF-8 stays as it is", "矿机T3,Pool=ok", "矿机T3,Pool=ok"},
        {"GBK is read as GBK", kGbkMinerType, "矿机T3"},
        {"GBK between separators", "MinerType=" + kGbkMinerType + ",x=1", "MinerType=矿机T3,x=1"},
        {"UTF-8 and GBK in one text each keep their characters", "矿机|" + kGbkMinerType, "矿机|矿机T3"},
        {"raw bytes", "\xFF\xFE\x80", ""},
        {"lone bytes around separators", "a|\xFF,b=\x80#c", "a|" + kReplacement + ",b=" + kReplacement + "#c"},
        {"truncated multibyte character at the end", "T3\xE7\x9F", ""},
        {"lone lead byte", "\xE7", kReplacement},
        {"overlong encoding of '/'", "\xC0\xAF", ""},
        {"encoded surrogate", "\xED\xA0\x80", ""},
        {"zero byte", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        // toValidUtf8 always returns a new string, which must be valid whatever the input.
        const std::string out = toValidUtf8(c.in);
        EXPECT_TRUE(isValidUtf8(out)) << c.name;
        if (!c.out.empty()) {
            EXPECT_EQ(out, c.out) << c.name;
        }
        // The ASCII separators the parsers split at stay where they are, in order.
        auto separators = [](std::string_view s) {
            std::string kept;
            for (char ch : s)
                if (ch == ',' || ch == '|' || ch == '#' || ch == '=' || ch == '-' || ch == ':' || ch == '\n')
                    kept += ch;
            return kept;
        };
        EXPECT_EQ(separators(out), separators(c.in)) << c.name;
        // ValidUtf8Text must give the same text as toValidUtf8, and converted() must be true
        // exactly when the input was not valid UTF-8.
        const ValidUtf8Text view(c.in);
        EXPECT_EQ(view.view(), out) << c.name;
        EXPECT_EQ(view.converted(), !isValidUtf8(c.in)) << c.name;
    }
    // Valid text is seen in place, not copied.
    const std::string valid = "矿机T3";
    // Equal data pointers show the view points into the caller's string when no conversion is
    // needed.
    EXPECT_EQ(ValidUtf8Text(valid).view().data(), valid.data());
}

// ---- Through the parsers into every output ---------------------------------------------------

// The hostile texts a miner may send where the tool expects a name, a URL or a worker.
const std::vector<std::pair<const char*, std::string>>& hostileTexts() {
    // Built once and returned by reference. The markup entry tests the writers' escaping rather
    // than the conversion.
    static const std::vector<std::pair<const char*, std::string>> texts = {
        {"GBK", kGbkMinerType},
        {"raw bytes", "\xFF\xFE\x80"},
        {"truncated multibyte", "T3\xE7\x9F"},
        {"lone continuation bytes", "\x80\x81\x82T"},
        {"markup and controls", "<script>alert(1)</script>&\x01\x1B[31m\t\""},
    };
    return texts;
}

// A type-22 reply, a type-1 reply and a legacy miner's texts, each carrying `t` in every text
// field a miner fills.
std::vector<MinerRecord> recordsCarrying(const std::string& t) {
    // Builds three records through three independent parse paths, so every parser that writes a
    // miner-supplied text is covered.
    std::vector<MinerRecord> records;
    ParseContext context;
    context.language = Language::English;

    // The text is the host of pool 0's URL and its user, and the whole URL of pool 1.
    const std::string pools = "STATUS=S,Msg=3 Pool(s)|POOL=0,URL=stratum+tcp://" + t +
                              ":3333,Stratum Active=true,User=" + t + "|POOL=1,URL=" + t + ",User=w2|";
    // The status text nests the summary, the device list and the pools text from above.
    const std::string status = "SUMMARY,MHS av=96000000,Chip Data=" + t + ",Voltage=" + t +
                               "|EDEVS,Msg=1 ASC(s)|Slot=0,MHS av=1,PCB SN=" + t + ",Chip Data=" + t + "|POOLS," +
                               pools;
    // A type-22 reply puts the text in each field, both in the CRLF-separated key=value part and
    // in the '#'-separated sections.
    const std::string type22 = "MinerType=" + t + "\r\nHashBoardVersion=" + t + "\r\nControlBoardType=" + t +
                               "\r\nFirmwareVersion=" + t + "\r\nCoinType=" + t + "\r\nPcbSn0=" + t +
                               "#A4:BF:01:02:03:04#PowerName=" + t + "\r\nPowerVender=" + t + "#sshd=1,web_pool=" + t +
                               "#" + t + "#" + status + "#Uptime=5,,EnvTemp=" + t + ",BoardNum=1,BoardTemp0=" + t;
    MinerRecord typed22;
    typed22.set(column::Ip, "10.9.0.1");
    // Parsing must succeed even when every text field is hostile.
    const auto typedWord = parseTypedReply(22, type22, typed22, context);
    EXPECT_TRUE(typedWord);
    // An empty result word falls back to a fixed status text.
    typed22.set(column::Status, typedWord.value_or("").empty() ? "失败" : *typedWord);
    records.push_back(typed22);

    // A type-1 reply is '-' and '|' separated. Here the text fills every dash field, including the
    // one after the HB prefix.
    const std::string type1 = "x-" + t + "-" + t + "-" + t + "-HB" + t + "-x-" + t + "-" + t + "-" + t +
                              "-1|A4:BF:01:02:03:05|" + t + "-" + t + "-on|sshd=1|" + t + "|";
    MinerRecord typed1;
    typed1.set(column::Ip, "10.9.0.2");
    EXPECT_TRUE(parseTypedReply(1, type1, typed1, context));
    typed1.set(column::Status, "正常运行");
    records.push_back(typed1);

    MinerRecord legacy;
    legacy.set(column::Ip, "10.9.0.3");
    parseIdentityDashForm("Tarnix-" + t + "-CB3-V2.1-HB20-C12-20220101.1.7-56T-" + t + "-0", legacy);
    parseMac(t, legacy, nullptr);
    // measured and word are handed to parsePowerSupplyMt17, parseSummary and parseStatusSection in
    // turn, and word finally becomes the Status cell.
    double measured = 0;
    std::string word = "正常运行";
    parsePowerSupplyMt17(t + "-" + t + "-0-221.0-13.1-1235-" + t + "-2", legacy, measured, word, context.language);
    parseSummary(
        "SUMMARY,MHS av=56000000,Fan Speed In=" + t + ",Chip Data=" + t + ",Error Code Count=1,Error Code 0=" + t,
        legacy, modelVersionText(t), measured, context);
    parseBoardList("Msg=2 ASC(s)|Slot=0,PCB SN=" + t + "|Slot=1,Chip Data=" + t, legacy);
    parsePoolList(pools, legacy);
    parseStatusSection(status, legacy, word, context);
    parseExtraMeasurements("Uptime=1,PowerVOut=" + t, legacy);
    parseSwitchStates(t, legacy, context.language);
    parsePermissions(t, legacy);
    legacy.set(column::Status, word);
    records.push_back(legacy);
    return records;
}

// For every hostile text, every column of all three records must be valid UTF-8. A failure names
// the text, the miner's IP and the column.
TEST(MinerTextEncoding, EveryCellOfEveryParserIsValidUtf8) {
    for (const auto& [name, t] : hostileTexts()) {
        for (const MinerRecord& r : recordsCarrying(t))
            for (int id = 0; id < kColumnCount; ++id)
                EXPECT_TRUE(isValidUtf8(r.get(id))) << name << ", " << r.get(column::Ip) << ", cell " << id;
    }
    // GBK is read as GBK: the model is the one the miner meant.
    const std::vector<MinerRecord> gbk = recordsCarrying(kGbkMinerType);
    // The model cell joins two GBK fields the miner sent, each converted, with _V between them.
    // The type-1 record below gives the same.
    EXPECT_EQ(gbk[0].get(column::MinerType), "矿机T3_V矿机T3");
    // The scheme and port stay around the converted host.
    EXPECT_EQ(gbk[0].get(column::Pool1), "stratum+tcp://矿机T3:3333");
    EXPECT_EQ(gbk[1].get(column::MinerType), "矿机T3_V矿机T3");
    // The legacy record's worker comes from pool 0's User field.
    EXPECT_EQ(gbk[2].get(column::Worker1), "矿机T3");
}

// Runs every writer over the same hostile records: the data-table JSON, the miners JSON, each
// single-miner JSON, the metrics text and the CSV.
TEST(MinerTextEncoding, EveryOutputIsValid) {
    for (const auto& [name, t] : hostileTexts()) {
        const std::vector<MinerRecord> records = recordsCarrying(t);

        const std::string dataTable = buildDataTableJson(records, "2026-12-13 10:00:00");
        EXPECT_EQ(StrictJson::check(dataTable), "") << name << ": " << dataTable;
        const std::string miners = buildMinersJson(records, "2026-12-13 10:00:00");
        EXPECT_EQ(StrictJson::check(miners), "") << name << ": " << miners;
        for (const MinerRecord& r : records) {
            // Looks the miner up by its IP. has_value requires each record to be found.
            const auto one = buildMinerJson(records, r.get(column::Ip));
            ASSERT_TRUE(one.has_value());
            EXPECT_EQ(StrictJson::check(*one), "") << name;
        }

        ToolHealth health;
        health.version = "1.0";
        const std::string metrics = renderMetrics(records, health);
        EXPECT_TRUE(isValidUtf8(metrics)) << name;

        CsvTable table;
        // The CSV gets every column's title and every cell, so no column escapes the check.
        for (int id = 0; id < kColumnCount; ++id) table.titles.emplace_back(columnTitle(id, Language::English));
        for (const MinerRecord& r : records) {
            std::vector<std::string> row;
            for (int id = 0; id < kColumnCount; ++id) row.emplace_back(r.get(id));
            table.rows.push_back(std::move(row));
        }
        EXPECT_TRUE(isValidUtf8(renderCsv(table))) << name;
    }
}

// Records that did not come through a parser (a test, a future source) still give valid JSON
// and a valid exposition text.
TEST(MinerTextEncoding, WritersReplaceBytesThatAreNoCharacter) {
    // This record is set directly, so no parser converted its bytes, and the writers must handle
    // them.
    MinerRecord r;
    r.set(column::Ip, "10.9.0.4");
    r.set(column::Status, "Running");
    r.set(column::MinerType, "T3\xFF\xE7\x9F 矿机");
    std::string json;
    appendJsonEscaped(json, r.get(column::MinerType));
    EXPECT_EQ(json, "T3\\ufffd\\ufffd\\ufffd 矿机");
    EXPECT_EQ(StrictJson::check(buildDataTableJson({r}, "")), "");
    EXPECT_EQ(StrictJson::check(buildMinersJson({r}, "")), "");
    std::string label;
    appendLabelValue(label, r.get(column::MinerType));
    // Label values carry raw replacement characters where the JSON writer uses escapes.
    EXPECT_EQ(label, "T3" + kReplacement + kReplacement + kReplacement + " 矿机");
    EXPECT_TRUE(isValidUtf8(renderMetrics({r}, ToolHealth{})));
}

// ---- Markup in the data table --------------------------------------------------------------------

TEST(DataTableMarkup, AngleBracketsAndAmpersandsAreEscapedInEveryDocument) {
    const std::string url = "stratum+tcp://<script>alert('x')</script>&amp;:3333";
    MinerRecord r;
    r.set(column::Ip, "10.9.0.5");
    r.set(column::Status, "Running");
    r.set(column::Pool1, url);
    r.set(column::Worker1, "a<b>c&d");

    Snapshot snapshot;
    snapshot.replace({r}, "2026-12-13 10:00:00");
    // The current time keeps the just-replaced snapshot from counting as expired.
    const std::string page = snapshot.renderResponse(1 << 20, std::time(nullptr));
    // The page's own markup stays; the texts inside the document hold none.
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n<html><head><title></title></head><body>";
    ASSERT_EQ(page.rfind(head, 0), 0u);
    ASSERT_EQ(page.substr(page.size() - 14), "</body></html>");
    // Takes the JSON between the head and the 14-byte closing tags.
    const std::string document = page.substr(head.size(), page.size() - head.size() - 14);
    for (const char* markup : {"<", ">", "&"}) EXPECT_EQ(document.find(markup), std::string::npos) << markup;
    EXPECT_NE(document.find("stratum+tcp://\\u003cscript\\u003ealert('x')\\u003c/script\\u003e\\u0026amp;:3333"),
              std::string::npos)
        << document;
    EXPECT_EQ(StrictJson::check(document), "");

    // Any JSON reader gets the texts back as the miner sent them.
    const auto table = minersim::json::parse(document);
    EXPECT_EQ(table["DataTable"].array.at(0)["Pool 1"].asString(), url);
    EXPECT_EQ(table["DataTable"].array.at(0)["Worker 1"].asString(), "a<b>c&d");
    const auto api = minersim::json::parse(buildMinersJson({r}, "t"));
    EXPECT_EQ(api["miners"].array.at(0)["Pool 1"].asString(), url);
    // The API output escapes the same way.
    EXPECT_EQ(buildMinersJson({r}, "t").find('<'), std::string::npos);
}

// ---- Absurd rates --------------------------------------------------------------------------------

TEST(AbsurdRates, CellsKeepTheParsersTextTotalsLeaveThemOut) {
    // The parser divides MH/s by 1,000,000 and writes three decimals: -5000000 gives -5.000. 1e999
    // overflows a double to inf, and -1e308 prints more than 300 digits.
    const struct {
        const char* reported;   // ",MHS av=" of the summary
        const char* cellStart;  // what the parser writes into "THS Avg" (its start)
    } absurd[] = {
        {"-1e308", "-"},  // and some 300 digits
        {"inf", "inf"},         {"-inf", "-inf"}, {"nan", "nan"},
        {"-5000000", "-5.000"}, {"1e999", "inf"},  // beyond a double: read as infinity
    };
    const ParseContext context;
    std::vector<MinerRecord> records;
    for (const auto& a : absurd) {
        MinerRecord r;
        r.set(column::Ip, "10.9.1." + std::to_string(records.size() + 1));
        // The same value feeds MHS av and HS RT, so the two cells must come out equal.
        parseSummary(std::string("SUMMARY,MHS av=") + a.reported + ",HS RT=" + a.reported + ",Power=3000,", r, {}, 0.0,
                     context);
        EXPECT_EQ(r.get(column::ThsAvg).substr(0, std::string_view(a.cellStart).size()), a.cellStart) << a.reported;
        EXPECT_EQ(r.get(column::ThsRt), r.get(column::ThsAvg)) << a.reported;
        if (std::string_view(a.reported) == "-1e308") {
            EXPECT_GT(r.get(column::ThsAvg).size(), 300u);
        }
        r.set(column::Status, records.size() % 2 == 0 ? "Running" : "正常运行");
        records.push_back(r);
    }
    // Two miners with real rates, one running without a rate.
    for (const auto& [ip, rate] : {std::pair{"10.9.1.100", "10.5"}, {"10.9.1.101", "12.0"}, {"10.9.1.102", ""}}) {
        MinerRecord r;
        r.set(column::Ip, ip);
        r.set(column::Status, "Running");
        r.set(column::ThsAvg, rate);
        r.set(column::ThsRt, rate);
        records.push_back(r);
    }
    // All 9 records (6 absurd, 3 plain) run. The average divides the 22.5 total by all 9, which
    // gives 2.5, while max and min come only from the two known rates.
    const double running = static_cast<double>(records.size());

    MinerTable table;
    // statusCounts reflects only the records passed to showRecord.
    for (const MinerRecord& r : records) table.showRecord(r);
    const StatusCounts line = table.statusCounts();
    EXPECT_EQ(line.running, records.size());
    EXPECT_DOUBLE_EQ(line.totalRate, 22.5);
    EXPECT_DOUBLE_EQ(line.average, 22.5 / running);
    EXPECT_DOUBLE_EQ(line.maximum, 12.0);
    EXPECT_DOUBLE_EQ(line.minimum, 10.5);
    const std::string text = formatStatusLine(StatusLineInputs{}, line, Language::English);
    // The status line writes its figures with two decimals, so 22.5 appears as 22.50.
    EXPECT_NE(text.find("Total Hash Rate:22.50  "), std::string::npos) << text;
    EXPECT_NE(text.find("Max:12.00  Min:10.50"), std::string::npos) << text;

    // The fleet figures used by the other outputs must agree with the table's status counts.
    const FleetFigures fleet = fleetFigures(records);
    EXPECT_DOUBLE_EQ(fleet.totalRate, 22.5);
    EXPECT_DOUBLE_EQ(fleet.average, 22.5 / running);
    EXPECT_DOUBLE_EQ(fleet.maximum, 12.0);
    EXPECT_DOUBLE_EQ(fleet.minimum, 10.5);

    const std::string metrics = renderMetrics(records, ToolHealth{});
    // Metrics write the shortest form: 22.5 and 12, with no trailing zeros.
    EXPECT_NE(metrics.find("\ntarnix_fleet_hashrate_ths 22.5\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\ntarnix_fleet_hashrate_maximum_ths 12\n"), std::string::npos);
    EXPECT_NE(metrics.find("\ntarnix_fleet_hashrate_minimum_ths 10.5\n"), std::string::npos);
    // Per miner, only the two real rates are samples; every miner keeps its info sample.
    size_t rateSamples = 0;
    // Counts the per-miner average-rate samples. Only the two known rates may produce one.
    for (size_t at = metrics.find("\ntarnix_miner_hashrate_avg_ths{"); at != std::string::npos;
         at = metrics.find("\ntarnix_miner_hashrate_avg_ths{", at + 1))
        ++rateSamples;
    EXPECT_EQ(rateSamples, 2u);
    // No sample value is infinite, not a number, or out of range ("Version Info" is a help text).
    for (const char* word : {" +Inf\n", " -Inf\n", " NaN\n", "e+"})
        EXPECT_EQ(metrics.find(word), std::string::npos) << word;

    // The cells themselves are served as the parser wrote them.
    const std::string dataTable = buildDataTableJson(records, "");
    // The data table serves the cell text unchanged, absurd values included.
    EXPECT_NE(dataTable.find("\"THS Avg\" : \"inf\""), std::string::npos);
    EXPECT_NE(dataTable.find("\"THS Avg\" : \"-5.000\""), std::string::npos);
    EXPECT_EQ(StrictJson::check(buildMinersJson(records, "")), "");
}

// Empty is unknown, and negative zero counts as 0.0. Negatives, infinities, NaN and overflow are
// unknown. n/a, which has no leading number, counts as a known zero.
TEST(AbsurdRates, KnownRate) {
    const struct {
        const char* cell;
        std::optional<double> rate;
    } cases[] = {{"", std::nullopt},       {"12.5", 12.5},         {"0", 0.0},
                 {"0.000", 0.0},           {"-0.000", 0.0},        {"-1", std::nullopt},
                 {"-5.000", std::nullopt}, {"inf", std::nullopt},  {"-inf", std::nullopt},
                 {"nan", std::nullopt},    {"-nan", std::nullopt}, {"n/a", 0.0},
                 {"1e999", std::nullopt}};
    // Comparing the optionals whole makes a value where nullopt was expected fail, and the reverse
    // too.
    for (const auto& c : cases) EXPECT_EQ(knownRate(c.cell), c.rate) << c.cell;
}

}  // namespace
}  // namespace tarnix
