#pragma once
// The result lines of the verbs that act on many miners: one line per miner as it finishes
// ("ADDRESS RESULT", with a reason "ADDRESS RESULT: REASON", e.g. "ADDRESS Failed: unreachable"), or with --json one
// object a line {"ip", "result", "ok", "reason"} ("ok" true, false or null for an unknown outcome; "applied" with the
// steps a multi-step operation applied); a progress line on standard error while it is a terminal, and a summary on
// standard error at the end. With an order (--sort) the lines are kept and written in that order at the end. Texts
// from miners are escaped.

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "record/status_words.h"

namespace tarnix::cli {

// One miner's line as the printer takes it.
struct ResultLine {
    std::string_view word;  // already in the output language
    Outcome outcome = Outcome::Failed;
    std::string_view reason;                            // why (empty: nothing to say)
    std::string_view cause;                             // the summary's bucket (empty: the reason)
    const std::vector<std::string>* applied = nullptr;  // the steps applied, when the operation has steps
};

class ResultPrinter {
public:
    ResultPrinter(FILE* out, FILE* err, bool json, size_t total, bool progress)
        : out_(out), err_(err), json_(json), total_(total), progress_(progress) {}

    // Lines in the order of these addresses, written at finish() (--sort); each address once.
    void keepOrder(const std::vector<std::string>& addresses);

    void print(const std::string& address, const ResultLine& line);
    // One miner's line: the word shown (already in the output language), whether it counts as a
    // success, and why (empty: no reason known; the summary groups the failures by it).
    void print(const std::string& address, std::string_view word, bool ok, std::string_view reason = {});
    // Ends the progress line (and writes the kept lines).
    void finish();
    // "N succeeded, N failed (N CAUSE, ...), N unknown (N CAUSE, ...)" on standard error.
    void printSummary();

    size_t done() const;
    size_t failed() const;
    size_t unknown() const;
    // Whether a line was printed for the address.
    bool printed(const std::string& address) const;
    // 0 every miner succeeded, 1 any failed (or a line is missing), 3 none failed but the outcome
    // of some is unknown.
    int exitStatus() const;

    // The text line and the JSON object of one result (without the line end).
    static std::string textLine(const std::string& address, std::string_view word, std::string_view reason);
    static std::string jsonLine(const std::string& address, std::string_view word, bool ok, std::string_view reason);
    static std::string jsonLine(const std::string& address, const ResultLine& line);

private:
    void write(const std::string& text);

    FILE* out_;
    FILE* err_;
    bool json_;
    size_t total_;
    bool progress_;
    mutable std::mutex mutex_;
    size_t done_ = 0;
    size_t failed_ = 0;
    size_t unknown_ = 0;
    std::map<std::string, size_t> failures_;                             // cause (or the word) → count
    std::map<std::string, size_t> unknowns_;                             // cause → count
    std::unordered_map<std::string, std::optional<std::string>> lines_;  // address → its line (--sort: kept)
    std::vector<std::string> order_;
    bool sorted_ = false;
};

// A JSON string literal, escaped as the data-table documents escape their texts.
std::string jsonString(std::string_view s);

// The exit status of a verb whose miners had these counts (see ResultPrinter::exitStatus).
int outcomeExitStatus(size_t total, size_t done, size_t failed, size_t unknown);

}  // namespace tarnix::cli
