#pragma once
// Byte layouts of the management protocol on port 8889: typed frames (enciphered, checksummed,
// padded to 16 bytes), their plain replies, and the legacy four-letter frames. Pure functions,
// no sockets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix {

constexpr uint32_t kFrameMagic = 0x7F7F5A5Au;
constexpr size_t kFrameHeaderSize = 16;
constexpr size_t kFramePayloadMax = 8192;                                 // text + data
constexpr size_t kFrameBufferSize = kFrameHeaderSize + kFramePayloadMax;  // 8208, also the reply buffer
constexpr size_t kReplyBufferSize = kFrameBufferSize;
constexpr uint16_t kManagementPort = 8889;

// Which constant key enciphers a typed frame.
enum class FrameKey { A, B };

// Key B for miners of API version 14 and higher, except for the type-0 probe.
inline FrameKey frameKeyFor(int apiVersion, uint32_t type) {
    return apiVersion >= 14 && type != 0 ? FrameKey::B : FrameKey::A;
}

// Wire length of a typed frame whose text and data parts total `payloadLength` bytes.
inline size_t typedFrameLength(size_t payloadLength) { return (kFrameHeaderSize + payloadLength + 15) / 16 * 16; }

// address|seconds|account|password, plus |apiData ("%x") for API version 14 and higher.
std::string buildLoginText(std::string_view address, long long seconds, std::string_view account,
                           std::string_view password, int apiVersion, uint32_t apiData);

// Writes the plain typed frame (header, login text, data, zero padding) into `out`, which holds
// kFrameBufferSize bytes. Gives the wire length; none when text and data exceed 8192 bytes.
std::optional<size_t> buildTypedFrame(uint8_t* out, uint32_t type, std::string_view loginText, const void* data,
                                      size_t dataLength);

// Header fields read little-endian from the first 16 bytes of a typed frame or reply.
struct TypedHeader {
    uint32_t magic = 0;
    uint32_t type = 0;
    uint16_t length1 = 0;  // request: text length; reply: result
    uint16_t length2 = 0;  // request: data length; reply: payload length
    uint32_t checksum = 0;
};
std::optional<TypedHeader> readTypedHeader(const uint8_t* bytes, size_t size);
void writeTypedHeader(uint8_t* out, const TypedHeader& header);

// A typed reply as received: the header and the payload bytes that actually arrived (never
// more than the payload length field says, never more than was received).
struct TypedReply {
    TypedHeader header;
    uint16_t result() const { return header.length1; }
    uint16_t payloadLength() const { return header.length2; }
    std::string_view payload;
};
std::optional<TypedReply> parseTypedReply(const uint8_t* bytes, size_t received);

// Why a typed reply gave no result.
enum class ReplyFailure {
    Invalid,      // missing, malformed, foreign or of another type than the one asked for ("Invalid packet")
    UnknownType,  // a valid reply of a type its interpretation does not read
};

// Outcome of the type-0 probe reply: version and auxiliary number.
struct DetectedVersion {
    int version = 0;
    uint32_t auxiliary = 0;
};
// Empty when the reply is not a valid type-0 reply (short, wrong magic, other type).
std::optional<DetectedVersion> interpretVersionReply(const uint8_t* bytes, size_t received);

// Legacy frames. Codes are four characters ("MT00"); lengths 16-bit big-endian.
enum class LegacyForm { Short, Version1, Version2 };
constexpr size_t kLegacyReplyMinimum = 7;

std::vector<uint8_t> buildLegacyShort(std::string_view code);
// Empty when the data does not fit a 16-bit length.
std::vector<uint8_t> buildLegacyVersion1(std::string_view code, std::string_view data);
std::vector<uint8_t> buildLegacyVersion2(std::string_view code, std::string_view loginBlock, std::string_view data);

// address|seconds|credential
std::string buildLegacyLoginText(std::string_view address, long long seconds, std::string_view credential);
// Every byte XOR the XOR of all bytes of the key (an empty key leaves the text as it is).
// Scrambling twice gives the text back.
std::string scrambleLegacyBlock(std::string_view text, std::string_view scrambleKey);

// The standard legacy credential: firmware dated 20181121 or later gets the maintenance
// credential, older or unknown (0) firmware "root".
constexpr int kMaintenanceCredentialDate = 20181121;
std::string standardLegacyCredential(int firmwareDate, std::string_view maintenanceCredential);

// Byte 6 of a legacy reply; empty when fewer than 7 bytes arrived.
std::optional<uint8_t> legacyOutcomeByte(const uint8_t* bytes, size_t received);
// Byte 6 of a legacy reply to the command `code`, read only when the reply has the shape the
// miners give it: the four letters of the command echoed, a 16-bit big-endian length of at least
// one byte, and the outcome byte after them. Empty for anything else (an error text, an HTTP
// answer, another command's reply, fewer than 7 bytes).
std::optional<uint8_t> legacyOutcomeOf(const uint8_t* bytes, size_t received, std::string_view code);

// Formats an unsigned number as lower-case hex without leading zeros; parses it back
// (empty or malformed text gives 0).
std::string hexText(uint32_t value);
uint32_t parseHexText(std::string_view text);

}  // namespace tarnix
