#pragma once
// The journal: one JSON object per line for every request a miner received, decoded.
// Written and flushed before the reply is sent, so a client that got its reply finds the line.

#include <cstdio>
#include <string>
#include <string_view>

#include "json.h"

namespace minersim {

// Builds one journal line field by field. While no journal is open in this process the fields
// are not built at all: a fleet without a journal answers without that work.
class JournalEntry {
public:
    // Set by Journal::open; a process keeps at most one journal.
    static inline bool recording = false;

    JournalEntry& add(std::string_view key, std::string_view value) {
        if (!recording) return *this;
        field(key) += json::quote(value);
        return *this;
    }
    JournalEntry& add(std::string_view key, const char* value) { return add(key, std::string_view(value)); }
    JournalEntry& add(std::string_view key, long long value) {
        if (!recording) return *this;
        field(key) += std::to_string(value);
        return *this;
    }
    JournalEntry& add(std::string_view key, int value) { return add(key, static_cast<long long>(value)); }
    JournalEntry& add(std::string_view key, unsigned value) { return add(key, static_cast<long long>(value)); }
    JournalEntry& add(std::string_view key, bool value) {
        if (!recording) return *this;
        field(key) += value ? "true" : "false";
        return *this;
    }
    std::string line() const { return "{" + body_ + "}"; }

private:
    std::string& field(std::string_view key) {
        if (!body_.empty()) body_ += ",";
        body_ += json::quote(key);
        body_ += ":";
        return body_;
    }
    std::string body_;
};

class Journal {
public:
    Journal() = default;
    ~Journal() {
        if (file_ != nullptr && file_ != stdout) std::fclose(file_);
    }
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // "-" writes to standard output; an empty path keeps no journal.
    bool open(const std::string& path) {
        if (path.empty()) return true;
        file_ = path == "-" ? stdout : std::fopen(path.c_str(), "a");
        if (file_ != nullptr) JournalEntry::recording = true;
        return file_ != nullptr;
    }
    void write(const JournalEntry& entry) {
        if (file_ == nullptr) return;
        const std::string line = entry.line() + "\n";
        std::fwrite(line.data(), 1, line.size(), file_);
        std::fflush(file_);
    }

private:
    std::FILE* file_ = nullptr;
};

}  // namespace minersim
