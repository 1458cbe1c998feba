#pragma once
// The operator's scan list: IP ranges and imported address files, stored in setting/ip.ini,
// and their expansion into the addresses a scan cycle probes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_table.h"

namespace tarnix {

// The remark that marks an imported address file.
inline constexpr std::string_view kIpFileRemark = "IP File";

struct IpSection {
    bool isFile = false;
    std::string startIp;
    std::string endIp;
    std::string fileName;
    std::string remark;
    bool checked = true;

    static IpSection range(std::string start, std::string end, std::string remark, bool checked = true);
    static IpSection file(std::string fileName, bool checked = true);

    // "start ~ end" for a range, the bare file name for a file.
    std::string sectionText() const;
};

// A dotted quad of exactly four non-empty, digits-only fields, each at most 255.
bool isValidAddress(std::string_view text);
// a.b.c.d → a·2^24 + b·2^16 + c·2^8 + d, each field read by its leading digits.
uint32_t addressNumber(std::string_view text);
std::string addressText(uint32_t number);

// The range check of Add and Update: nothing when valid, else the message and which field.
struct RangeCheckFailure {
    TextId message;
    enum class Field { Start, End } field;
};
std::optional<RangeCheckFailure> checkRange(std::string_view start, std::string_view end);

// ip.ini: section IP, IPSectionCount, CheckState%d, IPSection%d, Remark%d (128-byte values).
std::vector<IpSection> loadIpSections(const std::string& ipIniPath);
// Removes the old numbered keys, then writes the count and the new keys. False when not written.
bool saveIpSections(const std::string& ipIniPath, const std::vector<IpSection>& sections);

// The addresses of an address file: per non-empty line, the whole line when it is a valid address,
// or the first ";"-separated field that is one. Missing file: no address.
std::vector<std::string> readAddressFile(const std::string& path);

// Upper bound of the addresses all checked sections may expand to.
inline constexpr size_t kMaxScanAddresses = 1048576;

struct Expansion {
    std::vector<std::string> addresses;
    // Addresses beyond the limit, left out (counted, never held): the front ends announce the cut.
    uint64_t cut = 0;
    bool truncated() const { return cut != 0; }
    uint64_t wanted() const { return addresses.size() + cut; }
};

// The checked sections in list order, duplicates kept, at most `limit` addresses; the rest is
// counted in `cut`. File sections are read from ipFolder.
Expansion expandSections(const std::vector<IpSection>& sections, const std::string& ipFolder,
                         size_t limit = kMaxScanAddresses);

}  // namespace tarnix
