/*
 * Runs the history verb from the command line. runHistoryCommandLine parses the arguments and
 * opens the session. run then checks what to show, builds the span, opens the history file and
 * prints fleet, miner or section points as a table, CSV or JSON. It uses the same time and step
 * parsers and JSON writers as the HTTP history endpoints. Every UsageError thrown on the way ends
 * as exit status 2.
 */
#include "app/history_verb.h"

#include "app/history_endpoints.h"

#include <cstdio>

#include "cli/option_table.h"
#include "cli/terminal_text.h"
#include "common/strings.h"
#include "fleet/ip_sections.h"
#include "history/history_settings.h"
#include "history/history_store.h"
#include "history/history_text.h"

namespace tarnix {

using cli::UsageError;

// Picks the smallest listed step that gives at most about 100 rows. A day gives 864, so 900; a
// week gives 6048, so 7200. An empty span gives 60, and a span of over 100 weeks is still stepped
// by a week.
int64_t tableStep(int64_t from, int64_t to) {
    static const int64_t steps[] = {60, 300, 900, 1800, 3600, 7200, 21600, 43200, 86400, 604800};
    const int64_t wanted = (to - from) / 100;
    for (const int64_t s : steps)
        if (s >= wanted) return s;
    return steps[std::size(steps) - 1];
}

namespace {

// A missing option gives fallback; one that cannot be read is a usage error naming the option.
int64_t timeOption(const cli::ParsedCommand& command, const char* name, int64_t now, int64_t fallback) {
    const std::string* value = command.value(name);
    if (value == nullptr) return fallback;
    const auto t = history::parseTime(*value, now);
    if (!t) throw UsageError(std::string("history: ") + name + ": " + t.error());
    return *t;
}

// The addresses of section N as `sections list` numbers them.
std::vector<std::string> sectionAddresses(const cli::VerbSession& session, const std::string& n) {
    std::vector<IpSection> sections = loadIpSections(session.paths.ipIni);
    // Only digits are accepted, at most nine so stoul cannot overflow, and the number must be at
    // least 1; "02" passes as 2.
    if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos || std::stoul(n) < 1)
        throw UsageError("history: --section N must be a section number from 1, not '" + n + "'");
    const size_t index = std::stoul(n);
    if (index > sections.size())
        throw UsageError(format("history: there is no section %zu (the list has %zu)", index, sections.size()));
    // A copy, marked checked whatever the file says, is expanded on its own, so only this
    // section's addresses come back.
    IpSection section = sections[index - 1];
    section.checked = true;
    return expandSections({section}, session.paths.ipDir).addresses;
}

int run(const cli::ParsedCommand& command, const cli::VerbSession& session, const cli::VerbStreams& streams,
        const history::Clock& clock) {
    std::vector<std::string> words = command.words();
    const std::string* section = command.value("--section");
    // Exactly one target is allowed: a section, or one word that is fleet or an IPv4 address. No
    // word at all means fleet.
    if (section != nullptr && !words.empty()) throw UsageError("history: give fleet, ADDRESS or --section N, not both");
    if (section == nullptr && words.empty()) words.push_back("fleet");  // `tarnixtool history`: the fleet
    if (section == nullptr && words.size() != 1) throw UsageError("history takes one of fleet, ADDRESS or --section N");
    if (section == nullptr && words[0] != "fleet" && !isValidAddress(words[0]))
        throw UsageError("history: '" + words[0] + "' is neither fleet nor an IPv4 address");
    if (section == nullptr && words[0] != "fleet") words[0] = canonicalAddress(words[0]);
    const std::string formatName = command.value("--format") ? *command.value("--format") : "table";
    if (formatName != "table" && formatName != "csv" && formatName != "json")
        throw UsageError("history: --format is table, csv or json, not '" + formatName + "'");

    const int64_t now = clock.now();
    history::Span span;
    // to defaults to now and from to a day before to, so --to alone still gives a 24-hour span
    // ending at that time.
    span.to = timeOption(command, "--to", now, now);
    span.from = timeOption(command, "--from", now, span.to - 86400);
    if (span.from > span.to)
        throw UsageError("history: --from (" + history::utcText(span.from) + ") is after --to (" +
                         history::utcText(span.to) + ")");
    if (const std::string* step = command.value("--step")) {
        const auto s = history::parseStep(*step);
        if (!s) throw UsageError("history: --step: " + s.error());
        span.step = *s;
    } else if (formatName == "table") {
        span.step = tableStep(span.from, span.to);
    }
    std::vector<std::string> addresses;
    if (section != nullptr) addresses = sectionAddresses(session, *section);

    // The settings are read only to add a note to an open failure when this folder keeps no
    // history.
    const history::HistorySettings settings = history::loadHistorySettings(IniDocument::load(session.paths.systemIni));
    history::HistoryReader reader(history::historyFilePath(session.paths.home));
    if (const auto opened = reader.open(); !opened) {
        std::fprintf(streams.err, "tarnixtool: history: %s%s\n", cli::escapeControls(opened.error()).c_str(),
                     settings.enabled ? "" : " ([History] Enabled=0: this folder keeps none)");
        return 1;
    }
    std::string out;
    std::string failure;  // why less than asked was read
    if (section != nullptr || words[0] == "fleet") {
        const std::vector<history::FleetPoint> points =
            section != nullptr ? reader.minersTotal(addresses, span.from, span.to, span.step)
                               : reader.fleet(span.from, span.to, span.step);
        // The failure is taken straight after the read, so the printed points and the exit status
        // describe the same read.
        failure = history::lastReadFailure();
        // The section's number as a JSON number: "02" was checked to be digits, and is written 2.
        const std::string sectionNumber = section != nullptr ? std::to_string(std::stoul(*section)) : "";
        out = formatName == "json"  ? history::fleetJson(span, points, sectionNumber) + "\n"
              : formatName == "csv" ? history::fleetCsv(points)
                                    : history::fleetTable(points);
    } else {
        const std::optional<history::MinerInfo> info = reader.minerInfo(words[0]);
        // No info together with a read failure is a reading error; no info without one means the
        // file has no such miner. Both exit 1.
        if (!info && !history::lastReadFailure().empty()) {
            std::fprintf(streams.err, "tarnixtool: history: the history cannot be read: %s\n",
                         cli::escapeControls(history::lastReadFailure()).c_str());
            return 1;
        }
        if (!info) {
            std::fprintf(streams.err, "tarnixtool: history: no history of %s\n", words[0].c_str());
            return 1;
        }
        const std::vector<history::MinerPoint> points =
            reader.miner(words[0], span.from, span.to, span.step).value_or(std::vector<history::MinerPoint>{});
        failure = history::lastReadFailure();
        out = formatName == "json"  ? history::minerJson(span, *info, points) + "\n"
              : formatName == "csv" ? history::minerCsv(points)
                                    : history::minerTable(points);
    }
    std::fwrite(out.data(), 1, out.size(), streams.out);
    std::fflush(streams.out);
    if (!failure.empty()) {
        // What could be read is printed; the rest is not, and the exit status says so.
        std::fprintf(streams.err, "tarnixtool: history: the history cannot be read whole: %s\n",
                     cli::escapeControls(failure).c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int runHistoryCommandLine(const std::vector<std::string>& args, const cli::VerbStreams& streams,
                          const history::Clock& clock) {
    try {
        const cli::ParsedCommand command = cli::parseCommandLine(args, cli::Expect::Verb);
        if (command.verb->family != cli::VerbFamily::History)
            throw UsageError("unknown verb '" + std::string(command.verb->name) + "'");
        // Help is printed before any session is opened.
        if (command.help) {
            cli::printVerbHelp(*command.verb, streams.out);
            return 0;
        }
        const cli::VerbSession session = cli::openVerbSession(command, streams);
        return run(command, session, streams, clock);
    } catch (const UsageError& e) {
        std::fprintf(streams.err, "tarnixtool: %s\n", cli::escapeControls(e.what()).c_str());
        return 2;
    }
}

}  // namespace tarnix
