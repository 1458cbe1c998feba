/*
 * Implements the shared cell block behind MinerRecord. allocate places the header and the text
 * area in one allocation, and release frees it when the last holder lets go. set rewrites one cell
 * in place when this record alone holds a block with room, and otherwise writes into a new block
 * and switches to it.
 */
#include "record/miner_record.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace tarnix {

// text() points just past the header, so the text area is the capacity bytes that follow it; the
// reference count starts at 1 for the caller.
MinerRecord::Block* MinerRecord::allocate(uint32_t capacity) {
    void* memory = ::operator new(sizeof(Block) + capacity);
    Block* b = new (memory) Block;
    b->capacity = capacity;
    return b;
}

void MinerRecord::release(Block* b) noexcept {
    if (b == nullptr) return;
    // Only the holder whose decrement takes the count from 1 to 0 destroys the block; acq_rel
    // orders the other holders' earlier accesses before the destruction.
    if (b->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        b->~Block();
        ::operator delete(b);
    }
}

size_t MinerRecord::blockBytes() const { return block_ == nullptr ? 0 : sizeof(Block) + block_->capacity; }

void MinerRecord::set(int id, std::string_view text) {
    if (!valid(id)) return;
    if (block_ == nullptr && text.empty()) return;
    // Example: cells "ab", "", "xyz" give ends 2, 2, 5, then 5 for every later cell. set(1, "Q")
    // has begin 2, end 2, used 5, needed 6 and delta 1. It moves "xyz" one byte right, writes "Q"
    // at 2 and adds 1 to the ends from id 1 on, giving 2, 3, 6.
    const size_t begin = (block_ == nullptr || id == 0) ? 0 : block_->ends[id - 1];
    const size_t end = block_ == nullptr ? 0 : block_->ends[id];
    const size_t used = block_ == nullptr ? 0 : block_->used();
    // A text that would take the record past 0xFFFFFFFF bytes is dropped, and the cell keeps its
    // old text.
    if (text.size() > 0xFFFFFFFFu - (used - (end - begin))) return;  // a record stays under 4 GB
    const auto needed = static_cast<uint32_t>(used - (end - begin) + text.size());
    const auto delta = static_cast<int64_t>(text.size()) - static_cast<int64_t>(end - begin);

    // A block with other holders is never changed in place, because they would see the write.
    const bool owned = block_ != nullptr && block_->references.load(std::memory_order_acquire) == 1;
    if (owned && needed <= block_->capacity) {
        char* t = block_->text();
        if (text.data() >= t && text.data() < t + block_->capacity) {
            // The new text is a cell of this record: keep it apart while the cells move.
            const std::string copy(text);
            set(id, std::string_view(copy));
            return;
        }
        if (delta != 0) std::memmove(t + begin + text.size(), t + end, used - end);
        if (!text.empty()) std::memcpy(t + begin, text.data(), text.size());
        for (int i = id; i < kColumnCount; ++i) block_->ends[i] = static_cast<uint32_t>(block_->ends[i] + delta);
        return;
    }

    // A new block: a shared one is copied at its size, a growing one of our own gets room ahead.
    uint32_t capacity = needed;
    // Example: an owned block of 64 bytes that needs 70 grows to max(70, 96) = 96. A shared block
    // is copied at exactly needed bytes, and a first block gets at least 64.
    if (owned)
        capacity = std::max<uint32_t>(needed, std::min<uint64_t>(0xFFFFFFFFu, uint64_t(block_->capacity) * 3 / 2));
    else if (block_ == nullptr) capacity = std::max<uint32_t>(needed, 64);
    Block* b = allocate(capacity);
    char* t = b->text();
    if (block_ != nullptr) {
        const char* old = block_->text();
        std::memcpy(t, old, begin);
        std::memcpy(t + begin + text.size(), old + end, used - end);
        for (int i = 0; i < id; ++i) b->ends[i] = block_->ends[i];
        for (int i = id; i < kColumnCount; ++i) b->ends[i] = static_cast<uint32_t>(block_->ends[i] + delta);
    } else {
        // A first write: the ends start at zero, so the cells before id stay empty, and id and
        // every later cell end at the new text's size.
        for (int i = id; i < kColumnCount; ++i) b->ends[i] = static_cast<uint32_t>(text.size());
    }
    // When the block was shared, text may point into it, so it is copied before release can free
    // it.
    if (!text.empty()) std::memcpy(t + begin, text.data(), text.size());  // before the old block goes
    release(block_);
    block_ = b;
}

// Different blocks are compared cell by cell, so a record never written equals one whose cells are
// all empty.
bool MinerRecord::operator==(const MinerRecord& other) const {
    if (block_ == other.block_) return true;
    for (int id = 0; id < kColumnCount; ++id)
        if (get(id) != other.get(id)) return false;
    return true;
}

}  // namespace tarnix
