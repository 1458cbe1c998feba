/*
 * Turns the three target forms into ranges of address numbers and appends them through
 * addNumbers(), which keeps each address once by its number in seen_ and stops at limit_
 * addresses. A range or block wider than limit_ is refused whole before anything is added. A
 * narrower one can still reach the limit together with earlier targets, and then the addresses
 * added before the error stay in the list. addFile() and addAddresses() feed add() one target at a
 * time and stop at the first error.
 */
#include "fleet/target_list.h"

#include <fstream>

#include "common/strings.h"

namespace tarnix {
namespace {

constexpr const char* kFormsHint = "expected a.b.c.d, a.b.c.d-a.b.c.e or a.b.c.d/N";

// Accepts one or two decimal digits with a value up to 32; signs, spaces and three digits are
// refused. For example, "24" gives 24, and "33" gives none.
std::optional<int> prefixLength(std::string_view text) {
    if (text.empty() || text.size() > 2) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > 32) return std::nullopt;
    return value;
}

}  // namespace

std::optional<TargetError> TargetList::addNumbers(std::string_view target, uint32_t first, uint32_t last) {
    // Only new addresses count against the limit.
    for (uint64_t n = first; n <= last; ++n) {
        // A duplicate is skipped before the limit check, so adding addresses already in the list
        // never fails.
        if (!seen_.insert(static_cast<uint32_t>(n)).second) continue;
        if (addresses_.size() >= limit_) {
            return TargetError{std::string(target), "more than " + std::to_string(limit_) + " addresses"};
        }
        addresses_.push_back(addressText(static_cast<uint32_t>(n)));
    }
    return std::nullopt;
}

std::optional<TargetError> TargetList::add(std::string_view target) {
    const std::string given(target);
    if (target.empty()) return TargetError{given, kFormsHint};
    const size_t dash = target.find('-');
    const size_t slash = target.find('/');
    // A target with both separators fits none of the forms.
    if (dash != std::string_view::npos && slash != std::string_view::npos) return TargetError{given, kFormsHint};
    if (dash != std::string_view::npos) {
        const std::string_view from = target.substr(0, dash), to = target.substr(dash + 1);
        if (!isValidAddress(from) || !isValidAddress(to)) return TargetError{given, kFormsHint};
        const uint32_t a = addressNumber(from), b = addressNumber(to);
        if (b < a) return TargetError{given, "the end address is less than the start address"};
        if (uint64_t(b) - a + 1 > limit_)
            return TargetError{given, "more than " + std::to_string(limit_) + " addresses"};
        return addNumbers(target, a, b);
    }
    if (slash != std::string_view::npos) {
        const std::string_view base = target.substr(0, slash);
        const auto bits = prefixLength(target.substr(slash + 1));
        if (!isValidAddress(base) || !bits) return TargetError{given, kFormsHint};
        const uint32_t mask = *bits == 0 ? 0 : ~uint32_t(0) << (32 - *bits);
        uint32_t first = addressNumber(base) & mask;
        uint32_t last = first | ~mask;
        if (*bits <= 30) {  // the network and broadcast addresses are no miners
            ++first;
            --last;
        }
        if (uint64_t(last) - first + 1 > limit_)
            return TargetError{given, "more than " + std::to_string(limit_) + " addresses"};
        return addNumbers(target, first, last);
    }
    if (!isValidAddress(target)) return TargetError{given, kFormsHint};
    const uint32_t n = addressNumber(target);
    return addNumbers(target, n, n);
}

std::optional<TargetError> TargetList::addFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return TargetError{path, "cannot read the file"};
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Every line is counted, including blank and comment lines, so the number matches the line
        // in the file.
        ++number;
        std::string_view text = line;
        const size_t hash = text.find('#');
        // A '#' anywhere ends the target, so a comment may follow an address on the same line.
        if (hash != std::string_view::npos) text = text.substr(0, hash);
        text = trim(text);
        if (text.empty()) continue;
        if (auto error = add(text)) {
            // The file name, line number and trimmed text replace the target text; the reason from
            // add() is kept.
            error->target = path + ":" + std::to_string(number) + ": " + std::string(text);
            return error;
        }
    }
    return std::nullopt;
}

std::optional<TargetError> TargetList::addAddresses(const std::vector<std::string>& addresses) {
    for (const std::string& address : addresses)
        if (auto error = add(trim(address))) return error;
    return std::nullopt;
}

}  // namespace tarnix
