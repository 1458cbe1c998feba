#pragma once
// The command line of tarnixtool: one declarative table per verb (its options, its parameter,
// whether it takes targets and changes miners), the global options every verb shares, the
// options of the program itself (no verb: the window or the headless mode), one parser for all
// of them and the help texts generated from the same tables.
//
//   tarnixtool [GLOBAL OPTIONS] VERB [PARAMETER] [VERB OPTIONS] [TARGET...]
//
// Options are "--name VALUE" or "--name=VALUE"; "--" ends the options; global options are taken
// before the verb and after it ("--account" only before it).

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::cli {

// A command line that cannot be run as given: one line for standard error, exit status 2,
// nothing sent.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class OptionKind {
    Flag,        // --name
    Value,       // --name VALUE (given again: the last one counts)
    Target,      // --name VALUE, kept in order among the target words (--ip-file)
    TargetFlag,  // --name, kept in order among the target words (--sections)
    FlagOrValue  // --name or --name=VALUE (hidden test switches)
};

struct OptionSpec {
    std::string_view name;  // "--dir"; for a numbered family the stem ("--url": --url1 ... --urlN)
    OptionKind kind = OptionKind::Flag;
    std::string_view value;  // the value's name in the help ("DIR"); empty for flags
    std::string_view help;   // one or more lines ('\n' between them)
    int slots = 0;           // a numbered family --name1 ... --nameSLOTS, shown as --nameN
    bool hidden = false;     // accepted, not listed
    bool secret = false;     // a password: its value is a crash-dump secret from the moment it is read
};

enum class VerbFamily { Detect, Scan, Operation, Bind, Sections, Settings, Automation, History, Access };

// Global options a verb takes.
enum GlobalOption : unsigned {
    kHome = 1u << 0,
    kAccount = 1u << 1,
    kWorkers = 1u << 2,
    kJson = 1u << 3,
    kYes = 1u << 4,
    kDryRun = 1u << 5,
    kLang = 1u << 6,
    kPasswordStdin = 1u << 7,
    kSort = 1u << 8,
};

struct VerbTable {
    std::string_view name;
    VerbFamily family;
    std::string_view parameter;             // synopsis of the words before the targets ("resume|suspend", "PERCENT")
    std::vector<std::string_view> choices;  // the words the parameter may be (empty: any)
    std::string_view summary;               // one line for `tarnixtool --help`
    std::vector<OptionSpec> options;
    unsigned globals = kHome | kLang;
    bool targets = false;           // takes TARGET... (with --ip-file and --sections)
    bool changesMiners = false;     // asks before touching more than one address (--yes, --dry-run)
    bool numericParameter = false;  // the parameter is a signed number ("-5" is no option)
    std::string_view synopsis;      // the usage line after the verb (generated when empty)
    std::string_view details;       // text after the option list of `VERB --help`
    std::string_view output;        // output and exit status of `VERB --help`
};

// All verbs, in the order `tarnixtool --help` lists them.
const std::vector<VerbTable>& verbTables();
const VerbTable* findVerb(std::string_view name);
// The global options (with the bit each one is) and the program's own options (no verb).
struct GlobalSpec {
    OptionSpec option;
    GlobalOption bit;
};
const std::vector<GlobalSpec>& globalOptions();
const std::vector<OptionSpec>& programOptions();

// One word of the command line after the verb that is a target or a parameter, in order:
// a plain word (option empty), or a target option with its value (--ip-file FILE, --sections).
struct Item {
    std::string option;
    std::string value;
};

struct ParsedCommand {
    const VerbTable* verb = nullptr;  // null: the program itself (window, headless, --init ...)
    bool help = false;
    std::map<std::string, std::string> values;  // options with a value, by full name ("--url2")
    std::set<std::string> flags;                // flags given, by name
    std::vector<Item> items;                    // after the verb: words and target options in order
    std::vector<std::string> programWords;      // without a verb: words that are no option
    std::vector<std::string> secretValues;      // the values of secret options (see blankSecretArguments)

    bool has(std::string_view flag) const { return flags.count(std::string(flag)) != 0; }
    const std::string* value(std::string_view name) const {
        auto it = values.find(std::string(name));
        return it == values.end() ? nullptr : &it->second;
    }
    // The plain words after the verb, in order.
    std::vector<std::string> words() const;
};

// What the command line must be.
enum class Expect {
    Any,   // a verb, or the program's own options (the binary's command line)
    Verb,  // a verb ("no verb given", "unknown verb 'X'")
};

// Parses the arguments (without the program name). Throws UsageError.
ParsedCommand parseCommandLine(const std::vector<std::string>& args, Expect expect = Expect::Any);

// The first word that is no option and no option's value: the verb's place. Empty when none.
std::string verbWord(const std::vector<std::string>& args);

// Help generated from the tables.
void printProgramHelp(FILE* out);
void printVerbHelp(const VerbTable& verb, FILE* out);
// The usage line of a verb ("tarnixtool [GLOBAL OPTIONS] mining resume|suspend TARGET...").
std::string verbSynopsis(const VerbTable& verb);
// Every option name a verb takes (numbered families spelled out), globals included.
std::vector<std::string> optionNames(const VerbTable& verb);

// Help texts shared with the verbs' documentation.
extern const char* const kTargetHelp;

}  // namespace tarnix::cli
