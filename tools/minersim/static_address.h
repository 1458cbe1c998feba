#pragma once
// The static-address command as a miner reads it (typed type 3 and the legacy "MT11"): the text
// "IP::<address>::netmask::<mask>::broadcastaddr::<address>::gateway::<address>::dns::<address>[
// <address>...]::enddns". The miner takes the new address at its next reboot.

#include <optional>
#include <string>

#include "journal.h"
#include "sim_miner.h"

namespace minersim {

struct StaticAddressSettings {
    std::string address;
    std::string netmask;
    std::string broadcast;
    std::string gateway;
    std::string dns;
};

// Nothing for a text of another shape or with a field that is no dotted-quad address.
std::optional<StaticAddressSettings> parseStaticAddressText(const std::string& text);

// Takes the text: true (and the address pending until the next reboot) when it reads; the
// reason of a refusal or the effect goes into the journal entry.
bool acceptStaticAddress(SimMiner& miner, const std::string& text, JournalEntry& entry);

}  // namespace minersim
