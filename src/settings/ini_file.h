#pragma once
// Profile (INI) files with the semantics the tool relies on: case-insensitive sections and
// keys, blanks trimmed, leading-number integers, defaults for missing keys, delete key, and
// writes that keep the rest of the file. Safe from many threads; every write replaces the
// file atomically (temporary file, then rename), so a failed write leaves the old file.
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
    std::unordered_map<std::string, std::string> values_;  // lower-case key → first value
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

// What a symbolic link at the name a file is written to means.
enum class LinkPolicy {
    Follow,  // the program's own files: a link the operator made is written through
    Refuse,  // exports: the name itself is replaced, never what a link there points to
};

// The outcome of a whole-file write.
struct FileWriteResult {
    bool written = false;
    bool refusedLink = false;  // LinkPolicy::Refuse and the name is a symbolic link: nothing written
    int error = 0;             // errno of a failure (ELOOP for a refused link)
    explicit operator bool() const { return written; }
};

// Writes a whole file atomically: temporary file "<target>.tmp<pid>.<n>" in the target's folder,
// flushed, then renamed over the target. A symbolic link is followed: its target is replaced and
// the link stays. A replaced file keeps its mode and owner; a new file is created with `newFileMode`.
bool writeFileAtomically(const std::string& path, std::string_view content, unsigned newFileMode = 0600);
FileWriteResult writeFileAtomically(const std::string& path, std::string_view content, unsigned newFileMode,
                                    LinkPolicy links);
// An export (CSV, JSON, the bind list): as writeFileAtomically with LinkPolicy::Refuse, so a
// symbolic link that someone else put at the name in a shared folder is never written through (the
// rename replaces names, not link targets, so a link made after the check is replaced, not
// followed). First removes this target's temporary files that a killed earlier export left.
FileWriteResult writeExportFile(const std::string& path, std::string_view content, unsigned newFileMode = 0644);
// Removes "<name>.tmp<pid>.<n>" files of the target `path` in its folder whose process is gone
// and that belong to this user; returns how many. Other names and live processes' files stay.
size_t removeStaleTemporaryFilesOf(const std::string& path);
// Reads a whole file; false when it cannot be opened or read.
bool readWholeFile(const std::string& path, std::string& content);
// Removes the temporary files an interrupted writeFileAtomically left in a folder. Returns how
// many were removed. Only for a folder no other process is writing to (see ProgramFolderLock).
size_t removeLeftoverTemporaryFiles(const std::string& folder);
// True for a name of the form "<name>.tmp<digits>.<digits>".
bool isLeftoverTemporaryName(std::string_view fileName);

}  // namespace tarnix
