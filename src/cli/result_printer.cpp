/*
 * Turns per-miner results into text or JSON lines, counts the outcomes and derives the summary and
 * exit status from those counts. Each `print` call formats its line before taking the mutex, then
 * records it under the lock. Only the first result for an address counts. Without an order the
 * line is written at once; after `keepOrder` the lines are held until `finish` writes them in that
 * order, so `keepOrder` must come before the prints it should sort. The progress line on the error
 * stream is erased before every write and redrawn after each print.
 */
#include "cli/result_printer.h"

#include <algorithm>
#include <vector>

#include "cli/terminal_text.h"
#include "export/data_table.h"

namespace tarnix::cli {

std::string jsonString(std::string_view s) {
    std::string out(1, '"');
    appendJsonEscaped(out, s);
    out += '"';
    return out;
}

// A failure or a missing line outranks an unknown outcome: total 5, done 4, failed 0, unknown 1
// gives 1, not 3.
int outcomeExitStatus(size_t total, size_t done, size_t failed, size_t unknown) {
    if (failed > 0 || done < total) return 1;
    if (unknown > 0) return 3;
    return 0;
}

std::string ResultPrinter::textLine(const std::string& address, std::string_view word, std::string_view reason) {
    std::string line = escapeControls(address);
    line += ' ';
    line += escapeControls(word);
    if (!reason.empty()) {
        line += ": ";
        line += escapeControls(reason);
    }
    return line;
}

std::string ResultPrinter::jsonLine(const std::string& address, const ResultLine& r) {
    std::string line = "{\"ip\": ";
    line += jsonString(address);
    line += ", \"result\": ";
    line += jsonString(r.word);
    line += ", \"ok\": ";
    line += outcomeJson(r.outcome);
    line += ", \"reason\": ";
    line += jsonString(r.reason);
    if (r.applied != nullptr && !r.applied->empty()) {
        line += ", \"applied\": [";
        for (size_t k = 0; k < r.applied->size(); ++k) {
            if (k > 0) line += ", ";
            line += jsonString((*r.applied)[k]);
        }
        line += ']';
    }
    line += '}';
    return line;
}

std::string ResultPrinter::jsonLine(const std::string& address, std::string_view word, bool ok,
                                    std::string_view reason) {
    // The bool form can only yield Succeeded or Failed, so its "ok" is never null; its cause is
    // empty, so the summary groups it by the reason.
    return jsonLine(address, ResultLine{word, ok ? Outcome::Succeeded : Outcome::Failed, reason, {}, nullptr});
}

void ResultPrinter::keepOrder(const std::vector<std::string>& addresses) {
    std::lock_guard lock(mutex_);
    order_ = addresses;
    sorted_ = true;
}

void ResultPrinter::write(const std::string& text) {
    // Carriage return plus erase-to-end-of-line wipes the unterminated progress text, so the
    // result starts at column 0.
    if (progress_) std::fputs("\r\033[K", err_);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
}

void ResultPrinter::print(const std::string& address, const ResultLine& r) {
    std::string line = json_ ? jsonLine(address, r) : textLine(address, r.word, r.reason);
    line += '\n';
    std::lock_guard lock(mutex_);
    // Duplicates change neither the counts nor the output; the map entry is also what `printed`
    // reports.
    if (lines_.count(address) != 0) return;  // one line per miner
    ++done_;
    // The cause is preferred over the reason and escaped, because it appears in the summary as a
    // bucket name.
    const std::string bucket = escapeControls(!r.cause.empty() ? r.cause : r.reason);
    if (r.outcome == Outcome::Failed) {
        // A failure without a cause or reason is grouped under its word, unless the word is
        // exactly "Failed". For example, "Timeout" with no reason is grouped under "Timeout".
        ++failed_;
        // Failures without a reason are counted, not named (their word says no more than "failed").
        if (!bucket.empty() || r.word != "Failed") ++failures_[bucket.empty() ? escapeControls(r.word) : bucket];
    } else if (r.outcome == Outcome::Unknown) {
        ++unknown_;
        if (!bucket.empty()) ++unknowns_[bucket];
    }
    if (sorted_) {
        lines_[address] = std::move(line);
    } else {
        // An empty entry marks the address as printed but already written, so `finish` skips it.
        lines_[address] = std::nullopt;
        write(line);
    }
    if (progress_) {
        // No newline is written: the next write erases this text, and `finish` ends the line.
        std::fprintf(err_, "Progress: %zu/%zu (%zu failed)", done_, total_, failed_);
        std::fflush(err_);
    }
}

void ResultPrinter::print(const std::string& address, std::string_view word, bool ok, std::string_view reason) {
    print(address, ResultLine{word, ok ? Outcome::Succeeded : Outcome::Failed, reason, {}, nullptr});
}

void ResultPrinter::finish() {
    std::lock_guard lock(mutex_);
    if (progress_ && done_ > 0) {
        std::fputs("\n", err_);
        std::fflush(err_);
    }
    // With progress off, the writes below emit no erase sequence.
    progress_ = false;
    if (!sorted_) return;
    for (const std::string& address : order_) {
        const auto it = lines_.find(address);
        // Addresses that never got a result are skipped. Resetting the entry keeps a second
        // `finish` from writing it again.
        if (it == lines_.end() || !it->second) continue;
        write(*it->second);
        it->second.reset();
    }
}

namespace {

// " (N CAUSE, ...)", the most frequent first.
std::string bucketList(const std::map<std::string, size_t>& buckets) {
    if (buckets.empty()) return {};
    std::vector<std::pair<std::string, size_t>> byCount(buckets.begin(), buckets.end());
    // Sorting by count descending is stable, so ties keep the map's key order: {a:1, b:3, c:1}
    // gives " (3 b, 1 a, 1 c)".
    std::stable_sort(byCount.begin(), byCount.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string out = " (";
    for (size_t k = 0; k < byCount.size(); ++k) {
        if (k > 0) out += ", ";
        out += std::to_string(byCount[k].second);
        out += ' ';
        out += byCount[k].first;
    }
    return out + ")";
}

}  // namespace

void ResultPrinter::printSummary() {
    std::lock_guard lock(mutex_);
    std::string line = "tarnixtool: ";
    // Successes are not counted directly; they are whatever is neither failed nor unknown.
    line += std::to_string(done_ - failed_ - unknown_);
    line += " succeeded, ";
    line += std::to_string(failed_);
    line += " failed";
    line += bucketList(failures_);
    // The failed count is always shown, but the unknown part only when there is one.
    if (unknown_ > 0) {
        line += ", ";
        line += std::to_string(unknown_);
        line += " unknown";
        line += bucketList(unknowns_);
    }
    line += "\n";
    std::fputs(line.c_str(), err_);
    std::fflush(err_);
}

size_t ResultPrinter::done() const {
    std::lock_guard lock(mutex_);
    return done_;
}

size_t ResultPrinter::failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

size_t ResultPrinter::unknown() const {
    std::lock_guard lock(mutex_);
    return unknown_;
}

bool ResultPrinter::printed(const std::string& address) const {
    std::lock_guard lock(mutex_);
    return lines_.count(address) != 0;
}

int ResultPrinter::exitStatus() const {
    std::lock_guard lock(mutex_);
    return outcomeExitStatus(total_, done_, failed_, unknown_);
}

}  // namespace tarnix::cli
