#pragma once
// CMinerInterface: the protocol client that talks to one miner per call on port 8889 (typed and
// legacy frames, API version detection, the command set). One instance serves every thread of
// the program at once; it keeps no per-miner state, only the frame key schedules.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/command_set.h"
#include "protocol/frame.h"
#include "protocol/frame_cipher.h"
#include "protocol/protocol_context.h"
#include "record/miner_record.h"

namespace tarnix {

// How one API version detection went (both probes of one attempt, or the attempts of a
// budgeted detection as a whole).
enum class ApiAnswer {
    Version,      // a valid answer with a version of 1 or more
    Unreachable,  // the typed probe could not connect
    Silent,       // connected, but neither probe received a single byte
    Invalid,      // bytes arrived, but no valid answer with a version of 1 or more
};

// The outcome of a detection: the version (0 unless the answer is Version), the auxiliary number
// of version 14 and higher, and how many attempts it took.
struct ApiDetection {
    ApiAnswer answer = ApiAnswer::Unreachable;
    int version = 0;
    uint32_t auxiliary = 0;
    int attempts = 0;
    bool answered() const { return answer == ApiAnswer::Version; }
};

// The most attempts a budgeted detection makes, and its time budget in reply waits: no attempt
// starts after this many reply waits (each the context's reply poll) have passed since the first
// one started. A silent attempt (typed probe, then legacy probe) costs 2 x 10 of them.
constexpr int kDetectionAttempts = 10;
constexpr int kDetectionBudgetPolls = 20;

class CMinerInterface {
public:
    // Reads the protocol constants from the context once and expands the frame keys.
    explicit CMinerInterface(const ProtocolContext& context);
    CMinerInterface(const CMinerInterface&) = delete;
    CMinerInterface& operator=(const CMinerInterface&) = delete;

    // --- Connection and framing ---

    // TCP connection with the MinerTimeout time-out: 0 and the socket; kConnectFailed when the
    // miner cannot be reached; kConnectLocalShortage when this process is short of descriptors,
    // buffers or memory (not an answer of the miner; counted below).
    static constexpr int kConnectFailed = -1;
    static constexpr int kConnectLocalShortage = -2;
    int connect(std::string_view address, uint16_t port, int& socketOut) const;

    // Connections that failed for a local shortage: in the whole process, and on the calling
    // thread (a scan step compares the thread's count before and after to learn that the tool,
    // not the miner, cut it short). The errno value of the latest one.
    uint64_t localShortages() const { return localShortages_.load(std::memory_order_relaxed); }
    static uint64_t localShortagesOnThisThread();
    int lastLocalShortageError() const { return lastLocalShortageError_.load(std::memory_order_relaxed); }

    // Connects to port 8889 and sends one enciphered typed frame, leaving the socket open for
    // the reply. The API version and "API data" come from `record`, or, without one, from the
    // record list entry of the address (none: version 0, number 0). -1 when the connection
    // cannot be made or the text and data do not fit one frame.
    int sendTypedFrame(std::string_view address, uint32_t type, const void* data, size_t dataLength,
                       int& socketOut, const MinerRecord* record = nullptr, int connectedSocket = -1) const;
    // The same with the version and number given by the caller.
    // `connectedSocket`: send on this connection to port 8889 instead of making one (taken over:
    // closed when the frame is refused).
    int sendTypedFrameAs(std::string_view address, uint32_t type, const void* data, size_t dataLength,
                         int& socketOut, int apiVersion, uint32_t apiData, int connectedSocket = -1) const;

    // The short read (legacy replies, detection). Closes the socket; bytes received or -1.
    int readReplyOnce(int socket, uint8_t* buffer, size_t size = kReplyBufferSize) const;
    // The read of typed replies. Closes the socket; 0 when a whole reply arrived, else -1.
    int readReplyUntilComplete(int socket, uint8_t* buffer, size_t size, int polls,
                               size_t* received = nullptr) const;

    // Reads a typed reply (10 polls, 100 for type 7), logs its payload and interprets it into
    // `record` and `resultText`. Returns the interpretation status (-1 for a reply that is
    // missing, malformed or foreign).
    int receiveTypedResult(int socket, uint32_t type, std::string& resultText, MinerRecord& record) const;
    int receiveTypedResult(int socket, uint32_t type, std::string& resultText) const;

    // Interprets a received typed reply (the bytes that arrived) for the expected type.
    int interpretTypedReply(const uint8_t* reply, size_t received, uint32_t type, std::string& resultText,
                            MinerRecord& record) const;

    // Send typed frame + receive typed result into a scratch record. Type 3 renews the API
    // version first. -1 when nothing could be sent.
    int sendTypedCommand(std::string_view address, uint32_t type, std::string_view text,
                         std::string& resultText) const;
    // The same with an empty data part; type 8 renews the API version first.
    int sendTypedCommand(std::string_view address, uint32_t type, std::string& resultText) const;

    // --- API version detection ---

    // One attempt: typed type-0 probe, then the legacy "MT00" probe when no valid reply came.
    // `connectedSocket`: a connection already made to port 8889 of the address (see
    // connectAhead in the worker pool), taken over by the typed probe; -1: the probe connects.
    ApiDetection detectApiOnce(std::string_view address, int connectedSocket = -1) const;
    // The budgeted detection: attempts are repeated only after an invalid answer, at most
    // kDetectionAttempts of them and none after kDetectionBudgetPolls reply waits. A host that
    // cannot be connected or that connects and stays silent is tried once, so it costs one
    // attempt's waits, not ten. A connected socket serves the first attempt's typed probe.
    ApiDetection detectApiBudgeted(std::string_view address, int connectedSocket = -1) const;

    // detectApiOnce as a status: -1 when the typed probe could not connect, else 0.
    int detectApiVersion(std::string_view address, int& version, uint32_t* auxiliary = nullptr,
                         int connectedSocket = -1) const;
    // detectApiBudgeted as a version (0 when none was found).
    int getApiVersion(std::string_view address, uint32_t* auxiliary = nullptr, int connectedSocket = -1) const;
    bool speaksTypedFrames(std::string_view address) const;

    // --- Legacy frames ---

    // The version 2 form with a scrambled login block of address and credential. Returns the
    // frame length (the frame is empty and the length 0 when it does not fit).
    int buildLegacyFrame(std::vector<uint8_t>& frame, std::string_view code, std::string_view address,
                         std::string_view credential, std::string_view data) const;
    // The credential by firmware date: the maintenance credential from 20181121, else "root".
    std::string standardLegacyCredential(int firmwareDate) const;
    std::string administratorAccount() const { return context_.administratorAccount(); }

    // Connects, sends the frame of the given form (the credential is used by the version 2
    // form only), reads once and sets "成功" when byte 6 is non-zero. -1 when the exchange
    // failed, 0 when a reply was judged.
    int legacyCommand(std::string_view address, LegacyForm form, std::string_view code,
                      std::string_view credential, std::string_view data, std::string& resultText) const;
    // The text of a catalogue credential (empty for none).
    std::string legacyCredentialText(LegacyCredential credential) const;
    // A legacy command framed as the catalogue says for a miner of this API version and firmware
    // date (yyyymmdd, 0 unknown): refused ("失败", nothing sent, -1) when the code is unknown or
    // not for this API version, otherwise legacyCommand with the catalogue's form and credential.
    int sendLegacyCommand(std::string_view address, std::string_view code, int apiVersion, int firmwareDate,
                          std::string_view data, std::string& resultText) const;

    // --- Command set ---

    // Type 13 "%d=%d": refused without an exchange for miners that do not speak typed frames
    // or whose API version is too low for the item.
    int setConfigurationItem(std::string_view address, int item, int value, std::string& resultText) const;
    // Type 13 "%d=%s" (the LED item).
    int setConfigurationItem(std::string_view address, int item, std::string_view value,
                             std::string& resultText) const;

    // The generation choice for a typed command that has no legacy counterpart: detects the API
    // version, refuses ("失败", no frame) when the miner is legacy or the command's version
    // condition is not met, otherwise sends it.
    int typedOnlyCommand(std::string_view address, uint32_t type, std::string_view text,
                         std::string& resultText) const;

    const ProtocolContext& context() const { return context_; }

private:
    int sendLegacy(std::string_view address, const std::vector<uint8_t>& frame, uint8_t* reply,
                   size_t size) const;
    int sendTypedCommandImpl(std::string_view address, uint32_t type, std::string_view text,
                             std::string& resultText, bool renew) const;

    const ProtocolContext& context_;
    mutable std::atomic<uint64_t> localShortages_{0};
    mutable std::atomic<int> lastLocalShortageError_{0};
    std::unique_ptr<FrameCipher> cipher_;
    std::string legacyScrambleKey_;
    std::string maintenanceCredential_;
};

}  // namespace tarnix
