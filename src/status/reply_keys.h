#pragma once
// One pass over a status text for all the keys a parser wants, instead of one search per key.
//
// A key is written the way the value lookup rule takes it (lookupValue, common/strings.h):
// ",Name=" finds a field that follows a comma and begins with "Name="; "Name=" finds the text
// anywhere, even inside a field. The text is cut once into its fields at "," and "|"; each field
// is matched against the wanted keys by its name, and the first occurrence of a key in the text
// gives its value: the rest of that field. The values are exactly those of one lookupValue per
// key, without reading the text once per key.
//
// A set of keys may also name one indexed family, ",Name%d=" for 0 <= %d < kIndexedValues (the
// error codes of a summary, the board temperatures of the extra measurements).

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace tarnix {

class ReplyKeys {
public:
    static constexpr size_t kMaxKeys = 32;
    static constexpr size_t kIndexedValues = 64;

    // `keys` as lookupValue takes them, each ending in "="; `indexedName` the text of an indexed
    // family between its comma and its number (",Error Code %d=" is "Error Code "), or empty.
    ReplyKeys(std::initializer_list<std::string_view> keys, std::string_view indexedName = {});

    size_t size() const { return count_; }

    // The values of one text.
    class Values {
    public:
        // The value of key i (in the order the keys were given); empty when the text lacks it.
        std::string_view operator[](size_t i) const { return values_[i]; }
        bool has(size_t i) const { return found_[i]; }
        // The value of ",Name<index>=" of the indexed family; empty when absent or out of range.
        std::string_view indexed(long long index) const {
            return index >= 0 && index < static_cast<long long>(kIndexedValues) ? indexed_[static_cast<size_t>(index)]
                                                                                : std::string_view{};
        }

    private:
        friend class ReplyKeys;
        std::array<std::string_view, kMaxKeys> values_{};
        std::bitset<kMaxKeys> found_;
        std::array<std::string_view, kIndexedValues> indexed_{};
        uint64_t indexedFound_ = 0;
    };

    // Every wanted value of `text`, in one pass.
    Values find(std::string_view text) const;

private:
    struct Key {
        std::string_view name;  // without the leading comma and the "="
        bool afterComma = false;
    };
    static constexpr size_t kSlots = 64;  // open addressing over the names of the comma keys

    static size_t hashName(std::string_view name) {
        return (name.size() * 31u + static_cast<unsigned char>(name.front()) * 7u +
                static_cast<unsigned char>(name.back())) &
               (kSlots - 1);
    }
    std::array<Key, kMaxKeys> keys_{};
    size_t count_ = 0;
    std::array<int8_t, kSlots> slots_{};     // key index + 1 of the comma keys; 0 free
    std::array<uint8_t, kMaxKeys> plain_{};  // indexes of the keys found anywhere
    size_t plainCount_ = 0;
    std::string_view indexedName_;
};

// One pass over a key list for several names: the values of one lookupKeyList (common/strings.h)
// per name. Items are separated by ","; an item's name is its text before the first "=", its
// value the text between the first and a second "=" (or the end), both trimmed; the first item
// of a name gives its value.
class KeyListNames {
public:
    static constexpr size_t kMaxNames = 32;

    KeyListNames(std::initializer_list<std::string_view> names);

    class Values {
    public:
        std::string_view operator[](size_t i) const { return values_[i]; }

    private:
        friend class KeyListNames;
        std::array<std::string_view, kMaxNames> values_{};
        std::bitset<kMaxNames> found_;
    };

    Values find(std::string_view text) const;

private:
    static constexpr size_t kSlots = 64;
    static size_t hashName(std::string_view name) {
        return (name.size() * 31u + static_cast<unsigned char>(name.front()) * 7u +
                static_cast<unsigned char>(name.back())) &
               (kSlots - 1);
    }

    std::array<std::string_view, kMaxNames> names_{};
    size_t count_ = 0;
    std::array<int8_t, kSlots> slots_{};  // name index + 1; 0 free
};

}  // namespace tarnix
