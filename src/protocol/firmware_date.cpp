/*
 * Learns a miner's firmware date by asking for its identity text and cutting the date field out of
 * it. API 4 and up get typed type 1, and the reply is read until complete. Older miners get a bare
 * MT14 on the management port and a single read. Both paths feed firmwareDateOf and turn a date of
 * 0 or less into none; queryFirmwareDate turns none into 0.
 */
#include "protocol/firmware_date.h"

#include <cstring>
#include <vector>

#include "common/strings.h"
#include "protocol/frame.h"
#include "protocol/miner_interface.h"
#include "protocol/socket_io.h"

namespace tarnix {

namespace {

// A legacy reply must start with MT14, and its identity text is read from byte 6 on.
constexpr size_t kLegacyPayloadOffset = 6;

std::string textUntilZero(const uint8_t* bytes, size_t size) {
    // The text stops at the first zero byte, or at size when there is none, so an unterminated
    // buffer stays bounded.
    const void* zero = std::memchr(bytes, 0, size);
    const size_t n = zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes) : size;
    return std::string(reinterpret_cast<const char*>(bytes), n);
}

}  // namespace

int firmwareDateOf(std::string_view identityText) {
    // Example: a-b-c-d-e-f-12345678.9x gives field 6 as 12345678.9x, cut to 12345678. Fewer than
    // seven fields give 0.
    const auto fields = split(identityText, '-');
    if (fields.size() < 7) return 0;
    std::string_view f = fields[6];
    f = f.substr(0, f.find('.'));
    size_t digits = 0;
    while (digits < f.size() && f[digits] >= '0' && f[digits] <= '9') ++digits;
    return parseLeadingInt(f.substr(0, digits));
}

int queryFirmwareDate(CMinerInterface& client, const std::string& address, int apiVersion, uint32_t apiData) {
    return askFirmwareDate(client, address, apiVersion, apiData).value_or(0);
}

std::optional<int> askFirmwareDate(CMinerInterface& client, const std::string& address, int apiVersion,
                                   uint32_t apiData) {
    std::vector<uint8_t> reply(kReplyBufferSize, 0);
    int date = 0;
    if (apiVersion >= 4) {
        SentFrame sent = client.sendTypedFrameAs(address, command::MinerInformation, nullptr, 0, apiVersion, apiData);
        if (!sent) return std::nullopt;
        const ReceivedReply read = client.readReplyUntilComplete(std::move(*sent), reply.data(), reply.size(), 10);
        const auto parsed = parseTypedReply(reply.data(), read.received);
        // Only a whole reply of the right magic and type that does not refuse gives a date.
        if (!read.complete || !parsed || parsed->header.magic != kFrameMagic ||
            parsed->header.type != command::MinerInformation || parsed->result() != 0)
            return std::nullopt;
        const std::string text =
            textUntilZero(reinterpret_cast<const uint8_t*>(parsed->payload.data()), parsed->payload.size());
        // Only the part before the first | is treated as the identity text.
        date = firmwareDateOf(text.substr(0, text.find('|')));
    } else {
        Connection s = client.connect(address, kManagementPort);
        if (!s) return std::nullopt;
        sendAll(s->get(), "MT14", 4);
        const size_t n = client.readReplyOnce(std::move(*s), reply.data(), reply.size());
        // A reply no longer than the six-byte head, or one that does not start with MT14, gives
        // none.
        if (n <= kLegacyPayloadOffset || std::string_view(reinterpret_cast<const char*>(reply.data()), 4) != "MT14")
            return std::nullopt;
        date = firmwareDateOf(textUntilZero(reply.data() + kLegacyPayloadOffset, n - kLegacyPayloadOffset));
    }
    if (date <= 0) return std::nullopt;
    return date;
}

}  // namespace tarnix
