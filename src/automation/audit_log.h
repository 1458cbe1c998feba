#pragma once
// log/automation.log: one line per action the automation ran or held back —
// "TIME ADDRESS RULE ACTION OUTCOME (DETAIL)", the time "%Y-%m-%d %H:%M:%S" local.

#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix {

struct AutomationDecision;

class AuditLog {
public:
    // An empty path keeps the lines in memory only (the recent lines).
    explicit AuditLog(std::string path, size_t recentLines = 100);

    // The line of a decision: outcome "held: REASON" for one held back, else the caller's word
    // (the operation's result, "Success" or "Failed: reason").
    static std::string line(std::time_t when, const AutomationDecision& decision, std::string_view outcome);

    // Appends lines (each ends with a line feed); false when the file could not be written.
    bool append(const std::vector<std::string>& lines);
    // Past `maxBytes` the file is renamed to "<path>.1" (the older ones to .2 … .files, the
    // oldest removed) before the next lines are written.
    void setRotation(uint64_t maxBytes, int files);
    // The last lines written, oldest first.
    std::vector<std::string> recent() const;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    size_t keep_;
    mutable std::mutex mutex_;
    std::deque<std::string> recent_;
    bool reportedFailure_ = false;
    uint64_t maxBytes_ = 10ull << 20;
    int files_ = 5;
};

}  // namespace tarnix
