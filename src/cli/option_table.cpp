/*
 * Holds the tables of verbs, global options and program options, parses the command line against
 * them and prints help from them, so each table entry is both a parser rule and its help text.
 * parseCommandLine finds the verb with verbIndex. With Expect::Any and no known verb, the words go
 * to parseProgram, which takes program options plus only --home and --lang. Otherwise the globals
 * before the verb are read, the verb is looked up, and each earlier global is checked against the
 * verb's globals bit mask. The words after the verb are then read as verb options, target options,
 * allowed globals or plain words. take stores each option by its kind, and checkGlobalValues
 * checks --workers and --lang last.
 */
#include "cli/option_table.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

#include "common/strings.h"
#include "diagnostics/crash_handler.h"

namespace tarnix::cli {
namespace {

// Bit mask of the globals every operation verb accepts. The parser tests it against
// GlobalSpec::bit, and globalsSynopsis shows the same set.
constexpr unsigned kOperationGlobals =
    kHome | kAccount | kWorkers | kJson | kYes | kDryRun | kLang | kPasswordStdin | kSort;

// Shared output section of every verb built by operationVerb. printProgramHelp also prints it at
// the end of the program help.
const char* const kOperationOutput =
    "Output: one line 'ADDRESS RESULT' per target as it finishes (--sort: in target order at the\n"
    "end); RESULT is Success, Transferred, Upgrading, 'Failed: REASON' or 'Unknown: REASON' (the\n"
    "request went out and no answer came: the miner may have acted). With --json one object a line,\n"
    "{\"ip\": \"...\", \"result\": \"...\", \"ok\": true|false|null, \"reason\": \"...\"} (null: unknown;\n"
    "\"applied\": [...] names the steps a partly applied change took). At the end a summary on\n"
    "standard error ('N succeeded, N failed, N unknown' with their first causes); a progress line on\n"
    "standard error when it is a terminal. Control characters a miner sends are shown escaped.\n"
    "Ctrl-C: targets not yet sent to read 'Failed: stopped before sending', miners awaiting their\n"
    "answer 'Unknown: stopped after sending', upgrades in progress 'Upgrading: stopped'.\n"
    "Exit status: 0 every miner succeeded, 1 any failed, 3 none failed but some are unknown,\n"
    "2 bad usage or input (nothing sent).\n";

// Printed in the help of each verb whose changesMiners is set, and at the end of the program help.
const char* const kChangeNote =
    "Before more than one address is changed the verb asks on a terminal ('Continue? [y/N]');\n"
    "without a terminal it needs --yes. --dry-run prints what each address would be sent and\n"
    "sends nothing.\n";

// Builds an operation verb: family Operation, this bit mask of globals, targets accepted,
// changesMiners set and the shared output text. Callers adjust the result afterwards where a verb
// differs, as freq and export-log do.
VerbTable operationVerb(std::string_view name, std::string_view parameter, std::vector<std::string_view> choices,
                        std::string_view summary, std::vector<OptionSpec> options = {}, std::string_view synopsis = {},
                        std::string_view details = {}) {
    VerbTable v{name, VerbFamily::Operation, parameter, std::move(choices), summary, std::move(options)};
    v.globals = kOperationGlobals;
    v.targets = true;
    v.changesMiners = true;
    v.synopsis = synopsis;
    v.details = details;
    v.output = kOperationOutput;
    return v;
}

// The order of push_back is the order of the Verbs list in the program help and the order findVerb
// searches. It runs once, through the static in verbTables.
std::vector<VerbTable> buildTables() {
    std::vector<VerbTable> t;

    VerbTable detect{"detect",
                     VerbFamily::Detect,
                     "ADDRESS...",
                     {},
                     "print 'ADDRESS VERSION AUX' (API version, auxiliary number in hex) for each miner"};
    detect.synopsis = "ADDRESS...";
    // A wrapper that always passes --yes or --dry-run may call the verbs that change nothing.
    detect.globals |= kYes | kDryRun;
    detect.output =
        "Version 0 means no answer. Exit status: 0 the miners were asked, 2 bad usage or an unreadable\n"
        "settings file.\n";
    t.push_back(detect);

    // Scan's own --json (a file) sits in its option list, and findOption on the verb options runs
    // before the globals are looked at. So after the verb, --json takes a value, while before the
    // verb it is the global flag.
    VerbTable scan{"scan",
                   VerbFamily::Scan,
                   "",
                   {},
                   "one scan cycle over the targets; the miners that answer as CSV (as Export writes it),\n"
                   "as the /datatable JSON document, or as a table",
                   {{"--csv", OptionKind::Value, "FILE",
                     "the rows as the window's Export writes them: the titles of the columns of\n"
                     "ListColumnDisplaySel, then one line per miner (CR LF; fields with a comma,\n"
                     "a quotation mark or a line break quoted); '-' for standard output"},
                    {"--json", OptionKind::Value, "FILE",
                     "the data-table document of /datatable (every cell of every miner);\n"
                     "'-' for standard output; before the verb (without FILE): as --format json"},
                    {"--format", OptionKind::Value, "table|csv|json",
                     "the same on standard output; 'table' (the default) aligns the columns"}}};
    // Scan has no --account, --sort or change note: an --account before the verb is refused as not
    // an option of scan, and after it as an unknown option.
    scan.globals = kHome | kAccount | kWorkers | kJson | kLang | kPasswordStdin | kYes | kDryRun;
    scan.targets = true;
    scan.synopsis = "[--csv FILE|--json FILE|--format F] TARGET...";
    scan.details = "Miners that answer are listed in the order of the targets.\n";
    scan.output =
        "Exit status: 0 the scan ran (also when no miner answered), 1 the output could not be\n"
        "written, 2 bad usage or input (nothing sent). A progress line on standard error when it is a\n"
        "terminal.\n";
    t.push_back(scan);

    t.push_back(operationVerb("reboot", "", {}, "reboot the miners"));
    t.push_back(operationVerb("mining", "resume|suspend", {"resume", "suspend"}, "resume or suspend mining"));
    t.push_back(operationVerb("dhcp", "", {}, "restore the miners' network settings to DHCP"));
    t.push_back(operationVerb("factory-reset", "", {}, "restore the miners' factory settings"));
    t.push_back(operationVerb("leds", "flash|normal", {"flash", "normal"}, "flash the LEDs, or return them to normal"));
    t.push_back(
        operationVerb("power-mode", "normal|low|high", {"normal", "low", "high"}, "switch the performance mode"));
    t.push_back(operationVerb("web-pools", "enable|disable", {"enable", "disable"},
                              "allow or forbid the pool configuration on the miners' web pages"));
    {
        // The parameter is a word, not an option. Its range comes from the settings, so no choices
        // are listed here.
        VerbTable freq =
            operationVerb("freq", "PERCENT", {},
                          "adjust the target frequency by a signed percentage of the production target", {}, {},
                          "PERCENT: a whole number from FreqAdjustPercentMinimum to FreqAdjustPercentMaximum\n"
                          "(section TOOL of system.ini; default -10 to 100).\n");
        // Lets a signed number such as "-5" stand as the first word after the verb instead of
        // being refused as an unknown single-dash option.
        freq.numericParameter = true;
        t.push_back(freq);
    }
    t.push_back(
        operationVerb("api", "enable|disable", {"enable", "disable"}, "switch the miners' query API on or off"));
    t.push_back(operationVerb("fast-boot", "enable|disable", {"enable", "disable"}, "switch fast boot on or off"));
    {
        // The --dir option is the only verb option of export-log. Its synopsis replaces the
        // generic "[OPTIONS] TARGET..." in verbSynopsis.
        VerbTable exportLog = operationVerb(
            "export-log", "", {}, "store each miner's log archive as DIR/ADDRESS.YYYYmmddHHMMSS.tgz",
            {{"--dir", OptionKind::Value, "DIR", "an existing folder (required)"}}, "--dir DIR TARGET...");
        exportLog.changesMiners = false;  // reads the miners only: no question (--yes is accepted)
        t.push_back(exportLog);
    }
    // The slot count 3 makes --url1 to --url3, --worker1 to --worker3 and so on: findOption
    // accepts the family name plus one digit, and optionHead shows it as --urlN. The trailing
    // "false, true" of --pwd mark it as shown in help and secret, so take registers its value as a
    // secret.
    t.push_back(operationVerb(
        "pools", "", {}, "set the coin type and up to three pools with their workers",
        {{"--coin", OptionKind::Value, "BTC|DCR|HC", "coin type (default: CoinType of the settings)"},
         {"--url", OptionKind::Value, "URL", "pool N (1, 2, 3) takes part; pool 1 is required", 3},
         {"--worker", OptionKind::Value, "NAME", "worker of pool N (required with --urlN)", 3},
         {"--pwd", OptionKind::Value, "P", "password of pool N (default: PwdN of the settings)", 3, false, true},
         {"--suffix", OptionKind::Value, "none|ip|custom|custom-ip",
          "what follows the worker name: nothing, '.' and the address suffix\n"
          "(IPSuffixSel), '.' and --customN, or '.', --customN, 'x' and the address\n"
          "suffix (default none)",
          3},
         {"--custom", OptionKind::Value, "TEXT", "the custom suffix: letters and digits, at most 32", 3}},
        "[--coin C] --url1 URL --worker1 NAME [OPTIONS] TARGET..."));
    // --old and --new are secret like --pwd, so their values also go to secretValues.
    t.push_back(
        operationVerb("password", "", {}, "change the password of a miner account",
                      {{"--account", OptionKind::Value, "ACC", "admin, super, user1, user2 or user3 (required)"},
                       {"--old", OptionKind::Value, "OLD", "the old password", 0, false, true},
                       {"--new", OptionKind::Value, "NEW",
                        "the new password; without --old and --new the old and the new password are\n"
                        "read as two lines from standard input (the new one at most 32 bytes)",
                        0, false, true}},
                      "--account ACC [--old OLD --new NEW] TARGET..."));
    t.push_back(operationVerb(
        "permissions", "", {}, "set the permission levels of the user accounts",
        {{"--user", OptionKind::Value, "L", "level of userN: 0, 1 or 2 (default: UserNSel of section PERM)", 3}},
        "[--user1 L] [--user2 L] [--user3 L] TARGET..."));
    // --liquid and --no-wait are Flags and refuse "=value"; --firmware and --wait-limit take a
    // value either inline or as the next word.
    t.push_back(
        operationVerb("upgrade", "", {}, "transfer a firmware file and follow each miner to its upgrade result",
                      {{"--firmware", OptionKind::Value, "FILE[;FILE...]",
                        "the firmware file (a bundle or a single container), checked and read\n"
                        "once before anything is sent; a bad file: its message, exit status 2.\n"
                        "One file only: several are refused (exit status 2)"},
                       {"--liquid", OptionKind::Flag, "",
                        "confirm a liquid-cooling firmware (it puts the miners in liquid-cooling\n"
                        "mode, which affects their warranty); without it such a file is refused"},
                       {"--no-wait", OptionKind::Flag, "",
                        "end after the transfers: 'Upgrading' (the miner took the image and\n"
                        "installs it) or 'Failed'"},
                       {"--wait-limit", OptionKind::Value, "MINUTES",
                        "give up on a miner that has not reported its result this long after\n"
                        "its transfer (default 30; fractions allowed): its last word is\n"
                        "printed and the exit status is 1"}},
                      "--firmware FILE [--liquid] [--no-wait] [--wait-limit MINUTES] TARGET...",
                      "At most UpgradeThreadsSel + 1 transfers run at once (section SETTING; --workers and\n"
                      "MinerConnections bound them further). Result: Success or Failed once the miner has installed\n"
                      "the image and reported; Transferred (a success) for a miner below API version 7, which\n"
                      "cannot report: the image went over and it installs it.\n"));

    // Listen is not an operation verb: it sets no globals, targets or output of operations here,
    // and its help prints only its own options and details.
    VerbTable listen{
        "listen",
        VerbFamily::Bind,
        "",
        {},
        "record the miners' announcements with their rack places until Ctrl-C",
        {{"--address", OptionKind::Value, "A", "local address to listen on (default 0.0.0.0: every address)"},
         {"--port", OptionKind::Value, "N", "UDP port of the announcements (default 8888)"},
         {"--room", OptionKind::Value, "R", "room of the next place"},
         {"--shelf", OptionKind::Value, "S", "shelf of the next place"},
         {"--layer", OptionKind::Value, "L", "layer of the next place"},
         {"--position", OptionKind::Value, "P", "position of the next place"},
         {"--step", OptionKind::Value, "K",
          "how far POSITION advances per new miner\n"
          "(the counter's defaults: as saved in the list file, else 1)"},
         {"--out", OptionKind::Value, "FILE",
          "the list file (default: setting/ip-binding.ini); its saved rows are kept"},
         {"--count", OptionKind::Value, "N", "end after N new miners"}}};
    listen.details =
        "Each new miner heard becomes a row with the next place ROOM-SHELF-LAYER-POSITION; then\n"
        "POSITION advances by STEP. Each row is printed as it arrives ('ID ADDRESS MAC PLACE TIME'; a\n"
        "miner heard again: its line with 'again') and the list is saved a few times a second and at\n"
        "the end. Datagrams that are not announcements (an IPv4 address after 'IP:', six hexadecimal\n"
        "pairs after 'MAC:') make no row; they are counted in the last line.\n";
    listen.output = "Exit status: 0 ended normally, 1 the list could not be saved, 2 bad usage.\n";
    t.push_back(listen);

    // The three sub-commands are the parameter word with fixed choices. The options are shared by
    // all three, so --save and --netmask are accepted by the parser even where they do not apply.
    VerbTable bind{"bind",
                   VerbFamily::Bind,
                   "scan|set-ip|reboot",
                   {"scan", "set-ip", "reboot"},
                   "the operations over the binding list (setting/ip-binding.ini)",
                   {{"--list", OptionKind::Value, "FILE", "the binding list (default: setting/ip-binding.ini)"},
                    {"--netmask", OptionKind::Value, "M", "network mask of the static addresses"},
                    {"--gateway", OptionKind::Value, "G", "gateway of the static addresses"},
                    {"--broadcast", OptionKind::Value, "B", "broadcast address of the static addresses"},
                    {"--dns", OptionKind::Value, "D",
                     "name servers, separated by single blanks (the network's defaults:\n"
                     "section NETWORK of system.ini)"},
                    {"--save", OptionKind::Flag, "", "(scan) write the found miners to the list file"}}};
    // Bind leaves out --account, --json and --sort, so they are refused before and after the verb.
    bind.globals = kHome | kWorkers | kYes | kDryRun | kLang | kPasswordStdin;
    bind.changesMiners = true;  // set-ip and reboot
    bind.synopsis = "scan|set-ip|reboot [OPTIONS] [TARGET...]";
    bind.details =
        "  scan     find the miners at the checked IP sections (or the TARGETs) and list them, one line\n"
        "           'ADDRESS MAC' each; with --save the list file is replaced by what was found\n"
        "  set-ip   give every listed miner its destination address (it takes effect after a reboot);\n"
        "           one line 'SOURCE DESTINATION RESULT' per row\n"
        "  reboot   reboot every listed miner; one line 'SOURCE RESULT' per row\n"
        "set-ip and reboot change the miners; scan only asks them.\n";
    bind.output = "Exit status: 0 every row succeeded, 1 any failed, 2 bad usage or input (nothing sent).\n";
    t.push_back(bind);

    // "status" is the only choice. --preview is a Flag of the verb, not a global.
    VerbTable automation{"automation",
                         VerbFamily::Automation,
                         "status",
                         {"status"},
                         "what the automation holds and counts, or (--preview) what its rules would do now",
                         {{"--preview", OptionKind::Flag, "",
                           "scan once and show what the rules would do on the fleet now (sends nothing)"}}};
    // No --yes or --dry-run here: a wrapper that always passes them cannot call automation.
    automation.globals = kHome | kJson | kLang;
    automation.synopsis = "status [--preview]";
    automation.details =
        "  status   what the automation of this program folder remembers (automation/kept-state.txt,\n"
        "           written by the window or the service each cycle): one line per miner it holds or\n"
        "           counts, 'ADDRESS held REASON[,REASON] restores-to ACTION cool-down-until TIME\n"
        "           actions-24h N'; nothing is scanned or sent. The rules' state goes to standard error.\n"
        "  status --preview\n"
        "           one scan cycle over the checked IP sections (as monitoring scans them), then one\n"
        "           line per miner a rule would act on: 'ADDRESS RULE ACTION DETAIL', or 'ADDRESS RULE\n"
        "           ACTION held: REASON DETAIL' for one a guard would hold back; nothing is sent.\n"
        "           A watchdog condition shows as soon as it holds (monitoring waits for Cycles\n"
        "           cycles); cool-downs and daily caps start empty. The rules' state (on or off, dry\n"
        "           run, the curtailment window in force, miners scanned) goes to standard error.\n";
    automation.output =
        "With --json one object a line: {\"ip\", \"rule\", \"action\", \"held\", \"detail\"}.\n"
        "Exit status: 0 the scan ran, 2 bad usage, an empty scan list or a settings file that cannot be read.\n";
    t.push_back(automation);

    // Sections sets no globals bit mask here, and it has no targets, so --ip-file and --sections
    // are not target options after this verb. A "--sections" after "sections" is refused as
    // unknown.
    VerbTable sections{"sections",
                       VerbFamily::Sections,
                       "list|add|remove|check|uncheck",
                       {"list", "add", "remove", "check", "uncheck"},
                       "the scan list (setting/ip.ini), as the window's IP range manager edits it",
                       {{"--remark", OptionKind::Value, "TEXT", "(add) the section's comment (default: empty)"},
                        {"--off", OptionKind::Flag, "", "(add) add the section unchecked (not scanned)"}}};
    sections.synopsis = "list | add START-END [--remark TEXT] [--off] | remove N | check N | uncheck N";
    sections.details =
        "  list          one line per section: 'N [x] START ~ END  REMARK' ([ ] when unchecked)\n"
        "  add A-B       append the range from A to B (a single address: A); checked unless --off\n"
        "  remove N      remove section N (as listed); an imported address file's copy is removed too\n"
        "  check N, uncheck N\n"
        "                take section N in or out of the scan\n";
    sections.output = "Exit status: 0 done, 1 the file could not be written, 2 bad usage or input.\n";
    t.push_back(sections);

    // The Settings family is also what lets a value such as "-5" pass the single-dash check in
    // parseCommandLine.
    VerbTable settings{"settings",
                       VerbFamily::Settings,
                       "list|get|set",
                       {"list", "get", "set"},
                       "read or change a key of setting/system.ini, checked against its type and range"};
    settings.synopsis = "list | get KEY | set KEY VALUE";
    settings.details =
        "  list          every key with its section, value, type and range (passwords and keys as ***)\n"
        "  get KEY       the key's value (the default when the file does not hold it)\n"
        "  set KEY VALUE write the key after checking its type and range; VALUE '-' reads one line\n"
        "                from standard input (for passwords and keys)\n"
        "KEY is the key's name (LangTypeSel) or SECTION.KEY; letter case does not matter.\n";
    settings.output = "Exit status: 0 done, 1 the file could not be written, 2 bad usage or input.\n";
    t.push_back(settings);

    // "fleet|ADDRESS" has no fixed choices because ADDRESS is free text. --section is a verb
    // option and takes a value, unlike the target flag --sections of operation verbs.
    VerbTable history{"history",
                      VerbFamily::History,
                      "fleet|ADDRESS",
                      {},
                      "the kept history of the fleet, a miner or an IP section (default: the last 24 h as a table)",
                      {{"--format", OptionKind::Value, "table|csv|json", "output format (default: table)"},
                       {"--from", OptionKind::Value, "TIME", "start of the span (default: 24 hours before --to)"},
                       {"--to", OptionKind::Value, "TIME", "end of the span (default: now)"},
                       {"--step", OptionKind::Value, "STEP",
                        "means over buckets of STEP (300, 5m, 1h, 1d); 0 or raw: every stored point\n"
                        "(default: raw for csv and json; for a table about 100 rows)"},
                       {"--section", OptionKind::Value, "N",
                        "instead of fleet or ADDRESS: the miners of IP section N (as 'sections list'\n"
                        "numbers them), their hash rates and powers added"}}};
    history.synopsis = "[--format table|csv|json] [--from TIME] [--to TIME] [--step STEP] [fleet|ADDRESS|--section N]";
    history.details =
        "  fleet         the fleet's totals: hash rate, power, miners by status (the default)\n"
        "  ADDRESS       one miner: status, hash rates, hottest board, fan, power, reject rate\n"
        "TIME: 2026-12-13T10:00:00Z (UTC unless a zone such as +02:00 follows), 2026-12-13, seconds\n"
        "since 1970, now, or an age: -24h, -7d, -90m. Times are printed in UTC. The history is the\n"
        "one a monitoring tool of this program folder keeps (history/history.sqlite).\n";
    history.output =
        "Exit status: 0 printed (an empty span too), 1 no history of that miner or no history kept,\n"
        "2 bad usage or input.\n";
    t.push_back(history);

    // The service's users, API tokens and audit trail (setting/access.sqlite).
    VerbTable users{"users",
                    VerbFamily::Access,
                    "list|add|remove|passwd|disable|enable",
                    {"list", "add", "remove", "passwd", "disable", "enable"},
                    "the people who may log in to the HTTP service, with their roles",
                    {{"--role", OptionKind::Value, "viewer|operator|admin",
                      "(add) viewer reads; operator reads and acts (reboot, LEDs, mining, power\n"
                      "mode); admin also configures and administers"},
                     {"--sections", OptionKind::Value, "N,N...",
                      "(add) only the miners of these IP sections (as 'sections list' numbers them)"}}};
    // Users, tokens and audit accept only --home, --json and --lang among the globals.
    users.globals = kHome | kJson | kLang;
    users.synopsis =
        "list | add NAME --role ROLE [--sections N,N...] | remove NAME | passwd NAME | disable NAME | enable NAME";
    users.details =
        "  list          one line per user: 'NAME ROLE SECTIONS' ('all' for no limit), 'disabled' when so\n"
        "  add NAME      a new user; the password is asked twice on a terminal, else read as one line\n"
        "                from standard input (at least 8 characters)\n"
        "  passwd NAME   a new password, read the same way; the user's logins end\n"
        "  disable NAME, enable NAME, remove NAME\n"
        "Passwords are kept as Argon2id hashes in setting/access.sqlite (0600); every change goes to\n"
        "the audit trail.\n";
    users.output = "Exit status: 0 done, 1 the store could not be changed, 2 bad usage or input.\n";
    t.push_back(users);

    VerbTable tokens{
        "tokens",
        VerbFamily::Access,
        "list|add|revoke",
        {"list", "add", "revoke"},
        "API tokens of the HTTP service for scripts and scrapers (Authorization: Bearer)",
        {{"--role", OptionKind::Value, "viewer|operator|admin", "(add) the token's role"},
         {"--sections", OptionKind::Value, "N,N...", "(add) only the miners of these IP sections"},
         {"--expires", OptionKind::Value, "AGE", "(add) it stops after AGE: 90d, 12h, 30m (default: never)"}}};
    tokens.globals = kHome | kJson | kLang;
    tokens.synopsis = "list | add NAME --role ROLE [--sections N,N...] [--expires AGE] | revoke NAME";
    tokens.details =
        "  list          one line per token: 'NAME ROLE SECTIONS EXPIRES STATE'\n"
        "  add NAME      a new token; its secret is printed once on standard output and kept only as\n"
        "                a digest: copy it now\n"
        "  revoke NAME   the token stops at once\n";
    tokens.output = "Exit status: 0 done, 1 the store could not be changed, 2 bad usage or input.\n";
    t.push_back(tokens);

    VerbTable audit{"audit",
                    VerbFamily::Access,
                    "",
                    {},
                    "the audit trail of the service and these verbs: logins, users, tokens, operations",
                    {{"--from", OptionKind::Value, "TIME", "start of the span (default: 7 days before --to)"},
                     {"--to", OptionKind::Value, "TIME", "end of the span (default: now)"},
                     {"--user", OptionKind::Value, "NAME", "only what NAME did (token:NAME for a token)"}}};
    audit.globals = kHome | kJson | kLang;
    audit.synopsis = "[--from TIME] [--to TIME] [--user NAME]";
    audit.details =
        "One line per entry: 'TIME ACTOR ADDRESS ACTION TARGET OUTCOME DETAIL' (UTC). TIME as for\n"
        "history: 2026-12-13T10:00:00Z, 2026-12-13, seconds since 1970, now, or an age: -7d.\n";
    audit.output = "With --json one object a line.\nExit status: 0 printed, 1 no trail kept, 2 bad usage.\n";
    t.push_back(audit);
    return t;
}

// Each byte goes through unsigned char, because std::tolower on a negative char value is
// undefined. Bytes outside ASCII are changed only as the C locale allows.
std::string lowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Accepts an optional sign and then one to nine digits, which keeps the number within int. For
// example "-10" and "+7" are accepted, while "-", "" and "1234567890" are refused.
bool isSignedWhole(const std::string& text) {
    size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (i == text.size() || text.size() - i > 9) return false;
    return std::all_of(text.begin() + static_cast<long>(i), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The option of the list that `name` spells (a numbered family member: its full name).
const OptionSpec* findOption(const std::vector<OptionSpec>& options, const std::string& name) {
    // A plain option (slots 0) must match exactly. A numbered family matches its name plus one
    // digit from 1 to slots: with "--url" and 3 slots, "--url2" matches, while "--url", "--url4"
    // and "--url10" (wrong length) do not.
    for (const OptionSpec& o : options) {
        if (o.slots == 0) {
            if (name == o.name) return &o;
            continue;
        }
        if (name.size() != o.name.size() + 1 || name.compare(0, o.name.size(), o.name) != 0) continue;
        const char digit = name.back();
        if (digit >= '1' && digit < '1' + o.slots) return &o;
    }
    return nullptr;
}

// An option as the tables name it: "-y" is "--yes", as package tools spell it. Only words in an
// option's place are read so; an option's value is taken as it stands.
const std::string& optionWord(const std::string& arg) {
    // A function-local static, so the returned reference stays valid after the call. Any other
    // word is returned as the caller's own reference.
    static const std::string kYesOption = "--yes";
    return arg == "-y" ? kYesOption : arg;
}

const GlobalSpec* findGlobal(const std::string& name) {
    for (const GlobalSpec& g : globalOptions())
        if (name == g.option.name) return &g;
    return nullptr;
}

// Splits at the first '=' only: "--dir=a=b" gives "--dir" and "a=b", and "--dir=" gives an empty
// value that is present, not absent.
std::pair<std::string, std::optional<std::string>> splitOption(const std::string& arg) {
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) return {arg, std::nullopt};
    return {arg.substr(0, eq), arg.substr(eq + 1)};
}

// Takes one option (and its value) into the command; `prefix` names the verb in messages.
void take(ParsedCommand& c, const OptionSpec& spec, const std::string& name,
          const std::optional<std::string>& inlineValue, const std::vector<std::string>& args, size_t& i,
          const std::string& prefix) {
    // An inline value wins. Otherwise the next word is taken as it stands, even if it starts with
    // "--", and the caller's index moves past it. A missing word is a usage error.
    auto valueOf = [&]() -> std::string {
        if (inlineValue) return *inlineValue;
        if (i + 1 >= args.size()) throw UsageError(prefix + name + " needs a value");
        return args[++i];
    };
    switch (spec.kind) {
        case OptionKind::Flag:
        case OptionKind::TargetFlag:
            // Flags refuse an inline value, so "--yes=1" is an error rather than a silent flag.
            if (inlineValue) throw UsageError(prefix + name + " takes no value");
            if (spec.kind == OptionKind::Flag) {
                c.flags.insert(name);
            } else {
                // Target flags go into items in order, next to the plain words and --ip-file, so
                // the targets keep the order in which they were given.
                c.items.push_back({name, ""});
            }
            break;
        case OptionKind::Value:
            // A repeated option keeps its last value.
            c.values[name] = valueOf();
            if (spec.secret) {
                // The stored copy is the one registered, so every secret value is recorded both
                // for crash dumps and in secretValues.
                addCrashDumpSecret(c.values[name]);
                c.secretValues.push_back(c.values[name]);
            }
            break;
        case OptionKind::Target:
            c.items.push_back({name, valueOf()});
            break;
        // Never consumes the next word: "--crash-test" alone is a flag, and only
        // "--crash-test=VALUE" carries a value.
        case OptionKind::FlagOrValue:
            if (inlineValue) {
                c.values[name] = *inlineValue;
            } else {
                c.flags.insert(name);
            }
            break;
    }
}

// For example "Reboot" gives the hint "did you mean 'reboot'". A word already in lower case never
// gets a hint.
std::string unknownArgument(const std::string& arg) {
    // A verb typed in another letter case is named.
    const std::string lower = lowerCase(arg);
    const bool verbInOtherCase = lower != arg && findVerb(lower) != nullptr;
    return "unknown argument '" + arg + "'" + (verbInOtherCase ? " (did you mean '" + lower + "'?)" : std::string()) +
           "; tarnixtool --help lists the options and verbs";
}

// Runs after all options are read, so a value given twice is checked in its last form.
void checkGlobalValues(const ParsedCommand& c) {
    if (const std::string* workers = c.value("--workers")) {
        const std::string& w = *workers;
        // Only digits are allowed, at most nine of them, which keeps std::stoi within int. Empty
        // text, signs and 0 are refused; "007" passes as 7.
        if (w.empty() || w.size() > 9 || w.find_first_not_of("0123456789") != std::string::npos || std::stoi(w) < 1)
            throw UsageError("--workers needs a whole number from 1 to 5000");
    }
    if (const std::string* lang = c.value("--lang")) {
        if (*lang != "en" && *lang != "zh") throw UsageError("--lang must be en or zh, not '" + *lang + "'");
    }
}

// The path without a verb. Here "-V" is read as --version, and any word not starting with "--" is
// an error, since there is no verb to take it.
ParsedCommand parseProgram(const std::vector<std::string>& args) {
    ParsedCommand c;
    for (size_t i = 0; i < args.size(); ++i) {
        static const std::string kVersionOption = "--version";
        const std::string& arg = args[i] == "-V" ? kVersionOption : args[i];
        if (arg == "--help" || arg == "-h") {
            c.help = true;
            continue;
        }
        if (!startsWith(arg, "--")) throw UsageError(unknownArgument(arg));
        const auto [name, inlineValue] = splitOption(arg);
        if (const OptionSpec* spec = findOption(programOptions(), name)) {
            take(c, *spec, name, inlineValue, args, i, "");
            continue;
        }
        const GlobalSpec* g = findGlobal(name);
        // Without a verb only --home and --lang of the globals make sense, so for example
        // "--workers 5" alone is refused as an unknown argument.
        if (g != nullptr && (g->bit & (kHome | kLang)) != 0) {
            take(c, g->option, name, inlineValue, args, i, "");
            continue;
        }
        throw UsageError(unknownArgument(arg));
    }
    checkGlobalValues(c);
    return c;
}

}  // namespace

// Shared by the help of every verb that takes targets and by the program help.
const char* const kTargetHelp =
    "Targets (each address once, in the order first given):\n"
    "  a.b.c.d            one address\n"
    "  a.b.c.d-a.b.c.e    every address from the first to the last, inclusive\n"
    "  a.b.c.d/N          the host addresses of the block (without its first and last for N <= 30)\n"
    "  --ip-file FILE     one target of these forms a line; blank lines and '#' comments skipped\n"
    "  --sections         the checked sections of setting/ip.ini\n";

// Built on the first call and kept for the life of the process; the pointers findVerb returns stay
// valid.
const std::vector<VerbTable>& verbTables() {
    static const std::vector<VerbTable> kTables = buildTables();
    return kTables;
}

// The match is exact and case-sensitive. unknownArgument uses this to offer the lower-case
// spelling.
const VerbTable* findVerb(std::string_view name) {
    for (const VerbTable& v : verbTables())
        if (v.name == name) return &v;
    return nullptr;
}

// The order here is the order of the global options in help and in every verb synopsis.
const std::vector<GlobalSpec>& globalOptions() {
    static const std::vector<GlobalSpec> kGlobals = {
        {{"--home", OptionKind::Value, "DIR",
          "program folder (default: $TARNIXTOOL_HOME, else the executable's folder);\n"
          "keys, time-outs and settings come from DIR/setting/system.ini"},
         kHome},
        {{"--account", OptionKind::Value, "NAME",
          "working account (default: AccountName); its password is\n"
          "$TARNIXTOOL_PASSWORD, else the account name (before the verb only)"},
         kAccount},
        {{"--password-stdin", OptionKind::Flag, "",
          "read the working account's password as the first line of standard input"},
         kPasswordStdin},
        {{"--workers", OptionKind::Value, "N", "miners handled at once (default: MinerConnections; at most 5000)"},
         kWorkers},
        {{"--json", OptionKind::Flag, "",
          "one JSON object a line: {\"ip\": \"...\", \"result\": \"...\", \"ok\": true|false|null,\n"
          "\"reason\": \"...\"}"},
         kJson},
        {{"--yes", OptionKind::Flag, "",
          "change more than one address without asking (needed without a terminal; also -y);\n"
          "accepted and ignored by the verbs that change nothing"},
         kYes},
        {{"--dry-run", OptionKind::Flag, "",
          "print what each address would be sent; send nothing (accepted and ignored by\n"
          "the verbs that change nothing)"},
         kDryRun},
        {{"--sort", OptionKind::Flag, "",
          "print the result lines in the order of the targets, once all are done\n"
          "(default: each as its miner finishes)"},
         kSort},
        {{"--lang", OptionKind::Value, "en|zh", "language of this run (overrides LangTypeSel)"}, kLang},
    };
    return kGlobals;
}

const std::vector<OptionSpec>& programOptions() {
    // The last two entries are hidden: they are parsed like the others, but printOptionLines skips
    // them.
    static const std::vector<OptionSpec> kProgram = {
        {"--init", OptionKind::Flag, "", "create the program folders and the log configuration, then exit"},
        {"--headless", OptionKind::Flag, "",
         "monitor without a window and serve the HTTP data table (/datatable),\n"
         "/metrics (Prometheus), /api/v1/miners (JSON) and, for users and tokens,\n"
         "the operations API (docs/server.md);\n"
         "the status line is printed after every scan cycle"},
        {"--once", OptionKind::Flag, "", "with --headless: one scan cycle, then the data-table JSON on stdout"},
        {"--http-bind", OptionKind::Value, "ADDR",
         "address of the HTTP data table, headless or with the window (default 0.0.0.0)"},
        {"--http-port", OptionKind::Value, "N",
         "port of the HTTP data table, headless or with the window (default: HttpPort)"},
        {"--monitor", OptionKind::Flag, "",
         "with the window: start monitoring as it opens (as OnStartupSel=1 does),\n"
         "so a farm PC that starts the tool shows the fleet without a click"},
        {"--tls-cert", OptionKind::Value, "FILE",
         "with --headless: serve HTTPS (TLS 1.2 and later) with this PEM certificate\n"
         "(default: [HTTP] TlsCertificate); needs --tls-key"},
        {"--tls-key", OptionKind::Value, "FILE", "the certificate's PEM key (default: [HTTP] TlsKey)"},
        {"--version", OptionKind::Flag, "", "print the version and exit"},
        {"--screenshot", OptionKind::Value, "FILE", "", 0, true},
        {"--crash-test", OptionKind::FlagOrValue, "", "", 0, true},
    };
    return kProgram;
}

// Items with an empty option are the plain words after the verb. Target options are left out, and
// the order is the order given.
std::vector<std::string> ParsedCommand::words() const {
    std::vector<std::string> out;
    for (const Item& item : items)
        if (item.option.empty()) out.push_back(item.value);
    return out;
}

// Where the verb stands among the words (args.size() when there is none).
static size_t verbIndex(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (startsWith(arg, "-")) {
            if (arg.find('=') != std::string::npos) continue;
            const GlobalSpec* g = findGlobal(arg);
            const OptionSpec* p = findOption(programOptions(), arg);
            const OptionSpec* spec = g != nullptr ? &g->option : p;
            if (spec != nullptr && spec->kind == OptionKind::Value) ++i;
            continue;
        }
        return i;
    }
    return args.size();
}

// Returns the empty string when no verb is given, which findVerb does not match.
std::string verbWord(const std::vector<std::string>& args) {
    const size_t i = verbIndex(args);
    return i < args.size() ? args[i] : std::string();
}

ParsedCommand parseCommandLine(const std::vector<std::string>& givenArgs, Expect expect) {
    // `tarnixtool help [VERB]` is `tarnixtool [VERB] --help`, and -V is --version, as users of other
    // tools type them.
    std::vector<std::string> args = givenArgs;
    // "tarnixtool help reboot" becomes ["reboot", "--help"], and "tarnixtool help" becomes
    // ["--help"]. With no verb, that then takes the program path.
    if (const size_t i = verbIndex(args); i < args.size() && args[i] == "help") {
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
        args.push_back("--help");
    }
    // Only Expect::Any falls back to program options. Any other expectation requires a verb, and
    // the loops below raise "no verb given" or "unknown verb".
    if (expect == Expect::Any && findVerb(verbWord(args)) == nullptr) return parseProgram(args);

    ParsedCommand c;
    std::vector<const GlobalSpec*> before;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        // This loop reads the globals before the verb. The first word without a dash ends it and
        // is taken as the verb, because take has already consumed each option's value word.
        const std::string& arg = optionWord(args[i]);
        if (arg == "--help" || arg == "-h") {
            c.help = true;  // with a verb: the verb's help
            continue;
        }
        if (!startsWith(arg, "-")) break;
        // A single-dash word other than "-y", "-h" or "--help" is unknown before the verb.
        if (!startsWith(arg, "--")) throw UsageError("unknown option '" + arg + "'");
        const auto [name, inlineValue] = splitOption(arg);
        const GlobalSpec* g = findGlobal(name);
        if (g == nullptr) throw UsageError("unknown option '" + arg + "'");
        take(c, g->option, name, inlineValue, args, i, "");
        before.push_back(g);
    }
    // Every word was an option or a value, so there is no verb.
    if (i >= args.size()) throw UsageError("no verb given");
    c.verb = findVerb(args[i]);
    if (c.verb == nullptr) throw UsageError("unknown verb '" + args[i] + "'");
    const VerbTable& verb = *c.verb;
    const std::string prefix = std::string(verb.name) + ": ";
    // The globals before the verb are checked only now, since which ones are allowed depends on
    // the verb: "--sort detect" fails here with "detect: --sort is not an option of detect".
    for (const GlobalSpec* g : before)
        if ((verb.globals & g->bit) == 0)
            throw UsageError(prefix + std::string(g->option.name) + " is not an option of " + std::string(verb.name));

    // After "--" every word is plain, even "--help", "-y" or "--ip-file". wordsTaken counts the
    // plain words so far, so only the first one can be a negative number.
    bool optionsEnded = false;
    size_t wordsTaken = 0;
    for (++i; i < args.size(); ++i) {
        const std::string& arg = optionsEnded ? args[i] : optionWord(args[i]);
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && (arg == "--help" || arg == "-h")) {
            c.help = true;
            continue;
        }
        if (!optionsEnded && startsWith(arg, "--")) {
            const auto [name, inlineValue] = splitOption(arg);
            // Verb options are looked up before target options and globals, so a verb option with
            // the name of a global is what the word means after that verb.
            if (const OptionSpec* spec = findOption(verb.options, name)) {
                take(c, *spec, name, inlineValue, args, i, prefix);
                continue;
            }
            // Target options exist only for verbs with targets. --ip-file takes a value like any
            // Value option; --sections takes none.
            if (verb.targets && (name == "--ip-file" || name == "--sections")) {
                const OptionSpec spec{name, name == "--ip-file" ? OptionKind::Target : OptionKind::TargetFlag};
                take(c, spec, name, inlineValue, args, i, prefix);
                continue;
            }
            const GlobalSpec* g = findGlobal(name);
            if (g != nullptr && (verb.globals & g->bit) != 0) {
                // --account is an allowed global of operation verbs but is still refused after the
                // verb, with a message saying where it goes.
                if (g->bit == kAccount)
                    throw UsageError(prefix + "--account names the working account and goes before the verb");
                take(c, g->option, name, inlineValue, args, i, prefix);
                continue;
            }
            throw UsageError(prefix + "unknown option '" + arg + "'");
        }
        // A word with a single dash is an option this verb does not know (a negative number is
        // the parameter of a numeric verb, or a value of `settings set`).
        if (!optionsEnded && arg.size() > 1 && arg[0] == '-' &&
            !(verb.numericParameter && wordsTaken == 0 && isSignedWhole(arg)) &&
            !(verb.family == VerbFamily::Settings && arg.find_first_of("0123456789") == 1))
            throw UsageError(prefix + "unknown option '" + arg + "'");
        // Plain words are kept with an empty option name. With freq, "-5" passes as the first word
        // but not as a later one; with settings, "-3" passes and "-x" does not.
        c.items.push_back({"", arg});
        ++wordsTaken;
    }
    // The values are checked only after the whole line is read, so a bad --workers anywhere is
    // reported after every unknown-option error.
    checkGlobalValues(c);
    return c;
}

namespace {

// A numbered family shows as "--urlN URL", a flag shows as its name alone and a Value option shows
// as name and placeholder.
std::string optionHead(const OptionSpec& o) {
    std::string head(o.name);
    if (o.slots > 0) head += "N";
    if (!o.value.empty()) {
        head += ' ';
        head += o.value;
    }
    return head;
}

// A head of up to 18 characters shares a line with the first help line, padded to column 21. A
// longer head stands alone and all help lines follow indented 21 spaces, so they align either way.
// An option with empty help prints its head alone.
void printOptionLines(const OptionSpec& o, FILE* out) {
    if (o.hidden) return;
    const std::string head = optionHead(o);
    std::string_view help = o.help;
    std::vector<std::string_view> lines;
    while (!help.empty()) {
        const size_t nl = help.find('\n');
        lines.push_back(help.substr(0, nl));
        help = nl == std::string_view::npos ? std::string_view() : help.substr(nl + 1);
    }
    size_t first = 0;
    if (head.size() <= 18 && !lines.empty()) {
        std::fprintf(out, "  %-18s %.*s\n", head.c_str(), static_cast<int>(lines[0].size()), lines[0].data());
        first = 1;
    } else {
        std::fprintf(out, "  %s\n", head.c_str());
    }
    for (size_t k = first; k < lines.size(); ++k)
        std::fprintf(out, "                     %.*s\n", static_cast<int>(lines[k].size()), lines[k].data());
}

// --password-stdin and --lang are left out to keep the synopsis short; printVerbHelp still lists
// them under the global options.
std::string globalsSynopsis(unsigned globals) {
    std::string s;
    for (const GlobalSpec& g : globalOptions()) {
        if ((globals & g.bit) == 0 || g.bit == kPasswordStdin || g.bit == kLang) continue;
        s += " [";
        s += optionHead(g.option);
        s += ']';
    }
    return s;
}

}  // namespace

// A verb's own synopsis replaces the parameter, [OPTIONS] and TARGET... parts. For reboot it gives
// "tarnixtool [--home DIR] [--account NAME] [--workers N] [--json] [--yes] [--dry-run] [--sort]
// reboot TARGET...".
std::string verbSynopsis(const VerbTable& v) {
    std::string s = "tarnixtool";
    s += globalsSynopsis(v.globals);
    s += ' ';
    s += v.name;
    if (!v.synopsis.empty()) {
        s += ' ';
        s += v.synopsis;
        return s;
    }
    if (!v.parameter.empty()) {
        s += ' ';
        s += v.parameter;
    }
    if (!v.options.empty()) s += " [OPTIONS]";
    if (v.targets) s += " TARGET...";
    return s;
}

// Lists each option name the verb accepts: numbered families expanded (--url1 to --url3), target
// options when it takes targets, then its allowed globals in table order. The alias "-y" is not
// among them.
std::vector<std::string> optionNames(const VerbTable& v) {
    std::vector<std::string> names;
    for (const OptionSpec& o : v.options) {
        if (o.slots == 0) {
            names.emplace_back(o.name);
        } else {
            for (int n = 1; n <= o.slots; ++n) names.push_back(std::string(o.name) + std::to_string(n));
        }
    }
    if (v.targets) {
        names.emplace_back("--ip-file");
        names.emplace_back("--sections");
    }
    for (const GlobalSpec& g : globalOptions())
        if ((v.globals & g.bit) != 0) names.emplace_back(g.option.name);
    return names;
}

// Prints, in order, the usage, the summary lines, the verb options, the details, the target forms,
// the allowed globals, the change note for verbs that change miners, and the output text.
void printVerbHelp(const VerbTable& v, FILE* out) {
    std::fprintf(out, "Usage: %s\n", verbSynopsis(v).c_str());
    std::string_view summary = v.summary;
    while (!summary.empty()) {
        const size_t nl = summary.find('\n');
        // Prints only the current line: its length is the part before the newline, read from the
        // start of the rest of the summary.
        std::fprintf(out, "  %.*s\n", static_cast<int>(summary.substr(0, nl).size()), summary.data());
        summary = nl == std::string_view::npos ? std::string_view() : summary.substr(nl + 1);
    }
    std::fputs("\n", out);
    if (!v.options.empty()) {
        std::fputs("Options:\n", out);
        for (const OptionSpec& o : v.options) printOptionLines(o, out);
        std::fputs("\n", out);
    }
    if (!v.details.empty()) std::fprintf(out, "%.*s\n", static_cast<int>(v.details.size()), v.details.data());
    if (v.targets) std::fprintf(out, "%s\n", kTargetHelp);
    // The remark about --account is shown only for verbs that accept it.
    std::fprintf(out, "Global options (before the verb or after it%s):\n",
                 (v.globals & kAccount) != 0 ? "; --account before it" : "");
    for (const GlobalSpec& g : globalOptions())
        if ((v.globals & g.bit) != 0) printOptionLines(g.option, out);
    std::fputs("\n", out);
    if (v.changesMiners) std::fprintf(out, "%s\n", kChangeNote);
    std::fprintf(out, "%.*s", static_cast<int>(v.output.size()), v.output.data());
}

// Lists every program option, every global option and every verb with its parameter, then the
// target forms, the change note and the operation output. This is the help for the path without a
// verb.
void printProgramHelp(FILE* out) {
    std::fputs(
        "Usage: tarnixtool [--home DIR] [--lang en|zh] [OPTION]\n"
        "       (without an option: the desktop window, when the build has it)\n"
        "       tarnixtool [GLOBAL OPTIONS] VERB [VERB OPTIONS] [TARGET...]\n"
        "\nOptions:\n",
        out);
    for (const OptionSpec& o : programOptions()) printOptionLines(o, out);
    std::fputs(
        "  --help             print this help and exit (VERB --help: the verb's)\n"
        "\nGlobal options (before the verb or after it; --account before it):\n",
        out);
    for (const GlobalSpec& g : globalOptions()) printOptionLines(g.option, out);
    std::fputs("\nVerbs:\n", out);
    for (const VerbTable& v : verbTables()) {
        std::string head(v.name);
        if (!v.parameter.empty()) {
            head += ' ';
            head += v.parameter;
        }
        std::string_view summary = v.summary;
        bool first = true;
        while (!summary.empty()) {
            const size_t nl = summary.find('\n');
            const std::string line(summary.substr(0, nl));
            // A head over 30 characters gets a line of its own and the summary starts on the next
            // line at column 33. "sections list|add|remove|check|uncheck" (38 characters) is
            // printed that way, while "power-mode normal|low|high" (26) shares its line.
            if (first && head.size() > 30) std::fprintf(out, "  %s\n", head.c_str());
            std::fprintf(out, "  %-30s %s\n", first && head.size() <= 30 ? head.c_str() : "", line.c_str());
            first = false;
            summary = nl == std::string_view::npos ? std::string_view() : summary.substr(nl + 1);
        }
    }
    // Verb help is only pointed to here; each verb's options are printed by printVerbHelp.
    std::fprintf(out, "  (tarnixtool VERB --help: the verb's options)\n\n%s\n%s\n%s", kTargetHelp, kChangeNote,
                 kOperationOutput);
}

}  // namespace tarnix::cli
