#pragma once
// Test firmware, built from the published layout of the firmware files: images (type 0 and 1),
// outer packages, the five container kinds and bundles of packages, each with knobs for what a
// damaged or foreign file gets wrong (magics, platform, declared lengths, image type, liquid flag,
// package count, data size, package places, header checksum).
//
// Written apart from the tool's reader on purpose (its own constants and its own checksum), so
// that a test compares two readings of the layout. No firmware from anywhere else is used.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace tarnix::testing::firmware {

// Seconds since 1970 at noon local time of a day: an image's build time whose local date is that
// day whatever the time zone.
inline uint32_t localNoon(int year, int month, int day) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return uint32_t(std::mktime(&t));
}

constexpr uint32_t kBundleMagic = 0xAE640A3F;
constexpr uint32_t kPlatformP0 = 0x8C790AFE;
constexpr uint32_t kPlatformP1 = 0x22FA87BD;
constexpr uint32_t kImageMagic = 0x9A5BA57C;
constexpr size_t kImageHeader = 184;
constexpr size_t kOuterHeader = 32;
constexpr size_t kBundleHeader = 6812;
constexpr size_t kPackageEntry = 104;

inline void putWord(std::string& bytes, size_t offset, uint32_t value) {
    if (bytes.size() < offset + 4) bytes.resize(offset + 4, '\0');
    for (int i = 0; i < 4; ++i) bytes[offset + size_t(i)] = char((value >> (8 * i)) & 0xFF);
}

inline void putText(std::string& bytes, size_t offset, const std::string& text, size_t field) {
    for (size_t i = 0; i < field; ++i) bytes[offset + i] = i < text.size() ? text[i] : '\0';
}

// Bytes that differ from position to position and from seed to seed.
inline void fillPattern(std::string& bytes, size_t from, uint8_t seed) {
    uint32_t x = 0x9E3779B9u * (seed + 1u);
    for (size_t i = from; i < bytes.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        bytes[i] = char(x >> 24);
    }
}

struct ImageFields {
    uint32_t magic = kImageMagic;
    uint32_t platform = kPlatformP0;
    uint32_t imageType = 0;
    uint32_t payloadLength = 1000;            // bytes after the 184-byte header
    std::optional<uint32_t> declaredPayload;  // written into the header instead of payloadLength
    bool liquid = false;                      // bit 0 of the flags word
    uint32_t otherFlags = 0;                  // further flag bits
    uint32_t buildTime = 0;                   // seconds since 1970, offset 12
    uint32_t powerMajor = 0;                  // offset 20
    uint32_t powerMinor = 0;                  // offset 24
    uint8_t seed = 1;
};

// Header (184 bytes) and payload.
inline std::string image(const ImageFields& s) {
    std::string out(kImageHeader + s.payloadLength, '\0');
    fillPattern(out, kImageHeader, s.seed);
    putWord(out, 0, s.magic);
    putWord(out, 4, s.platform);
    putWord(out, 12, s.buildTime);
    putWord(out, 20, s.powerMajor);
    putWord(out, 24, s.powerMinor);
    putWord(out, 32, s.declaredPayload.value_or(s.payloadLength));
    putWord(out, 52, (s.liquid ? 1u : 0u) | (s.otherFlags & ~1u));
    putWord(out, 56, s.imageType);
    return out;
}

struct OuterFields {
    uint32_t platform = kPlatformP0;
    uint32_t bodyLength = 64;   // L: the package holds a 32-byte header and L bytes
    uint32_t buildTime = 0;     // offset 4
    uint32_t powerVersion = 0;  // offset 20: major in the upper 16 bits, minor in the lowest 4
    uint8_t seed = 2;
};

inline std::string outer(const OuterFields& s) {
    std::string out(kOuterHeader + s.bodyLength, '\0');
    fillPattern(out, kOuterHeader, s.seed);
    putWord(out, 0, s.platform);
    putWord(out, 4, s.buildTime);
    putWord(out, 8, s.bodyLength);
    putWord(out, 20, s.powerVersion);
    return out;
}

// The container kinds.
inline std::string kind0(const OuterFields& o = {}) { return outer(o); }
inline std::string kind1(ImageFields i = {}) {
    i.imageType = 0;
    return image(i);
}
inline std::string kind2(const OuterFields& o = {}, ImageFields embedded = {}) { return outer(o) + image(embedded); }
inline std::string kind3(ImageFields i = {}) {
    i.imageType = 1;
    return image(i);
}
inline std::string kind4(ImageFields first = {}, ImageFields second = {}) {
    first.imageType = 0;
    if (second.seed == first.seed) second.seed = uint8_t(first.seed + 7);
    return image(first) + image(second);
}

// The checksum a bundle header carries: the CRC-32 register (reflected, 0xEDB88320, initial
// 0xFFFFFFFF) without the final inversion. Bit by bit, no table.
inline uint32_t crcRegister(const std::string& bytes, size_t length) {
    uint32_t reg = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        reg ^= uint8_t(bytes[i]);
        for (int k = 0; k < 8; ++k) reg = (reg & 1) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
    }
    return reg;
}

struct PackageFields {
    std::string name1;  // first name part (at most 15 characters keep their terminator)
    std::string name2;
    std::string data;                // a container
    std::optional<uint32_t> offset;  // written instead of the package's real offset
    std::optional<uint32_t> size;    // written instead of its real size
};

enum class Checksum {
    Right,     // the register as the format stores it
    Inverted,  // the usual CRC-32 (with the final inversion)
    Wrong,     // some other number
};

struct BundleFields {
    uint32_t magic = kBundleMagic;
    std::vector<PackageFields> packages;  // at most 64 fit the table
    std::optional<uint32_t> count;        // written instead of the number of packages
    std::optional<uint32_t> dataSize;     // written instead of the real data size
    Checksum checksum = Checksum::Right;
};

// Header (6812 bytes: magic, data size, count, package table, checksum) and the package data in
// order.
inline std::string bundle(const BundleFields& s) {
    std::string out(kBundleHeader, '\0');
    putWord(out, 0, s.magic);
    std::string data;
    for (size_t i = 0; i < s.packages.size() && i < 64; ++i) {
        const PackageFields& p = s.packages[i];
        const size_t entry = 24 + i * kPackageEntry;
        putText(out, entry, p.name1, 16);
        putText(out, entry + 16, p.name2, 16);
        putWord(out, entry + 32, p.offset.value_or(uint32_t(kBundleHeader + data.size())));
        putWord(out, entry + 36, p.size.value_or(uint32_t(p.data.size())));
        data += p.data;
    }
    putWord(out, 16, s.dataSize.value_or(uint32_t(data.size())));
    putWord(out, 20, s.count.value_or(uint32_t(s.packages.size())));
    uint32_t checksum = crcRegister(out, 6808);
    if (s.checksum == Checksum::Inverted) checksum = ~checksum;
    if (s.checksum == Checksum::Wrong) checksum ^= 0x00010000u;
    putWord(out, 6808, checksum);
    return out + data;
}

}  // namespace tarnix::testing::firmware
