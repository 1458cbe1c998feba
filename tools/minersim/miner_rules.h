#pragma once
// What a simulated miner accepts on its management port: the frame layouts it reads and writes,
// the key and login text it expects, the commands its API version carries out and the frame
// form and credential each legacy command must come with. These rules are the miners' side of
// the protocol, kept apart from the tool's command catalogue on purpose: the tool and the
// simulator each follow the protocol on their own, so a wrong table on either side shows as a
// refused command in the tests. Only the cipher and the checksum are shared with the tool.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace minersim {

// --- Typed frames ---

inline constexpr uint32_t kTypedMagic = 0x7F7F5A5Au;
inline constexpr size_t kTypedHeaderSize = 16;
inline constexpr size_t kTypedPayloadLimit = 8192;  // login text + data part

// The 16-byte header, little-endian: magic, type, two 16-bit fields (request: text and data
// lengths; reply: result and payload length), checksum.
struct TypedHeaderFields {
    uint32_t magic = 0;
    uint32_t type = 0;
    uint16_t first = 0;
    uint16_t second = 0;
    uint32_t checksum = 0;
};
TypedHeaderFields readTypedHeaderFields(const uint8_t* bytes);
void writeTypedHeaderFields(uint8_t* bytes, const TypedHeaderFields& header);
// Header and payload rounded up to whole 16-byte blocks.
size_t typedWireLength(size_t payloadLength);

// The command types a miner knows.
namespace typed_type {
inline constexpr uint32_t Probe = 0;
inline constexpr uint32_t MinerInformation = 1;
inline constexpr uint32_t StatusOld = 19;
inline constexpr uint32_t Status = 22;
}  // namespace typed_type

enum class CipherKey { A, B };
// The key a miner of this API version deciphers a request of this type with.
CipherKey expectedCipherKey(int apiVersion, uint32_t type);
// Whether a login text with this many "|"-separated fields is what the miner expects. From
// version 14 on the fifth field carries the detection number; the version probe is answered
// with or without it (the tool sends it once it knows the miner).
bool loginFieldCountAccepted(int apiVersion, uint32_t type, size_t fields);
// Whether a miner of this API version carries out the command type (the probe is always
// answered; an unknown type is an invalid command).
bool typedCommandCarriedOut(uint32_t type, int apiVersion);

// --- Legacy frames ---

enum class LegacyFrameForm { Short, Version1, Version2 };
// The credential a version 2 login block must hold.
enum class LegacyLogin { None, Root, Maintenance, Administrator };
struct LegacyExpectation {
    LegacyFrameForm form;
    LegacyLogin login;
};
// How a miner of this API version and firmware date (yyyymmdd, 0 unknown) expects a legacy
// code to be framed; empty for a code it does not know.
std::optional<LegacyExpectation> legacyExpectation(std::string_view code, int apiVersion, int firmwareDate);
// Whether a miner of this API version carries out the legacy command.
bool legacyCommandCarriedOut(std::string_view code, int apiVersion);
// A login block back to text: every byte XOR the XOR of all bytes of the scramble key.
std::string unscrambleLoginBlock(std::string_view block, std::string_view scrambleKey);

const char* legacyFormName(LegacyFrameForm form);
const char* legacyLoginName(LegacyLogin login);

}  // namespace minersim
