#pragma once
// Identity, MAC, power-supply, switch, permission and extra-measurement parsers: the legacy
// MT14, MT15 and MT17 replies and the sections of the typed replies.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/text_table.h"
#include "record/miner_record.h"
#include "status/reply_context.h"

namespace tarnix {

class IniFile;

// Word tables. Inputs are read as decimal integers (no digits give 0).
std::string_view powerModeWord(std::string_view value);             // 0 Low, 1 Normal, 2 High, else empty
std::string_view lowPowerWord(std::string_view value);              // 0 Normal, 1 Low, else empty
std::string_view onOffWord(std::string_view value, Language lang);  // > 0 ON / 开, else OFF / 关

// Identity from "-"-separated fields (MT14 replies, section 0 of types 1 and 19):
// "Miner Type", "Version Info", "Tagged Hash Rate", "Coin Type", "Performance".
void parseIdentityDashForm(std::string_view text, MinerRecord& record);
// Identity from a key list (section 0 of type 22); also the board serial numbers, the chip
// data, the API and fast-boot switches.
void parseIdentityKeyList(std::string_view text, MinerRecord& record, Language lang);

// "AA:BB:CC:DD:EE:FF" from six ":"-separated hexadecimal groups; missing groups give 00.
std::string normalizeMac(std::string_view text);
// "MAC Addr" from an MT15 reply or section 1, then "Position" from the position list (not
// written when the list has no entry for the address).
void parseMac(std::string_view text, MinerRecord& record, const PositionList* positions);
// The place of a normalised MAC address: the first entry whose "mac,place" text contains the
// address followed by ",", without its first characters of that length.
std::optional<std::string> lookupPosition(const PositionList& positions, std::string_view normalizedMac);
// A position list indexed by the MAC addresses its entries end with, made once per list (per
// cycle): lookup gives what lookupPosition gives over the list, without reading every entry.
// The list must outlive the index and stay unchanged.
class PositionIndex {
public:
    explicit PositionIndex(const PositionList& list);
    const PositionList& list() const { return list_; }
    std::optional<std::string> lookup(std::string_view normalizedMac) const;

private:
    const PositionList& list_;
    std::unordered_map<std::string_view, size_t> firstByMac_;  // last 17 bytes of a comma-free entry's MAC
    std::vector<size_t> withCommas_;                           // entries that hold a comma, read one by one
};
// "MAC Addr" and "Position" as parseMac writes them, the position found through the index when
// the context has one for its list.
void parseMac(std::string_view text, MinerRecord& record, const ParseContext& context);
// The seven fields of one saved row of setting/ip-binding.ini ("IP%d": ID, source address, MAC,
// place, time, destination address, status, each followed by a comma); missing fields are empty.
// The one reading of a row: the binding list (src/bind) and the position lookup share it.
std::array<std::string, 7> splitBindingRow(std::string_view row);
// One saved row of setting/ip-binding.ini: the MAC address is the third field, the place the
// fourth.
PositionEntry positionEntryFromBindingRow(std::string_view row);
// All rows of section IP of ip-binding.ini ("Count", then "IP0" ...).
PositionList loadPositionList(const IniFile& bindingIni);

// Power supply. Each writes "Power Version" and, when the supply reports "off", sets the status
// text to the powered-off word of the language.
// MT17 reply: also the measured output power in watts (left alone when not reported).
void parsePowerSupplyMt17(std::string_view text, MinerRecord& record, double& measuredPower, std::string& status,
                          Language lang);
// Section 2 of types 1 and 19.
void parsePowerSupplyDashForm(std::string_view text, MinerRecord& record, std::string& status, Language lang);
// Section 2 of type 22.
void parsePowerSupplyKeyList(std::string_view text, MinerRecord& record, std::string& status, Language lang);

// Section 3: "sshd" and "web_pool" among the first two items.
void parseSwitchStates(std::string_view text, MinerRecord& record, Language lang);
// Section 4: "Account Permissoin" as sent.
void parsePermissions(std::string_view text, MinerRecord& record);
// Section 6: uptime, voltages, fans, temperatures; replaces the summary values of those cells.
void parseExtraMeasurements(std::string_view text, MinerRecord& record);

// The key that names a legacy miner's power table, from its MT14 text: the lower-cased model
// name, "_v", the hash-board version character, "0" (for example "t3_v20").
std::string modelVersionText(std::string_view identityText);

}  // namespace tarnix
