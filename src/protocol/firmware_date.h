#pragma once
// The firmware date (yyyymmdd) a miner reports in its identity text: the catalogue frames several
// commands by it, so the command families ask for it before they build their frames.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnix {

class CMinerInterface;

// The firmware date of an identity text: field 6 cut at its first ".", leading digits; 0 when the
// text has no such field.
int firmwareDateOf(std::string_view identityText);

// Asks the miner: the typed miner information (API 4 and up, with the detected version and number,
// not the record list's, so a miner no scan has seen yet still gets its key and login fields) or the
// legacy MT14 text. 0 when nothing usable came.
int queryFirmwareDate(CMinerInterface& client, const std::string& address, int apiVersion, uint32_t apiData);
// The same, none when nothing usable came: no reply, a reply that is not a whole typed reply of
// type 1 with result 0 (or a legacy MT14 reply), or a text without a date.
std::optional<int> askFirmwareDate(CMinerInterface& client, const std::string& address, int apiVersion,
                                   uint32_t apiData);

}  // namespace tarnix
