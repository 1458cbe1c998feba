#pragma once
// Profile (INI) files with the semantics the tool relies on: case-insensitive sections and
// keys, blanks trimmed, leading-number integers, defaults for missing keys, delete key, and
// writes that keep the rest of the file. Safe from many threads; every write replaces the
// file atomically (temporary file, then rename), so a failed write leaves the old file.

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnix {

// The keys of one section read at once: numbered lists (ip.ini, ip-binding.ini) are read with one
// pass over the file instead of one per key. Same lookup rules as IniFile.
class IniSection {
public:
    std::string readString(std::string_view key, std::string_view defaultValue, size_t bufferSize = 4096) const;
    int readInt(std::string_view key, int defaultValue) const;

private:
    friend class IniFile;
    std::unordered_map<std::string, std::string> values_;  // lower-case key → first value
};

class IniFile {
public:
    explicit IniFile(std::string path);

    const std::string& path() const { return path_; }

    // Value of a key, trimmed; `bufferSize` bytes include the terminator, so at most
    // bufferSize - 1 bytes come back (cut on a character boundary).
    std::string readString(std::string_view section, std::string_view key, std::string_view defaultValue,
                           size_t bufferSize = 4096) const;
    int readInt(std::string_view section, std::string_view key, int defaultValue) const;
    bool hasKey(std::string_view section, std::string_view key) const;
    IniSection section(std::string_view name) const;
    // All key/value pairs of a section in file order.
    std::vector<std::pair<std::string, std::string>> readSection(std::string_view section) const;

    // Each write returns false when the file could not be replaced; the old file then stays.
    bool writeString(std::string_view section, std::string_view key, std::string_view value);
    bool writeInt(std::string_view section, std::string_view key, int value);
    bool deleteKey(std::string_view section, std::string_view key);

    // Several changes in one replacement of the file, applied in order.
    struct Change {
        std::string section;
        std::string key;
        std::string value;
        bool erase = false;
    };
    bool apply(const std::vector<Change>& changes);

private:
    std::vector<std::string> loadLines() const;  // caller holds mutex_
    static void applyChange(std::vector<std::string>& lines, const Change& change);

    std::string path_;
    mutable std::mutex mutex_;
};

// Writes a whole file atomically: temporary file in the same folder, flushed, then renamed.
bool writeFileAtomically(const std::string& path, std::string_view content);
// Reads a whole file; false when it cannot be opened.
bool readWholeFile(const std::string& path, std::string& content);

}  // namespace tarnix
