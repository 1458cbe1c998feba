/*
 * Reads and edits INI text line by line while keeping unchanged bytes exactly. IniDocument::parse
 * splits content_ into Line records holding offsets into it, converts lines that are not valid
 * UTF-8 from GBK into their own text, and builds a per-section index of line ranges. Lookups go
 * through findLine, which uses the index until apply edits the lines and marks it stale.
 * IniSection is a lower-cased copy of one section's keys. IniFile wraps a path: each read loads a
 * fresh document under mutex_, and apply loads, edits and writes the file atomically in one locked
 * step. IniReadRecorder keeps a per-thread stack that records every key lookup.
 */
#include "settings/ini_file.h"

#include <algorithm>
#include <cerrno>

#include "common/strings.h"
#include "settings/atomic_file.h"

namespace tarnix {
namespace {

// "[name]" → name; otherwise empty view and false.
bool sectionName(std::string_view line, std::string_view& name) {
    std::string_view t = trim(line);
    // A line like "[abc" with no ']' is not a header; text after ']' is ignored, so "[main] ;
    // note" names main.
    if (t.size() < 2 || t.front() != '[') return false;
    size_t close = t.find(']');
    if (close == std::string_view::npos) return false;
    // "[ Net ]" gives "Net"; "[]" gives an empty name, which still counts as a section header.
    name = trim(t.substr(1, close - 1));
    return true;
}

bool keyOf(std::string_view line, std::string_view& key, std::string_view& value) {
    std::string_view t = trim(line);
    // Lines starting with ';' or '#' are never keys, even when they contain '='.
    if (t.empty() || t.front() == ';' || t.front() == '#') return false;
    // Splits on the first '=', so "url=a=b" has key "url" and value "a=b"; "=x" has an empty key.
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) return false;
    key = trim(t.substr(0, eq));
    value = trim(t.substr(eq + 1));
    return true;
}

}  // namespace

// --- IniReadRecorder ---

namespace {
thread_local IniReadRecorder* tCurrentRecorder = nullptr;
}  // namespace

// Recorders nest per thread: the newest becomes current, and its destructor restores the previous
// one, so they must end in reverse order of creation, as locals do.
IniReadRecorder::IniReadRecorder() : previous_(tCurrentRecorder) { tCurrentRecorder = this; }
IniReadRecorder::~IniReadRecorder() { tCurrentRecorder = previous_; }

void IniReadRecorder::note(std::string_view section, std::string_view key) {
    // Only the innermost recorder of the calling thread records; outer ones miss the keys read
    // while it lives.
    if (tCurrentRecorder != nullptr) tCurrentRecorder->keys_.emplace_back(std::string(section), std::string(key));
}

// --- IniSection ---

std::string IniSection::readString(std::string_view key, std::string_view defaultValue, size_t bufferSize) const {
    // Noted before the lookup, so keys that are missing and fall back to the default are recorded
    // too.
    IniReadRecorder::note(name_, key);
    auto it = values_.find(toLowerAscii(trim(key)));
    const std::string_view value = it == values_.end() ? defaultValue : std::string_view(it->second);
    // bufferSize counts a terminator: 0 or 1 gives an empty string, and 5 gives at most 4 bytes.
    if (bufferSize == 0) return {};
    return std::string(cutUtf8(value, bufferSize - 1));
}

int IniSection::readInt(std::string_view key, int defaultValue) const {
    IniReadRecorder::note(name_, key);
    auto it = values_.find(toLowerAscii(trim(key)));
    // Only an absent key gives the default; a present key with an empty value still goes through
    // parseLeadingInt.
    return it == values_.end() ? defaultValue : parseLeadingInt(it->second);
}

std::vector<int> IniSection::numberedIndices(std::initializer_list<std::string_view> prefixes, int count) const {
    std::vector<int> out;
    if (count <= 0) return out;
    std::vector<std::string> lowered;
    for (std::string_view p : prefixes) lowered.push_back(toLowerAscii(p));
    for (const auto& entry : values_) {
        const std::string& key = entry.first;
        for (const std::string& prefix : lowered) {
            // The key must be longer than the prefix, so a bare "ip" never matches prefix "ip".
            if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
            const std::string_view digits = std::string_view(key).substr(prefix.size());
            // Exactly as "%d" writes a non-negative index: digits, no leading zero.
            if (digits.size() > 10 || (digits.size() > 1 && digits.front() == '0')) continue;
            bool allDigits = true;
            for (char c : digits) allDigits = allDigits && c >= '0' && c <= '9';
            if (!allDigits) continue;
            const long long n = parseLeadingInteger(digits);
            // count is an int, so any n below it fits the cast to int.
            if (n < count) out.push_back(static_cast<int>(n));
        }
    }
    std::sort(out.begin(), out.end());
    // A key under each of two prefixes can give the same index, so duplicates are removed after
    // sorting.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// --- IniDocument ---

std::string_view IniDocument::raw(const Line& line) const {
    // Read lines are slices of content_, so content_ must not change while lines_ refers to it;
    // Written lines carry their own bytes, including any CR.
    if (line.kind == Line::Kind::Written) return line.own;
    return std::string_view(content_).substr(line.begin, line.size);
}

std::string_view IniDocument::text(const Line& line) const {
    // For ReadGbk lines the UTF-8 text in own is used for matching, while raw still returns the
    // original GBK bytes for writing.
    std::string_view t = line.kind == Line::Kind::Read ? raw(line) : std::string_view(line.own);
    if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
    return t;
}

IniDocument IniDocument::load(const std::string& path) {
    IniDocument document;
    Result<std::string, int> read = readFileBytes(path);
    // A missing file keeps the default status Missing and has no lines; unlike Unreadable, it may
    // be written, which creates it.
    if (!read && read.error() == ENOENT) return document;  // Missing
    if (!read) {
        document.status_ = Status::Unreadable;
        document.error_ = read.error();
        return document;
    }
    std::string bytes = std::move(*read);
    // The byte order mark is held apart, so offsets in content_ start after it and bytes() writes
    // it back first.
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        document.byteOrderMark_ = bytes.substr(0, 3);
        bytes.erase(0, 3);
    }
    document.content_ = std::move(bytes);
    // parse must get content_ itself, because each Line's begin and size index into it.
    document.parse(document.content_);
    return document;
}

IniDocument IniDocument::fromBytes(std::string_view bytes) {
    IniDocument document;
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        document.byteOrderMark_.assign(bytes.substr(0, 3));
        bytes.remove_prefix(3);
    }
    document.content_.assign(bytes);
    document.parse(document.content_);
    return document;
}

// `content` is content_.
void IniDocument::parse(std::string_view content) {
    status_ = Status::Ok;
    std::vector<size_t> gbkLines;
    bool styleKnown = false;
    size_t at = 0;
    while (at < content.size()) {
        const size_t nl = content.find('\n', at);
        Line line;
        line.begin = at;
        // Example: "a=1\r\nb=2" gives a line at 0 of size 4 ("a=1\r") followed by a line feed,
        // then a line at 5 of size 3 without one; content ending in '\n' adds no empty last line.
        line.size = (nl == std::string_view::npos ? content.size() : nl) - at;
        line.lineFeed = nl != std::string_view::npos;
        const std::string_view bytes = content.substr(line.begin, line.size);
        if (!styleKnown && line.lineFeed) {
            // The file's style comes from the first line that ends in a line feed; a file with no
            // line feed keeps crlf_ false.
            crlf_ = !bytes.empty() && bytes.back() == '\r';
            styleKnown = true;
        }
        if (!isValidUtf8(bytes)) {
            line.kind = Line::Kind::ReadGbk;
            gbkLines.push_back(lines_.size());
        }
        lines_.push_back(std::move(line));
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    if (!gbkLines.empty()) {
        // One conversion for all GBK lines: a line feed is never part of a GBK character, so the
        // converted text splits back into the same lines.
        std::string joined;
        for (size_t i : gbkLines) {
            joined += raw(lines_[i]);
            joined += '\n';
        }
        const std::string converted = gbkToUtf8(joined);
        std::string_view rest(converted);
        for (size_t i : gbkLines) {
            const size_t nl = rest.find('\n');
            lines_[i].own.assign(rest.substr(0, nl));
            // Each GBK line takes the next converted piece in the same order it was joined; the
            // '\n' added after every line keeps the count aligned.
            rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        }
    }
    buildIndex();
}

void IniDocument::buildIndex() {
    sections_.clear();
    // open points into the block list of the current section, which stays valid because
    // unordered_map insertions never move elements. A block starts after its header and ends at
    // the next header: headers at 0 and 5 in 9 lines give [1,5) and [6,9).
    std::vector<std::pair<size_t, size_t>>* open = nullptr;
    for (size_t i = 0; i < lines_.size(); ++i) {
        std::string_view name;
        if (!sectionName(text(lines_[i]), name)) continue;
        if (open != nullptr) open->back().second = i;
        // A section repeated later in the file gets another block under the same lower-case name;
        // findLine searches all its blocks in file order.
        open = &sections_[toLowerAscii(name)];
        open->emplace_back(i + 1, lines_.size());
    }
    indexValid_ = true;
}

long IniDocument::findLine(std::string_view section, std::string_view key) const {
    key = trim(key);
    auto keyAt = [&](size_t i) {
        std::string_view k, v;
        return keyOf(text(lines_[i]), k, v) && equalsIgnoreCase(k, key);
    };
    // Both paths return the first matching key across all blocks of the section; the scan below is
    // used after apply has changed lines.
    if (indexValid_) {
        auto it = sections_.find(toLowerAscii(trim(section)));
        if (it == sections_.end()) return -1;
        for (const auto& [first, end] : it->second)
            for (size_t i = first; i < end; ++i)
                if (keyAt(i)) return static_cast<long>(i);
        return -1;
    }
    bool inSection = false;
    for (size_t i = 0; i < lines_.size(); ++i) {
        std::string_view name;
        if (sectionName(text(lines_[i]), name)) {
            inSection = equalsIgnoreCase(name, trim(section));
            continue;
        }
        if (inSection && keyAt(i)) return static_cast<long>(i);
    }
    return -1;
}

std::string IniDocument::readString(std::string_view section, std::string_view key, std::string_view defaultValue,
                                    size_t bufferSize) const {
    IniReadRecorder::note(section, key);
    std::string_view value = defaultValue;
    const long at = findLine(section, key);
    std::string_view k;
    // The line was found through keyOf, so this call succeeds and replaces value with the stored
    // one.
    if (at >= 0) keyOf(text(lines_[static_cast<size_t>(at)]), k, value);
    if (bufferSize == 0) return {};
    return std::string(cutUtf8(value, bufferSize - 1));
}

int IniDocument::readInt(std::string_view section, std::string_view key, int defaultValue) const {
    IniReadRecorder::note(section, key);
    const long at = findLine(section, key);
    if (at < 0) return defaultValue;
    std::string_view k, v;
    keyOf(text(lines_[static_cast<size_t>(at)]), k, v);
    return parseLeadingInt(v);
}

bool IniDocument::hasKey(std::string_view section, std::string_view key) const { return findLine(section, key) >= 0; }

// Scans every line instead of the index and keeps every occurrence, duplicate keys and repeated
// blocks included, in file order.
std::vector<std::pair<std::string, std::string>> IniDocument::readSection(std::string_view section) const {
    std::vector<std::pair<std::string, std::string>> out;
    bool inSection = false;
    for (const Line& line : lines_) {
        const std::string_view lineText = text(line);
        std::string_view name;
        if (sectionName(lineText, name)) {
            inSection = equalsIgnoreCase(name, trim(section));
            continue;
        }
        std::string_view k, v;
        if (inSection && keyOf(lineText, k, v)) out.emplace_back(std::string(k), std::string(v));
    }
    return out;
}

IniSection IniDocument::section(std::string_view name) const {
    IniSection out;
    out.name_ = std::string(name);
    // emplace keeps the first value of a repeated key, the same one findLine finds.
    for (auto& [key, value] : readSection(name)) out.values_.emplace(toLowerAscii(key), std::move(value));
    return out;
}

IniDocument::Line IniDocument::writtenLine(std::string text, bool carriageReturn) {
    Line line;
    line.kind = Line::Kind::Written;
    line.own = std::move(text);
    // The CR goes into own, so raw writes it just before the line feed, as in a CR LF file.
    if (carriageReturn) line.own += '\r';
    return line;
}

bool IniDocument::apply(const IniChange& change) {
    const std::string_view section = trim(change.section);
    const std::string_view key = trim(change.key);
    // A value never spans lines: a line break would start a new key.
    std::string value = change.value;
    // Example: "a\r\nb" becomes "a  b".
    for (char& c : value)
        if (c == '\r' || c == '\n') c = ' ';
    bool inSection = false;
    bool sectionFound = false;
    bool changed = false;
    size_t insertAt = 0;  // after the last key line of the section
    for (size_t i = 0; i < lines_.size(); ++i) {
        const std::string_view lineText = text(lines_[i]);
        std::string_view name;
        if (sectionName(lineText, name)) {
            // Only the first block of the section is searched and extended; a repeated later block
            // is never changed.
            if (inSection) break;  // section ended without the key
            inSection = equalsIgnoreCase(name, section);
            if (inSection) {
                sectionFound = true;
                insertAt = i + 1;
            }
            continue;
        }
        if (!inSection) continue;
        std::string_view k, v;
        if (keyOf(lineText, k, v)) {
            if (equalsIgnoreCase(k, key)) {
                if (change.erase) {
                    // Every matching line in the block is removed; --i makes the next pass look at
                    // the line that moved into this index.
                    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
                    --i;
                    changed = true;
                    continue;  // remove duplicates too
                }
                // Both sides are compared trimmed, so stored " x " and new "x" count as equal and
                // nothing changes.
                if (v == trim(value)) return false;  // the same value: the line stays as it is
                const std::string_view before = raw(lines_[i]);
                // The replacement keeps this line's own CR and line feed, rather than following
                // crlf_.
                const bool carriageReturn = !before.empty() && before.back() == '\r';
                // The key keeps its spelling in the file: setting "port" over "Port=80" writes
                // "Port=…".
                Line replacement = writtenLine(std::string(k) + "=" + value, carriageReturn);
                replacement.lineFeed = lines_[i].lineFeed;
                lines_[i] = std::move(replacement);
                indexValid_ = false;
                return true;
            }
            // insertAt follows the last non-blank line of the section, key or comment, so new keys
            // go after them but before trailing blank lines.
            insertAt = i + 1;
        } else if (!trim(lineText).empty()) {
            insertAt = i + 1;
        }
    }
    if (change.erase) {
        if (changed) indexValid_ = false;
        return changed;
    }
    indexValid_ = false;
    const std::string line = std::string(key) + "=" + value;
    if (sectionFound) {
        Line added = writtenLine(line, crlf_);
        // Example: "[a]\nx=1" with no final line feed becomes "[a]\nx=1\ny=2", keeping the file's
        // missing final line feed.
        if (insertAt == lines_.size() && !lines_.empty() && !lines_.back().lineFeed) {
            lines_.back().lineFeed = true;
            added.lineFeed = false;  // the file ended without a line feed: so does it still
        }
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(added));
    } else {
        // A new section is appended at the end, after giving the last line a line feed; both new
        // lines follow crlf_.
        if (!lines_.empty()) lines_.back().lineFeed = true;
        std::string header = "[";
        header.append(section);
        header += ']';
        lines_.push_back(writtenLine(std::move(header), crlf_));
        lines_.push_back(writtenLine(line, crlf_));
    }
    return true;
}

std::string IniDocument::bytes() const {
    std::string out = byteOrderMark_;
    // The extra 1024 bytes make room for changed and added lines.
    out.reserve(byteOrderMark_.size() + content_.size() + 1024);
    for (const Line& line : lines_) {
        out += raw(line);
        if (line.lineFeed) out += '\n';
    }
    return out;
}

// --- IniFile ---

IniFile::IniFile(std::string path) : path_(std::move(path)) {}

IniDocument IniFile::readLocked() const {
    // Counts every load, those made inside apply included.
    reads_.fetch_add(1);
    return IniDocument::load(path_);
}

IniDocument IniFile::read() const {
    std::lock_guard lock(mutex_);
    return readLocked();
}

std::string IniFile::readString(std::string_view section, std::string_view key, std::string_view defaultValue,
                                size_t bufferSize) const {
    // These convenience readers each load the whole file; read() once serves many keys from one
    // reading.
    return read().readString(section, key, defaultValue, bufferSize);
}

int IniFile::readInt(std::string_view section, std::string_view key, int defaultValue) const {
    return read().readInt(section, key, defaultValue);
}

bool IniFile::hasKey(std::string_view section, std::string_view key) const { return read().hasKey(section, key); }

IniSection IniFile::section(std::string_view name) const { return read().section(name); }

std::vector<std::pair<std::string, std::string>> IniFile::readSection(std::string_view section) const {
    return read().readSection(section);
}

bool IniFile::apply(const std::vector<Change>& changes) {
    std::lock_guard lock(mutex_);
    IniDocument document = readLocked();
    // Missing is readable, so a write then creates the file; only Unreadable is refused.
    if (!document.readable()) return false;  // never replace what could not be read
    bool changed = false;
    // document.apply runs first in the expression, so every change is applied even after an
    // earlier one changed something.
    for (const Change& change : changes) changed = document.apply(change) || changed;
    // No change means success without touching the file.
    if (!changed) return true;
    return writeFileAtomically(path_, document.bytes());
}

bool IniFile::writeString(std::string_view section, std::string_view key, std::string_view value) {
    return apply({Change{std::string(section), std::string(key), std::string(value), false}});
}

bool IniFile::writeInt(std::string_view section, std::string_view key, int value) {
    return writeString(section, key, std::to_string(value));
}

bool IniFile::deleteKey(std::string_view section, std::string_view key) {
    return apply({Change{std::string(section), std::string(key), {}, true}});
}

}  // namespace tarnix
