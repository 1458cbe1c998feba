#include "settings/ini_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/strings.h"

namespace tarnix {
namespace {

// "[name]" → name; otherwise empty view and false.
bool sectionName(std::string_view line, std::string_view& name) {
    std::string_view t = trim(line);
    if (t.size() < 2 || t.front() != '[') return false;
    size_t close = t.find(']');
    if (close == std::string_view::npos) return false;
    name = trim(t.substr(1, close - 1));
    return true;
}

bool keyOf(std::string_view line, std::string_view& key, std::string_view& value) {
    std::string_view t = trim(line);
    if (t.empty() || t.front() == ';' || t.front() == '#') return false;
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) return false;
    key = trim(t.substr(0, eq));
    value = trim(t.substr(eq + 1));
    return true;
}

// Finds the value of a key in the lines; returns false when missing.
bool findValue(const std::vector<std::string>& lines, std::string_view section, std::string_view key,
               std::string& value) {
    bool inSection = false;
    for (const std::string& line : lines) {
        std::string_view name;
        if (sectionName(line, name)) {
            inSection = equalsIgnoreCase(name, trim(section));
            continue;
        }
        std::string_view k, v;
        if (inSection && keyOf(line, k, v) && equalsIgnoreCase(k, trim(key))) {
            value.assign(v);
            return true;
        }
    }
    return false;
}

std::atomic<unsigned> gTempCounter{0};

}  // namespace

bool readWholeFile(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    content = buffer.str();
    return true;
}

bool writeFileAtomically(const std::string& path, std::string_view content) {
    const std::string temporary =
        path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(gTempCounter.fetch_add(1));
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const char* p = content.data();
    size_t left = content.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

IniFile::IniFile(std::string path) : path_(std::move(path)) {}

std::vector<std::string> IniFile::loadLines() const {
    std::vector<std::string> lines;
    std::string raw;
    if (!readWholeFile(path_, raw)) return lines;
    if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
    const std::string text = toUtf8(raw);
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return lines;
}

std::string IniFile::readString(std::string_view section, std::string_view key, std::string_view defaultValue,
                                size_t bufferSize) const {
    std::string value;
    {
        std::lock_guard lock(mutex_);
        if (!findValue(loadLines(), section, key, value)) value.assign(defaultValue);
    }
    if (bufferSize == 0) return {};
    return std::string(cutUtf8(value, bufferSize - 1));
}

int IniFile::readInt(std::string_view section, std::string_view key, int defaultValue) const {
    std::string value;
    std::lock_guard lock(mutex_);
    if (!findValue(loadLines(), section, key, value)) return defaultValue;
    return parseLeadingInt(value);
}

bool IniFile::hasKey(std::string_view section, std::string_view key) const {
    std::string value;
    std::lock_guard lock(mutex_);
    return findValue(loadLines(), section, key, value);
}

std::string IniSection::readString(std::string_view key, std::string_view defaultValue, size_t bufferSize) const {
    auto it = values_.find(toLowerAscii(trim(key)));
    const std::string_view value = it == values_.end() ? defaultValue : std::string_view(it->second);
    if (bufferSize == 0) return {};
    return std::string(cutUtf8(value, bufferSize - 1));
}

int IniSection::readInt(std::string_view key, int defaultValue) const {
    auto it = values_.find(toLowerAscii(trim(key)));
    return it == values_.end() ? defaultValue : parseLeadingInt(it->second);
}

IniSection IniFile::section(std::string_view name) const {
    IniSection out;
    for (auto& [key, value] : readSection(name)) out.values_.emplace(toLowerAscii(key), std::move(value));
    return out;
}

std::vector<std::pair<std::string, std::string>> IniFile::readSection(std::string_view section) const {
    std::vector<std::pair<std::string, std::string>> out;
    std::lock_guard lock(mutex_);
    bool inSection = false;
    for (const std::string& line : loadLines()) {
        std::string_view name;
        if (sectionName(line, name)) {
            inSection = equalsIgnoreCase(name, trim(section));
            continue;
        }
        std::string_view k, v;
        if (inSection && keyOf(line, k, v)) out.emplace_back(std::string(k), std::string(v));
    }
    return out;
}

void IniFile::applyChange(std::vector<std::string>& lines, const Change& change) {
    const std::string_view section = trim(change.section);
    const std::string_view key = trim(change.key);
    // A value never spans lines: a line break would start a new key.
    std::string value = change.value;
    for (char& c : value)
        if (c == '\r' || c == '\n') c = ' ';
    bool inSection = false;
    bool sectionFound = false;
    size_t insertAt = 0;  // after the last key line of the section
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view name;
        if (sectionName(lines[i], name)) {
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
        if (keyOf(lines[i], k, v)) {
            if (equalsIgnoreCase(k, key)) {
                if (change.erase) {
                    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
                    --i;
                    continue;  // remove duplicates too
                }
                lines[i] = std::string(k) + "=" + value;
                return;
            }
            insertAt = i + 1;
        } else if (!trim(lines[i]).empty()) {
            insertAt = i + 1;
        }
    }
    if (change.erase) return;
    const std::string line = std::string(key) + "=" + value;
    if (sectionFound) {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), line);
    } else {
        lines.push_back("[" + std::string(section) + "]");
        lines.push_back(line);
    }
}

bool IniFile::apply(const std::vector<Change>& changes) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines = loadLines();
    const size_t before = lines.size();
    bool changed = false;
    for (const Change& change : changes) {
        if (change.erase) {
            std::string ignored;
            if (!findValue(lines, change.section, change.key, ignored)) continue;
        }
        applyChange(lines, change);
        changed = true;
    }
    if (!changed && before == lines.size()) return true;  // nothing to write (deleting a missing key)
    std::string content;
    for (const std::string& line : lines) {
        content += line;
        content += '\n';
    }
    return writeFileAtomically(path_, content);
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
