#pragma once
// The status queries of a scan step: the legacy identity and MAC (MT14, MT15), the power supply
// (MT17), the port-4028 texts ("summary", "edevs", "pools") and the typed miner information with
// its retries. The API version found by the first detection of a scan step is passed down
// instead of being detected again.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/firmware_date.h"
#include "protocol/frame_cipher.h"
#include "protocol/miner_interface.h"
#include "status/miner_queries.h"
#include "status/reply_context.h"

namespace tarnix {

class StatusQueries : public MinerQueries, public TypedScanExchanges {
public:
    using ContextProvider = std::function<ParseContext()>;
    using PositionsProvider = std::function<std::shared_ptr<const PositionList>()>;

    StatusQueries(CMinerInterface& client, ContextProvider context, PositionsProvider positions);

    ApiIdentity detectApiVersion(const std::string& address) override;
    // The management port with MinerTimeout.
    FirstConnection firstConnection() const override;
    ApiIdentity detectApiVersionOn(const std::string& address, UniqueFd connected) override;
    QueryResult legacyMinerInfo(const std::string& address, MinerRecord& record, int apiVersion) override;
    Result<PowerSupply, QueryFailure> hardwareQuery(const std::string& address, MinerRecord& record,
                                                    int apiVersion) override;
    QueryResult hardwareCheck(const std::string& address, MinerRecord& record, double power, int apiVersion) override;
    QueryResult newMinerInfo(const std::string& address, MinerRecord& record, int apiVersion) override;
    QueryResult newMinerInfoRetries(const std::string& address, MinerRecord& record, int apiVersion,
                                    int attemptsMade) override;
    const TypedScanExchanges* typedScanExchanges() const override { return this; }

    // TypedScanExchanges: the client's context, frame builders and interpretation.
    int connectTimeoutMilliseconds() const override;
    int replyPollMilliseconds() const override;
    ApiIdentity knownIdentity(const std::string& address) const override;
    std::optional<size_t> buildFrame(const std::string& address, uint32_t type, ApiIdentity api,
                                     uint8_t* out) const override;
    Result<std::string, ReplyFailure> interpretMinerInformation(const uint8_t* reply, size_t received, uint32_t type,
                                                                MinerRecord& record) const override;
    uint64_t localShortagesOnThisThread() const override { return CMinerInterface::localShortagesOnThisThread(); }

    // The firmware date (yyyymmdd) from the type-1 reply or MT14; 0 when nothing answered.
    int firmwareDate(const std::string& address);
    // The same for a miner whose API version and auxiliary number are known: the type-1 frame
    // carries them in its login text and key choice.
    int firmwareDate(const std::string& address, int apiVersion, uint32_t apiData);
    // Suspend mining on a legacy miner (MT18): status -1 when the connection failed, else 0 with
    // Success or Failed.
    OperationResult suspendMiningLegacy(const std::string& address);

    // One typed miner-information query (no retries) into the record, its status text in the
    // "Status" cell: done when a valid reply was read (good or not; see goodMinerInfo).
    QueryResult singleNewMinerInfo(const std::string& address, MinerRecord& record, int apiVersion);

    // A legacy four-letter code on port 8889: the reply text from byte 6 to the first zero byte
    // (empty for a reply of six bytes or fewer). QueryFailure::Unreachable when the connection
    // failed, NoReply when not a byte came.
    Result<std::string, QueryFailure> legacyText(const std::string& address, const char* code);
    // A port-4028 query word: the reply up to the first zero byte. Same failures as legacyText.
    Result<std::string, QueryFailure> queryText(const std::string& address, const char* word);

private:
    CMinerInterface& client_;
    ContextProvider context_;
    PositionsProvider positions_;
    // The frame keys for buildFrame, expanded at its first use (most StatusQueries never build
    // a frame of their own).
    mutable std::once_flag cipherOnce_;
    mutable std::unique_ptr<FrameCipher> cipher_;
};

// The read of a port-4028 reply: until the miner closes the connection, the buffer is full, the
// miner pauses for a whole wait of `pollMs` after the first bytes, or the read's budget is spent
// (10 waits of `pollMs` and a 50 ms tail, counted from the start, whatever the miner does).
// Closes the socket. The bytes received (0: nothing came).
constexpr int kQueryReadTailMilliseconds = 50;
size_t readQueryReply(UniqueFd socket, uint8_t* buffer, size_t size, int pollMs);

}  // namespace tarnix
