#pragma once
// The exchanges a scan step makes with one miner. The scanner decides by the API version which
// of them to run; the protocol client implements them, tests supply their own.

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/unique_fd.h"
#include "protocol/api_identity.h"
#include "protocol/frame.h"
#include "record/miner_record.h"

namespace tarnix {

// Why an exchange of a scan step gave the step nothing to use.
enum class QueryFailure {
    Unreachable,  // the connection could not be made (or the frame could not be sent)
    NoReply,      // connected, but the reply the step needs did not arrive
    BadReply,     // a typed reply that is missing, malformed or foreign, or miner information that is
                  // not good (MinerQueries::goodMinerInfo)
};
// An exchange that fills the caller's record: done, or why not.
using QueryResult = Result<void, QueryFailure>;

// The pieces of a typed miner's scan exchanges for an engine that makes them on sockets of its
// own (the type-0 probe, then the miner information of type 19 or 22): the same frames and the
// same interpretation as the queries' own exchanges.
class TypedScanExchanges {
public:
    virtual ~TypedScanExchanges() = default;
    // MinerTimeout, read at each connection; the length of one reply wait ("poll").
    virtual int connectTimeoutMilliseconds() const = 0;
    virtual int replyPollMilliseconds() const = 0;
    // The API version and number of the record list entry of the address (what the probe's login
    // text carries); 0 and 0 for an address without one.
    virtual ApiIdentity knownIdentity(const std::string& address) const = 0;
    // The enciphered typed frame of `type` with an empty data part, its login text carrying the
    // version and number of `api`, into `out` (kFrameBufferSize bytes): its wire length; none
    // when the login text does not fit a frame.
    virtual std::optional<size_t> buildFrame(const std::string& address, uint32_t type, ApiIdentity api,
                                             uint8_t* out) const = 0;
    // One typed miner-information reply (the bytes received, whole or not) into the record, as the
    // single query interprets it: the status text, or why the reply gave none.
    virtual Result<std::string, ReplyFailure> interpretMinerInformation(const uint8_t* reply, size_t received,
                                                                        uint32_t type, MinerRecord& record) const = 0;
};

class MinerQueries {
public:
    virtual ~MinerQueries() = default;

    // API version (0 no answer, 1-3 legacy, 4-14 typed, 15+ unsupported) and the auxiliary number.
    virtual ApiIdentity detectApiVersion(const std::string& address) = 0;

    // Where the first connection of detectApiVersion goes, and its time-out (read at each
    // connection). A port of 0: the queries make all their connections themselves, and a scan
    // makes none ahead of them.
    struct FirstConnection {
        uint16_t port = 0;
        int timeoutMilliseconds = 0;
    };
    virtual FirstConnection firstConnection() const { return {}; }
    // detectApiVersion whose first exchange runs on `connected`, a connection already made to
    // firstConnection().port of the address; the call takes the socket over and closes it.
    virtual ApiIdentity detectApiVersionOn(const std::string& address, UniqueFd connected) {
        connected.reset();
        return detectApiVersion(address);
    }
    // Identity and MAC of a legacy miner into the record: done when the MAC reply arrived.
    virtual QueryResult legacyMinerInfo(const std::string& address, MinerRecord& record, int apiVersion) = 0;
    // What the power supply of a legacy miner (MT17) tells beside the record's cells.
    struct PowerSupply {
        double power = 0.0;  // the measured power (0: not measured)
        std::string status;  // the powered-off word when the supply is off, else empty
    };
    // The power supply of a legacy miner into the record; nothing to ask (an empty PowerSupply)
    // for a typed miner.
    virtual Result<PowerSupply, QueryFailure> hardwareQuery(const std::string& address, MinerRecord& record,
                                                            int apiVersion) = 0;
    // Port-4028 status queries into the record: done when every one needed answered.
    virtual QueryResult hardwareCheck(const std::string& address, MinerRecord& record, double power,
                                      int apiVersion) = 0;
    // Typed miner information with its retries into the record, the scan's status text in its
    // "Status" cell (whatever the outcome): done when an attempt was good.
    virtual QueryResult newMinerInfo(const std::string& address, MinerRecord& record, int apiVersion) = 0;
    // The retries of newMinerInfo after `attemptsMade` attempts that were not good (made
    // elsewhere, into the same record): the attempts left, then the same result.
    virtual QueryResult newMinerInfoRetries(const std::string& address, MinerRecord& record, int apiVersion,
                                            int attemptsMade) {
        (void)attemptsMade;
        return newMinerInfo(address, record, apiVersion);
    }
    // The typed miner information an attempt read into the record is good: a MAC address neither
    // empty nor all zeros, and no "CommState".
    static bool goodMinerInfo(const MinerRecord& record) {
        const CellText mac = record.get(column::MacAddr);
        return !mac.empty() && mac != "00:00:00:00:00:00" && record.get(column::CommState).empty();
    }
    static constexpr int kNewMinerInfoAttempts = 10;
    // The typed exchanges of a scan step for an engine of their own; null when these queries
    // make every exchange themselves.
    virtual const TypedScanExchanges* typedScanExchanges() const { return nullptr; }

    // A count that grows whenever an exchange of the calling thread failed for a reason of the
    // tool's own (out of descriptors, buffers or memory) instead of an answer or a silence of
    // the miner. A scan step that sees it grow learned nothing about the miner.
    virtual uint64_t localShortagesOnThisThread() const { return 0; }
};

}  // namespace tarnix
