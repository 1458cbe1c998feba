#pragma once
// The announcements a miner sends when its button is pressed: one UDP datagram
// "IP:<address>MAC:<mac>" from its own address to the announcement listener. The fleet is told to
// announce by signals: SIGUSR1 presses one button (the value sent with sigqueue: 1 the first miner
// of the fleet, 2 the second…; 0 or a plain kill the next miner in fleet order), SIGUSR2 presses
// every button in fleet order.

#include <cstdint>
#include <string>

#include "journal.h"
#include "sim_miner.h"

namespace minersim {

// The datagram of one miner.
std::string announcementText(const SimMinerConfig& miner);

class Announcer {
public:
    // "ADDR:PORT" of the listener. False for another text.
    bool setDestination(const std::string& destination);
    bool configured() const { return port_ != 0; }
    // Sends the miner's announcement from its address; false when it could not be sent.
    bool announce(const SimMiner& miner, Journal& journal) const;

private:
    std::string address_;
    uint16_t port_ = 0;
};

}  // namespace minersim
