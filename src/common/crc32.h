#pragma once
// The reflected CRC-32 register (polynomial 0xEDB88320, initial 0xFFFFFFFF) without the
// final inversion, as the typed frames and the firmware bundles carry it.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnix {

constexpr uint32_t kCrcInitial = 0xFFFFFFFFu;

// Continues a register over more bytes.
uint32_t crc32Update(uint32_t reg, const void* data, size_t size);

// Register over one buffer, starting from the initial value.
inline uint32_t crc32Register(const void* data, size_t size) { return crc32Update(kCrcInitial, data, size); }
inline uint32_t crc32Register(std::string_view s) { return crc32Register(s.data(), s.size()); }

}  // namespace tarnix
