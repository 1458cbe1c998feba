#pragma once
// The rules of setting/automation.ini: the watchdog (reboot, or low power for heat, a miner that
// stays below its rated hash rate, in Fault, short of working chips or too hot), its guards, and
// the curtailment schedule (weekly and one-off windows, the miners they apply to, a fleet power
// target). Read with the profile reader's rules; a value that does not read falls back to its
// default and is named in `problems` (the loader logs them).

#include <sys/types.h>
#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "settings/ini_file.h"

namespace tarnix {

struct WatchdogRules {
    bool enabled = false;
    int cycles = 3;                  // consecutive cycles a condition must hold
    double hashRatePercent = 0;      // below this share of the rated rate; 0 off
    bool fault = false;              // status Fault
    int minWorkingChips = 0;         // a board with fewer working chips; 0 off
    double maxBoardTemperature = 0;  // hottest board above this, °C; 0 off
    bool heatPowerLow = false;       // heat switches to low power instead of rebooting
    int heatRestoreMinutes = 30;     // then back to its earlier mode once cool this long; 0 never
    int cooldownMinutes = 30;        // no second action on a miner this soon
    int dailyCap = 3;                // actions per miner in 24 h; more are only reported
    double fleetTripPercent = 10;    // more of the fleet tripping at once: act on none
    int fleetIntervalMinutes = 10;   // at most that share of the fleet acted on per interval
    int giveUpAfter = 6;             // actions that did not help before the miner is given up; 0 never
};

enum class CurtailAction { PowerLow, Suspend };

// A weekly window in minutes of the day; an end not after the start runs past midnight.
struct DailyWindow {
    int startMinute = 0;
    int endMinute = 0;
};

// A one-off window, local time as yyyymmddHHMM.
struct OneOffWindow {
    long long start = 0;
    long long end = 0;
};

struct CurtailTargets {
    // Nothing: the list in the file did not read. It selects no miner (never every miner): a
    // mistyped range must not curtail miners nobody named.
    enum class Kind { All, Section, Addresses, Nothing } kind = Kind::All;
    std::string section;                 // Section: the remark of an IP section, or its number from 1
    std::vector<std::string> addresses;  // Addresses: single addresses (ranges expanded)
};

struct CurtailmentRules {
    bool enabled = false;
    CurtailAction action = CurtailAction::PowerLow;
    CurtailTargets targets;
    std::array<std::vector<DailyWindow>, 7> weekly;  // by tm_wday: 0 Sunday … 6 Saturday
    std::vector<OneOffWindow> once;
    double targetKw = 0;              // keep the fleet's estimated power under this; 0 off
    double restoreMarginPercent = 5;  // restore only while this much below the target

    bool hasWindows() const;
};

struct AutomationRules {
    bool enabled = false;
    bool dryRun = false;
    int auditLogMaxMiB = 10;  // log/automation.log is rotated past this size
    int auditLogFiles = 5;    // rotated files kept (automation.log.1 … .N)
    WatchdogRules watchdog;
    CurtailmentRules curtailment;
    std::vector<std::string> problems;  // values that did not read, one line each
};

AutomationRules loadAutomationRules(const IniDocument& document);
AutomationRules loadAutomationRules(const std::string& path);

// The rules as "[SECTION] Key=value" lines, as the file would hold them (the window lists them).
std::vector<std::string> ruleLines(const AutomationRules& rules);

// The key names of the weekly windows, by tm_wday.
extern const std::array<const char*, 7> kWeekdayKeys;

// "HH:MM-HH:MM[,HH:MM-HH:MM…]" (24:00 allowed as an end); none when any item does not read.
std::optional<std::vector<DailyWindow>> parseDailyWindows(std::string_view text);
// "YYYY-MM-DD HH:MM" → yyyymmddHHMM; none when it does not read.
std::optional<long long> parseLocalStamp(std::string_view text);
// "all", "section:NAME", or addresses and ranges (a.b.c.d-a.b.c.e, at most 65,536 addresses in
// all) separated by "," or blanks; none when it does not read.
std::optional<CurtailTargets> parseCurtailTargets(std::string_view text);

// The miners a curtailment applies to, resolved for one cycle.
class MinerSelection {
public:
    static MinerSelection everyone();
    static MinerSelection of(const std::vector<std::string>& addresses);
    bool contains(std::string_view address) const;
    bool all() const { return all_; }
    size_t size() const { return addresses_.size(); }

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    bool all_ = false;
    std::unordered_set<std::string, Hash, std::equal_to<>> addresses_;
};

// The rules file, read again when it changes (size, time or identity) at the next cycle.
class AutomationRulesFile {
public:
    explicit AutomationRulesFile(std::string path) : path_(std::move(path)) {}
    // True when the file was (re)read by this call; `rules()` then holds the new rules and the
    // problems of that reading were logged.
    bool refresh();
    // The next refresh() reads the file whether or not it changed.
    void invalidate() { read_ = false; }
    const AutomationRules& rules() const { return rules_; }
    const std::string& path() const { return path_; }

private:
    struct Stamp {
        bool exists = false;
        off_t size = 0;
        long long modifiedNs = 0;
        unsigned long long inode = 0;
        bool operator==(const Stamp&) const = default;
    };
    std::string path_;
    bool read_ = false;
    Stamp stamp_;
    AutomationRules rules_;
};

}  // namespace tarnix
