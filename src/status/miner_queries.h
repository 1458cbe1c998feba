#pragma once
// The exchanges a scan step makes with one miner. The scanner decides by the API version which
// of them to run; the protocol client implements them, tests supply their own.

#include <cstdint>
#include <string>

#include "protocol/socket_io.h"
#include "status/miner_record.h"

namespace tarnix {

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
    // detectApiVersion whose first exchange runs on `connectedSocket`, a connection already made
    // to firstConnection().port of the address; the call takes the socket over and closes it.
    virtual int detectApiVersionOn(const std::string& address, int connectedSocket, uint32_t& aux) {
        closeSocket(connectedSocket);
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
    virtual int newMinerInfo(const std::string& address, std::string& status, MinerRecord& record,
                             int apiVersion) = 0;

    // A count that grows whenever an exchange of the calling thread failed for a reason of the
    // tool's own (out of descriptors, buffers or memory) instead of an answer or a silence of
    // the miner. A scan step that sees it grow learned nothing about the miner.
    virtual uint64_t localShortagesOnThisThread() const { return 0; }
};

}  // namespace tarnix
