#pragma once
// Giving a miner a fixed address: the static-address text, the plain "MT11" frame that carries it
// to miners of API version 3 and lower, the checks of the network fields and of the list, and the
// exchange with one miner.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bind/binding_list.h"
#include "common/text_table.h"
#include "protocol/frame.h"
#include "protocol/miner_interface.h"
#include "protocol/operation_params.h"

namespace tarnix {

// The network fields of the window (section NETWORK of system.ini).
struct NetworkParameters {
    std::string netmask = "255.255.255.0";
    std::string broadcast = "192.168.2.255";
    std::string gateway = "192.168.2.1";
    std::string dns = "223.5.5.5";  // several addresses separated by single blanks
};

// "IP::" dest "::netmask::" … "::dns::" dns "::enddns", without blanks.
std::string staticAddressText(std::string_view destination, const NetworkParameters& network);

// The most text bytes a plain frame carries (its buffer holds 2048 bytes, 6 of them the head).
inline constexpr size_t kStaticFrameMaxText = 2042;
// "MT11", the text length as two big-endian bytes, the text. Nothing when the text is longer
// than kStaticFrameMaxText.
std::optional<std::vector<uint8_t>> staticAddressFrame(std::string_view text);

// The field a failed check is about.
enum class NetworkField { None, Netmask, Broadcast, Gateway, Dns };
// Netmask, broadcast and gateway must be valid addresses and the DNS field, split at single
// blanks, valid addresses only; the first failure in that order.
NetworkField checkNetworkParameters(const NetworkParameters& network);
// Every row's source and destination address must be valid.
bool listAddressesValid(const std::vector<BindingRow>& rows);

// The plain frame to port 8889 of a miner of API version 3 or lower: connection time-out
// `connectTimeoutMs`, a reply awaited up to 3 seconds, success when its byte 6 is non-zero (a
// reply shorter than 7 bytes is a failure). Status -1 when no connection could be made.
OperationResult sendPlainStaticAddress(const std::string& address, std::string_view text, int connectTimeoutMs,
                                       uint16_t port = kManagementPort);

// Sets one miner's static address. API version 4 and higher: typed command 3 with the text, the
// API version renewed just before. Otherwise the plain frame on port 8889 (connection time-out
// `connectTimeoutMs`), a reply awaited up to 3 seconds: success when its byte 6 is non-zero (a
// reply shorter than 7 bytes is a failure). A text too long for the frame is not sent.
OperationResult setStaticAddress(const CMinerInterface& client, const std::string& address, std::string_view text,
                                 int connectTimeoutMs);

}  // namespace tarnix
