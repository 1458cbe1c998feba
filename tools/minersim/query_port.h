#pragma once
// Port 4028: the plain-text status queries of a simulated miner. The request is one word
// ("summary", "edevs" or "pools", no terminator); the reply is the text, a zero byte, and the
// miner closes the connection. Each request goes to the journal before the reply.

#include <string>

#include "event_loop.h"
#include "journal.h"

namespace minersim {

inline constexpr uint16_t kQueryPort = 4028;

class QueryPort : public PortHandler {
public:
    QueryPort(Journal& journal, uint16_t port) : journal_(journal), port_(port) {}

    uint16_t port() const override { return port_; }
    HandlerOutcome onReceive(SimMiner& miner, std::string& input) override;

private:
    Journal& journal_;
    uint16_t port_;
};

}  // namespace minersim
