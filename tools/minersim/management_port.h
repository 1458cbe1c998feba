#pragma once
// Port 8889: the management protocol of a simulated miner. Deciphers and checks typed frames,
// decodes legacy frames, writes each request to the journal and answers as a miner of the
// configured API version would (or fails the way its fault says).

#include <string>

#include "event_loop.h"
#include "journal.h"
#include "protocol/frame_cipher.h"
#include "settings/tool_settings.h"

namespace minersim {

class ManagementPort : public PortHandler {
public:
    ManagementPort(const tarnix::ProtocolConstants& constants, Journal& journal, uint16_t port);

    uint16_t port() const override { return port_; }
    HandlerOutcome onReceive(SimMiner& miner, std::string& input) override;

private:
    HandlerOutcome onTyped(SimMiner& miner, std::string& input);
    HandlerOutcome onLegacy(SimMiner& miner, std::string& input);
    // The reply bytes shaped by the miner's fault.
    HandlerOutcome deliver(const SimMiner& miner, std::string reply) const;

    tarnix::FrameCipher cipher_;
    tarnix::ProtocolConstants constants_;
    Journal& journal_;
    uint16_t port_;
};

// The reply bytes shaped by the miner's fault: silent, slow, in pieces, or as they are.
HandlerOutcome shapedReply(const SimMiner& miner, std::string reply);

// A typed reply: header (magic, type, result, payload length, zero) and payload.
std::string typedReply(uint32_t type, uint16_t result, const std::string& payload);
// A legacy reply: code, 16-bit big-endian payload length, payload (byte 6 onwards).
std::string legacyReply(const std::string& code, const std::string& payload);

}  // namespace minersim
