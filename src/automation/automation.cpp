/*
 * Wraps an AutomationEngine for the running tool, guarding the rules file, the window's Enabled
 * and DryRun switches, the audit log and a kept-state file with one mutex. Construction applies
 * the rules, restores the engine's kept state and logs a start line. Each runCycle rereads the
 * rules if the file changed and builds per-miner facts from the records. The engine evaluates
 * them, the kept state is written when its body changed, and held decisions and notes go to the
 * audit log. The caller runs the returned actions and hands each outcome to reportResult.
 */
#include "automation/automation.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/strings.h"
#include "common/time_text.h"
#include "settings/atomic_file.h"

namespace tarnix {

namespace {

// Upper bound on the kept-state file, 64 MiB (64 << 20 bytes); a larger file is ignored, not read.
constexpr off_t kMaxStateBytes = 64 << 20;

// Builds one audit line: local date-time, then "* automation <event>", then the detail in
// parentheses only when there is one.
std::string eventLine(std::time_t when, std::string_view event, std::string_view detail) {
    std::string out = localDateTimeText(when) + " * automation " + std::string(event);
    if (!detail.empty()) out += " (" + std::string(detail) + ")";
    return out;
}

}  // namespace

// clock_ is declared before engine_, so the engine is built on the chosen clock; a null
// Options::clock falls back to the member system clock.
Automation::Automation(Options options)
    : clock_(options.clock != nullptr ? options.clock : &systemClock_),
      file_(std::move(options.rulesPath)),
      engine_(*clock_),
      audit_(std::move(options.auditLogPath)),
      statePath_(std::move(options.statePath)) {
    std::lock_guard lock(mutex_);
    file_.refresh();
    // Runs while started_ is still false, so the first rules are applied without a switch line in
    // the audit log.
    applyRulesLocked();
    loadKeptState();
    started_ = true;
}

// Checks in order: no path, a missing or unreadable file, not a regular file or over the cap, a
// failed read, text the engine rejects, or a restore. Whichever holds becomes the detail of the
// single start line logged and audited.
void Automation::loadKeptState() {
    const std::time_t now = clock_->now();
    std::string what;
    if (statePath_.empty()) {
        what = "no kept state";
    } else {
        struct stat st {};
        if (::stat(statePath_.c_str(), &st) != 0) {
            what =
                errno == ENOENT ? "no kept state yet" : "kept state unreadable: " + std::string(std::strerror(errno));
        } else if (!S_ISREG(st.st_mode) || st.st_size > kMaxStateBytes) {
            what = "kept state ignored: " + statePath_ + " is not a regular file of at most 64 MiB";
        } else if (auto bytes = readFileBytes(statePath_); !bytes) {
            what = "kept state unreadable: " + std::string(std::strerror(bytes.error()));
        } else {
            AutomationEngine::KeptStateSummary summary;
            std::string problem;
            if (!engine_.restoreKeptState(*bytes, summary, problem)) {
                what = "kept state ignored: " + problem;
            } else {
                // Remembering the text read lets the first save skip a rewrite when the engine's
                // state has not changed since.
                savedState_ = *bytes;
                what = format(
                    "kept state read: %zu curtailed miners to reconcile, %zu in cool-down, %zu overridden by a "
                    "person, %zu given up, fleet guard %s",
                    summary.curtailed, summary.coolingDown, summary.overridden, summary.givenUp,
                    summary.fleetGuard ? "holding" : "not holding");
                if (summary.skippedLines > 0) what += format("; %zu unreadable lines skipped", summary.skippedLines);
            }
        }
    }
    const AutomationRules rules = engine_.rules();
    // E.g. enabled, dry run and no path give "on, dry run; no kept state".
    const std::string detail =
        format("%s%s; %s", rules.enabled ? "on" : "off", rules.dryRun ? ", dry run" : "", what.c_str());
    logInfo("automation: start: " + detail);
    audit_.append({eventLine(now, "start", detail)});
}

void Automation::saveKeptState() {
    if (statePath_.empty()) return;
    std::string text = engine_.keptState();
    // The "saved" line changes every second; compare what follows it.
    auto body = [](std::string_view t) {
        // Strips everything up to the end of the "saved" line; text with no such line, or with
        // nothing after it, is compared whole.
        const size_t a = t.find("\nsaved ");
        const size_t b = a == std::string_view::npos ? a : t.find('\n', a + 1);
        return b == std::string_view::npos ? t : t.substr(b);
    };
    // While the last write is failing the comparison is skipped, so each cycle retries the write
    // even when nothing changed.
    if (!stateFailing_ && body(text) == body(savedState_)) return;
    const size_t slash = statePath_.rfind('/');
    // Creates only the immediate parent folder and ignores mkdir's result; a path with no slash,
    // or one only at the front, gets none.
    if (slash != std::string::npos && slash > 0) ::mkdir(statePath_.substr(0, slash).c_str(), 0700);
    if (writeFileAtomically(statePath_, text, 0600)) {
        if (stateFailing_) logInfo("automation: " + statePath_ + " written again");
        stateFailing_ = false;
        savedState_ = std::move(text);
        return;
    }
    // Tried again next cycle; said once.
    if (!stateFailing_)
        logInfo("automation: cannot write its kept state " + statePath_ + ": " + std::strerror(errno) +
                " (tried again each cycle)");
    stateFailing_ = true;
}

bool Automation::stateWriteFailing() const {
    std::lock_guard lock(mutex_);
    return stateFailing_;
}

// Invalidating before refresh makes this a forced reread, unlike refreshLocked, which acts only
// when refresh reports a change.
void Automation::reload() {
    std::lock_guard lock(mutex_);
    file_.invalidate();
    file_.refresh();
    applyRulesLocked();
    const AutomationRules rules = engine_.rules();
    const std::string detail = format("%s%s; %zu problems in the file", rules.enabled ? "on" : "off",
                                      rules.dryRun ? ", dry run" : "", rules.problems.size());
    logInfo("automation: rules reloaded: " + detail);
    audit_.append({eventLine(clock_->now(), "reload", detail)});
}

// The window's switches, when set, replace the file's Enabled and DryRun; the rules before the
// change are kept to tell what switched.
void Automation::applyRulesLocked() {
    AutomationRules rules = file_.rules();
    if (enabledOverride_) rules.enabled = *enabledOverride_;
    if (dryRunOverride_) rules.dryRun = *dryRunOverride_;
    const AutomationRules before = engine_.rules();
    engine_.setRules(rules);
    // The rotation size is given in MiB and shifted to bytes, e.g. 10 MiB becomes 10485760 bytes.
    audit_.setRotation(uint64_t(rules.auditLogMaxMiB) << 20, rules.auditLogFiles);
    if (!started_) return;
    // Every change of what runs is in the audit log: the automation or its dry run switched (by
    // the file or the window).
    std::string change;
    if (before.enabled != rules.enabled) change = rules.enabled ? "automation on" : "automation off";
    if (before.dryRun != rules.dryRun)
        change += std::string(change.empty() ? "" : ", ") + (rules.dryRun ? "dry run on" : "dry run off");
    if (change.empty()) return;
    logInfo("automation: " + change);
    audit_.append({eventLine(clock_->now(), "switch", change)});
}

void Automation::refreshLocked() {
    // When refresh reports no change, no audit line is written and nothing is reapplied.
    if (!file_.refresh()) return;
    if (started_) {
        const std::string detail =
            format("%s changed; %zu problems", file_.path().c_str(), file_.rules().problems.size());
        audit_.append({eventLine(clock_->now(), "rules", detail)});
    }
    applyRulesLocked();
}

// applyRulesLocked runs after refreshLocked because refreshLocked applies only when the file
// changed, and the new switch must take effect either way.
void Automation::setEnabledOverride(std::optional<bool> enabled) {
    std::lock_guard lock(mutex_);
    enabledOverride_ = enabled;
    refreshLocked();
    applyRulesLocked();
}

void Automation::setDryRunOverride(std::optional<bool> dryRun) {
    std::lock_guard lock(mutex_);
    dryRunOverride_ = dryRun;
    refreshLocked();
    applyRulesLocked();
}

AutomationRules Automation::rules() {
    std::lock_guard lock(mutex_);
    refreshLocked();
    return engine_.rules();
}

// mutex_ is held only to refresh the rules and copy the targets, and again to save the state; the
// engine's evaluation and the callbacks run outside it.
AutomationCycle Automation::runCycle(const std::vector<MinerRecord>& records,
                                     const std::function<bool(std::string_view)>& busy,
                                     const std::function<MinerSelection(const CurtailTargets&)>& targets,
                                     const std::function<std::string_view(std::string_view)>& sectionOf) {
    CurtailTargets targetSpec;
    {
        std::lock_guard lock(mutex_);
        refreshLocked();
        targetSpec = file_.rules().curtailment.targets;
    }
    std::vector<MinerFacts> facts = factsOf(records);
    if (busy)
        for (MinerFacts& f : facts) f.busy = busy(f.address);
    if (sectionOf)
        for (MinerFacts& f : facts) f.section = sectionOf(f.address);
    // Without a resolver, Addresses targets become that list, Nothing becomes an empty selection,
    // and any other kind selects every miner.
    const MinerSelection selection = targets ? targets(targetSpec)
                                     : targetSpec.kind == CurtailTargets::Kind::Addresses
                                         ? MinerSelection::of(targetSpec.addresses)
                                     : targetSpec.kind == CurtailTargets::Kind::Nothing ? MinerSelection::of({})
                                                                                        : MinerSelection::everyone();
    AutomationCycle cycle = engine_.evaluate(facts, selection);
    {
        std::lock_guard lock(mutex_);
        // Saved before the actions are returned, so a decision about to be carried out is already
        // on disk.
        saveKeptState();
    }
    std::vector<std::string> lines;
    const std::time_t now = clock_->now();
    // Held decisions get an empty outcome; actions to run are audited later, one by one, through
    // reportResult.
    for (const AutomationDecision& d : cycle.held) lines.push_back(AuditLog::line(now, d, ""));
    for (const AutomationCycle::Note& note : cycle.notes) {
        lines.push_back(eventLine(now, note.event, note.text));
        logInfo("automation: " + note.text);
    }
    audit_.append(lines);
    if (!cycle.alert.empty()) logInfo("automation: " + cycle.alert);
    return cycle;
}

void Automation::reportResult(const AutomationDecision& decision, bool succeeded, std::string_view outcome) {
    engine_.noteResult(decision, succeeded);
    audit_.append({AuditLog::line(clock_->now(), decision, outcome)});
}

}  // namespace tarnix
