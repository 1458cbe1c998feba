// The one parser of the command line, over the verbs' tables: where each word goes, and the
// message of each bad use.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/option_table.h"

namespace tarnix::cli {
namespace {

// Tests that parseCommandLine places each word as the verb tables say, and throws a UsageError
// with an exact message for each bad use. describe flattens a ParsedCommand into one line, so
// every case is a single string comparison. It writes the verb or "(program)", then "help", then
// name=value pairs, flags, bracketed items and angle-bracketed program words. This order is fixed
// by describe, not by the command line, so the expected strings follow it. For example,
// "--headless --once --http-port=8801" shows as "--http-port=8801 --headless --once". Further
// tests check verbWord and the rules every verb table must keep.
std::string describe(const ParsedCommand& c) {
    std::string s = c.verb != nullptr ? std::string(c.verb->name) : std::string("(program)");
    if (c.help) s += " help";
    for (const auto& [name, value] : c.values) s += " " + name + "=" + value;
    for (const auto& flag : c.flags) s += " " + flag;
    // An item with an option renders as "[option value]" and one without as "[value]". An option
    // item with an empty value keeps its trailing space, as in "[--sections ]".
    for (const Item& item : c.items) s += " [" + item.option + (item.option.empty() ? "" : " ") + item.value + "]";
    for (const auto& word : c.programWords) s += " <" + word + ">";
    return s;
}

TEST(OptionTable, WordsGoWhereTheTablesSay) {
    // Some cases hinge on position. "--home reboot detect" makes detect the verb, because --home
    // takes reboot as its value. "scan --json out.json" gives --json a value, while "--json scan"
    // keeps it a flag. "-5" after freq is an item, not an option. Words after "--" are items even
    // when they look like options.
    const struct {
        std::vector<std::string> args;
        const char* parsed;
    } cases[] = {
        {{"--home", "/h", "reboot", "10.0.0.1"}, "reboot --home=/h [10.0.0.1]"},
        {{"reboot", "--home=/h", "--json", "10.0.0.1", "--yes"}, "reboot --home=/h --json --yes [10.0.0.1]"},
        {{"--dry-run", "mining", "suspend", "10.0.0.1-10.0.0.9"}, "mining --dry-run [suspend] [10.0.0.1-10.0.0.9]"},
        {{"freq", "-5", "10.0.0.1"}, "freq [-5] [10.0.0.1]"},
        {{"reboot", "10.0.0.1", "--ip-file", "f.txt", "--sections", "10.0.0.2"},
         "reboot [10.0.0.1] [--ip-file f.txt] [--sections ] [10.0.0.2]"},
        {{"reboot", "--", "--sections"}, "reboot [--sections]"},
        {{"pools", "--url2=u", "--worker2", "w", "10.0.0.1"}, "pools --url2=u --worker2=w [10.0.0.1]"},
        {{"--json", "scan", "10.0.0.1"}, "scan --json [10.0.0.1]"},
        {{"scan", "--json", "out.json", "10.0.0.1"}, "scan --json=out.json [10.0.0.1]"},
        {{"--lang", "zh", "settings", "set", "FreqAdjustPercentMinimum", "-20"},
         "settings --lang=zh [set] [FreqAdjustPercentMinimum] [-20]"},
        {{"sections", "add", "10.0.0.1-10.0.0.9", "--remark", "rack A", "--off"},
         "sections --remark=rack A --off [add] [10.0.0.1-10.0.0.9]"},
        {{"upgrade", "--help"}, "upgrade help"},
        {{"--help", "bind"}, "bind help"},
        {{"help"}, "(program) help"},
        {{"help", "reboot"}, "reboot help"},
        {{"--home", "/h", "help", "upgrade"}, "upgrade help --home=/h"},
        {{"-V"}, "(program) --version"},
        {{"--home", "reboot", "detect", "10.0.0.1"}, "detect --home=reboot [10.0.0.1]"},
        {{"--headless", "--once", "--http-port=8801"}, "(program) --http-port=8801 --headless --once"},
        {{"--lang", "en", "--version"}, "(program) --lang=en --version"},
        {{"--crash-test=worker-stack"}, "(program) --crash-test=worker-stack"},
        {{}, "(program)"},
    };
    // Each case is checked independently. EXPECT_EQ keeps going after a mismatch, and the joined
    // arguments in shown name the failing case.
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(describe(parseCommandLine(c.args)), c.parsed) << shown;
    }
}

TEST(OptionTable, EveryBadUseNamesItself) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--bogus"}, "unknown argument '--bogus'; tarnixtool --help lists the options and verbs"},
        {{"REBOOT", "10.0.0.1"},
         "unknown argument 'REBOOT' (did you mean 'reboot'?); tarnixtool --help lists the options and verbs"},
        {{"--json"}, "unknown argument '--json'; tarnixtool --help lists the options and verbs"},
        {{"--bogus", "reboot"}, "unknown option '--bogus'"},
        {{"-x", "reboot"}, "unknown option '-x'"},
        {{"--headless", "reboot", "10.0.0.1"}, "unknown option '--headless'"},
        {{"reboot", "-x"}, "reboot: unknown option '-x'"},
        {{"freq", "-5", "-6"}, "freq: unknown option '-6'"},
        {{"reboot", "--account", "a"}, "reboot: --account names the working account and goes before the verb"},
        {{"--account", "a", "listen"}, "listen: --account is not an option of listen"},
        {{"reboot", "--json=1"}, "reboot: --json takes no value"},
        {{"upgrade", "--firmware"}, "upgrade: --firmware needs a value"},
        {{"--home"}, "--home needs a value"},
        {{"--workers", "0", "reboot"}, "--workers needs a whole number from 1 to 5000"},
        {{"--lang", "de", "scan"}, "--lang must be en or zh, not 'de'"},
        {{"listen", "--ip-file", "x"}, "listen: unknown option '--ip-file'"},
        {{"pools", "--url4", "u"}, "pools: unknown option '--url4'"},
        {{"settings", "-x"}, "settings: unknown option '-x'"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        // A bad use must throw. If parsing returns, the rendered result is reported as a failure.
        try {
            const ParsedCommand parsed = parseCommandLine(c.args);
            ADD_FAILURE() << shown << "parsed as " << describe(parsed);
        } catch (const UsageError& e) {
            // Messages are compared whole, so the verb prefix, the quoting and any "did you mean"
            // hint all count.
            EXPECT_EQ(std::string(e.what()), c.message) << shown;
        }
    }
    // A command line that must be a verb's.
    for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--json"}, "no verb given"}, {{"frobnicate"}, "unknown verb 'frobnicate'"}}) {
        // With Expect::Verb, a verbless command line fails with "no verb given". Without it, a
        // lone "--json" fails as an unknown argument.
        try {
            parseCommandLine(args, Expect::Verb);
            ADD_FAILURE() << message;
        } catch (const UsageError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

// Words taken as an option's value are never the verb: --home consumes "reboot", so "pools" is
// found. An empty result means no word was taken as the verb, as after --screenshot here, or when
// only options and their values remain.
TEST(OptionTable, VerbWordSkipsOptionsAndTheirValues) {
    EXPECT_EQ(verbWord({"--json", "--home", "reboot", "--workers=3", "pools"}), "pools");
    EXPECT_EQ(verbWord({"--screenshot", "reboot"}), "");
    EXPECT_EQ(verbWord({"--http-port", "8800", "--headless"}), "");
    EXPECT_EQ(verbWord({"--lang", "zh", "scan"}), "scan");
}

TEST(OptionTable, EveryVerbTakesTheGlobalsOfItsKind) {
    for (const VerbTable& verb : verbTables()) {
        SCOPED_TRACE(std::string(verb.name));
        // globals is a bit set of the global options a verb accepts; a nonzero AND means the
        // option is allowed.
        EXPECT_NE(verb.globals & kHome, 0u);
        EXPECT_NE(verb.globals & kLang, 0u);
        // Verbs that change miners take --yes and --dry-run; so does every operation verb, and so
        // do detect and scan (which ignore them), so that scripts may pass them alike.
        if (verb.changesMiners || verb.family == VerbFamily::Operation || verb.family == VerbFamily::Detect ||
            verb.family == VerbFamily::Scan) {
            EXPECT_NE(verb.globals & kYes, 0u);
            EXPECT_NE(verb.globals & kDryRun, 0u);
        } else {
            // Both bits must be clear, so these verbs reject --yes and --dry-run.
            EXPECT_EQ(verb.globals & (kYes | kDryRun), 0u);
        }
        EXPECT_FALSE(verb.summary.empty());
        EXPECT_FALSE(verb.output.empty());
        // Names are compared pairwise over every pair, skipping only the two place-dependent
        // names.
        const std::vector<std::string> names = optionNames(verb);
        // One meaning per name. Two names have two, told apart by their place: scan's --json (before
        // the verb the document on standard output, after it the file to write) and password's
        // --account (before the verb the working account, after it the account to change).
        for (size_t i = 0; i < names.size(); ++i)
            for (size_t k = i + 1; k < names.size(); ++k)
                if (!(verb.name == "scan" && names[i] == "--json") &&
                    !(verb.name == "password" && names[i] == "--account")) {
                    EXPECT_NE(names[i], names[k]);
                }
    }
    // findVerb's result is dereferenced directly, so each of these verbs must exist in the tables.
    EXPECT_EQ(findVerb("export-log")->changesMiners, false);
    EXPECT_EQ(findVerb("scan")->changesMiners, false);
    EXPECT_EQ(findVerb("detect")->changesMiners, false);
    EXPECT_EQ(findVerb("reboot")->changesMiners, true);
    EXPECT_EQ(findVerb("upgrade")->changesMiners, true);
}

}  // namespace
}  // namespace tarnix::cli
