/*
 * Builds and reads the wire bytes of the port-8889 protocol without touching sockets, and no state
 * is shared between calls. A typed frame is a 16-byte little-endian header, then the login text
 * and data, zero-padded to a multiple of 16, with a CRC over text and data only. Replies are split
 * into that header and a payload view bounded both by the bytes received and by the header's
 * length field. The version probe reads its number from the result code or from the payload.
 * Legacy frames are a four-letter code, big-endian lengths and a login block XOR-scrambled with
 * one key byte; their outcome is byte 6 of the reply.
 */
#include "protocol/frame.h"

#include <cstring>

#include "common/crc32.h"
#include "common/strings.h"

namespace tarnix {
namespace {

uint32_t readLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t readLe16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void writeLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
void writeLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
// Legacy lengths are big-endian, unlike the typed header; callers keep v within 0xFFFF, since
// higher bits would be dropped here.
void appendBe16(std::vector<uint8_t>& out, size_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// Four bytes of the payload from `offset`; bytes that never arrived read as zero.
std::array<uint8_t, 4> payloadWord(std::string_view payload, size_t offset) {
    std::array<uint8_t, 4> word{};
    // A 2-byte payload read at offset 0 gives {p0, p1, 0, 0}, so a short reply still yields a
    // number.
    for (size_t i = 0; i < 4 && offset + i < payload.size(); ++i) word[i] = uint8_t(payload[offset + i]);
    return word;
}

}  // namespace

std::string buildLoginText(std::string_view address, long long seconds, std::string_view account,
                           std::string_view password, int apiVersion, uint32_t apiData) {
    std::string text;
    text.reserve(address.size() + account.size() + password.size() + 40);
    text.append(address).append("|").append(std::to_string(seconds)).append("|");
    text.append(account).append("|").append(password);
    // From API version 14 the text carries apiData in lower-case hex without leading zeros: 0x1a2b
    // appends "|1a2b".
    if (apiVersion >= 14) text.append("|").append(hexText(apiData));
    return text;
}

std::optional<size_t> buildTypedFrame(uint8_t* out, uint32_t type, std::string_view loginText, const void* data,
                                      size_t dataLength) {
    // A null data pointer means no data, whatever dataLength says.
    if (data == nullptr) dataLength = 0;
    const size_t payload = loginText.size() + dataLength;
    // The limit is checked before anything is written, because `out` holds only kFrameBufferSize
    // bytes.
    if (payload > kFramePayloadMax) return std::nullopt;
    // Example: 30 text bytes and no data give (16 + 30 + 15) / 16 * 16 = 48, so 2 padding bytes
    // are zeroed below.
    const size_t length = typedFrameLength(payload);
    std::memcpy(out + kFrameHeaderSize, loginText.data(), loginText.size());
    if (dataLength > 0) std::memcpy(out + kFrameHeaderSize + loginText.size(), data, dataLength);
    std::memset(out + kFrameHeaderSize + payload, 0, length - kFrameHeaderSize - payload);
    TypedHeader header;
    header.magic = kFrameMagic;
    header.type = type;
    header.length1 = uint16_t(loginText.size());
    header.length2 = uint16_t(dataLength);
    // The checksum needs the payload already in place, so the header is written last; it covers
    // neither the header nor the padding.
    header.checksum = crc32Register(out + kFrameHeaderSize, payload);
    writeTypedHeader(out, header);
    return length;
}

std::optional<TypedHeader> readTypedHeader(const uint8_t* bytes, size_t size) {
    if (bytes == nullptr || size < kFrameHeaderSize) return std::nullopt;
    TypedHeader h;
    h.magic = readLe32(bytes);
    h.type = readLe32(bytes + 4);
    h.length1 = readLe16(bytes + 8);
    h.length2 = readLe16(bytes + 10);
    h.checksum = readLe32(bytes + 12);
    return h;
}

void writeTypedHeader(uint8_t* out, const TypedHeader& h) {
    writeLe32(out, h.magic);
    writeLe32(out + 4, h.type);
    writeLe16(out + 8, h.length1);
    writeLe16(out + 10, h.length2);
    writeLe32(out + 12, h.checksum);
}

std::optional<TypedReply> parseTypedReply(const uint8_t* bytes, size_t received) {
    auto header = readTypedHeader(bytes, received);
    if (!header) return std::nullopt;
    TypedReply reply;
    reply.header = *header;
    // This cannot underflow, because readTypedHeader already refused fewer than 16 bytes.
    const size_t available = received - kFrameHeaderSize;
    // If length2 says 100 but only 40 payload bytes arrived, the view holds 40.
    const size_t length = std::min<size_t>(available, header->length2);
    reply.payload = std::string_view(reinterpret_cast<const char*>(bytes + kFrameHeaderSize), length);
    return reply;
}

std::optional<DetectedVersion> interpretVersionReply(const uint8_t* bytes, size_t received) {
    auto reply = parseTypedReply(bytes, received);
    if (!reply || reply->header.magic != kFrameMagic || reply->header.type != 0) return std::nullopt;
    DetectedVersion d;
    const int r = reply->result();
    // A result of 7 or more is itself the version. Below that, the version is the first four
    // payload bytes read little-endian as a signed number. An empty payload leaves version 0.
    if (r >= 7) {
        d.version = r;
    } else if (reply->payloadLength() > 0) {
        const auto w = payloadWord(reply->payload, 0);
        d.version = int(int32_t(readLe32(w.data())));
    }
    // The auxiliary number is read big-endian from payload bytes 4 to 7, unlike the header fields.
    // The choice depends on the result code, and missing bytes count as zero.
    if (r >= 14) {
        const auto w = payloadWord(reply->payload, 4);
        d.auxiliary = uint32_t(w[0]) << 24 | uint32_t(w[1]) << 16 | uint32_t(w[2]) << 8 | w[3];
    }
    return d;
}

std::vector<uint8_t> buildLegacyShort(std::string_view code) { return std::vector<uint8_t>(code.begin(), code.end()); }

std::vector<uint8_t> buildLegacyVersion1(std::string_view code, std::string_view data) {
    // An empty vector signals that the data does not fit the 16-bit length.
    if (data.size() > 0xFFFF) return {};
    std::vector<uint8_t> out(code.begin(), code.end());
    appendBe16(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<uint8_t> buildLegacyVersion2(std::string_view code, std::string_view loginBlock, std::string_view data) {
    if (data.size() > 0xFFFF || loginBlock.size() > 0xFFFF) return {};
    std::vector<uint8_t> out(code.begin(), code.end());
    appendBe16(out, loginBlock.size());
    appendBe16(out, data.size());
    out.insert(out.end(), loginBlock.begin(), loginBlock.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::string buildLegacyLoginText(std::string_view address, long long seconds, std::string_view credential) {
    std::string text(address);
    text.append("|").append(std::to_string(seconds)).append("|").append(credential);
    return text;
}

std::string scrambleLegacyBlock(std::string_view text, std::string_view scrambleKey) {
    uint8_t k = 0;
    // Only one key byte is used, the XOR of all key bytes, so the keys "ab" and "ba" scramble
    // alike.
    for (char c : scrambleKey) k ^= uint8_t(c);
    std::string out(text);
    for (char& c : out) c = char(uint8_t(c) ^ k);
    return out;
}

std::string standardLegacyCredential(int firmwareDate, std::string_view maintenanceCredential) {
    // The yyyymmdd numbers compare as integers, so 20181120 gets "root" and 20181121 gets the
    // maintenance credential.
    return firmwareDate >= kMaintenanceCredentialDate ? std::string(maintenanceCredential) : std::string("root");
}

std::optional<uint8_t> legacyOutcomeByte(const uint8_t* bytes, size_t received) {
    // Only the length is checked here; the echoed code is not compared.
    if (bytes == nullptr || received < kLegacyReplyMinimum) return std::nullopt;
    return bytes[6];
}

std::optional<uint8_t> legacyOutcomeOf(const uint8_t* bytes, size_t received, std::string_view code) {
    if (bytes == nullptr || received < kLegacyReplyMinimum || code.size() != 4) return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(bytes), 4) != code) return std::nullopt;
    // Bytes 4 and 5 hold the big-endian length. A zero length is refused even though byte 6
    // arrived.
    const unsigned length = unsigned(bytes[4]) << 8 | bytes[5];
    if (length < 1) return std::nullopt;
    return bytes[6];
}

std::string hexText(uint32_t value) { return format("%x", value); }

uint32_t parseHexText(std::string_view text) {
    text = trim(text);
    uint32_t value = 0;
    // Parsing stops at the first non-hex character, so "1aZ3" gives 0x1a. With more than eight
    // digits the shift drops the high ones, keeping the last eight.
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else break;
        value = value << 4 | uint32_t(digit);
    }
    return value;
}

}  // namespace tarnix
