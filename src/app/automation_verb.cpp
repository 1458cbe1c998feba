/*
 * Implements the `automation status` verb, which reads the rules in automation.ini, prints their
 * problems as warnings, and then takes one of two paths. Without --preview it builds an engine
 * only to restore the automation's kept state, and prints one line per remembered miner. With
 * --preview it runs one monitoring cycle through ToolCore and feeds the snapshot to an engine
 * holding the rules from previewRules. It then prints each decision of that single evaluation
 * through previewLine. Header and warning lines go to err, and the per-miner or per-decision lines
 * go to out.
 */
#include "app/automation_verb.h"

#include <ctime>

#include "app/automation_service.h"
#include "app/tool_core.h"
#include "automation/automation.h"
#include "cli/option_table.h"
#include "cli/terminal_text.h"
#include "cli/verb_session.h"
#include "common/strings.h"
#include "common/time_text.h"
#include "export/data_table.h"
#include "settings/atomic_file.h"

namespace tarnix {

namespace {

// appendJsonEscaped adds only the escaped body, and the quotes added here make the result a
// complete JSON string value.
std::string jsonText(std::string_view text) {
    std::string out = "\"";
    appendJsonEscaped(out, text);
    out += '"';
    return out;
}

}  // namespace

// The rules are taken by value, so the caller's copy keeps its own enabled and dryRun flags; the
// header in the preview path reports those loaded flags, not these forced ones.
AutomationRules previewRules(AutomationRules rules) {
    rules.enabled = true;
    rules.dryRun = true;
    rules.watchdog.cycles = 1;
    return rules;
}

std::string previewLine(const AutomationDecision& d, bool json) {
    // A held-back action's reason; a dry run's pretended action is what the preview shows.
    const bool held = d.held != HeldReason::None && d.held != HeldReason::DryRun;
    // A decision that is not held, or held only by the dry run, gets "held": null.
    if (json) {
        return "{\"ip\": " + jsonText(d.address) + ", \"rule\": " + jsonText(ruleName(d.rule)) +
               ", \"action\": " + jsonText(actionName(d.action)) +
               ", \"held\": " + (held ? jsonText(heldReasonText(d.held)) : std::string("null")) +
               ", \"detail\": " + jsonText(d.detail) + "}";
    }
    std::string line = d.address + " " + std::string(ruleName(d.rule)) + " " + std::string(actionName(d.action));
    if (held) line += " held: " + std::string(heldReasonText(d.held));
    if (!d.detail.empty()) line += " (" + d.detail + ")";
    // Address and detail come from outside, so the finished text line has its control characters
    // escaped; the JSON form relies on jsonText instead.
    return cli::escapeControls(line);
}

// Exit code 2 covers bad usage, an unreadable automation.ini and a scan with no checked address;
// the preview path ends the process with _Exit rather than returning.
int runAutomationCommandLine(const std::vector<std::string>& args, FILE* out, FILE* err) {
    cli::VerbSession session;
    bool json = false;
    bool preview = false;
    try {
        const cli::ParsedCommand parsed = cli::parseCommandLine(args, cli::Expect::Verb);
        // The parser can resolve any verb, and this entry serves only the Automation family.
        if (parsed.verb->family != cli::VerbFamily::Automation)
            throw cli::UsageError("unknown verb '" + std::string(parsed.verb->name) + "'");
        if (parsed.help) {
            cli::printVerbHelp(*parsed.verb, out);
            return 0;
        }
        // Exactly one word is accepted, "status"; none, another word or a second word is a usage
        // error.
        const std::vector<std::string> words = parsed.words();
        if (words.empty()) throw cli::UsageError("automation needs status");
        if (words[0] != "status") throw cli::UsageError("automation: unknown word '" + words[0] + "' (status)");
        if (words.size() > 1) throw cli::UsageError("automation status: unexpected argument '" + words[1] + "'");
        json = parsed.has("--json");
        preview = parsed.has("--preview");
        cli::VerbStreams streams;
        streams.out = out;
        streams.err = err;
        session = cli::openVerbSession(parsed, streams);
    } catch (const cli::UsageError& e) {
        std::fprintf(err, "tarnixtool: %s\n", cli::escapeControls(e.what()).c_str());
        return 2;
    }
    session.warnWhenNoSettingsFile(err);

    // The rules and their problems before anything is sent.
    const std::string rulesPath = session.paths.settingDir + "/automation.ini";
    const IniDocument document = IniDocument::load(rulesPath);
    // An unreadable rules file stops the verb; problems inside a readable file below are only
    // warnings.
    if (!document.readable()) {
        std::fprintf(err, "tarnixtool: automation status: cannot read %s\n", rulesPath.c_str());
        return 2;
    }
    const AutomationRules rules = loadAutomationRules(document);
    for (const std::string& problem : rules.problems)
        std::fprintf(err, "tarnixtool: warning: automation.ini: %s\n", cli::escapeControls(problem).c_str());
    if (!preview) {
        // What the running automation remembers, from its kept state.
        SystemClock clock;
        AutomationEngine engine(clock);
        engine.setRules(rules);
        const std::string statePath = automationStatePath(session.home);
        AutomationEngine::KeptStateSummary summary;
        std::string problem;
        const auto bytes = readFileBytes(statePath);
        // The short-circuit skips restoreKeptState when the file cannot be read, and a failed
        // restore is reported the same way as a missing file, without printing its problem text.
        const bool read = bytes && engine.restoreKeptState(*bytes, summary, problem);
        std::fprintf(err, "automation: %s%s; watchdog %s; curtailment %s; %s\n", rules.enabled ? "on" : "off",
                     rules.dryRun ? ", dry run" : "", rules.watchdog.enabled ? "on" : "off",
                     rules.curtailment.enabled ? "on" : "off",
                     read ? format("kept state of %s: %zu curtailed, %zu given up, fleet guard %s", statePath.c_str(),
                                   summary.curtailed, summary.givenUp, summary.fleetGuard ? "holding" : "not holding")
                                .c_str()
                          : ("no kept state at " + statePath + " (the automation has not run here)").c_str());
        // One line per miner the restored engine reports, with its held reasons joined by commas,
        // so {"a","b"} prints as "a,b" (text) or "a,b" as one JSON string.
        for (const AutomationEngine::MinerStatus& s : engine.minerStatus()) {
            std::string held;
            for (const std::string& h : s.held) held += (held.empty() ? "" : ",") + h;
            // A zero coolDownUntil means no cool-down: the text line leaves the field out and the
            // JSON shows null.
            const std::string until = s.coolDownUntil ? localDateTimeText(s.coolDownUntil) : std::string();
            if (json) {
                std::fprintf(out,
                             "{\"ip\": %s, \"held\": %s, \"restores_to\": %s, \"cool_down_until\": %s, "
                             "\"actions_24h\": %zu}\n",
                             jsonText(s.address).c_str(), held.empty() ? "null" : jsonText(held).c_str(),
                             s.restoreTo.empty() ? "null" : jsonText(s.restoreTo).c_str(),
                             until.empty() ? "null" : jsonText(until).c_str(), s.actionsToday);
            } else {
                std::string line = s.address + " held " + (held.empty() ? "-" : held);
                if (!s.restoreTo.empty()) line += " restores-to " + s.restoreTo;
                if (!until.empty()) line += " cool-down-until " + until;
                line += " actions-24h " + std::to_string(s.actionsToday);
                std::fprintf(out, "%s\n", cli::escapeControls(line).c_str());
            }
        }
        return 0;
    }

    ToolCore::Options options;
    options.home = session.home;
    ToolCore core(options);
    // A false runOnce is reported as the scan list having no checked address.
    if (!core.runOnce()) {
        std::fprintf(err, "tarnixtool: automation status: the scan list (setting/ip.ini) has no checked address\n");
        return 2;
    }
    // The cycle's snapshot, as the monitoring loop hands it to the automation.
    std::vector<MinerRecord> records;
    // The callback copies the records the snapshot hands over; its second argument is not used.
    core.snapshot().read(snapshotExpirySeconds(1 << 20, 1), std::time(nullptr),
                         [&](const std::vector<MinerRecord>& taken, const std::string&) { records = taken; });
    SystemClock clock;
    AutomationEngine engine(clock);
    engine.setRules(previewRules(rules));
    std::vector<MinerFacts> facts = factsOf(records);
    // Each miner the core currently lists as busy is flagged before evaluation, as the monitoring
    // loop would.
    for (MinerFacts& f : facts) f.busy = core.busyList().contains(std::string(f.address));
    const MinerSelection targets =
        resolveCurtailTargets(rules.curtailment.targets, session.paths.ipIni, session.paths.ipDir);
    // Only a section-kind target that resolves to no miners gets this warning; other kinds with no
    // miners pass silently.
    if (rules.curtailment.targets.kind == CurtailTargets::Kind::Section && targets.size() == 0)
        std::fprintf(err, "tarnixtool: warning: automation.ini: no IP section '%s' (the curtailment has no miner)\n",
                     cli::escapeControls(rules.curtailment.targets.section).c_str());
    const AutomationCycle cycle = engine.evaluate(facts, targets);
    const AutomationCounters counters = engine.counters();

    // The header reports the loaded rules, so "off" can appear here even though the preview
    // evaluated with the automation forced on.
    std::fprintf(err, "automation: %s%s; watchdog %s; curtailment %s%s; %zu miners scanned\n",
                 rules.enabled ? "on" : "off (nothing of this runs until [AUTOMATION] Enabled=1)",
                 rules.dryRun ? ", dry run" : "", rules.watchdog.enabled ? "on" : "off",
                 rules.curtailment.enabled ? "on" : "off",
                 rules.curtailment.enabled ? (counters.windowActive ? ", in force now" : ", no window now") : "",
                 records.size());
    if (!cycle.alert.empty()) std::fprintf(err, "automation: %s\n", cli::escapeControls(cycle.alert).c_str());
    // The share is the unknown-power estimate over the fleet's estimated total, with zero when
    // that total is zero. For example, 3000 W of 50000 W gives 0.06, printed as 6.0 %, and because
    // it exceeds 0.05 the line is prefixed "warning: ".
    if (counters.estimatedUnknownPowerMiners > 0) {
        const double share =
            counters.estimatedPowerWatts > 0 ? counters.estimatedUnknownPowerWatts / counters.estimatedPowerWatts : 0;
        std::fprintf(err,
                     "automation: %s%llu miners report no power; estimated from their hash rate at %.1f kW, %.1f %% of "
                     "the fleet's %.1f kW\n",
                     share > 0.05 ? "warning: " : "", (unsigned long long)counters.estimatedUnknownPowerMiners,
                     counters.estimatedUnknownPowerWatts / 1000, share * 100, counters.estimatedPowerWatts / 1000);
    }
    for (const AutomationDecision& d : cycle.held) std::fprintf(out, "%s\n", previewLine(d, json).c_str());
    // _Exit skips stdio's own flushing and every destructor, so all open streams are flushed here,
    // or buffered preview lines could be lost.
    std::fflush(nullptr);
    // Probes still in flight (a silent miner is retried) are not waited for.
    std::_Exit(0);
}

}  // namespace tarnix
