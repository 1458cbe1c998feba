#pragma once
// Profile (INI) files with the semantics the tool relies on: case-insensitive sections and
// keys, blanks trimmed, leading-number integers, defaults for missing keys, delete key, and
// writes that keep the rest of the file. Safe from many threads; every write replaces the
// file atomically (settings/atomic_file: temporary file, then rename), so a failed write leaves
// the old file.
//
// Encoding: each line is decided on its own: a line that is valid UTF-8 is UTF-8, any other line
// is read as GBK (files brought from older installs). A line the tool does not change is written
// back byte for byte; changed and added lines are written in UTF-8.
//
// A file that exists but cannot be read (no permission, a folder, an I/O error) is not a missing
// file: it reads as defaults, but nothing is ever written over it.

#include <atomic>
#include <cstddef>
#include <initializer_list>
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
    // The indices n below `count`, ascending, for which a key prefix + n ("%d") exists for one
    // of the prefixes: the entries a numbered list really holds, whatever its count key claims.
    std::vector<int> numberedIndices(std::initializer_list<std::string_view> prefixes, int count) const;

private:
    friend class IniDocument;
    std::string name_;                                     // the section, as asked for
    std::unordered_map<std::string, std::string> values_;  // lower-case key → first value
};

// While one lives, the key lookups of IniDocument and IniSection on its thread are written down
// (section and key as the reader asked for them): the keys a loader reads, for the test that keeps
// the configuration reference complete. Costs the readers one thread-local test.
class IniReadRecorder {
public:
    IniReadRecorder();
    ~IniReadRecorder();
    IniReadRecorder(const IniReadRecorder&) = delete;
    IniReadRecorder& operator=(const IniReadRecorder&) = delete;

    const std::vector<std::pair<std::string, std::string>>& keys() const { return keys_; }
    static void note(std::string_view section, std::string_view key);

private:
    IniReadRecorder* previous_;
    std::vector<std::pair<std::string, std::string>> keys_;
};

// One change of a profile file: write a key's value, or erase the key.
struct IniChange {
    std::string section;
    std::string key;
    std::string value;
    bool erase = false;
};

// The content of a profile file read once: every lookup of a load comes from it, and the
// changes of a save are applied to it before it is written back.
class IniDocument {
public:
    enum class Status {
        Ok,          // read
        Missing,     // no such file: every key reads as its default
        Unreadable,  // exists but cannot be read: keys read as defaults, never written over
    };

    IniDocument() = default;
    // Reads a file. Only "no such file" is Missing; any other failure is Unreadable.
    static IniDocument load(const std::string& path);
    static IniDocument fromBytes(std::string_view bytes);

    Status status() const { return status_; }
    bool readable() const { return status_ != Status::Unreadable; }
    int errorNumber() const { return error_; }  // errno of an unreadable file

    std::string readString(std::string_view section, std::string_view key, std::string_view defaultValue,
                           size_t bufferSize = 4096) const;
    int readInt(std::string_view section, std::string_view key, int defaultValue) const;
    bool hasKey(std::string_view section, std::string_view key) const;
    IniSection section(std::string_view name) const;
    std::vector<std::pair<std::string, std::string>> readSection(std::string_view section) const;

    // Applies one change; true when the content changed (writing a key's current value, or
    // erasing a missing key, changes nothing).
    bool apply(const IniChange& change);
    // The file content: unchanged lines as they were read, changed and added lines in UTF-8.
    std::string bytes() const;

private:
    struct Line {
        enum class Kind : unsigned char {
            Read,     // bytes of content_ (UTF-8)
            ReadGbk,  // bytes of content_, read as GBK: `own` holds the UTF-8 text
            Written,  // changed or added: `own` holds the bytes (UTF-8)
        };
        size_t begin = 0;  // in content_, without the line feed
        size_t size = 0;
        std::string own;
        Kind kind = Kind::Read;
        bool lineFeed = true;  // a line feed follows it
    };

    void parse(std::string_view bytes);
    void buildIndex();
    std::string_view raw(const Line& line) const;   // the bytes written for the line
    std::string_view text(const Line& line) const;  // UTF-8, without a trailing carriage return
    // The line holding a key, or -1 (first occurrence, as a profile reader finds it).
    long findLine(std::string_view section, std::string_view key) const;
    static Line writtenLine(std::string text, bool carriageReturn);

    Status status_ = Status::Missing;
    int error_ = 0;
    std::string content_;  // the file as read, after a byte order mark
    std::string byteOrderMark_;
    bool crlf_ = false;  // the file's lines end with CR LF: added lines do too
    std::vector<Line> lines_;
    // Lower-case section name → the line ranges [first, end) of its blocks, in file order.
    std::unordered_map<std::string, std::vector<std::pair<size_t, size_t>>> sections_;
    bool indexValid_ = false;  // sections_ matches lines_ (changes make a lookup scan the lines)
};

class IniFile {
public:
    using Change = IniChange;

    explicit IniFile(std::string path);

    const std::string& path() const { return path_; }

    // The whole file read once (a snapshot): loads take every key from one reading.
    IniDocument read() const;
    // How many times this object has read its file.
    size_t fileReads() const { return reads_.load(); }

    // Value of a key, trimmed; `bufferSize` bytes include the terminator, so at most
    // bufferSize - 1 bytes come back (cut on a character boundary). Each call reads the file.
    std::string readString(std::string_view section, std::string_view key, std::string_view defaultValue,
                           size_t bufferSize = 4096) const;
    int readInt(std::string_view section, std::string_view key, int defaultValue) const;
    bool hasKey(std::string_view section, std::string_view key) const;
    IniSection section(std::string_view name) const;
    // All key/value pairs of a section in file order.
    std::vector<std::pair<std::string, std::string>> readSection(std::string_view section) const;

    // Each write returns false when the file could not be replaced; the old file then stays. A
    // file that exists but cannot be read is never replaced.
    bool writeString(std::string_view section, std::string_view key, std::string_view value);
    bool writeInt(std::string_view section, std::string_view key, int value);
    bool deleteKey(std::string_view section, std::string_view key);

    // Several changes in one replacement of the file, applied in order. Nothing is written when
    // nothing changes.
    bool apply(const std::vector<Change>& changes);

private:
    IniDocument readLocked() const;  // caller holds mutex_

    std::string path_;
    mutable std::mutex mutex_;
    mutable std::atomic<size_t> reads_{0};
};

}  // namespace tarnix
