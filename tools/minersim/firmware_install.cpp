/*
 * Plays a miner's part in one firmware transfer on a connection. firmwareReceiver gives the event
 * loop a FirmwareReceiver whose onBytes first collects a four-byte little-endian length, then
 * passes the image through a running CRC-32 while keeping only its header. Once the announced
 * count has arrived, finish runs judge on that header, writes one journal entry, records any
 * installation on the SimMiner and builds the reply. A process-wide count of open streams goes up
 * at construction and is lowered by end at most once, whichever of finish, a drop, onClosed or the
 * destructor comes first.
 */
#include "firmware_install.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>

#include "management_port.h"

namespace minersim {
namespace {

// The image layout as a miner reads it.
constexpr uint32_t kImageMagic = 0x9A5BA57C;
constexpr uint32_t kPlatformWords[] = {0x8C790AFE, 0x22FA87BD};  // P0, P1
constexpr size_t kImageHeader = 184;
constexpr size_t kOuterHeader = 32;
// Offsets of 32-bit little-endian fields read through word(): the image ones lie inside the
// 184-byte header and the outer ones inside the 32-byte one, so every one of them falls within
// what head_ keeps.
constexpr size_t kImagePayloadField = 32;
constexpr size_t kImageBuildTimeField = 12;
constexpr size_t kImageFlagsField = 52;
constexpr size_t kOuterBuildTimeField = 4;
constexpr size_t kOuterLengthField = 8;
// A miner's flash holds no more than this; a longer announcement is refused before any byte.
constexpr uint64_t kLargestImage = uint64_t(1) << 30;
// What a miner keeps of the image to judge it: the header.
constexpr size_t kKept = kImageHeader;

// Typed reply codes for an accepted and a refused image; kTransferType is the reply's command
// type, and one more than it makes the WrongType fault's reply.
constexpr uint16_t kTypedAccepted = 0;
constexpr uint16_t kTypedDataError = 4;
constexpr uint32_t kTransferType = 7;

// Little-endian, so bytes 01 02 03 04 give 0x04030201; a word that runs past the end reads as 0,
// so a short head yields zero fields instead of an out-of-range read.
uint32_t word(const std::string& bytes, size_t at) {
    if (at + 4 > bytes.size()) return 0;
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
           uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
}

int platformOf(uint32_t value) {
    for (int p = 0; p < 2; ++p)
        if (kPlatformWords[p] == value) return p;
    return -1;
}

const char* platformName(int p) { return p == 0 ? "P0" : p == 1 ? "P1" : "unknown"; }

// Turns a build time in seconds into a local date as YYYYMMDD, e.g. tm_year 123, tm_mon 0, tm_mday
// 5 give 20230105; 0 means no date, and finish then keeps the miner's own date.
int dateOf(uint32_t seconds) {
    const std::time_t t = std::time_t(seconds);
    std::tm local{};
    if (seconds == 0 || localtime_r(&t, &local) == nullptr) return 0;
    return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

struct Verdict {
    std::string refused;  // empty: accepted
    const char* image = "unknown";
    int platform = -1;
    bool liquid = false;
    int buildDate = 0;
};

// The miner's checks: a header it knows, built for its platform, whose declared length fits the
// bytes that arrived.
Verdict judge(const SimMinerConfig& miner, const std::string& head, uint64_t size) {
    Verdict v;
    // Any platform other than P0 counts as P1.
    const int own = miner.platform == Platform::P0 ? 0 : 1;
    if (size < kOuterHeader) {
        v.refused = "too short";
        return v;
    }
    const uint32_t first = word(head, 0);
    // The image header is tried first; otherwise the first word must itself be a platform word,
    // which marks an outer header.
    if (first == kImageMagic) {
        v.image = "image";
        if (size < kImageHeader) {
            v.refused = "too short";
            return v;
        }
        v.platform = platformOf(word(head, 4));
        v.liquid = (word(head, kImageFlagsField) & 1u) != 0;
        v.buildDate = dateOf(word(head, kImageBuildTimeField));
        // The declared payload plus the header must fit in what arrived: a payload field of 1000
        // needs at least 1184 bytes, so 1100 received is refused as "length".
        if (v.platform != own) v.refused = "platform";
        else if (kImageHeader + uint64_t(word(head, kImagePayloadField)) > size) v.refused = "length";
        return v;
    }
    v.platform = platformOf(first);
    if (v.platform >= 0) {
        v.image = "outer";
        v.buildDate = dateOf(word(head, kOuterBuildTimeField));
        if (v.platform != own) v.refused = "platform";
        else if (kOuterHeader + uint64_t(word(head, kOuterLengthField)) > size) v.refused = "length";
        return v;
    }
    v.refused = "not a firmware image";
    return v;
}

// Firmware streams being received by this simulator at the moment (every miner it serves).
std::atomic<int> gOpenStreams{0};

// done_ keeps onClosed from journaling a stream that finish or a drop has already journaled.
class FirmwareReceiver : public StreamReceiver {
public:
    // concurrent_ takes the counter after it counts this stream, so a lone transfer records 1.
    FirmwareReceiver(Journal& journal, uint16_t port, FirmwareGeneration generation, std::optional<int> configured)
        : journal_(journal),
          port_(port),
          generation_(generation),
          configured_(configured),
          concurrent_(++gOpenStreams) {}
    ~FirmwareReceiver() override { end(); }

    HandlerOutcome onBytes(SimMiner& miner, const char* bytes, size_t size) override {
        // The length may arrive split over several calls, so bytes are taken one at a time until
        // four are in; the rest of this call is image data. A length of 0 or over 1 GiB goes
        // straight to finish, which refuses it.
        while (!haveLength_ && size > 0) {
            lengthBytes_.push_back(*bytes++);
            --size;
            if (lengthBytes_.size() == 4) {
                haveLength_ = true;
                announced_ = word(lengthBytes_, 0);
                if (announced_ == 0 || announced_ > kLargestImage) return finish(miner);
            }
        }
        if (!haveLength_) return HandlerOutcome::needMore();
        // Bytes past the announced length are neither counted nor checksummed.
        const size_t take = size_t(std::min<uint64_t>(size, announced_ - received_));
        if (head_.size() < kKept) head_.append(bytes, std::min(take, kKept - head_.size()));
        crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(bytes), uInt(take));
        received_ += take;
        // The Drop fault closes without an answer once half has arrived: with 1000 announced, on
        // the call that brings the count to 500 or more.
        if (received_ < announced_ && miner.config.firmwareFault == FirmwareFault::Drop &&
            received_ >= announced_ / 2) {
            done_ = true;
            end();
            write(miner, baseEntry(miner).add("complete", false).add("dropped", true));
            return HandlerOutcome::close();
        }
        if (received_ < announced_) return HandlerOutcome::needMore();
        return finish(miner);
    }

    void onClosed(SimMiner& miner) override {
        if (done_) return;
        done_ = true;
        end();
        write(miner, baseEntry(miner).add("complete", false));
    }

private:
    JournalEntry baseEntry(const SimMiner& miner) const {
        char crcText[16];
        std::snprintf(crcText, sizeof crcText, "%08lx", static_cast<unsigned long>(crc_));
        JournalEntry entry;
        entry.add("miner", miner.config.address).add("port", unsigned(port_)).add("kind", "firmware");
        entry.add("generation", generation_ == FirmwareGeneration::Typed ? "typed" : "legacy");
        entry.add("announced", (long long)announced_).add("received", (long long)received_).add("crc32", crcText);
        // How many streams (this one included) were being received when this one began: the
        // largest value over the journal is the most transfers a tool ran at once.
        entry.add("concurrent", concurrent_);
        return entry;
    }

    void write(const SimMiner&, const JournalEntry& entry) { journal_.write(entry); }

    // The stream is over (complete, dropped or cut): it no longer counts as open.
    void end() {
        if (!counted_) return;
        counted_ = false;
        --gOpenStreams;
    }

    HandlerOutcome finish(SimMiner& miner) {
        done_ = true;
        end();
        ++miner.firmwareReceived;
        const SimMinerConfig& c = miner.config;
        JournalEntry entry = baseEntry(miner);
        entry.add("complete", received_ == announced_);
        Verdict verdict;
        // finish is also reached straight from the length check, with nothing received, so the
        // announced length is checked again here.
        if (announced_ == 0 || announced_ > kLargestImage) verdict.refused = "announced length";
        else verdict = judge(c, head_, received_);
        entry.add("image", verdict.image).add("platform", platformName(verdict.platform)).add("liquid", verdict.liquid);
        bool accepted = verdict.refused.empty();
        if (!accepted) entry.add("refused", verdict.refused);

        const bool typed = generation_ == FirmwareGeneration::Typed;
        // Typed replies use 0 for accepted and 4 for refused; legacy ones use 1 and 0.
        int outcome = typed ? (accepted ? kTypedAccepted : kTypedDataError) : (accepted ? 1 : 0);
        if (configured_) outcome = *configured_;
        // A configured code replaces the answer but not the verdict: a refused image never
        // installs, and an accepted one installs only if the code still means success, so a
        // configured typed 4 on an accepted image installs nothing.
        const bool installs = accepted && (typed ? outcome == kTypedAccepted : outcome != 0);
        entry.add("result", outcome).add("installed", installs);
        if (installs) {
            ++miner.firmwareInstalled;
            if (verdict.buildDate != 0) miner.config.firmwareDate = verdict.buildDate;
            entry.add("firmwareDate", miner.config.firmwareDate);
            // "none" leaves the report empty, so the upgrade-result query keeps answering
            // "status=idle".
            if (c.upgradeResult == "none") miner.upgradeReport.clear();
            else miner.upgradeReport = "upgrade=" + c.upgradeResult;
            miner.requestDowntime(c.installMs);
        }
        entry.add("answered", c.fault != Fault::Silent);
        journal_.write(entry);

        // Legacy replies carry the outcome as a single byte and skip the WrongType and Garbage
        // faults, which only change typed replies.
        if (!typed) return shapedReply(miner, legacyReply("MT03", std::string(1, char(outcome))));
        switch (c.fault) {
            case Fault::WrongType:
                return HandlerOutcome::reply(typedReply(kTransferType + 1, uint16_t(outcome), ""));
            case Fault::Garbage:
                return HandlerOutcome::reply("\x13\x37garbage-not-a-reply-\x01\x02\x03\x04\x05\x06\x07\x08\x09");
            default:
                return shapedReply(miner, typedReply(kTransferType, uint16_t(outcome), ""));
        }
    }

    Journal& journal_;
    uint16_t port_;
    FirmwareGeneration generation_;
    std::optional<int> configured_;
    std::string lengthBytes_;
    bool haveLength_ = false;
    uint64_t announced_ = 0;
    uint64_t received_ = 0;
    uLong crc_ = crc32(0L, Z_NULL, 0);
    std::string head_;
    bool done_ = false;
    int concurrent_;
    bool counted_ = true;
};

}  // namespace

std::shared_ptr<StreamReceiver> firmwareReceiver(Journal& journal, uint16_t port, FirmwareGeneration generation,
                                                 std::optional<int> configuredOutcome) {
    return std::make_shared<FirmwareReceiver>(journal, port, generation, configuredOutcome);
}

std::string upgradeResultText(const SimMiner& miner) {
    return miner.upgradeReport.empty() ? "status=idle" : miner.upgradeReport;
}

}  // namespace minersim
