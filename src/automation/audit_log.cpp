/*
 * Formats automation decisions as single text lines and writes them to an audit file. line()
 * builds one line; append() keeps the newest lines in a bounded deque for recent() and appends
 * them to the file. If the new text would push the file past the size limit, append() rotates the
 * file first. One mutex guards the recent lines, the rotation limits and the failure flag.
 */
#include "automation/audit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "automation/automation_engine.h"
#include "common/log.h"
#include "common/time_text.h"

namespace tarnix {

namespace {

// Keeps a line one line: a control character (from a miner's text) becomes a blank.
std::string oneLine(std::string_view text) {
    std::string out(text);
    // Bytes below 0x20 and DEL become blanks, so a newline inside a miner's text cannot split one
    // audit entry into two lines.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return out;
}

}  // namespace

AuditLog::AuditLog(std::string path, size_t recentLines) : path_(std::move(path)), keep_(recentLines) {}

std::string AuditLog::line(std::time_t when, const AutomationDecision& decision, std::string_view outcome) {
    std::string out = localDateTimeText(when);
    out += ' ';
    out += oneLine(decision.address);
    out += ' ';
    out += ruleName(decision.rule);
    out += ' ';
    out += actionName(decision.action);
    out += ' ';
    // A held decision logs its reason, and the caller's outcome is ignored.
    if (decision.held != HeldReason::None) {
        out += "held: ";
        out += heldReasonText(decision.held);
    } else {
        out += oneLine(outcome);
    }
    if (!decision.detail.empty()) {
        out += " (";
        out += oneLine(decision.detail);
        out += ')';
    }
    return out;
}

bool AuditLog::append(const std::vector<std::string>& lines) {
    if (lines.empty()) return true;
    std::lock_guard lock(mutex_);
    for (const auto& l : lines) {
        recent_.push_back(l);
        // With keep_ 100, after 103 appended lines only the last 100 remain; with keep_ 0 none
        // stay.
        if (recent_.size() > keep_) recent_.pop_front();
    }
    if (path_.empty()) return true;
    std::string text;
    for (const auto& l : lines) text.append(l).push_back('\n');
    struct stat st {};
    // Rotation needs an existing, non-empty regular file. With the 10 MiB default, a file of
    // exactly 10 MiB plus one more byte rotates.
    if (::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) + text.size() > maxBytes_ &&
        st.st_size > 0) {
        // Rotated: .N-1 → .N … the file → .1 (the oldest goes).
        for (int n = files_; n >= 1; --n) {
            const std::string older = path_ + "." + std::to_string(n);
            const std::string newer = n == 1 ? path_ : path_ + "." + std::to_string(n - 1);
            // With files_ 5: .5 is removed, then .4→.5 … .1→.2, and the file→.1.
            if (n == files_) ::unlink(older.c_str());
            ::rename(newer.c_str(), older.c_str());
        }
    }
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT) {
        // The log folder is made by the logger's set-up; a run without it makes it here.
        const size_t slash = path_.rfind('/');
        // Only the last folder level is made.
        if (slash != std::string::npos && slash > 0) ::mkdir(path_.substr(0, slash).c_str(), 0700);
        fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += size_t(n);
    }
    // errno is kept before close() can change it.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!ok && !reportedFailure_) {
        reportedFailure_ = true;  // once: the log would otherwise fill with the same line
        logInfo("automation: cannot write " + path_ + ": " + std::strerror(error));
    }
    // A success re-arms the report, so a later failure is logged again.
    if (ok) reportedFailure_ = false;
    return ok;
}

void AuditLog::setRotation(uint64_t maxBytes, int files) {
    std::lock_guard lock(mutex_);
    // The limits never go below 4096 bytes or one file.
    maxBytes_ = std::max<uint64_t>(maxBytes, 4096);
    files_ = std::max(files, 1);
}

std::vector<std::string> AuditLog::recent() const {
    std::lock_guard lock(mutex_);
    return {recent_.begin(), recent_.end()};
}

}  // namespace tarnix
