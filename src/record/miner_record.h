#pragma once
// One miner's data: a display text per column id (0 to 68). A cell never written reads empty.
//
// The cells live in one block: their texts back to back in id order, with the end of each.
// Copies share the block (a copy costs one reference count), so the record list, the snapshot
// of the data table and the miner table can hold the same records; a write to a shared block
// copies it first (copy on write), so a copy never sees another's change. Records may be copied
// and read from several threads at once; one record object is written by one thread at a time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "record/columns.h"

namespace tarnix {

// A cell's text as the record holds it: a view that stays valid while the record it came from
// lives unchanged. Converts to std::string where one is needed.
class CellText : public std::string_view {
public:
    constexpr CellText() noexcept = default;
    constexpr CellText(std::string_view text) noexcept : std::string_view(text) {}
    operator std::string() const { return std::string(data(), size()); }
    std::string str() const { return std::string(data(), size()); }
};

inline std::string operator+(const std::string& a, CellText b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a).append(b);
    return out;
}
inline std::string operator+(CellText a, const std::string& b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a).append(b);
    return out;
}
inline std::string operator+(const char* a, CellText b) { return std::string(a) + b; }
inline std::string operator+(CellText a, const char* b) { return a + std::string(b); }

class MinerRecord {
public:
    MinerRecord() noexcept = default;
    MinerRecord(const MinerRecord& other) noexcept : block_(other.block_) { retain(block_); }
    MinerRecord(MinerRecord&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    MinerRecord& operator=(const MinerRecord& other) noexcept {
        if (block_ != other.block_) {
            retain(other.block_);
            release(block_);
            block_ = other.block_;
        }
        return *this;
    }
    MinerRecord& operator=(MinerRecord&& other) noexcept {
        if (this != &other) {
            release(block_);
            block_ = other.block_;
            other.block_ = nullptr;
        }
        return *this;
    }
    ~MinerRecord() { release(block_); }

    CellText get(int id) const {
        if (block_ == nullptr || !valid(id)) return {};
        const uint32_t begin = id == 0 ? 0 : block_->ends[id - 1];
        return CellText(std::string_view(block_->text() + begin, block_->ends[id] - begin));
    }
    void set(int id, std::string_view text);
    void set(int id, const char* text) { set(id, std::string_view(text)); }
    void set(int id, const std::string& text) { set(id, std::string_view(text)); }
    CellText operator[](int id) const { return get(id); }
    bool operator==(const MinerRecord& other) const;

    // Whether both records share one block (a copy not written since).
    bool sharesWith(const MinerRecord& other) const { return block_ != nullptr && block_ == other.block_; }
    // Bytes the block takes (0 for a record never written).
    size_t blockBytes() const;

private:
    struct Block {
        std::atomic<uint32_t> references{1};
        uint32_t capacity = 0;          // bytes of room for the texts
        uint32_t ends[kColumnCount]{};  // end of each cell's text; a cell begins where the one before ends
        char* text() { return reinterpret_cast<char*>(this + 1); }
        const char* text() const { return reinterpret_cast<const char*>(this + 1); }
        uint32_t used() const { return ends[kColumnCount - 1]; }
    };

    static bool valid(int id) { return id >= 0 && id < kColumnCount; }
    static Block* allocate(uint32_t capacity);
    static void retain(Block* b) noexcept {
        if (b != nullptr) b->references.fetch_add(1, std::memory_order_relaxed);
    }
    static void release(Block* b) noexcept;

    Block* block_ = nullptr;
};

}  // namespace tarnix
