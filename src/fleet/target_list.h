#pragma once
// The targets of a command-line operation: addresses, inclusive ranges and address blocks, from
// the command line, an address file or the checked IP sections. Each address is kept once, in the
// order it was first met.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fleet/ip_sections.h"

namespace tarnix {

struct TargetError {
    std::string target;  // the text as given (for a file line: "FILE:LINE: text")
    std::string reason;
};

class TargetList {
public:
    explicit TargetList(size_t limit = kMaxScanAddresses) : limit_(limit) {}

    // One target: "a.b.c.d"; "a.b.c.d-a.b.c.e" (inclusive, may cross octets); "a.b.c.d/N" (the
    // host addresses of the block: without its first and last address for N up to 30).
    std::optional<TargetError> add(std::string_view target);
    // One target a line; blank lines and "#" comments are skipped.
    std::optional<TargetError> addFile(const std::string& path);
    // Addresses already expanded (the checked IP sections); invalid ones are reported.
    std::optional<TargetError> addAddresses(const std::vector<std::string>& addresses);

    const std::vector<std::string>& addresses() const { return addresses_; }
    bool empty() const { return addresses_.empty(); }
    size_t size() const { return addresses_.size(); }

private:
    std::optional<TargetError> addNumbers(std::string_view target, uint32_t first, uint32_t last);

    size_t limit_;
    std::vector<std::string> addresses_;
    std::unordered_set<uint32_t> seen_;
};

}  // namespace tarnix
