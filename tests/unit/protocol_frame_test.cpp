// Byte layouts of the management protocol: typed frames, their cipher, replies, legacy frames.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "protocol/command_set.h"
#include "protocol/frame.h"
#include "protocol/frame_cipher.h"

namespace tarnix {
namespace {

// Writes each byte as two lowercase hex digits, so n bytes give 2n characters; the three-byte
// buffer holds the two digits and the terminator snprintf adds.
std::string hex(const uint8_t* p, size_t n) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
    }
    return out;
}

// Fills the key with consecutive byte values starting at `first`, wrapping at 256 through the
// uint8_t cast, so keyOf(0x00) and keyOf(0x80) give two different keys.
FrameKeyBytes keyOf(uint8_t first) {
    FrameKeyBytes k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(first + i);
    return k;
}

TEST(ProtocolCipher, Fips197Aes256Vector) {
    // Key A counts up from 0x00 and key B from 0x80; only key A is used here, and the block holds
    // 00 11 22 … ff, built from i * 0x11.
    const FrameCipher cipher(keyOf(0x00), keyOf(0x80));
    uint8_t block[16];
    for (int i = 0; i < 16; ++i) block[i] = uint8_t(i * 0x11);
    ASSERT_TRUE(cipher.encipher(FrameKey::A, block, sizeof block));
    EXPECT_EQ(hex(block, 16), "8ea2b7ca516745bfeafc49904b496089");
    // Deciphering with the same key must give back the plaintext exactly, so encipher and decipher
    // are checked as inverses.
    ASSERT_TRUE(cipher.decipher(FrameKey::A, block, sizeof block));
    EXPECT_EQ(hex(block, 16), "00112233445566778899aabbccddeeff");
}

TEST(ProtocolCipher, EveryBlockAloneWithItsKeyAndLengthsOfWholeBlocksOnly) {
    const FrameCipher cipher(keyOf(0x00), keyOf(0x80));
    // Electronic codebook: two equal blocks give two equal cipher blocks; the keys differ.
    std::array<uint8_t, 32> a{}, b{};
    // Both arrays start as 32 zero bytes, which are two identical 16-byte blocks.
    ASSERT_TRUE(cipher.encipher(FrameKey::A, a.data(), a.size()));
    ASSERT_TRUE(cipher.encipher(FrameKey::B, b.data(), b.size()));
    EXPECT_EQ(0, std::memcmp(a.data(), a.data() + 16, 16));
    EXPECT_NE(0, std::memcmp(a.data(), b.data(), 16));
    // Seventeen bytes is not a whole number of 16-byte blocks, so encipher must refuse instead of
    // padding.
    uint8_t odd[17] = {};
    EXPECT_FALSE(cipher.encipher(FrameKey::A, odd, sizeof odd));
}

TEST(ProtocolFrame, PaddingToWholeBlocks) {
    struct Case {
        size_t text, data, wire;
    } cases[] = {{32, 0, 48}, {20, 12, 48}, {33, 0, 64}, {20, 13, 64}, {0, 0, 16}, {1, 0, 32}, {8192, 0, 8208}};
    // Each case gives a text length, a data length and the expected wire length: the 16-byte
    // header plus the payload, rounded up to a multiple of 16. For example, 20 + 13 gives 16 + 33
    // = 49, rounded up to 64, while 0 + 0 gives the bare 16-byte header.
    for (const auto& c : cases) {
        std::array<uint8_t, kFrameBufferSize> frame;
        // Filling the buffer with 0xEE first shows that the padding is written as zeros and not
        // left as whatever the buffer held.
        frame.fill(0xEE);
        const std::string text(c.text, 't');
        const std::string data(c.data, 'd');
        const std::optional<size_t> length = buildTypedFrame(frame.data(), 5, text, data.data(), data.size());
        ASSERT_EQ(length, std::optional<size_t>(c.wire)) << c.text << "+" << c.data;
        const size_t payload = c.text + c.data;
        for (size_t i = kFrameHeaderSize + payload; i < c.wire; ++i) EXPECT_EQ(frame[i], 0) << i;
        const auto header = readTypedHeader(frame.data(), 16);
        EXPECT_EQ(header->length1, c.text);
        EXPECT_EQ(header->length2, c.data);
        // The header checksum covers only the text and data bytes, not the header and not the zero
        // padding.
        EXPECT_EQ(header->checksum, crc32Register(frame.data() + 16, payload));
    }
    std::array<uint8_t, kFrameBufferSize> frame;
    // A payload of 8192 bytes is accepted above; one byte more is refused, whether it is all text
    // or split between text and data (2 + 8191).
    const std::string tooLong(8193, 'x');
    EXPECT_FALSE(buildTypedFrame(frame.data(), 5, tooLong, nullptr, 0));
    EXPECT_FALSE(buildTypedFrame(frame.data(), 5, "ab", tooLong.data(), 8191));
}

TEST(ProtocolFrame, HeaderBytes) {
    std::array<uint8_t, kFrameBufferSize> frame{};
    // Three text bytes after the 16-byte header make 19, which rounds up to 32. Only the first 19
    // bytes are compared, so the padding is not checked here.
    ASSERT_EQ(buildTypedFrame(frame.data(), 0x0102, "abc", "", 0), std::optional<size_t>(32));
    // magic 5A 5A 7F 7F, type LE, text length 3, data length 0, checksum of "abc" = 0xCADBBE3D LE
    EXPECT_EQ(hex(frame.data(), 19), "5a5a7f7f02010000030000003dbedbca616263");
}

TEST(ProtocolFrame, LoginTextAndKeyByApiVersionAndType) {
    struct Case {
        int version;
        uint32_t type;
        FrameKey key;
        const char* login;
    } cases[] = {
        {0, 0, FrameKey::A, "10.0.0.7|1700000000|super|pw"},
        {0, 5, FrameKey::A, "10.0.0.7|1700000000|super|pw"},
        {13, 0, FrameKey::A, "10.0.0.7|1700000000|super|pw"},
        {13, 5, FrameKey::A, "10.0.0.7|1700000000|super|pw"},
        {14, 0, FrameKey::A, "10.0.0.7|1700000000|super|pw|1a2b"},
        {14, 5, FrameKey::B, "10.0.0.7|1700000000|super|pw|1a2b"},
        {15, 22, FrameKey::B, "10.0.0.7|1700000000|super|pw|1a2b"},
    };
    // In these cases, versions below 14 give four fields joined by '|', and from 14 on the
    // auxiliary number is appended in lowercase hex. Key B is chosen only for a nonzero type at
    // version 14 or above.
    for (const auto& c : cases) {
        EXPECT_EQ(buildLoginText("10.0.0.7", 1700000000, "super", "pw", c.version, 0x1a2b), c.login) << c.version;
        EXPECT_EQ(frameKeyFor(c.version, c.type), c.key) << c.version << "/" << c.type;
    }
    // An auxiliary number of zero is still appended, written as "0" to match hexText(0).
    EXPECT_EQ(buildLoginText("1.2.3.4", 5, "a", "b", 14, 0), "1.2.3.4|5|a|b|0");
}

TEST(ProtocolFrame, HexNumbers) {
    // hexText writes lowercase digits with no leading zeros.
    EXPECT_EQ(hexText(0x12345678), "12345678");
    EXPECT_EQ(hexText(0xABC), "abc");
    EXPECT_EQ(hexText(0), "0");
    EXPECT_EQ(parseHexText("1a2B"), 0x1a2bu);
    // parseHexText accepts either letter case; empty or non-hex text gives 0, which cannot be told
    // apart from a real zero.
    EXPECT_EQ(parseHexText(""), 0u);
    EXPECT_EQ(parseHexText("zz"), 0u);
}

std::vector<uint8_t> replyBytes(uint32_t magic, uint32_t type, uint16_t result, uint16_t payloadLength,
                                std::vector<uint8_t> payload) {
    // Builds a 16-byte header with a zero checksum and appends the payload as given. The claimed
    // payload length can therefore differ from the bytes that follow, as several cases below need.
    std::vector<uint8_t> out(16);
    writeTypedHeader(out.data(), TypedHeader{magic, type, result, payloadLength, 0});
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

TEST(ProtocolFrame, VersionReplies) {
    struct Case {
        const char* what;
        std::vector<uint8_t> reply;
        bool valid;
        int version;
        uint32_t aux;
    } cases[] = {
        {"result 9", replyBytes(kFrameMagic, 0, 9, 0, {}), true, 9, 0},
        {"result 0, payload 05 00 00 00", replyBytes(kFrameMagic, 0, 0, 4, {5, 0, 0, 0}), true, 5, 0},
        {"result 0, no payload", replyBytes(kFrameMagic, 0, 0, 0, {}), true, 0, 0},
        {"result 15 with aux", replyBytes(kFrameMagic, 0, 15, 8, {15, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}), true, 15,
         0x12345678},
        {"result 13 has no aux", replyBytes(kFrameMagic, 0, 13, 8, {13, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}), true, 13, 0},
        {"aux claimed but never sent", replyBytes(kFrameMagic, 0, 14, 8, {14, 0, 0, 0}), true, 14, 0},
        {"version claimed but never sent", replyBytes(kFrameMagic, 0, 0, 4, {}), true, 0, 0},
        {"wrong magic", replyBytes(0x7F7F5A5B, 0, 9, 0, {}), false, 0, 0},
        {"other type echoed", replyBytes(kFrameMagic, 1, 9, 0, {}), false, 0, 0},
        {"short of a header", {0x5a, 0x5a, 0x7f, 0x7f, 0, 0, 0, 0, 9}, false, 0, 0},
    };
    // From these cases: a nonzero result is the version itself. A zero result takes the version
    // from the first four payload bytes, least significant first. The auxiliary number comes from
    // payload bytes 4 to 7, most significant first, and only above version 13 when those bytes
    // arrived. Missing bytes give zero, not an invalid reply; only a wrong magic, a type other
    // than 0 or fewer than 16 bytes make a reply invalid.
    for (const auto& c : cases) {
        const auto d = interpretVersionReply(c.reply.data(), c.reply.size());
        ASSERT_EQ(d.has_value(), c.valid) << c.what;
        // An invalid reply has no version or auxiliary number to compare.
        if (!d) continue;
        EXPECT_EQ(d->version, c.version) << c.what;
        EXPECT_EQ(d->auxiliary, c.aux) << c.what;
    }
}

TEST(ProtocolFrame, ReplyPayloadNeverBeyondWhatArrived) {
    // The header claims 0xFFFF payload bytes, but only two follow.
    auto bytes = replyBytes(kFrameMagic, 5, 0, 0xFFFF, {'o', 'k'});
    const auto reply = parseTypedReply(bytes.data(), bytes.size());
    ASSERT_TRUE(reply);
    // payloadLength reports the claim while payload holds only what arrived, so a caller must not
    // index the payload by the claimed length.
    EXPECT_EQ(reply->payloadLength(), 0xFFFF);
    EXPECT_EQ(reply->payload, "ok");
}

TEST(ProtocolLegacy, ThreeFrameForms) {
    const auto shortFrame = buildLegacyShort("MT00");
    // The short form is the command bytes alone, with no length and no terminator.
    EXPECT_EQ(std::string(shortFrame.begin(), shortFrame.end()), "MT00");

    const std::string address(117, 'a');
    const auto v1 = buildLegacyVersion1("MT11", address);
    ASSERT_EQ(v1.size(), 6u + 117);
    // After the command come a zero byte and 0x75: this is the address length 117 as two bytes,
    // most significant first, and the address follows.
    EXPECT_EQ(hex(v1.data(), 6), "4d5431310075");  // "MT11", 00 75

    const auto v2 = buildLegacyVersion2("MT25", "BLOCK", "2");
    // The version 2 form is the command, then the two-byte lengths of both texts (5 and 1), then
    // the two texts back to back.
    EXPECT_EQ(hex(v2.data(), v2.size()),
              "4d54323500050001"
              "424c4f434b"
              "32");

    // A text of 0x10000 bytes cannot fit a two-byte length, so an empty frame is returned rather
    // than a truncated one.
    EXPECT_TRUE(buildLegacyVersion1("MT09", std::string(0x10000, 'x')).empty());
}

TEST(ProtocolLegacy, LoginBlockScrambledWithTheXorOfTheKey) {
    // 'A' ^ 'B' ^ ... ^ 'N' = 0x0F
    const std::string block = scrambleLegacyBlock("1|2|root", "ABCDEFGHIJKLMN");
    EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(block.data()), block.size()), "3e733d737d60607b");
    EXPECT_EQ(scrambleLegacyBlock(block, "ABCDEFGHIJKLMN"), "1|2|root");
    EXPECT_EQ(scrambleLegacyBlock("abc", ""), "abc");
    // The legacy login text joins the address, the time and the credential with '|'.
    EXPECT_EQ(buildLegacyLoginText("192.168.2.10", 1700000000, "root"), "192.168.2.10|1700000000|root");
}

TEST(ProtocolLegacy, CredentialByFirmwareDate) {
    // Dates up to and including 20181120, and the unknown date 0, give "root"; from 20181121 on,
    // the configured credential is used.
    EXPECT_EQ(standardLegacyCredential(0, "m4int9"), "root");
    EXPECT_EQ(standardLegacyCredential(20181120, "m4int9"), "root");
    EXPECT_EQ(standardLegacyCredential(20181121, "m4int9"), "m4int9");
    EXPECT_EQ(standardLegacyCredential(20200101, "m4int9"), "m4int9");
}

TEST(ProtocolLegacy, OutcomeByteNeedsSevenBytes) {
    const uint8_t reply[7] = {'M', 'T', '0', '0', 0, 1, 0x81};
    // Six bytes are one short of byte 6, so no outcome is given.
    EXPECT_FALSE(legacyOutcomeByte(reply, 6));
    ASSERT_TRUE(legacyOutcomeByte(reply, 7));
    // The byte comes back unchanged as 0x81, which reads as -127 when signed.
    EXPECT_EQ(int(int8_t(*legacyOutcomeByte(reply, 7))), -127);
}

// Byte 6 is read only from a reply of the miners' shape: the command echoed, a length, the byte.
TEST(ProtocolLegacy, OutcomeOnlyFromTheRepliesShape) {
    // From these cases, an outcome needs at least seven bytes, the expected command in the first
    // four bytes and a nonzero length in bytes 4 and 5. Byte 6 is then the outcome, even when more
    // payload follows.
    struct Case {
        const char* what;
        std::string reply;
        std::optional<int> outcome;
    } cases[] = {
        {"accepted", std::string("MT01\0\1\1", 7), 1},
        {"refused", std::string("MT01\0\1\0", 7), 0},
        {"longer payload", std::string("MT01\0\3\2ab", 9), 2},
        {"an error text", "ERROR: unknown command", std::nullopt},
        {"an HTTP status line", "HTTP/1.1 400 Bad Request\r\n", std::nullopt},
        {"another command's reply", std::string("MT16\0\1\1", 7), std::nullopt},
        {"a zero length", std::string("MT01\0\0\1", 7), std::nullopt},
        {"six bytes", std::string("MT01\0\1", 6), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto outcome = legacyOutcomeOf(reinterpret_cast<const uint8_t*>(c.reply.data()), c.reply.size(), "MT01");
        EXPECT_EQ(outcome.has_value(), c.outcome.has_value()) << c.what;
        // Values are compared only when both sides have one; a mismatch in presence has already
        // failed on the line above.
        if (outcome && c.outcome) {
            EXPECT_EQ(int(*outcome), *c.outcome) << c.what;
        }
    }
}

}  // namespace
}  // namespace tarnix
