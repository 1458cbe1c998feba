#pragma once
// One simulated miner: what it is configured to be and the state commands change.

#include <cstdint>
#include <map>
#include <string>

namespace minersim {

enum class Fault {
    None,
    Refuse,     // no listener: connections are refused
    Silent,     // accepts and reads, never answers
    Garbage,    // answers typed requests with bytes that are no reply
    WrongType,  // echoes another command type
    Slow,       // answers after delayMs
    Pieces,     // answers in three pieces, delayMs apart
    Oversize,   // answers with more bytes than any reply buffer, claiming a huge payload
};
bool parseFault(const std::string& text, Fault& fault);
const char* faultName(Fault fault);

struct SimMinerConfig {
    std::string address;          // loopback IPv4 address the miner listens on
    int apiVersion = 14;          // 1-3 legacy frames, 4 and above typed frames
    uint32_t auxiliary = 0;       // the type-0 reply's auxiliary number (versions 14 and above)
    int firmwareDate = 20190801;  // yyyymmdd
    int mt00Byte = -1;            // byte 6 of the MT00 reply; -1: the API version
    std::map<std::string, std::string> accounts{
        {"super", "super"}, {"user1", "user1"}, {"user2", "user2"}, {"user3", "user3"}, {"admin", "admin"}};
    // Result field per typed command type, and byte 6 per legacy code ("MT01"), overriding
    // the normal outcome.
    std::map<uint32_t, int> typedResults;
    std::map<std::string, int> legacyResults;
    Fault fault = Fault::None;
    int delayMs = 200;            // slow reply delay, gap between pieces
    std::string model = "T1";
};

// The miner as the simulator runs it. Command effects (pools, passwords, reboots) go here.
struct SimMiner {
    SimMinerConfig config;
    uint64_t requests = 0;
};

}  // namespace minersim
