/*
 * Holds one miner's cells as a fixed array of strings indexed by column id. Every accessor checks
 * the id against kColumnCount first, so an id outside 0 to kColumnCount - 1 reads the shared empty
 * string and a write to it is dropped.
 */
#pragma once
// One miner's data: a display text per column id (0 to 68). A cell never written reads empty.

#include <array>
#include <string>
#include <string_view>

#include "status/columns.h"

namespace tarnix {

class MinerRecord {
public:
    const std::string& get(int id) const {
        // A function-local static outlives every call, so the reference returned for a bad id
        // never dangles.
        static const std::string kEmpty;
        return valid(id) ? cells_[static_cast<size_t>(id)] : kEmpty;
    }
    void set(int id, std::string_view text) {
        if (valid(id)) cells_[static_cast<size_t>(id)].assign(text.data(), text.size());
    }
    void set(int id, const char* text) { set(id, std::string_view(text)); }
    void set(int id, std::string&& text) {
        if (valid(id)) cells_[static_cast<size_t>(id)] = std::move(text);
    }
    const std::string& operator[](int id) const { return get(id); }
    bool operator==(const MinerRecord&) const = default;

private:
    static bool valid(int id) { return id >= 0 && id < kColumnCount; }
    std::array<std::string, kColumnCount> cells_;
};

}  // namespace tarnix
