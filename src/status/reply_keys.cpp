/*
 * Finds the values of a fixed set of keys in one pass over a reply text. ReplyKeys takes ",Name="
 * keys, which must start a field right after a comma and are found through an open-addressed
 * table. It also takes plain "Name=" keys, checked one by one against each "=" of a field, and,
 * given an indexed name, numbered values. KeyListNames reads comma-separated "name = value" items
 * with spaces trimmed. In both, the first occurrence of a key wins, and the scan stops once every
 * key is found (ReplyKeys only without an indexed name).
 */
#include "status/reply_keys.h"

#include <bit>
#include <cstring>
#include <stdexcept>

#include "common/strings.h"

namespace tarnix {

ReplyKeys::ReplyKeys(std::initializer_list<std::string_view> keys, std::string_view indexedName)
    : indexedName_(indexedName) {
    if (keys.size() > kMaxKeys) throw std::logic_error("too many reply keys");
    for (std::string_view key : keys) {
        Key k;
        k.afterComma = !key.empty() && key.front() == ',';
        if (k.afterComma) key.remove_prefix(1);
        // A name of at least one byte is required; a name holding ",", "|" or "=" could never
        // match, because the scanner splits fields and names at those bytes.
        if (key.size() < 2 || key.back() != '=' ||
            key.substr(0, key.size() - 1).find_first_of(",|=") != std::string_view::npos)
            throw std::logic_error("a reply key is a name followed by \"=\"");
        k.name = key.substr(0, key.size() - 1);
        const size_t index = count_++;
        keys_[index] = k;
        if (k.afterComma) {
            size_t slot = hashName(k.name);
            while (slots_[slot] != 0) slot = (slot + 1) & (kSlots - 1);
            // Slots hold index + 1 so that 0 marks a free slot; a collision steps to the next
            // slot, wrapping through the mask.
            slots_[slot] = static_cast<int8_t>(index + 1);
        } else {
            plain_[plainCount_++] = static_cast<uint8_t>(index);
        }
    }
}

namespace {

// The next byte from `at` on that is ",", "|" or "=" (or `n`): eight bytes at a time.
size_t nextSpecial(const char* data, size_t at, size_t n) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    // The word method reads bytes in memory order only on little-endian machines; elsewhere only
    // the byte loop below runs.
    if constexpr (std::endian::native == std::endian::little) {
        while (at + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, data + at, sizeof word);
            // A byte equal to c gives a zero byte in word ^ c; the lowest flag is exact.
            auto zeroBytes = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
            const uint64_t found =
                zeroBytes(word ^ (kOnes * ',')) | zeroBytes(word ^ (kOnes * '|')) | zeroBytes(word ^ (kOnes * '='));
            // For example, a flag in the third byte sets bit 23, and 23 / 8 gives offset 2.
            if (found != 0) return at + static_cast<size_t>(std::countr_zero(found)) / 8;
            at += 8;
        }
    }
    // Covers the last bytes when fewer than eight remain, and the whole text on big-endian
    // machines.
    for (; at < n; ++at)
        if (data[at] == ',' || data[at] == '|' || data[at] == '=') return at;
    return n;
}

}  // namespace

ReplyKeys::Values ReplyKeys::find(std::string_view text) const {
    Values out;
    size_t remaining = count_;
    size_t plainRemaining = plainCount_;
    const bool indexed = !indexedName_.empty();
    const size_t n = text.size();
    const char* const data = text.data();
    size_t pos = 0;
    for (;;) {
        // The field from pos to the next separator, with its first "=" and whether it has more.
        size_t end = pos;
        size_t firstEqual = std::string_view::npos;
        bool moreEquals = false;
        // A field ends at ",", "|" or the end of the text; each "=" inside it is stepped over. For
        // example, "a=b=c|" gives firstEqual 1, moreEquals true and end at the "|".
        for (;;) {
            end = nextSpecial(data, end, n);
            if (end >= n || data[end] != '=') break;
            if (firstEqual == std::string_view::npos) firstEqual = end - pos;
            else moreEquals = true;
            ++end;
        }
        const std::string_view field(data + pos, end - pos);
        if (firstEqual != std::string_view::npos) {
            // ",Name=": a field that follows a comma and whose name is Name.
            if (firstEqual > 0 && pos > 0 && data[pos - 1] == ',') {
                const std::string_view name = field.substr(0, firstEqual);
                for (size_t slot = hashName(name); slots_[slot] != 0; slot = (slot + 1) & (kSlots - 1)) {
                    const size_t k = static_cast<size_t>(slots_[slot] - 1);
                    if (keys_[k].name != name) continue;
                    // A repeated key keeps the value of its first field; a later one ends the
                    // probe without changing anything.
                    if (!out.found_[k]) {
                        out.found_.set(k);
                        out.values_[k] = field.substr(firstEqual + 1);
                        --remaining;
                    }
                    break;
                }
                if (indexed && name.size() > indexedName_.size() && name.starts_with(indexedName_)) {
                    // The number as "%d" writes it: digits, no leading zero but for 0 itself.
                    const std::string_view digits = name.substr(indexedName_.size());
                    size_t index = 0;
                    // With an indexed name X, "X7" gives index 7, while "X07" and "X123" are
                    // skipped; the index is still summed for a non-digit, but decimal is then
                    // false.
                    bool decimal = digits.size() <= 2 && (digits.size() == 1 || digits[0] != '0');
                    for (char c : digits) {
                        if (c < '0' || c > '9') decimal = false;
                        index = index * 10 + static_cast<size_t>(c - '0');
                    }
                    // The 64-bit mask records which indices were seen, so the first value of each
                    // index wins.
                    if (decimal && index < kIndexedValues && (out.indexedFound_ >> index & 1) == 0) {
                        out.indexedFound_ |= uint64_t{1} << index;
                        out.indexed_[index] = field.substr(firstEqual + 1);
                    }
                }
            }
            // "Name=" anywhere: the text before some "=" of the field ends with Name.
            for (size_t equal = firstEqual; plainRemaining > 0 && equal != std::string_view::npos;
                 equal = moreEquals ? field.find('=', equal + 1) : std::string_view::npos) {
                const char last = equal > 0 ? field[equal - 1] : '\0';
                for (size_t p = 0; p < plainCount_; ++p) {
                    const size_t k = plain_[p];
                    const std::string_view name = keys_[k].name;
                    // The last byte is compared first, which turns most names away before the full
                    // comparison.
                    if (out.found_[k] || equal < name.size() || name.back() != last ||
                        field.substr(equal - name.size(), name.size()) != name)
                        continue;
                    out.found_.set(k);
                    out.values_[k] = field.substr(equal + 1);
                    --remaining;
                    --plainRemaining;
                }
            }
        }
        // With an indexed name the scan runs to the end of the text, since numbered values can
        // come anywhere.
        if ((remaining == 0 && !indexed) || end >= n) break;
        pos = end + 1;
    }
    return out;
}

KeyListNames::KeyListNames(std::initializer_list<std::string_view> names) {
    if (names.size() > kMaxNames) throw std::logic_error("too many key-list names");
    for (std::string_view name : names) {
        if (name.empty() || name != trim(name) || name.find_first_of(",=") != std::string_view::npos)
            throw std::logic_error("a key-list name is a word without \",\" or \"=\"");
        const size_t index = count_++;
        names_[index] = name;
        size_t slot = hashName(name);
        while (slots_[slot] != 0) slot = (slot + 1) & (kSlots - 1);
        slots_[slot] = static_cast<int8_t>(index + 1);
    }
}

KeyListNames::Values KeyListNames::find(std::string_view text) const {
    Values out;
    size_t remaining = count_;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string_view item =
            trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        const size_t equal = item.find('=');
        if (equal != std::string_view::npos) {
            const std::string_view name = trim(item.substr(0, equal));
            if (!name.empty()) {
                for (size_t slot = hashName(name); slots_[slot] != 0; slot = (slot + 1) & (kSlots - 1)) {
                    const size_t k = static_cast<size_t>(slots_[slot] - 1);
                    if (names_[k] != name) continue;
                    if (!out.found_[k]) {
                        const std::string_view rest = item.substr(equal + 1);
                        const size_t second = rest.find('=');
                        out.values_[k] = trim(second == std::string_view::npos ? rest : rest.substr(0, second));
                        out.found_.set(k);
                        --remaining;
                    }
                    break;
                }
            }
        }
        // The scan stops at the last item or once every name has a value.
        if (remaining == 0 || comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

}  // namespace tarnix
