#pragma once
// One simulated miner: what it is configured to be and the state commands change.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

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
    Trickle,    // answers one byte at a time, delayMs apart
};
bool parseFault(const std::string& text, Fault& fault);
const char* faultName(Fault fault);

// What the miner is doing, as its replies show it.
enum class MinerState {
    Running,  // every status text complete
    Fault,    // the mining software gives no summary (port 4028 closes unanswered, the status
              // section lacks SUMMARY)
    Off,      // the power supply reports "off"; port 4028 closes unanswered
    NoEdevs,  // no board list ("edevs" closes unanswered, the status section lacks EDEVS)
};
bool parseMinerState(const std::string& text, MinerState& state);
const char* minerStateName(MinerState state);

struct SimPool {
    std::string url;
    std::string user;
};

// How a miner delivers its log archive (command type 20).
enum class LogFault {
    None,
    Cut,    // the connection closes halfway through the archive
    Stall,  // half the archive, then nothing more while the connection stays open
};
bool parseLogFault(const std::string& text, LogFault& fault);

// How a miner takes a firmware image (command type 7, "MT03").
enum class FirmwareFault {
    None,
    Drop,  // the connection is closed halfway through the image
};
bool parseFirmwareFault(const std::string& text, FirmwareFault& fault);

// The hardware platform a miner's firmware is built for.
enum class Platform { P0, P1 };
bool parsePlatform(const std::string& text, Platform& platform);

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
    int delayMs = 200;  // slow reply delay, gap between pieces

    // Identity. With model T3 and hash board HB20 the model-version text is t3_v20, which has
    // a power table in data/.
    std::string model = "T3";
    std::string hashBoard = "HB20";
    double hashRate = 110;  // TH/s: the tagged rate ("110T") and the centre of the drift
    std::string mac;        // empty: A4:BF followed by the four address bytes
    MinerState state = MinerState::Running;
    std::vector<SimPool> pools;  // empty: three pools named after the address
    int voltage = 1360;          // core voltage (mV) in ",Voltage=": the power table row
    int frequency = 600;         // ",freq_avg=" (MHz)
    int boards = 3;              // 1 to 4
    // Output power reported by the legacy power supply (MT17), watts; 0: not reported, so the
    // tool estimates it from its power table.
    double psuPower = 0;
    // Port 4028 listens: -1 by version (legacy and version 4, the miners the tool asks there).
    int queryPort = -1;

    // Settings the management commands change; the fleet may give their starting values.
    std::string coin = "BTC";
    int performanceMode = 0;  // as the command numbers it: 0 normal, 1 low power, 2 high
    bool ledFlash = false;
    bool minerApi = true;
    bool fastBoot = true;
    bool webPools = false;
    bool miningSuspended = false;
    // Suspended by the suspend command (type 9, "MT18") rather than by configuration item 8: a
    // reboot starts mining again.
    bool suspendedUntilReboot = false;
    int frequencyPercent = 0;       // target frequency adjustment (configuration item 4)
    int userLevels[3] = {0, 2, 1};  // permission levels of user1, user2, user3
    // Result field per configuration item of type 13 (item number → code), beside typedResults.
    std::map<int, int> itemResults;
    int rebootMs = 0;  // unreachable this long after a reboot (0: back at once)
    LogFault logFault = LogFault::None;
    int logBytes = 65536;  // size of the log file inside the exported archive

    // Firmware. The miner takes images of its platform; after accepting one it installs it,
    // unreachable for installMs, and comes back with the firmware date of the image's build time.
    Platform platform = Platform::P0;
    int installMs = 3000;
    // What the upgrade-result query (type 21) reports once an image was installed: "success",
    // "failed", "none" (never reports: the text carries no result), or any other word, reported
    // as the miner's progress text.
    std::string upgradeResult = "success";
    FirmwareFault firmwareFault = FirmwareFault::None;
    std::string chipData;  // empty: the chip data every simulated miner reports

    // Ailments a watchdog should notice (a reboot does not cure them).
    double hashRatePercent = 100;  // share of the tagged rate it delivers (a sagging miner: below 100)
    int lostChips = 0;             // working chips the first board lacks
    int overheat = 0;              // degrees the last board runs above the others
    double wattsPerTh = 30;        // efficiency: the power the typed generations report per TH/s

    // The chip frequency the miner runs at after the adjustment.
    int currentFrequency() const { return frequency * (100 + frequencyPercent) / 100; }

    bool listensOnQueryPort() const { return queryPort >= 0 ? queryPort != 0 : apiVersion <= 4; }
};

// The miner as the simulator runs it. Command effects (pools, passwords, reboots) go here.
struct SimMiner {
    SimMinerConfig config;
    uint64_t requests = 0;
    // Status replies given so far ("summary", typed types 1, 19, 22): the drift step of the
    // hash rate, temperatures and fans.
    uint64_t statusReplies = 0;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // A reboot (or an installation) was accepted: the event loop takes the miner off the network
    // for downtimeMs (0: it only starts its uptime afresh).
    bool rebootRequested = false;
    int downtimeMs = 0;
    void requestDowntime(int ms) {
        rebootRequested = true;
        downtimeMs = ms;
    }
    // A static address the miner accepted: it listens there after its next reboot.
    std::string pendingAddress;
    // The text the upgrade-result query answers; empty until an image was installed.
    std::string upgradeReport;
    // Images received and installed so far.
    int firmwareReceived = 0;
    int firmwareInstalled = 0;
    // The miner has rebooted at `started`: its uptime counts from there.
    bool rebooted = false;
};

}  // namespace minersim
