/*
 * Parses the static-address text and, when every field reads, records the new address on the miner
 * to take effect at its next reboot. parseStaticAddressText reads the labelled fields in a fixed
 * order with labelled, then checks each with dottedQuad, and acceptStaticAddress journals either
 * the refusal or the effect.
 */
#include "static_address.h"

#include <arpa/inet.h>

#include <vector>

namespace minersim {
namespace {

// Exactly four dot-separated digit groups, each at most 255; an empty group (as in "1..2.3" or a
// trailing dot) is refused, and the running value is checked digit by digit so long digit runs
// stop at once.
bool dottedQuad(const std::string& text) {
    int parts = 0;
    size_t i = 0;
    while (i <= text.size()) {
        size_t j = i;
        int value = 0;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
            value = value * 10 + (text[j] - '0');
            if (value > 255) return false;
            ++j;
        }
        if (j == i) return false;
        ++parts;
        if (j == text.size()) break;
        if (text[j] != '.') return false;
        i = j + 1;
    }
    return parts == 4;
}

// The value after "::<label>::" starting at `at`, up to the next "::"; advances `at`.
std::optional<std::string> labelled(const std::string& text, size_t& at, const std::string& label) {
    const std::string head = label + "::";
    if (text.compare(at, head.size(), head) != 0) return std::nullopt;
    at += head.size();
    // Every value, dns included, must be followed by "::", which is why the text ends in
    // "::enddns".
    const size_t end = text.find("::", at);
    if (end == std::string::npos) return std::nullopt;
    std::string value = text.substr(at, end - at);
    at = end + 2;
    return value;
}

}  // namespace

std::optional<StaticAddressSettings> parseStaticAddressText(const std::string& text) {
    StaticAddressSettings s;
    size_t at = 0;
    const auto ip = labelled(text, at, "IP");
    // Each label is read only when the previous one was, so a set dns means all four earlier
    // fields are set too.
    const auto mask = ip ? labelled(text, at, "netmask") : std::nullopt;
    const auto broadcast = mask ? labelled(text, at, "broadcastaddr") : std::nullopt;
    const auto gateway = broadcast ? labelled(text, at, "gateway") : std::nullopt;
    const auto dns = gateway ? labelled(text, at, "dns") : std::nullopt;
    if (!dns || text.substr(at) != "enddns") return std::nullopt;
    for (const std::string* field : {&*ip, &*mask, &*broadcast, &*gateway})
        if (!dottedQuad(*field)) return std::nullopt;
    size_t start = 0;
    for (;;) {
        const size_t blank = dns->find(' ', start);
        if (!dottedQuad(dns->substr(start, blank == std::string::npos ? std::string::npos : blank - start)))
            return std::nullopt;
        if (blank == std::string::npos) break;
        start = blank + 1;
    }
    return StaticAddressSettings{*ip, *mask, *broadcast, *gateway, *dns};
}

bool acceptStaticAddress(SimMiner& miner, const std::string& text, JournalEntry& entry) {
    const auto settings = parseStaticAddressText(text);
    if (!settings) {
        entry.add("refused", "static address text");
        return false;
    }
    // Only the address is kept; the mask, gateway and dns are checked but not stored, and a
    // refusal leaves pendingAddress unchanged.
    miner.pendingAddress = settings->address;
    entry.add("effect", "static address " + settings->address);
    return true;
}

}  // namespace minersim
