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

std::string ResultPrinter::jsonLine(const std::string& address, std::string_view word, bool ok,
                                    std::string_view reason) {
    std::string line = "{\"ip\": ";
    line += jsonString(address);
    line += ", \"result\": ";
    line += jsonString(word);
    line += ", \"ok\": ";
    line += ok ? "true" : "false";
    line += ", \"reason\": ";
    line += jsonString(reason);
    line += '}';
    return line;
}

void ResultPrinter::print(const std::string& address, std::string_view word, bool ok, std::string_view reason) {
    std::string line = json_ ? jsonLine(address, word, ok, reason) : textLine(address, word, reason);
    line += '\n';
    std::lock_guard lock(mutex_);
    ++done_;
    if (!ok) {
        ++failed_;
        // Failures without a reason are counted, not named (their word says no more than "failed").
        if (!reason.empty() || word != "Failed") ++failures_[escapeControls(reason.empty() ? word : reason)];
    }
    if (progress_) std::fputs("\r\033[K", err_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
    if (progress_) {
        std::fprintf(err_, "Progress: %zu/%zu (%zu failed)", done_, total_, failed_);
        std::fflush(err_);
    }
}

void ResultPrinter::finish() {
    std::lock_guard lock(mutex_);
    if (progress_ && done_ > 0) {
        std::fputs("\n", err_);
        std::fflush(err_);
    }
    progress_ = false;
}

void ResultPrinter::printSummary() {
    std::lock_guard lock(mutex_);
    std::string line = "tarnixtool: ";
    line += std::to_string(done_ - failed_);
    line += " succeeded, ";
    line += std::to_string(failed_);
    line += " failed";
    if (!failures_.empty()) {
        // The most frequent reason first.
        std::vector<std::pair<std::string, size_t>> byCount(failures_.begin(), failures_.end());
        std::stable_sort(byCount.begin(), byCount.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        line += " (";
        for (size_t k = 0; k < byCount.size(); ++k) {
            if (k > 0) line += ", ";
            line += std::to_string(byCount[k].second);
            line += ' ';
            line += byCount[k].first;
        }
        line += ")";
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

}  // namespace tarnix::cli
