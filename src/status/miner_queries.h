#pragma once
// The exchanges a scan step makes with one miner. The scanner decides by the API version which
// of them to run; the protocol client implements them, tests supply their own.

#include <cstdint>
#include <string>

#include "common/unique_fd.h"
#include "record/miner_record.h"

namespace tarnix {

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
    virtual void knownIdentity(const std::string& address, int& apiVersion, uint32_t& apiData) const = 0;
    // The enciphered typed frame of `type` with an empty data part, its login text carrying
    // `apiVersion` and `apiData`, into `out` (kFrameBufferSize bytes). Its wire length, or -1.
    virtual int buildFrame(const std::string& address, uint32_t type, int apiVersion, uint32_t apiData,
                           uint8_t* out) const = 0;
    // One typed miner-information reply (the bytes received, whole or not) into the record and the
    // status text: the result of the single query.
    virtual int interpretMinerInformation(const uint8_t* reply, size_t received, uint32_t type, std::string& status,
                                          MinerRecord& record) const = 0;
};

class MinerQueries {
public:
    virtual ~MinerQueries() = default;

    // API version (0 no answer, 1-3 legacy, 4-14 typed, 15+ unsupported) and the auxiliary number.
    virtual int detectApiVersion(const std::string& address, uint32_t& aux) = 0;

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
    virtual int detectApiVersionOn(const std::string& address, UniqueFd connected, uint32_t& aux) {
        connected.reset();
        return detectApiVersion(address, aux);
    }
    // Identity and MAC of a legacy miner: 0 when the MAC reply arrived.
    virtual int legacyMinerInfo(const std::string& address, MinerRecord& record, int apiVersion) = 0;
    // Power supply of a legacy miner; may set the measured power and the powered-off word.
    virtual int hardwareQuery(const std::string& address, MinerRecord& record, double& power, std::string& status,
                              int apiVersion) = 0;
    // Port-4028 status queries: 0 when they succeeded.
    virtual int hardwareCheck(const std::string& address, MinerRecord& record, double power, int apiVersion) = 0;
    // Typed miner information with its retries: 0 when accepted; sets the status text.
    virtual int newMinerInfo(const std::string& address, std::string& status, MinerRecord& record, int apiVersion) = 0;
    // The retries of newMinerInfo after `attemptsMade` attempts that were not good (made
    // elsewhere, into the same record): the attempts left, then the same result.
    virtual int newMinerInfoRetries(const std::string& address, std::string& status, MinerRecord& record,
                                    int apiVersion, int attemptsMade) {
        (void)attemptsMade;
        return newMinerInfo(address, status, record, apiVersion);
    }
    // An attempt of the typed miner information is good: a result other than -1, a MAC address
    // neither empty nor all zeros, and no "CommState".
    static bool goodMinerInfo(int result, const MinerRecord& record) {
        const std::string mac = record.get(column::MacAddr);
        return result != -1 && !mac.empty() && mac != "00:00:00:00:00:00" && record.get(column::CommState).empty();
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
