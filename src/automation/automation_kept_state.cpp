// The automation engine's kept state as text: one line per remembered miner, plain words so an
// operator can read it (and a test can check it). Written whole by the caller (atomically); read
// back before the first cycle.
//
//   tarnix-automation-state 1
//   saved 1765731600
//   fleet-guard 0
//   guard section 'Rack 3'          (a part of the fleet the guard holds; one line each)
//   fleet-actions 1765731000 1765731300
//   miner 10.0.1.7 last-action=1765731000 actions=1765720000,1765731000 person=0 remedies=2
//       given-up=0 healthy-since=0
//       override=-1 curtail=suspend previous=normal power-target=1 watts=3400 efficiency=31.5
//       restoring=0 attempts=0 sent=1 dry-run-reported=0
//
// (each "miner" entry is one line). Unknown keys are skipped, so a newer tool's file still reads.

#include <algorithm>
#include <charconv>
#include <cmath>

#include "automation/automation_engine.h"
#include "common/strings.h"

namespace tarnix {

namespace {

// The first line must equal this text exactly (after trimming), or restoreKeptState() rejects the
// whole file; the trailing number is the format's number.
constexpr std::string_view kHeader = "tarnix-automation-state 1";
// Caps the action moments read back for one miner; the fleet-actions line is capped at ten times
// this (10000), so a hand-edited or damaged file cannot make the reader grow without bound.
constexpr size_t kMaxActionsKept = 1000;  // more than any daily cap: a count read back never allocates more

// Unknown is written as "unknown", which modeOf() reads back as Unknown, so every mode makes the
// round trip.
const char* modeWord(PowerModeWord mode) {
    switch (mode) {
        case PowerModeWord::Low:
            return "low";
        case PowerModeWord::Normal:
            return "normal";
        case PowerModeWord::High:
            return "high";
        case PowerModeWord::Unknown:
            break;
    }
    return "unknown";
}

// Any word other than the three known ones, "unknown" included, reads as Unknown.
PowerModeWord modeOf(std::string_view word) {
    if (word == "low") return PowerModeWord::Low;
    if (word == "normal") return PowerModeWord::Normal;
    if (word == "high") return PowerModeWord::High;
    return PowerModeWord::Unknown;
}

// The whole text must be one integer: "12x", an empty word or a number outside long long all fail.
bool readInteger(std::string_view text, long long& value) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Only digits, dots and minus signs pass the first check, so exponent forms such as "1e3" are
// refused; the parsed value must then be finite, not negative and below 1e12.
bool readReal(std::string_view text, double& value) {
    if (text.empty() || text.find_first_not_of("0123456789.-") != std::string_view::npos) return false;
    value = parseLeadingReal(text);
    return std::isfinite(value) && value >= 0 && value < 1e12;
}

// Whole numbers are written without a fraction (3400 gives "3400"); others are written with three
// decimals (31.5 with fixedText at 3 places).
std::string realWord(double value) {
    return value == std::floor(value) ? integerText((long long)value) : fixedText(value, 3);
}

// A plain IPv4 address or host word: nothing that could break the line apart.
bool isAddressWord(std::string_view text) {
    // At most 64 characters from a narrow set, so the address cannot carry a space, '=' or newline
    // into a "miner" line; a line whose address fails is skipped and counted.
    return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum((unsigned char)c) || c == '.' || c == ':' || c == '-' || c == '_';
    });
}

}  // namespace

// Only the real guard and the real fleet actions are written, so actions pretended in a dry run
// never outlive the process.
std::string AutomationEngine::keptState() const {
    std::lock_guard lock(mutex_);
    std::string out(kHeader);
    out += "\nsaved " + integerText(clock_.now());
    // The whole-fleet entry "*" goes on the fleet-guard line; the loop below writes only the named
    // groups.
    out += "\nfleet-guard " + std::string(guardsHolding_.contains("*") ? "1" : "0");
    // A group name holding a control character (a newline, say) is left out, since it would split
    // its "guard" line in two.
    for (const std::string& group : guardsHolding_)
        if (group != "*" && std::none_of(group.begin(), group.end(), [](char c) { return (unsigned char)c < 0x20; }))
            out += "\nguard " + group;
    out += "\nfleet-actions";
    // The line is written even with no moments, and reading it replaces the fleet actions as a
    // whole.
    for (std::time_t t : fleetActions_) out += " " + integerText(t);
    out += '\n';
    std::vector<const std::pair<const std::string, Memory>*> kept;
    for (const auto& entry : memory_) {
        const Memory& m = entry.second;
        // Only miners with something worth keeping get a line; cycle streaks are never written.
        if (m.real.acted || m.overridden || m.personAt != 0 || m.curtail.active || m.real.remedies > 0 ||
            m.real.givenUp || m.heatLoweredFrom != PowerModeWord::Unknown)
            kept.push_back(&entry);
    }
    // A stable order: the same state writes the same text.
    std::sort(kept.begin(), kept.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* entry : kept) {
        const Memory& m = entry->second;
        out += "miner " + entry->first;
        // 0 stands for "never acted"; the reader turns any value of 0 or less back into acted =
        // false.
        out += " last-action=" + integerText(m.real.acted ? m.real.lastAction : 0);
        out += " actions=";
        for (size_t i = 0; i < m.real.actions.size(); ++i) {
            if (i > 0) out += ',';
            out += integerText(m.real.actions[i]);
        }
        out += " person=" + integerText(m.personAt);
        out += " remedies=" + integerText(m.real.remedies);
        out += std::string(" given-up=") + (m.real.givenUp ? "1" : "0");
        out += " healthy-since=" + integerText(m.healthySince);
        if (m.heatLoweredFrom != PowerModeWord::Unknown)
            out += std::string(" heat-lowered-from=") + modeWord(m.heatLoweredFrom);
        // -2 means "not overridden", so an override with no window (-1) stays apart from none: the
        // reader treats any value of -1 or more as overridden.
        out += " override=" + integerText(m.overridden ? m.overrideWindow : -2);
        // The curtailment fields appear only for an active curtailment; without a "curtail=" key
        // the reader leaves Curtail at its defaults.
        if (m.curtail.active) {
            const Curtail& c = m.curtail;
            out += std::string(" curtail=") + (c.action == CurtailAction::Suspend ? "suspend" : "low");
            out += std::string(" previous=") + modeWord(c.previousMode);
            out += std::string(" power-target=") + (c.byPowerTarget ? "1" : "0");
            out += " watts=" + realWord(c.powerWatts);
            out += " efficiency=" + realWord(c.efficiency);
            out += std::string(" restoring=") + (c.restoring ? "1" : "0");
            out += " attempts=" + integerText(c.restoreAttempts);
            out += std::string(" sent=") + (c.sent ? "1" : "0");
            out += std::string(" dry-run-reported=") + (c.restorePretended ? "1" : "0");
        }
        out += '\n';
    }
    return out;
}

// Miners read here are added to memory_ and curtailed_ by address without clearing them first,
// while the held guards are cleared even when the header check then fails.
bool AutomationEngine::restoreKeptState(std::string_view text, KeptStateSummary& summary, std::string& problem) {
    std::lock_guard lock(mutex_);
    summary = {};
    guardsHolding_.clear();
    std::vector<std::string_view> lines = split(text, '\n');
    if (lines.empty() || trim(lines[0]) != kHeader) {
        problem = "not a kept automation state (first line)";
        return false;
    }
    const std::time_t now = clock_.now();
    // A moment after now is from a clock that was ahead (or this one went back): it counts as now,
    // so a cool-down never lasts longer than it was set to.
    auto moment = [now](long long t) { return std::time_t(std::clamp<long long>(t, 0, now)); };
    for (size_t n = 1; n < lines.size(); ++n) {
        const std::string_view line = trim(lines[n]);
        if (line.empty()) continue;
        std::vector<std::string_view> words;
        // Runs of spaces give empty words, which are dropped, so extra spacing still reads.
        for (std::string_view w : split(line, ' '))
            if (!w.empty()) words.push_back(w);
        // The line is not empty after trimming, so there is at least one word here.
        const std::string_view kind = words[0];
        if (kind == "saved") continue;
        if (kind == "fleet-guard") {
            // Only exactly "fleet-guard 1" sets the fleet entry; any other form leaves it unset.
            if (words.size() == 2 && words[1] == "1") guardsHolding_.insert("*");
            summary.fleetGuard = summary.fleetGuard || guardsHolding_.contains("*");
            continue;
        }
        // The name is the rest of the line after "guard " (6 characters), so names with spaces
        // survive; a bare "guard" or the 1001st group falls through and is counted as skipped.
        if (kind == "guard" && line.size() > 6 && guardsHolding_.size() < 1000) {
            guardsHolding_.insert(std::string(trim(line.substr(6))));
            summary.fleetGuard = true;
            continue;
        }
        if (kind == "fleet-actions") {
            fleetActions_.clear();
            // Zero, negative or unreadable moments are dropped; sorting follows because clamping
            // and hand edits can leave them out of order.
            for (size_t i = 1; i < words.size() && fleetActions_.size() < kMaxActionsKept * 10; ++i) {
                long long t = 0;
                if (readInteger(words[i], t) && t > 0) fleetActions_.push_back(moment(t));
            }
            std::sort(fleetActions_.begin(), fleetActions_.end());
            continue;
        }
        // Lines of an unknown kind are counted as skipped and otherwise ignored.
        if (kind != "miner" || words.size() < 2 || !isAddressWord(words[1])) {
            ++summary.skippedLines;
            continue;
        }
        Memory m;
        bool readable = true;
        for (size_t i = 2; i < words.size(); ++i) {
            const size_t eq = words[i].find('=');
            // Words without '=' and keys not matched below are ignored, so a file with newer keys
            // still reads.
            if (eq == std::string_view::npos) continue;
            const std::string_view key = words[i].substr(0, eq), value = words[i].substr(eq + 1);
            long long number = 0;
            if (key == "last-action") {
                readable = readable && readInteger(value, number);
                m.real.acted = number > 0;
                m.real.lastAction = number > 0 ? moment(number) : 0;
            } else if (key == "actions") {
                // Bad entries in the list are dropped one by one without making the line
                // unreadable.
                for (std::string_view t : split(value, ','))
                    if (readInteger(t, number) && number > 0 && m.real.actions.size() < kMaxActionsKept)
                        m.real.actions.push_back(moment(number));
            } else if (key == "remedies") {
                readable = readable && readInteger(value, number);
                m.real.remedies = int(std::clamp<long long>(number, 0, 100000));
            } else if (key == "given-up") {
                m.real.givenUp = value == "1";
            } else if (key == "healthy-since") {
                readable = readable && readInteger(value, number);
                m.healthySince = number > 0 ? moment(number) : 0;
            } else if (key == "heat-lowered-from") {
                m.heatLoweredFrom = modeOf(value);
            } else if (key == "person") {
                readable = readable && readInteger(value, number);
                m.personAt = number > 0 ? moment(number) : 0;
            } else if (key == "override") {
                readable = readable && readInteger(value, number);
                // As written by keptState(): -2 (or lower) reads as not overridden, -1 as
                // overridden outside a known window.
                m.overridden = number >= -1;
                m.overrideWindow = number >= -1 ? number : -1;
            } else if (key == "curtail") {
                // A curtail word other than "suspend" or "low" makes the whole miner line
                // unreadable.
                m.curtail.active = value == "suspend" || value == "low";
                m.curtail.action = value == "suspend" ? CurtailAction::Suspend : CurtailAction::PowerLow;
                readable = readable && m.curtail.active;
            } else if (key == "previous") {
                m.curtail.previousMode = modeOf(value);
            } else if (key == "power-target") {
                m.curtail.byPowerTarget = value == "1";
            } else if (key == "watts") {
                readable = readable && readReal(value, m.curtail.powerWatts);
            } else if (key == "efficiency") {
                readable = readable && readReal(value, m.curtail.efficiency);
            } else if (key == "restoring") {
                m.curtail.restoring = value == "1";
            } else if (key == "attempts") {
                readable = readable && readInteger(value, number);
                m.curtail.restoreAttempts = int(std::clamp<long long>(number, 0, 100));
            } else if (key == "sent") {
                m.curtail.sent = value == "1";
            } else if (key == "dry-run-reported") {
                m.curtail.restorePretended = value == "1";
            }
        }
        // An unreadable line is skipped whole; anything already remembered for that address stays
        // as it was.
        if (!readable) {
            ++summary.skippedLines;
            continue;
        }
        // The dry-run guard starts from the real one, as it does when a dry run begins.
        m.pretended = m.real;
        const std::string address(words[1]);
        ++summary.miners;
        if (m.curtail.active) {
            ++summary.curtailed;
            curtailed_.insert(address);
        }
        // With a 30-minute cool-down, a last action 1200 s before now counts as cooling down; one
        // 1800 s before does not.
        if (m.real.acted && now - m.real.lastAction < std::time_t(rules_.watchdog.cooldownMinutes) * 60)
            ++summary.coolingDown;
        if (m.overridden) ++summary.overridden;
        if (m.real.givenUp) ++summary.givenUp;
        // A second line for the same address replaces the first.
        memory_[address] = std::move(m);
    }
    // The counters reflect the restored state at once, before the first cycle reconciles it with
    // the fleet.
    counters_.curtailedMiners = curtailed_.size();
    counters_.fleetGuardActive = !guardsHolding_.empty();
    return true;
}

}  // namespace tarnix
