/*
 * Builds everything a simulated miner reports about itself from its configuration. readingsOf
 * turns the configuration, an address-derived phase and a step number into one set of drifting
 * measurements. summaryText, edevsText and poolsText lay those readings out as port-4028 records
 * that each end in "|". minerInformationText joins the identity, MAC, power supply, switch and
 * permission texts, plus those records, into the replies of typed types 1, 19 and 22, and it
 * advances the miner's statusReplies counter. The IPv4 address stands in for any value the
 * configuration leaves unset. A pool-outage file path, set once, is checked again on every
 * reading.
 */
#include "miner_replies.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "miner_commands.h"

namespace minersim {
namespace {

std::string textf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Output is cut at 2047 characters. vsnprintf returns the length it would have written, so the
// clamp gives the length actually kept. A negative return on an encoding error gives an empty
// string.
std::string textf(const char* fmt, ...) {
    char buffer[2048];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return std::string(buffer, size_t(std::clamp(n, 0, int(sizeof buffer) - 1)));
}

uint32_t addressNumber(const std::string& address) {
    in_addr a{};
    if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return 0;
    return ntohl(a.s_addr);
}

// A per-miner number that spreads neighbouring addresses apart.
uint32_t phaseOf(const SimMinerConfig& miner) {
    // The multiplication wraps modulo 2^32 and spreads low address bits upward. The shift-xor
    // folds them back down before % 997 picks a phase from 0 to 996.
    uint32_t x = addressNumber(miner.address) * 2654435761u;
    x ^= x >> 15;
    return x % 997;
}

// -1 to 1, different for consecutive steps of the same channel.
double drift(uint64_t step, uint32_t phase, int channel) {
    // v lies in 0..100, which maps to -1.0..1.0. Since 37 is not a multiple of 101, consecutive
    // steps always give different values. Example: step 1, phase 0, channel 1 gives (37+13)%101 =
    // 50, so 0.0; step 2 gives 87, so 0.74.
    const uint64_t v = (step * 37 + uint64_t(phase) * uint64_t(channel + 1) + uint64_t(channel) * 13) % 101;
    return (double(v) - 50.0) / 50.0;
}

// Readings holds four board slots, so at most four boards are reported, and a configured 0 still
// reports one.
int clampedBoards(const SimMinerConfig& miner) { return std::clamp(miner.boards, 1, 4); }

std::string boardSerial(const SimMinerConfig& miner, int board) {
    return textf("%sA23051%05u%d", miner.hashBoard.c_str(), addressNumber(miner.address) % 100000u, board);
}

const char* kChipData = "CH3203A-BINV12-TX2315-F8K042";

const char* chipDataOf(const SimMinerConfig& miner) {
    // A non-empty configured value wins; the pointer is valid only while the configuration string
    // lives.
    return miner.chipData.empty() ? kChipData : miner.chipData.c_str();
}

// "stratum+tcp://pool-a.example.net:3333" → "pool-a.example.net"
std::string stratumHost(const std::string& url) {
    std::string host = url;
    if (const auto scheme = host.find("://"); scheme != std::string::npos) host.erase(0, scheme + 3);
    // A URL without a scheme still loses its port, e.g. "pool:25" becomes "pool".
    if (const auto colon = host.find(':'); colon != std::string::npos) host.erase(colon);
    return host;
}

// Fault and NoEdevs both count as powered; only Off reports "off".
bool powered(const SimMinerConfig& miner) { return miner.state != MinerState::Off; }

std::string powerSupplyDashText(const SimMinerConfig& miner) {
    return textf("PSU3300-V2.3--STM8_REV:V1.0--STM8-%s-12.40-250.1-221.5-14.6-92-TWN", powered(miner) ? "on" : "off");
}

std::string powerSupplyKeyListText(const SimMinerConfig& miner) {
    return textf(
        "PowerName=PSU3600\r\nPowerRevision=V3.1\r\nPowerVender=2\r\nPowerOnOff=%s\r\nPowerVOut=12.45\r\n"
        "PowerTemp=41",
        powered(miner) ? "on" : "off");
}

// The miner reports its mode as 0 low, 1 normal, 2 high; the command numbers them 0 normal,
// 1 low, 2 high.
int reportedPowerMode(const SimMinerConfig& miner) {
    // Example: performanceMode 1 (low by command numbering) reports 0; any value other than 1 or 2
    // reports 1.
    switch (miner.performanceMode) {
        case 1:
            return 0;
        case 2:
            return 2;
        default:
            return 1;
    }
}

std::string identityKeyListText(const SimMinerConfig& miner) {
    std::string out = textf(
        "MinerType=%s\r\nHashBoardVersion=%s\r\nControlBoardType=CB5\r\nControlBoardVersion=V3.2\r\n"
        "FirmwareVersion=%d.3.2\r\nSerialNumber=TX%s%05u\r\nDetectedHashRate=%.0fT\r\nCoinType=%s\r\n"
        "PowerMode=%d\r\nLowPowerMode=%d\r\n",
        miner.model.c_str(), miner.hashBoard.c_str(), miner.firmwareDate, miner.model.c_str(),
        addressNumber(miner.address) % 100000u, miner.hashRate, miner.coin.c_str(), reportedPowerMode(miner),
        miner.performanceMode == 1 ? 1 : 0);
    // All four PcbSn keys are always written; boards beyond the clamped count get an empty value.
    for (int b = 0; b < 4; ++b)
        out += textf("PcbSn%d=%s\r\n", b, b < clampedBoards(miner) ? boardSerial(miner, b).c_str() : "");
    // The last key has no trailing CRLF because the caller joins sections with "#".
    out += textf("ChipData=%s\r\nMinerApiSwitch=%d\r\nHxminerFastBoot=%s\r\nLedFlash=%d", chipDataOf(miner),
                 miner.minerApi ? 1 : 0, miner.fastBoot ? "true" : "false", miner.ledFlash ? 1 : 0);
    return out;
}

std::string switchStates(const SimMinerConfig& miner) { return textf("sshd=1,web_pool=%d", miner.webPools ? 1 : 0); }

std::string statusSection(const SimMiner& miner, const Readings& r) {
    std::string out;
    // Fault drops the SUMMARY section and NoEdevs drops EDEVS; POOLS is always present. Each
    // record already ends in "|", so the sections concatenate directly.
    if (miner.config.state != MinerState::Fault) out += "SUMMARY," + summaryText(miner, r);
    if (miner.config.state != MinerState::NoEdevs) out += "EDEVS," + edevsText(miner, r);
    out += "POOLS," + poolsText(miner, r);
    return out;
}

std::string extraMeasurementsText(const SimMiner& miner, const Readings& r) {
    const int boards = clampedBoards(miner.config);
    std::string out = textf(
        "Uptime=%lld,PowerVOut=12.45,PowerVIn=221.8,PowerIIn=16.6,FanSpeedIn=%d,FanSpeedOut=%d,PowerFanSpeed=5600,"
        "EnvTemp=%.1f,BoardNum=%d",
        r.uptime, r.fanIn, r.fanOut, r.environment, boards);
    // Four BoardTemp keys always appear, with 0 for absent boards.
    for (int b = 0; b < 4; ++b) out += textf(",BoardTemp%d=%d", b, b < boards ? r.boardTemperature[b] : 0);
    return out;
}

// One path is shared by every miner in the process; empty disables the outage.
std::string poolOutageFile;

bool poolOutage() {
    struct stat st {};
    // The file is checked with stat on each reading, so creating or removing it takes effect at
    // the next status reply without a restart. Any stat failure counts as no outage.
    return !poolOutageFile.empty() && ::stat(poolOutageFile.c_str(), &st) == 0;
}

}  // namespace

void setPoolOutageFile(const std::string& path) { poolOutageFile = path; }

Readings readingsOf(const SimMiner& miner, uint64_t step) {
    const SimMinerConfig& c = miner.config;
    const uint32_t phase = phaseOf(c);
    Readings r;
    // A miner whose mining is suspended hashes nothing.
    r.mhsAverage = c.miningSuspended ? 0 : c.hashRate * 1e6 * (0.975 + 0.02 * drift(step, phase, 1));
    // A sagging miner delivers its share of the rate; during a pool outage every miner drops.
    r.mhsAverage *= std::clamp(c.hashRatePercent, 0.0, 200.0) / 100.0;
    if (poolOutage()) r.mhsAverage *= 0.03;
    r.mhsRealTime = r.mhsAverage * (1.0 + 0.01 * drift(step, phase, 2));
    const int boards = clampedBoards(c);
    // Boards get factors 0.996, 1.0, 1.004, 1.008, so four boards sum to 1.002× the average.
    for (int b = 0; b < boards; ++b) r.boardMhs[b] = r.mhsAverage / boards * (1.0 + 0.004 * (b - 1));
    r.temperature = 0;
    for (int b = 0; b < boards; ++b) {
        // Each board runs at 64 plus its index, plus up to ±3 of drift. The overheat offset goes
        // only on the last board, and the reported temperature is the hottest board plus 0.5.
        // Example: two boards at zero drift with overheat 10 give 64 and 75, so 75.5.
        r.boardTemperature[b] = 64 + b + int(std::lround(3 * drift(step, phase, 3 + b)));
        if (b == boards - 1) r.boardTemperature[b] += c.overheat;
        r.temperature = std::max(r.temperature, double(r.boardTemperature[b]) + 0.5);
    }
    r.environment = 26.0 + 2.0 * drift(step, phase, 8);
    // The chip figures derive from the truncated hottest temperature, e.g. 75.5 gives max 87, min
    // 67, average 78.
    r.chipMax = int(r.temperature) + 12;
    r.chipMin = int(r.temperature) - 8;
    r.chipAverage = int(r.temperature) + 3;
    r.fanIn = 4620 + int(std::lround(150 * drift(step, phase, 9)));
    r.fanOut = r.fanIn + 60;
    // started is a steady_clock point, so uptime is unaffected by wall-clock changes.
    const auto running = std::chrono::steady_clock::now() - miner.started;
    // Up for a day or so when the simulation starts; counted from the reboot after one.
    const long long sinceStart = std::chrono::duration_cast<std::chrono::seconds>(running).count();
    // Before a reboot, the base of 86400 + phase×37 seconds (at most 123252) staggers miners. Once
    // rebooted is set, uptime is only the time since started.
    r.uptime = miner.rebooted ? sinceStart : 86400 + phase * 37 + sinceStart;
    // Mining time trails uptime by 490 s and stays 0 during the first 490 s.
    r.elapsed = std::max(0LL, r.uptime - 490);
    r.now = std::time(nullptr);
    // Power is TH/s times watts per TH, clamped to 1..500. Example: 107.25e6 MH/s at 30 W/TH gives
    // 3217.5, which rounds to 3218 W.
    r.power = int(std::lround(r.mhsAverage / 1e6 * std::clamp(c.wattsPerTh, 1.0, 500.0)));
    return r;
}

std::string macText(const SimMinerConfig& miner) {
    if (!miner.mac.empty()) return miner.mac;
    const uint32_t a = addressNumber(miner.address);
    return textf("a4:bf:%02x:%02x:%02x:%02x", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

std::vector<SimPool> poolsOf(const SimMinerConfig& miner) {
    if (!miner.pools.empty()) return miner.pools;
    const uint32_t a = addressNumber(miner.address);
    const std::string worker = textf("farm7.r%02us%03u", (a >> 8) & 0xFF, a & 0xFF);
    return {{"stratum+tcp://pool-a.example.net:3333", worker},
            {"stratum+tcp://pool-b.example.net:443", worker + "b"},
            {"stratum+tcp://pool-c.example.org:25", "farm7.backup"}};
}

std::string identityDashText(const SimMinerConfig& miner) {
    // The final field is 1 only for performanceMode 1.
    return textf("Tarnix-%s-CB3-V2.1-%s-C12-%d.1.7-%.0fT-%s-%d", miner.model.c_str(), miner.hashBoard.c_str(),
                 miner.firmwareDate, miner.hashRate, miner.coin.c_str(), miner.performanceMode == 1 ? 1 : 0);
}

std::string powerSupplyMt17Text(const SimMinerConfig& miner) {
    const char* onOff = powered(miner) ? "on" : "off";
    // Without a configured power, the output-voltage and current fields are left empty. Otherwise
    // current = watts / 12.35, e.g. 3300 W gives 267.21.
    if (miner.psuPower <= 0) return textf("PSU2800-V1.2-0-221.0-13.1--%s-", onOff);
    // Output 12.35 V (written ×100) and the current that gives the configured power.
    return textf("PSU2800-V1.2-0-221.0-13.1-1235-%s-%.2f", onOff, miner.psuPower / 12.35);
}

std::string summaryText(const SimMiner& miner, const Readings& r) {
    const SimMinerConfig& c = miner.config;
    // Summaries from API version 4 on carry Power and Power Rate. Power Rate is watts per TH/s,
    // given as 0 when the rate is 0 (suspended or 0%).
    const bool typed = c.apiVersion >= 4;
    std::string out = textf(
        "STATUS=S,When=%lld,Code=11,Msg=Summary,Description=hxminer 2.4.1|SUMMARY,Elapsed=%lld,MHS av=%.2f,"
        "MHS 5s=%.2f,MHS 1m=%.2f,MHS 5m=%.2f,MHS 15m=%.2f,HS RT=%.2f,Found Blocks=0,Getworks=%lld,Accepted=%lld,"
        "Rejected=%lld,Hardware Errors=213,Utility=28.59,Discarded=115484,Stale=2,Get Failures=0,Local Work=9812334,"
        "Remote Failures=0,Network Blocks=143,Total MH=%.4f,Work Utility=1342712.05,"
        "Difficulty Accepted=1937162240.00000000,Difficulty Rejected=1880064.00000000,Difficulty Stale=0.00000000,"
        "Best Share=3415562219,Device Hardware%%=0.0001,Device Rejected%%=0.0969,Pool Rejected%%=0.0968,"
        "Pool Stale%%=0.0000,Last getwork=%lld,Uptime=%lld,Voltage=%d,Temperature=%.1f,Env Temp=%.2f,"
        "Fan Speed In=%d,Fan Speed Out=%d,freq_avg=%d,",
        r.now, r.elapsed, r.mhsAverage, r.mhsRealTime * 0.999, r.mhsAverage * 1.001, r.mhsAverage * 1.0004,
        r.mhsAverage * 1.0001, r.mhsRealTime, r.elapsed / 3, r.elapsed / 2, r.elapsed / 2000,
        r.mhsAverage * double(r.elapsed), r.now - 1, r.uptime, c.voltage, r.temperature, r.environment, r.fanIn,
        r.fanOut, c.currentFrequency());
    // The typed generations measure their power; legacy ones leave it to the tool.
    if (typed)
        out += textf("Power=%d,Power Rate=%.2f,", r.power, r.mhsAverage > 0 ? r.power / (r.mhsAverage / 1e6) : 0.0);
    // NoEdevs keeps the summary but reports one error code, 2010.
    if (c.state == MinerState::NoEdevs) out += "Error Code Count=1,Error Code 0=2010,";
    else out += "Error Code Count=0,";
    out += textf(
        "Power Fanspeed=5200,Power Voltage Input=220.50,Power Current Input=14.80,Chip Temp Max=%d,"
        "Chip Temp Min=%d,Chip Temp Avg=%d,Chip Data=%s,Fan Num=4|",
        r.chipMax, r.chipMin, r.chipAverage, chipDataOf(c));
    return out;
}

std::string edevsText(const SimMiner& miner, const Readings& r) {
    const SimMinerConfig& c = miner.config;
    const int boards = clampedBoards(c);
    // Msg carries the clamped board count.
    std::string out = textf("STATUS=S,When=%lld,Code=9,Msg=%d ASC(s),Description=hxminer 2.4.1|", r.now, boards);
    for (int b = 0; b < boards; ++b) {
        const double mhs = r.boardMhs[b];
        // Chip frequency steps by 5 per board around the current frequency. Effective chips are
        // 126, minus one on board 2 and minus lostChips on board 0, floored at 0; e.g. lostChips 3
        // makes board 0 report 123.
        out += textf(
            "ASC=%d,Name=HXB,ID=%d,Enabled=Y,Status=Alive,Temperature=%d.00,MHS av=%.2f,MHS 5s=%.2f,MHS 1m=%.2f,"
            "MHS 5m=%.2f,MHS 15m=%.2f,Accepted=%lld,Rejected=13,Hardware Errors=70,Utility=9.53,Last Share Pool=0,"
            "Last Share Time=%lld,Total MH=%.4f,Diff1 Work=6456123,Difficulty Accepted=645720064.00000000,"
            "Difficulty Rejected=622592.00000000,Last Share Difficulty=65536.00000000,Last Valid Work=%lld,"
            "Device Hardware%%=0.0011,Device Rejected%%=0.0964,Device Elapsed=%lld,Slot=%d,Chip Frequency=%d,"
            "Effective Chips=%d,PCB SN=%s,Chip Data=%s|",
            b, b, r.boardTemperature[b], mhs, mhs * 0.998, mhs * 1.001, mhs * 0.999, mhs, r.elapsed / 6 + b,
            r.now - 25 + b, mhs * double(r.elapsed), r.now - 22 + b, r.elapsed, b, c.currentFrequency() - 5 + 5 * b,
            std::max(0, 126 - (b == 2 ? 1 : 0) - (b == 0 ? c.lostChips : 0)), boardSerial(c, b).c_str(), chipDataOf(c));
    }
    return out;
}

std::string poolsText(const SimMiner& miner, const Readings& r) {
    const auto pools = poolsOf(miner.config);
    // At most three pools are reported, whatever the configuration holds.
    const size_t count = std::min<size_t>(pools.size(), 3);
    std::string out = textf("STATUS=S,When=%lld,Code=7,Msg=%zu Pool(s),Description=hxminer 2.4.1|", r.now, count);
    for (size_t p = 0; p < count; ++p) {
        // Only pool 0 is Alive and stratum-active with share counts; the others report Dead with
        // zeros. Priority equals the index.
        out += textf(
            "POOL=%zu,URL=%s,Status=%s,Priority=%zu,Quota=1,Long Poll=N,Getworks=%lld,Accepted=%lld,Rejected=%d,"
            "Works=0,Discarded=0,Stale=0,Get Failures=0,Remote Failures=0,User=%s,Last Share Time=%lld,"
            "Diff1 Shares=0,Proxy Type=,Proxy=,Difficulty Accepted=1937162240.00000000,"
            "Difficulty Rejected=1880064.00000000,Difficulty Stale=0.00000000,Last Share Difficulty=65536.00000000,"
            "Work Difficulty=65536.00000000,Has Stratum=true,Stratum Active=%s,Stratum URL=%s,"
            "Stratum Difficulty=65536.00000000,Has Vmask=true,Has GBT=false,Best Share=3415562219,"
            "Pool Rejected%%=0.0968,Pool Stale%%=0.0000,Bad Work=2,Current Block Height=819345,"
            "Current Block Version=536870912|",
            p, pools[p].url.c_str(), p == 0 ? "Alive" : "Dead", p, r.elapsed / 9, p == 0 ? r.elapsed / 2 : 0,
            p == 0 ? 40 : 0, pools[p].user.c_str(), p == 0 ? r.now - 3 : 0, p == 0 ? "true" : "false",
            stratumHost(pools[p].url).c_str());
    }
    return out;
}

std::string minerInformationText(SimMiner& miner, uint32_t type) {
    const SimMinerConfig& c = miner.config;
    // The pre-increment makes the first reply use step 1. The step advances on every call,
    // whatever the type, including type 1, which uses no readings.
    const Readings r = readingsOf(miner, ++miner.statusReplies);
    const std::string mac = macText(c);
    // Type 1 separates sections with "|" and appends the api flag to the switch states. Type 19
    // uses "#" and adds the status section. Type 22 uses the key-list identity and power texts and
    // ends with the extra measurements, with no trailing "#". Any other type gives an empty text.
    switch (type) {
        case 1:
            return identityDashText(c) + "|" + mac + "|" + powerSupplyDashText(c) + "|" + switchStates(c) +
                   (c.minerApi ? ",api=1|" : ",api=0|") + permissionsText(c) + "|";
        case 19:
            return identityDashText(c) + "#" + mac + "#" + powerSupplyDashText(c) + "#" + switchStates(c) + "#" +
                   permissionsText(c) + "#" + statusSection(miner, r) + "#";
        case 22:
            return identityKeyListText(c) + "#" + mac + "#" + powerSupplyKeyListText(c) + "#" + switchStates(c) + "#" +
                   permissionsText(c) + "#" + statusSection(miner, r) + "#" + extraMeasurementsText(miner, r);
        default:
            return {};
    }
}

}  // namespace minersim
