/*
 * Reads the automation rules from an INI document, writes them back as readable lines, and
 * resolves curtailment targets into a set of miners. loadAutomationRules starts from the defaults
 * in AutomationRules and reads three sections through ValueReader. An empty key keeps its default,
 * and a key that does not read keeps its default and adds a line to rules.problems. The window,
 * stamp and target parsers return nullopt when any item is bad, so callers pick the fallback.
 * AutomationRulesFile::refresh re-reads and logs only when the file's stat stamp changes.
 */
#include "automation/automation_rules.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <cmath>

#include "common/log.h"
#include "common/strings.h"

namespace tarnix {

// Indexed by tm_wday and shared by readCurtailment and ruleLines, so each day reads and prints
// under the same key.
const std::array<const char*, 7> kWeekdayKeys = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                 "Thursday", "Friday", "Saturday"};

namespace {

constexpr size_t kMaxTargetAddresses = 65536;
// Bounds the numbered OnceStart/OnceEnd pairs looked for in [CURTAILMENT].
constexpr int kMaxOneOffWindows = 100;

// Reads the values of one section, noting each that does not read.
class ValueReader {
public:
    // Keeps references to the document, the section name and the problem list, so it must not
    // outlive any of them.
    ValueReader(const IniDocument& document, const char* section, std::vector<std::string>& problems)
        : document_(document), section_(section), problems_(problems) {}

    // An absent key reads as the empty default and is trimmed, so a missing value and a blank
    // value both mean "unset".
    std::string text(const char* key) const { return std::string(trim(document_.readString(section_, key, ""))); }

    // Only an exact "0" or "1" is accepted. Text such as "true" or "yes" is reported and the
    // fallback kept.
    bool flag(const char* key, bool fallback) const {
        const std::string value = text(key);
        if (value.empty()) return fallback;
        if (value == "0" || value == "1") return value == "1";
        bad(key, value, fallback ? "1" : "0");
        return fallback;
    }

    // from_chars must consume the whole text, so "12abc" fails because parsing stops at 'a'. An
    // out-of-range value fails too: Cycles=0 is below the lowest of 1, so it is reported and the
    // fallback stays.
    int integer(const char* key, int fallback, int lowest, int highest) const {
        const std::string value = text(key);
        if (value.empty()) return fallback;
        int n = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (error != std::errc() || end != value.data() + value.size() || n < lowest || n > highest) {
            bad(key, value, integerText(fallback));
            return fallback;
        }
        return n;
    }

    // The character scan allows only digits, dots and a sign in the first position, and needs at
    // least one digit. So "1e3", "50%" and "." are reported before parseLeadingReal's result is
    // range-checked.
    double real(const char* key, double fallback, double lowest, double highest) const {
        const std::string value = text(key);
        if (value.empty()) return fallback;
        bool digits = false, valid = true;
        for (size_t i = 0; i < value.size(); ++i) {
            const char c = value[i];
            if (std::isdigit(static_cast<unsigned char>(c))) digits = true;
            else if (!(c == '.' || ((c == '-' || c == '+') && i == 0))) valid = false;
        }
        const double n = parseLeadingReal(value);
        if (!digits || !valid || !std::isfinite(n) || n < lowest || n > highest) {
            bad(key, value, fixedText(fallback, 1));
            return fallback;
        }
        return n;
    }

    // Produces a line such as "[WATCHDOG] Cycles=abc is not a valid value; using 3". The fallback
    // is passed in as already-formatted text.
    void bad(const char* key, const std::string& value, const std::string& fallback) const {
        problems_.push_back(
            format("[%s] %s=%s is not a valid value; using %s", section_, key, value.c_str(), fallback.c_str()));
    }

private:
    const IniDocument& document_;
    const char* section_;
    std::vector<std::string>& problems_;
};

// Succeeds only when the whole text is one integer: "07" reads as 7, while "7a" and "" fail. A
// leading '-' is accepted by from_chars, which is why the callers check ranges.
bool readNumber(std::string_view text, int& value) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// "HH:MM" → minutes of the day; 24:00 only when allowed.
bool parseClock(std::string_view text, bool allowMidnightEnd, int& minute) {
    text = trim(text);
    const size_t colon = text.find(':');
    // Needs at least one character before the colon and exactly two after it. So "9:05" reads, but
    // "09:5" and ":30" do not.
    if (colon == std::string_view::npos || colon == 0 || text.size() - colon != 3) return false;
    int hour = 0, minutes = 0;
    if (!readNumber(text.substr(0, colon), hour) || !readNumber(text.substr(colon + 1), minutes)) return false;
    // The negative checks catch inputs like "-1:00", which readNumber accepts.
    if (hour < 0 || minutes < 0 || minutes > 59) return false;
    // 24:00 becomes minute 1440, and only when allowMidnightEnd is set, which is the case for
    // window ends.
    if (hour > 23 && !(allowMidnightEnd && hour == 24 && minutes == 0)) return false;
    minute = hour * 60 + minutes;
    return true;
}

bool parseAddress(std::string_view text, uint32_t& address) {
    const std::string s(trim(text));
    int dots = 0;
    // Allowing only digits and dots, with exactly three dots, rejects host names and short forms
    // like "10.0.1" before inet_pton sees them.
    for (char c : s) {
        if (c == '.') ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    in_addr a{};
    if (dots != 3 || ::inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
    address = ntohl(a.s_addr);
    return true;
}

// The inverse of parseAddress for a host-order value, giving one dotted quad per expanded address.
std::string addressText(uint32_t a) {
    return format("%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

// Each read passes the field's current value as its fallback, so an unset or bad key keeps the
// WatchdogRules default.
void readWatchdog(const IniDocument& document, AutomationRules& rules) {
    ValueReader read(document, "WATCHDOG", rules.problems);
    WatchdogRules& w = rules.watchdog;
    w.enabled = read.flag("Enabled", w.enabled);
    w.cycles = read.integer("Cycles", w.cycles, 1, 10000);
    w.hashRatePercent = read.real("HashRatePercent", w.hashRatePercent, 0, 100);
    w.fault = read.flag("Fault", w.fault);
    w.minWorkingChips = read.integer("MinWorkingChips", w.minWorkingChips, 0, 100000);
    w.maxBoardTemperature = read.real("MaxBoardTemperature", w.maxBoardTemperature, 0, 200);
    // HeatAction is matched case-insensitively. "low" turns heatPowerLow on, "reboot" or an empty
    // value leave it as it is, and anything else is reported.
    const std::string heat = toLowerAscii(read.text("HeatAction"));
    if (heat == "low") w.heatPowerLow = true;
    else if (!heat.empty() && heat != "reboot") read.bad("HeatAction", read.text("HeatAction"), "reboot");
    w.heatRestoreMinutes = read.integer("HeatRestoreMinutes", w.heatRestoreMinutes, 0, 7 * 24 * 60);
    w.cooldownMinutes = read.integer("CooldownMinutes", w.cooldownMinutes, 0, 7 * 24 * 60);
    w.dailyCap = read.integer("DailyCap", w.dailyCap, 0, 1000);
    w.fleetTripPercent = read.real("FleetTripPercent", w.fleetTripPercent, 0, 100);
    w.fleetIntervalMinutes = read.integer("FleetIntervalMinutes", w.fleetIntervalMinutes, 1, 7 * 24 * 60);
    w.giveUpAfter = read.integer("GiveUpAfter", w.giveUpAfter, 0, 1000);
}

void readCurtailment(const IniDocument& document, AutomationRules& rules) {
    ValueReader read(document, "CURTAILMENT", rules.problems);
    CurtailmentRules& c = rules.curtailment;
    c.enabled = read.flag("Enabled", c.enabled);
    const std::string action = toLowerAscii(read.text("Action"));
    if (action == "suspend") c.action = CurtailAction::Suspend;
    else if (!action.empty() && action != "low") read.bad("Action", read.text("Action"), "low");
    const std::string targets = read.text("Targets");
    // An unreadable list becomes Kind::Nothing rather than the default All, so a typo selects no
    // miner. An absent Targets key keeps All.
    if (!targets.empty()) {
        if (auto parsed = parseCurtailTargets(targets)) {
            c.targets = std::move(*parsed);
        } else {
            rules.problems.push_back(
                format("[CURTAILMENT] Targets=%s is not a valid target list; the curtailment "
                       "selects no miner",
                       targets.c_str()));
            c.targets = CurtailTargets{};
            c.targets.kind = CurtailTargets::Kind::Nothing;
        }
    }
    // A day whose value does not read is cleared rather than keeping any earlier windows. An empty
    // day value is skipped.
    for (int day = 0; day < 7; ++day) {
        const std::string value = read.text(kWeekdayKeys[size_t(day)]);
        if (value.empty()) continue;
        if (auto windows = parseDailyWindows(value)) {
            c.weekly[size_t(day)] = std::move(*windows);
        } else {
            read.bad(kWeekdayKeys[size_t(day)], value, "no window");
            c.weekly[size_t(day)].clear();
        }
    }
    const IniSection section = document.section("CURTAILMENT");
    // The end is parsed only when the start parsed, and the pair is dropped unless the end is
    // strictly later. Comparing as plain numbers works because yyyymmddHHMM orders the fields from
    // largest to smallest.
    for (int i : section.numberedIndices({"OnceStart", "OnceEnd"}, kMaxOneOffWindows + 1)) {
        const std::string startKey = format("OnceStart%d", i), endKey = format("OnceEnd%d", i);
        const std::string start = read.text(startKey.c_str()), end = read.text(endKey.c_str());
        const auto startStamp = parseLocalStamp(start);
        const auto endStamp = startStamp ? parseLocalStamp(end) : std::nullopt;
        if (!endStamp || *endStamp <= *startStamp) {
            rules.problems.push_back(format("[CURTAILMENT] %s=%s, %s=%s is not a valid window; ignored",
                                            startKey.c_str(), start.c_str(), endKey.c_str(), end.c_str()));
            continue;
        }
        OneOffWindow window;
        window.start = *startStamp;
        window.end = *endStamp;
        c.once.push_back(window);
    }
    // TargetKw 0 means no power target, and RestoreMarginPercent is capped at 90.
    c.targetKw = read.real("TargetKw", c.targetKw, 0, 1e9);
    c.restoreMarginPercent = read.real("RestoreMarginPercent", c.restoreMarginPercent, 0, 90);
}

}  // namespace

namespace {

// Minute of the day to "HH:MM": 90 becomes "01:30".
std::string clockText(int minute) { return format("%02d:%02d", minute / 60, minute % 60); }

// Splits the packed number by powers of ten: the year is the digits above 10^8, then month, day,
// hour and minute take two digits each.
std::string stampText(long long stamp) {
    return format("%04lld-%02lld-%02lld %02lld:%02lld", stamp / 100000000, stamp / 1000000 % 100, stamp / 10000 % 100,
                  stamp / 100 % 100, stamp % 100);
}

// Whole numbers print without decimals and others with two: 10 gives "10", 12.5 gives "12.50".
std::string realText(double value) {
    return value == std::floor(value) ? integerText((long long)value) : fixedText(value, 2);
}

}  // namespace

// Lists every setting in a fixed order, including defaults. Weekly lines appear only for days that
// have windows, and there is one Once line per one-off window.
std::vector<std::string> ruleLines(const AutomationRules& r) {
    std::vector<std::string> out;
    auto line = [&](const char* section, const char* key, const std::string& value) {
        out.push_back(format("[%s] %s=%s", section, key, value.c_str()));
    };
    line("AUTOMATION", "Enabled", r.enabled ? "1" : "0");
    line("AUTOMATION", "DryRun", r.dryRun ? "1" : "0");
    line("AUTOMATION", "AuditLogMaxMiB", integerText(r.auditLogMaxMiB));
    line("AUTOMATION", "AuditLogFiles", integerText(r.auditLogFiles));
    const WatchdogRules& w = r.watchdog;
    line("WATCHDOG", "Enabled", w.enabled ? "1" : "0");
    line("WATCHDOG", "Cycles", integerText(w.cycles));
    line("WATCHDOG", "HashRatePercent", realText(w.hashRatePercent));
    line("WATCHDOG", "Fault", w.fault ? "1" : "0");
    line("WATCHDOG", "MinWorkingChips", integerText(w.minWorkingChips));
    line("WATCHDOG", "MaxBoardTemperature", realText(w.maxBoardTemperature));
    line("WATCHDOG", "HeatAction", w.heatPowerLow ? "low" : "reboot");
    line("WATCHDOG", "HeatRestoreMinutes", integerText(w.heatRestoreMinutes));
    line("WATCHDOG", "CooldownMinutes", integerText(w.cooldownMinutes));
    line("WATCHDOG", "DailyCap", integerText(w.dailyCap));
    line("WATCHDOG", "FleetTripPercent", realText(w.fleetTripPercent));
    line("WATCHDOG", "FleetIntervalMinutes", integerText(w.fleetIntervalMinutes));
    line("WATCHDOG", "GiveUpAfter", integerText(w.giveUpAfter));
    const CurtailmentRules& c = r.curtailment;
    line("CURTAILMENT", "Enabled", c.enabled ? "1" : "0");
    line("CURTAILMENT", "Action", c.action == CurtailAction::Suspend ? "suspend" : "low");
    std::string targets = "all";
    if (c.targets.kind == CurtailTargets::Kind::Section) targets = "section:" + c.targets.section;
    if (c.targets.kind == CurtailTargets::Kind::Nothing) targets = "(unreadable: no miner)";
    if (c.targets.kind == CurtailTargets::Kind::Addresses)
        targets = c.targets.addresses.size() == 1 ? c.targets.addresses[0]
                                                  : format("%zu addresses from %s", c.targets.addresses.size(),
                                                           c.targets.addresses.front().c_str());
    line("CURTAILMENT", "Targets", targets);
    for (int day = 0; day < 7; ++day) {
        const auto& windows = c.weekly[size_t(day)];
        if (windows.empty()) continue;
        std::string text;
        for (const DailyWindow& w2 : windows) {
            if (!text.empty()) text += ", ";
            text +=
                clockText(w2.startMinute) + "-" + (w2.endMinute == 0 ? std::string("24:00") : clockText(w2.endMinute));
        }
        line("CURTAILMENT", kWeekdayKeys[size_t(day)], text);
    }
    for (const OneOffWindow& once : c.once)
        line("CURTAILMENT", "Once", stampText(once.start) + " - " + stampText(once.end));
    line("CURTAILMENT", "TargetKw", realText(c.targetKw));
    line("CURTAILMENT", "RestoreMarginPercent", realText(c.restoreMarginPercent));
    return out;
}

// True when any one-off window exists or any weekday has at least one window.
bool CurtailmentRules::hasWindows() const {
    if (!once.empty()) return true;
    for (const auto& day : weekly)
        if (!day.empty()) return true;
    return false;
}

// Empty items are skipped, so "08:00-12:00," reads and an empty text gives an empty list rather
// than nullopt. A start equal to its end is rejected. An end before its start, as in 22:00-06:00,
// is kept and runs past midnight.
std::optional<std::vector<DailyWindow>> parseDailyWindows(std::string_view text) {
    std::vector<DailyWindow> read;
    for (std::string_view item : split(text, ',')) {
        item = trim(item);
        if (item.empty()) continue;
        const size_t dash = item.find('-');
        if (dash == std::string_view::npos) return std::nullopt;
        DailyWindow window;
        if (!parseClock(item.substr(0, dash), false, window.startMinute) ||
            !parseClock(item.substr(dash + 1), true, window.endMinute) || window.startMinute == window.endMinute)
            return std::nullopt;
        if (window.endMinute == 24 * 60) window.endMinute = 0;  // to midnight: wraps to the next day's start
        read.push_back(window);
    }
    return read;
}

// The text must be exactly 16 characters with separators at fixed positions. Each field is read
// separately, and only the month, day, hour and minute are range-checked.
std::optional<long long> parseLocalStamp(std::string_view text) {
    text = trim(text);
    // YYYY-MM-DD HH:MM
    if (text.size() != 16 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':')
        return std::nullopt;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    if (!readNumber(text.substr(0, 4), year) || !readNumber(text.substr(5, 2), month) ||
        !readNumber(text.substr(8, 2), day) || !readNumber(text.substr(11, 2), hour) ||
        !readNumber(text.substr(14, 2), minute))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59) return std::nullopt;
    // Packs the fields as decimal digits: year×10^8 + month×10^6 + day×10^4 + hour×100 + minute.
    return ((((year * 100LL) + month) * 100 + day) * 100 + hour) * 100 + minute;
}

// "all" returns the default Kind::All. "section:" must be followed by a non-blank name. Anything
// else is read as an address list, where blanks, tabs and semicolons count as commas.
std::optional<CurtailTargets> parseCurtailTargets(std::string_view text) {
    text = trim(text);
    CurtailTargets read;
    if (equalsIgnoreCase(text, "all")) {
        return read;
    }
    if (text.size() > 8 && equalsIgnoreCase(text.substr(0, 8), "section:")) {
        read.kind = CurtailTargets::Kind::Section;
        read.section = std::string(trim(text.substr(8)));
        if (read.section.empty()) return std::nullopt;
        return read;
    }
    read.kind = CurtailTargets::Kind::Addresses;
    std::string separated(text);
    for (char& c : separated)
        if (c == ' ' || c == '\t' || c == ';') c = ',';
    for (std::string_view item : split(separated, ',')) {
        if (item.empty()) continue;
        const size_t dash = item.find('-');
        uint32_t first = 0, last = 0;
        if (dash == std::string_view::npos) {
            if (!parseAddress(item, first)) return std::nullopt;
            last = first;
        } else if (!parseAddress(item.substr(0, dash), first) || !parseAddress(item.substr(dash + 1), last) ||
                   last < first) {
            return std::nullopt;
        }
        if (uint64_t(last) - first + 1 + read.addresses.size() > kMaxTargetAddresses) return std::nullopt;
        for (uint64_t a = first; a <= last; ++a) read.addresses.push_back(addressText(uint32_t(a)));
    }
    // Text made only of separators yields no address and counts as unreadable.
    if (read.addresses.empty()) return std::nullopt;
    return read;
}

// Each section reader writes into the same rules, so problems collect in reading order:
// AUTOMATION, then WATCHDOG, then CURTAILMENT.
AutomationRules loadAutomationRules(const IniDocument& document) {
    AutomationRules rules;
    ValueReader read(document, "AUTOMATION", rules.problems);
    rules.enabled = read.flag("Enabled", rules.enabled);
    rules.dryRun = read.flag("DryRun", rules.dryRun);
    rules.auditLogMaxMiB = read.integer("AuditLogMaxMiB", rules.auditLogMaxMiB, 1, 4096);
    rules.auditLogFiles = read.integer("AuditLogFiles", rules.auditLogFiles, 1, 100);
    readWatchdog(document, rules);
    readCurtailment(document, rules);
    return rules;
}

AutomationRules loadAutomationRules(const std::string& path) { return loadAutomationRules(IniDocument::load(path)); }

MinerSelection MinerSelection::everyone() {
    MinerSelection s;
    s.all_ = true;
    return s;
}

// Duplicate addresses collapse into one entry, so size() counts distinct miners.
MinerSelection MinerSelection::of(const std::vector<std::string>& addresses) {
    MinerSelection s;
    s.addresses_.reserve(addresses.size());
    for (const auto& a : addresses) s.addresses_.insert(a);
    return s;
}

// The transparent hash and equal_to<> let a string_view be looked up without building a
// std::string.
bool MinerSelection::contains(std::string_view address) const {
    return all_ || addresses_.find(address) != addresses_.end();
}

// A missing file gives a stamp with exists false, which still compares, so a vanished file is read
// once and then left alone. The first call always reads because read_ starts false.
bool AutomationRulesFile::refresh() {
    Stamp now;
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
        now.exists = true;
        now.size = st.st_size;
        now.modifiedNs = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
        now.inode = st.st_ino;
    }
    // Size, mtime in nanoseconds and inode must all match to skip. A file replaced by rename
    // changes its inode even when its size and time match.
    if (read_ && now == stamp_) return false;
    read_ = true;
    stamp_ = now;
    const IniDocument document = IniDocument::load(path_);
    rules_ = loadAutomationRules(document);
    // Rules are still loaded from an unreadable document, and so hold defaults. The automation is
    // then forced off, and that problem is put first.
    if (!document.readable())
        rules_.problems.insert(rules_.problems.begin(),
                               format("%s cannot be read; the automation is off", path_.c_str()));
    if (!document.readable()) rules_.enabled = false;
    // Problems are logged only when the file is actually re-read, so an unchanged file does not
    // repeat them every cycle.
    for (const auto& problem : rules_.problems) logInfo("automation.ini: " + problem);
    return true;
}

}  // namespace tarnix
