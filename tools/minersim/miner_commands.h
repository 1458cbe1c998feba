#pragma once
// What a simulated miner does with the management commands it accepts: who may give them (the
// permission levels of its user accounts), which data it takes, and how its state changes
// (pools, coin, passwords, permissions, mining, LEDs, modes, switches, frequency, reboot), so a
// following scan shows the effect. The frame checks (key, login, credential) come first, in the
// management port; these tables are the miner's own reading of the commands, not the tool's.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "event_loop.h"
#include "journal.h"
#include "sim_miner.h"

namespace minersim {

// The reply codes a miner gives.
namespace reply_code {
inline constexpr uint16_t Success = 0;
inline constexpr uint16_t InvalidCommand = 3;
inline constexpr uint16_t DataError = 4;
inline constexpr uint16_t IncorrectPassword = 5;
inline constexpr uint16_t NoPermission = 6;
}  // namespace reply_code

struct TypedCommandOutcome {
    uint16_t result = 0;
    // Replaces the plain typed reply (the log archive stream of type 20).
    std::optional<HandlerOutcome> reply;
    // The payload of the plain reply (the upgrade result of type 21).
    std::optional<std::string> payload;
    // A firmware image follows the frame (type 7): the port receives it before answering.
    bool receiveFirmware = false;
};

// A typed command whose frame checks gave `result` (0: passed) from the account of its login
// text. When the miner takes it: checks the account's right and the data, answers with the
// configured code of a configuration item, carries the command out. The effect or the reason of
// a refusal goes into the journal entry. The queries (types 0, 1, 19, 22) and commands with a
// configured result (typedResults) are left as they are.
TypedCommandOutcome carryOutTyped(SimMiner& miner, uint32_t type, const std::string& account, const std::string& data,
                                  uint16_t result, JournalEntry& entry);

// A legacy command the miner accepted (byte 6 `outcome` non-zero): checks its data and carries it
// out. Returns byte 6 of the reply (0 for data the miner does not take).
int carryOutLegacy(SimMiner& miner, const std::string& code, const std::string& data, int outcome, JournalEntry& entry);

// The credential a miner expects in the login block of "MT09" by its firmware date: "admin" from
// 20190626; the maintenance credential from 20181121 and for an unknown date (0); "root" before.
std::string poolCommandCredential(int firmwareDate, const std::string& maintenanceCredential);

// The pool texts a miner reads: below API version 11 the key/value form
// (pool1::URL::worker1::NAME::ipadd1::F::pwd1::PWD::endpool1, then ::pool2::...; a pool's
// labelled fields may be missing), from 11 the list form ("0,URL,NAME,FAILOVER,|"). Empty for a
// text of another shape or without a pool.
std::optional<std::vector<SimPool>> parseKeyValuePools(const std::string& text);
std::optional<std::vector<SimPool>> parseListPools(const std::string& text);

// The permission text a miner reports (section 4 of the miner information).
std::string permissionsText(const SimMinerConfig& miner);

}  // namespace minersim
