#include "protocol/firmware_date.h"

#include <cstring>
#include <vector>

#include "common/strings.h"
#include "protocol/frame.h"
#include "protocol/miner_interface.h"
#include "protocol/socket_io.h"

namespace tarnix {

namespace {

constexpr size_t kLegacyPayloadOffset = 6;

std::string textUntilZero(const uint8_t* bytes, size_t size) {
    const void* zero = std::memchr(bytes, 0, size);
    const size_t n = zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes) : size;
    return std::string(reinterpret_cast<const char*>(bytes), n);
}

}  // namespace

int firmwareDateOf(std::string_view identityText) {
    const auto fields = split(identityText, '-');
    if (fields.size() < 7) return 0;
    std::string_view f = fields[6];
    f = f.substr(0, f.find('.'));
    size_t digits = 0;
    while (digits < f.size() && f[digits] >= '0' && f[digits] <= '9') ++digits;
    return parseLeadingInt(f.substr(0, digits));
}

int queryFirmwareDate(CMinerInterface& client, const std::string& address, int apiVersion, uint32_t apiData) {
    std::vector<uint8_t> reply(kReplyBufferSize, 0);
    if (apiVersion >= 4) {
        SentFrame sent = client.sendTypedFrameAs(address, command::MinerInformation, nullptr, 0, apiVersion, apiData);
        if (!sent) return 0;
        const size_t received =
            client.readReplyUntilComplete(std::move(*sent), reply.data(), reply.size(), 10).received;
        if (received <= kFrameHeaderSize) return 0;
        const std::string text = textUntilZero(reply.data() + kFrameHeaderSize, received - kFrameHeaderSize);
        return firmwareDateOf(text.substr(0, text.find('|')));
    }
    Connection s = client.connect(address, kManagementPort);
    if (!s) return 0;
    sendAll(s->get(), "MT14", 4);
    const size_t n = client.readReplyOnce(std::move(*s), reply.data(), reply.size());
    if (n <= kLegacyPayloadOffset) return 0;
    return firmwareDateOf(textUntilZero(reply.data() + kLegacyPayloadOffset, n - kLegacyPayloadOffset));
}

}  // namespace tarnix
