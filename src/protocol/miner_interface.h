#pragma once
// CMinerInterface: the protocol client that talks to one miner per call on port 8889 (typed and
// legacy frames, API version detection, the command set). One instance serves every thread of
// the program at once; it keeps no per-miner state, only the frame key schedules.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/api_identity.h"
#include "protocol/command_set.h"
#include "protocol/frame.h"
#include "protocol/frame_cipher.h"
#include "protocol/operation_params.h"
#include "protocol/protocol_context.h"
#include "protocol/socket_io.h"
#include "record/miner_record.h"
#include "record/status_words.h"

namespace tarnix {

// How one API version detection went (both probes of one attempt, or the attempts of a
// budgeted detection as a whole).
// Why a typed frame was not sent.
enum class SendFailure {
    NotFramed,     // the login text and data do not fit one frame: nothing sent, no connection made
    NotConnected,  // the connection could not be made (or was refused by the stop condition)
};
// A typed frame sent: the socket, open for the reply.
using SentFrame = Result<UniqueFd, SendFailure>;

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

    // TCP connection with the MinerTimeout time-out: the socket; ConnectFailure::Peer when the
    // miner cannot be reached (or the thread's stop condition ended the attempt);
    // ConnectFailure::LocalResources when this process is short of descriptors, buffers or memory
    // (not an answer of the miner; counted below).
    Connection connect(std::string_view address, uint16_t port) const;

    // Connections that failed for a local shortage: in the whole process, and on the calling
    // thread (a scan step compares the thread's count before and after to learn that the tool,
    // not the miner, cut it short). The errno value of the latest one.
    uint64_t localShortages() const { return localShortages_.load(std::memory_order_relaxed); }
    static uint64_t localShortagesOnThisThread();
    int lastLocalShortageError() const { return lastLocalShortageError_.load(std::memory_order_relaxed); }

    // Connects to port 8889 and sends one enciphered typed frame: the socket, open for the
    // reply. The API version and "API data" come from `record`, or, without one, from the record
    // list entry of the address (none: version 0, number 0). SendFailure::NotFramed when the text
    // and data do not fit one frame (nothing sent, no connection made), NotConnected when the
    // connection cannot be made.
    SentFrame sendTypedFrame(std::string_view address, uint32_t type, const void* data, size_t dataLength,
                             const MinerRecord* record = nullptr, UniqueFd connected = {}) const;
    // The same with the version and number given by the caller.
    // `connected`: send on this connection to port 8889 instead of making one.
    SentFrame sendTypedFrameAs(std::string_view address, uint32_t type, const void* data, size_t dataLength,
                               int apiVersion, uint32_t apiData, UniqueFd connected = {}) const;

    // The short read (legacy replies, detection). Closes the socket; the bytes received (0: none).
    size_t readReplyOnce(UniqueFd socket, uint8_t* buffer, size_t size = kReplyBufferSize) const;
    // The read of typed replies. Closes the socket.
    ReceivedReply readReplyUntilComplete(UniqueFd socket, uint8_t* buffer, size_t size, int polls) const;

    // Reads a typed reply (10 polls, 100 for type 7), logs its payload and interprets it into
    // `record` (interpretTypedReply): the result text, or why the reply gave none (ReplyFailure::
    // Invalid for a reply that is missing, malformed or foreign). A failure's text is the word
    // Failed.
    Result<std::string, ReplyFailure> receiveTypedResult(UniqueFd socket, uint32_t type, MinerRecord& record) const;
    // The same for a command's reply (10 polls, 100 for type 7), judged into a scratch record:
    // the word of interpretCommandReply and its status.
    OperationResult receiveCommandResult(UniqueFd socket, uint32_t type) const;

    // Interprets a received typed reply (the bytes that arrived) for the expected type: the
    // miner information through the context into `record`, its value the scan's status text (the
    // word Failed when the reply gave none); any other type as interpretCommandReply, its value
    // the word's internal text.
    Result<std::string, ReplyFailure> interpretTypedReply(const uint8_t* reply, size_t received, uint32_t type,
                                                          MinerRecord& record) const;
    // A typed reply to a command: Success for result 0, otherwise Failed with the error code's
    // text in "Status Description" (in the context's language); "CommState" says "Invalid
    // packet" for a reply that is missing, malformed or foreign (status -1; 0 when a reply was
    // judged). A type-0 reply is only answered, never a success.
    struct CommandReply {
        StatusWord word = StatusWord::Failed;
        int status = -1;
    };
    CommandReply interpretCommandReply(const uint8_t* reply, size_t received, uint32_t type, MinerRecord& record) const;

    // Send typed frame + receive the command's result (receiveCommandResult). Type 3 renews the
    // API version first. Status -1 when nothing could be sent.
    OperationResult sendTypedCommand(std::string_view address, uint32_t type, std::string_view text) const;
    // The same with an empty data part; type 8 renews the API version first.
    OperationResult sendTypedCommand(std::string_view address, uint32_t type) const;

    // --- API version detection ---

    // One attempt: typed type-0 probe, then the legacy "MT00" probe when no valid reply came.
    // `connected`: a connection already made to port 8889 of the address (see connectAhead in
    // the worker pool), taken over by the typed probe; none: the probe connects.
    ApiDetection detectApiOnce(std::string_view address, UniqueFd connected = {}) const;
    // The budgeted detection: attempts are repeated only after an invalid answer, at most
    // kDetectionAttempts of them and none after kDetectionBudgetPolls reply waits. A host that
    // cannot be connected or that connects and stays silent is tried once, so it costs one
    // attempt's waits, not ten. A connected socket serves the first attempt's typed probe.
    ApiDetection detectApiBudgeted(std::string_view address, UniqueFd connected = {}) const;

    // detectApiOnce as the version and number the frames carry (0 and 0 without a valid
    // answer); fails with ApiAnswer::Unreachable when the typed probe could not connect.
    using ApiIdentity = tarnix::ApiIdentity;
    Result<ApiIdentity, ApiAnswer> detectApiVersion(std::string_view address) const;
    // detectApiBudgeted as the version and number (0 and 0 when none was found).
    ApiIdentity getApiVersion(std::string_view address, UniqueFd connected = {}) const;
    bool speaksTypedFrames(std::string_view address) const;

    // --- Legacy frames ---

    // The version 2 form with a scrambled login block of address and credential; empty when it
    // does not fit.
    std::vector<uint8_t> buildLegacyFrame(std::string_view code, std::string_view address, std::string_view credential,
                                          std::string_view data) const;
    // The credential by firmware date: the maintenance credential from 20181121, else "root".
    std::string standardLegacyCredential(int firmwareDate) const;
    std::string administratorAccount() const { return context_.administratorAccount(); }

    // Connects, sends the frame of the given form (the credential is used by the version 2
    // form only), reads once: Success when byte 6 is non-zero. Status -1 when the exchange
    // failed, 0 when a reply was judged.
    OperationResult legacyCommand(std::string_view address, LegacyForm form, std::string_view code,
                                  std::string_view credential, std::string_view data) const;
    // The text of a catalogue credential (empty for none).
    std::string legacyCredentialText(LegacyCredential credential) const;
    // A legacy command framed as the catalogue says for a miner of this API version and firmware
    // date (yyyymmdd, 0 unknown): refused (Failed, nothing sent, status -1) when the code is
    // unknown or not for this API version, otherwise legacyCommand with the catalogue's form and
    // credential.
    OperationResult sendLegacyCommand(std::string_view address, std::string_view code, int apiVersion, int firmwareDate,
                                      std::string_view data) const;

    // --- Command set ---

    // Type 13 "%d=%d": refused without an exchange for miners that do not speak typed frames
    // or whose API version is too low for the item.
    OperationResult setConfigurationItem(std::string_view address, int item, int value) const;
    // Type 13 "%d=%s" (the LED item).
    OperationResult setConfigurationItem(std::string_view address, int item, std::string_view value) const;

    // The generation choice for a typed command that has no legacy counterpart: detects the API
    // version, refuses (Failed, no frame, status -1) when the miner is legacy or the command's
    // version condition is not met, otherwise sends it.
    OperationResult typedOnlyCommand(std::string_view address, uint32_t type, std::string_view text) const;

    const ProtocolContext& context() const { return context_; }

private:
    // The reply when it is a valid typed reply of `type` (its payload logged), else none (and,
    // except for type 0, "Invalid packet" in the record's "CommState").
    std::optional<TypedReply> checkedReply(const uint8_t* reply, size_t received, uint32_t type,
                                           MinerRecord& record) const;
    // Connects, sends and reads once: the bytes received (0: none, or no connection).
    size_t sendLegacy(std::string_view address, const std::vector<uint8_t>& frame, uint8_t* reply, size_t size) const;
    OperationResult sendTypedCommandImpl(std::string_view address, uint32_t type, std::string_view text,
                                         bool renew) const;

    const ProtocolContext& context_;
    mutable std::atomic<uint64_t> localShortages_{0};
    mutable std::atomic<int> lastLocalShortageError_{0};
    std::unique_ptr<FrameCipher> cipher_;
    std::string legacyScrambleKey_;
    std::string maintenanceCredential_;
};

}  // namespace tarnix
