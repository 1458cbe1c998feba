#pragma once
// The result lines of the verbs that act on many miners: one line per miner as it finishes
// ("ADDRESS RESULT", with a reason "ADDRESS RESULT: REASON", e.g. "ADDRESS Failed: unreachable"), or with --json one
// object a line {"ip", "result", "ok", "reason"}; a progress line on standard error while it is a
// terminal, and a summary on standard error at the end. Texts from miners are escaped.

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tarnix::cli {

class ResultPrinter {
public:
    ResultPrinter(FILE* out, FILE* err, bool json, size_t total, bool progress)
        : out_(out), err_(err), json_(json), total_(total), progress_(progress) {}

    // One miner's line: the word shown (already in the output language), whether it counts as a
    // success, and why (empty: no reason known; the summary groups the failures by it).
    void print(const std::string& address, std::string_view word, bool ok, std::string_view reason = {});
    // Ends the progress line.
    void finish();
    // "N succeeded, N failed (N REASON, ...)" on standard error.
    void printSummary();

    size_t done() const;
    size_t failed() const;

    // The text line and the JSON object of one result (without the line end).
    static std::string textLine(const std::string& address, std::string_view word, std::string_view reason);
    static std::string jsonLine(const std::string& address, std::string_view word, bool ok, std::string_view reason);

private:
    FILE* out_;
    FILE* err_;
    bool json_;
    size_t total_;
    bool progress_;
    mutable std::mutex mutex_;
    size_t done_ = 0;
    size_t failed_ = 0;
    std::map<std::string, size_t> failures_;  // reason (or the word) → count
};

// A JSON string literal, escaped as the data-table documents escape their texts.
std::string jsonString(std::string_view s);

}  // namespace tarnix::cli
