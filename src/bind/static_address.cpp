/*
 * Builds the static-address text and its plain "MT11" frame, checks the network fields and the
 * list's addresses, and sends the text to one miner. setStaticAddress refuses a text longer than
 * kStaticFrameMaxText before any network step, then uses detectApi to choose the path: miners
 * speaking typed frames get typedCommandRenewed, the rest sendPlainStaticAddress. The plain path
 * builds the frame, connects with the given time-out, sends it, and judges a single reply by one
 * byte.
 */
#include "bind/static_address.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/strings.h"
#include "fleet/ip_sections.h"
#include "protocol/command_set.h"
#include "protocol/frame.h"
#include "protocol/operation_exchange.h"
#include "protocol/socket_io.h"

namespace tarnix {
namespace {

constexpr std::string_view kStaticCode = "MT11";
constexpr size_t kFrameBuffer = 2048;
constexpr size_t kStaticHead = 6;  // the code and the length
constexpr int kReplyWaitMilliseconds = 3000;
// Byte 6 of a legacy reply tells the outcome.
constexpr size_t kOutcomeByte = 6;

// Waits up to the reply time for data, then reads what has arrived. Bytes read or -1.
int readPlainReply(int socket, uint8_t* buffer, size_t size) {
    // Waits up to 3000 ms for readable data, retrying when a signal interrupts poll; a time-out or
    // an error gives -1.
    pollfd p{socket, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&p, 1, kReplyWaitMilliseconds);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return -1;
    ssize_t n = 0;
    do {
        // One recv returns only the bytes already arrived; a closed connection yields 0.
        n = ::recv(socket, buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : int(n);
}

}  // namespace

OperationResult sendPlainStaticAddress(const std::string& address, std::string_view text, int connectTimeoutMs,
                                       uint16_t port) {
    OperationResult result;
    const std::optional<std::vector<uint8_t>> frame = staticAddressFrame(text);
    // With no frame or no connection the result goes back as default-constructed; status becomes 0
    // only once connected.
    if (!frame) return result;
    const Connection socket = connectWithTimeout(address, port, connectTimeoutMs);
    if (!socket) return result;
    result.status = 0;
    uint8_t reply[kFrameBuffer] = {};
    int received = -1;
    if (sendAll(socket->get(), frame->data(), frame->size()))
        received = readPlainReply(socket->get(), reply, sizeof reply);
    // received must exceed 6 so byte 6 exists: a 7-byte reply with byte 6 equal to 1 is success,
    // while a 6-byte reply or a failed send (received -1) leaves word unchanged.
    if (received > int(kOutcomeByte) && reply[kOutcomeByte] != 0) result.word = StatusWord::Success;
    return result;
}

std::string staticAddressText(std::string_view destination, const NetworkParameters& network) {
    std::string text = "IP::";
    text += destination;
    text += "::netmask::";
    text += network.netmask;
    text += "::broadcastaddr::";
    text += network.broadcast;
    text += "::gateway::";
    text += network.gateway;
    text += "::dns::";
    text += network.dns;
    text += "::enddns";
    return text;
}

std::optional<std::vector<uint8_t>> staticAddressFrame(std::string_view text) {
    // The 2042-byte limit keeps the 6-byte head plus text inside the 2048-byte buffer.
    if (text.size() > kStaticFrameMaxText) return std::nullopt;
    std::vector<uint8_t> frame(kStaticHead + text.size());
    std::memcpy(frame.data(), kStaticCode.data(), kStaticCode.size());
    // Length as big-endian bytes: a 300-byte text gives 0x01 then 0x2C.
    frame[4] = uint8_t(text.size() >> 8);
    frame[5] = uint8_t(text.size() & 0xFF);
    if (!text.empty()) std::memcpy(frame.data() + kStaticHead, text.data(), text.size());
    return frame;
}

NetworkField checkNetworkParameters(const NetworkParameters& network) {
    if (!isValidAddress(network.netmask)) return NetworkField::Netmask;
    if (!isValidAddress(network.broadcast)) return NetworkField::Broadcast;
    if (!isValidAddress(network.gateway)) return NetworkField::Gateway;
    for (std::string_view dns : split(network.dns, ' '))
        if (!isValidAddress(dns)) return NetworkField::Dns;
    return NetworkField::None;
}

bool listAddressesValid(const std::vector<BindingRow>& rows) {
    for (const BindingRow& row : rows)
        if (!isValidAddress(row[BindingColumn::SourceIp]) || !isValidAddress(row[BindingColumn::DestIp])) return false;
    return true;
}

OperationResult setStaticAddress(const CMinerInterface& client, const std::string& address, std::string_view text,
                                 int connectTimeoutMs) {
    if (text.size() > kStaticFrameMaxText) {
        Log(1, "<%s> static address text of %zu bytes not sent (at most %zu)", address.c_str(), text.size(),
            kStaticFrameMaxText);
        return notSent();
    }
    // Reached only after the size check, so an oversize text never causes API detection on the
    // miner.
    const DetectedApi api = detectApi(client, address);
    if (api.speaksTypedFrames()) return typedCommandRenewed(client, address, command::SetStaticAddress, text);
    return sendPlainStaticAddress(address, text, connectTimeoutMs);
}

}  // namespace tarnix
