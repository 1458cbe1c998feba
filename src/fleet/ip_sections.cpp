/*
 * Keeps the scan list of address ranges and imported address files. IpSection values are loaded
 * from and saved to the IP section of an INI file, checked with checkRange when edited, and
 * expanded by expandSections into the address strings a scan probes. A section's remark doubles as
 * its kind: loading treats any entry whose remark equals kIpFileRemark as a file, and splits every
 * other entry's text at '~'. Expansion reads file sections with readAddressFile and walks range
 * sections numerically through addressNumber and addressText. It stops at the limit and counts
 * what it leaves out.
 */
#include "fleet/ip_sections.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "common/strings.h"
#include "settings/ini_file.h"

namespace tarnix {
namespace {
constexpr const char* kSection = "IP";
constexpr size_t kValueBuffer = 128;
}  // namespace

IpSection IpSection::range(std::string start, std::string end, std::string remark, bool checked) {
    IpSection s;
    s.startIp = std::move(start);
    s.endIp = std::move(end);
    s.remark = std::move(remark);
    s.checked = checked;
    return s;
}

// The remark is always kIpFileRemark, which is how loadIpSections recognises the entry as a file
// when it reads it back.
IpSection IpSection::file(std::string fileName, bool checked) {
    IpSection s;
    s.isFile = true;
    s.fileName = std::move(fileName);
    s.remark = std::string(kIpFileRemark);
    s.checked = checked;
    return s;
}

// The ' ~ ' separator is what loadIpSections splits at and trims, so a saved range reads back with
// the same start and end.
std::string IpSection::sectionText() const { return isFile ? fileName : startIp + " ~ " + endIp; }

bool isValidAddress(std::string_view text) {
    const auto fields = split(text, '.');
    if (fields.size() != 4) return false;
    for (std::string_view f : fields) {
        if (f.empty() || f.size() > 3) return false;
        for (char c : f)
            if (c < '0' || c > '9') return false;
        if (parseLeadingInt(f) > 255) return false;
    }
    return true;
}

uint32_t addressNumber(std::string_view text) {
    // Composed arithmetically in unsigned 32-bit values: a field above 255 carries into the
    // fields before it (10.2.0.300 is 10.2.1.44) instead of being masked to its low byte.
    const auto fields = split(text, '.');
    uint32_t n = 0;
    // Fields past the fourth are ignored and missing ones count as 0, so '10.2' gives 10·2^24 +
    // 2·2^16 = 167903232.
    for (size_t i = 0; i < 4; ++i) {
        const uint32_t v = i < fields.size() ? static_cast<uint32_t>(parseLeadingInteger(fields[i])) : 0;
        n = n * 256u + v;
    }
    return n;
}

// Inverse of addressNumber for valid addresses: 167903232 prints as 10.2.0.0.
std::string addressText(uint32_t n) {
    return format("%u.%u.%u.%u", n >> 24, (n >> 16) & 0xFFu, (n >> 8) & 0xFFu, n & 0xFFu);
}

// Start is checked first, so when both are invalid only Start is reported; equal ends pass and
// give a single-address range.
std::optional<RangeCheckFailure> checkRange(std::string_view start, std::string_view end) {
    using F = RangeCheckFailure::Field;
    if (!isValidAddress(start)) return RangeCheckFailure{TextId::InvalidIpAddress, F::Start};
    if (!isValidAddress(end)) return RangeCheckFailure{TextId::InvalidIpAddress, F::End};
    if (addressNumber(end) < addressNumber(start)) return RangeCheckFailure{TextId::EndIpLessThanStart, F::End};
    return std::nullopt;
}

std::vector<IpSection> loadIpSections(const std::string& ipIniPath) {
    const IniSection ini = IniFile(ipIniPath).section(kSection);
    std::vector<IpSection> out;
    // A missing count key reads as '0'.
    const int count = parseLeadingInt(ini.readString("IPSectionCount", "0", kValueBuffer));
    // The count is only a bound: the entries are those the file holds (a huge count costs nothing).
    for (int i : ini.numberedIndices({"CheckState", "IPSection", "Remark"}, count)) {
        // Any value other than 0 checks the entry (the window itself writes "1").
        const bool checked = parseLeadingInt(ini.readString(format("CheckState%d", i), "0", kValueBuffer)) != 0;
        const std::string text = ini.readString(format("IPSection%d", i), "", kValueBuffer);
        const std::string remark = ini.readString(format("Remark%d", i), "", kValueBuffer);
        // The remark alone decides the kind, so for a file the whole IPSection text is the file
        // name.
        if (remark == kIpFileRemark) {
            out.push_back(IpSection::file(text, checked));
        } else {
            // A text without '~' gives a range with an empty end; spaces around each side are
            // trimmed.
            const auto parts = split(text, '~');
            IpSection s =
                IpSection::range(std::string(trim(parts[0])),
                                 parts.size() > 1 ? std::string(trim(parts[1])) : std::string(), remark, checked);
            out.push_back(std::move(s));
        }
    }
    return out;
}

bool saveIpSections(const std::string& ipIniPath, const std::vector<IpSection>& sections) {
    IniFile ini(ipIniPath);
    const IniSection old = ini.section(kSection);
    const int oldCount = parseLeadingInt(old.readString("IPSectionCount", "0", kValueBuffer));
    std::vector<IniFile::Change> changes;
    // Changes flagged true are removals. IPSectionCount and each old numbered key are removed
    // first, so keys left from a longer old list vanish, and then the count and the new keys are
    // written.
    changes.push_back({kSection, "IPSectionCount", {}, true});
    for (int i : old.numberedIndices({"CheckState", "IPSection", "Remark"}, oldCount))
        for (const char* key : {"CheckState%d", "IPSection%d", "Remark%d"})
            changes.push_back({kSection, format(key, i), {}, true});
    changes.push_back({kSection, "IPSectionCount", std::to_string(sections.size()), false});
    // New entries are numbered from 0 in list order, with checked written as '1' or '0'.
    for (size_t i = 0; i < sections.size(); ++i) {
        const int n = static_cast<int>(i);
        changes.push_back({kSection, format("CheckState%d", n), sections[i].checked ? "1" : "0", false});
        changes.push_back({kSection, format("IPSection%d", n), sections[i].sectionText(), false});
        changes.push_back({kSection, format("Remark%d", n), sections[i].remark, false});
    }
    return ini.apply(changes);
}

std::vector<std::string> readAddressFile(const std::string& path) {
    std::vector<std::string> out;
    // Binary mode keeps the '\r' of CRLF lines, which the loop strips itself.
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line.find(';') == std::string::npos) {
            if (isValidAddress(line)) out.push_back(line);
            continue;
        }
        for (std::string_view field : split(line, ';')) {
            if (isValidAddress(field)) {
                out.emplace_back(field);
                break;
            }
        }
    }
    return out;
}

Expansion expandSections(const std::vector<IpSection>& sections, const std::string& ipFolder, size_t limit) {
    Expansion e;
    for (const IpSection& s : sections) {
        if (!s.checked) continue;
        if (s.isFile) {
            std::vector<std::string> file = readAddressFile(ipFolder + "/" + s.fileName);
            // room never underflows, because take is at most room and so addresses never exceed
            // limit. Once the list is full, later files are still read and counted entirely in
            // cut.
            const size_t room = limit - e.addresses.size();
            const size_t take = std::min(room, file.size());
            e.addresses.insert(e.addresses.end(), std::make_move_iterator(file.begin()),
                               std::make_move_iterator(file.begin() + static_cast<std::ptrdiff_t>(take)));
            e.cut += file.size() - take;
            continue;
        }
        const uint32_t start = addressNumber(s.startIp);
        const uint32_t end = addressNumber(s.endIp);
        // A reversed range adds nothing, not even to cut.
        if (end < start) continue;
        const uint64_t count = uint64_t{end} - start + 1;
        const uint64_t take = std::min<uint64_t>(limit - e.addresses.size(), count);
        for (uint64_t n = start; n < start + take; ++n) e.addresses.push_back(addressText(static_cast<uint32_t>(n)));
        e.cut += count - take;
    }
    return e;
}

}  // namespace tarnix
