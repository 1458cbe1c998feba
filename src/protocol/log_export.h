#pragma once
// Log export from one miner: command type 20 answered by a 4-byte little-endian length and the
// miner's log archive (a gzip-compressed tar file), streamed to
// "<folder>/<address>.<yyyymmddHHMMSS>.tgz" in pieces of at most 8192 bytes.

#include <chrono>
#include <cstdint>
#include <string>

#include "protocol/miner_interface.h"
#include "protocol/operation_exchange.h"
#include "protocol/operation_params.h"

namespace tarnix {

// Pieces of the archive read and written at a time.
constexpr size_t kLogExportPiece = 8192;
// Consecutive reply waits (each the client's reply poll, one second on a farm) without a byte
// after which a miner that stopped sending is given up.
constexpr int kLogExportIdlePolls = 10;

// "<folder>/<address>.<yyyymmddHHMMSS>.tgz" for the given local time (seconds since 1970).
std::string logArchivePath(const std::string& folder, const std::string& address, long long localSeconds);

// The overall time limit of one archive: a grace period plus the time the announced length takes
// at a minimum rate, so that a miner that trickles its archive (a byte now and then, never idle
// long enough for kLogExportIdlePolls) cannot hold a worker for ever. By default one minute plus
// one second per 16 KiB announced: a 10 MiB archive must arrive within 60 + 640 s.
struct LogExportLimits {
    std::chrono::milliseconds grace{60000};
    size_t bytesPerSecond = 16384;
};
std::chrono::milliseconds logExportTimeLimit(int32_t length, const LogExportLimits& limits = {});

// API version 7 and higher: configuration item 5 set to 0 (its outcome not examined), then
// command type 20 and the archive stored under logArchivePath with the time its length arrived.
// Success when the announced number of bytes was written (bytes beyond it in the last piece are
// written too). Failed and nothing sent below version 7 or without a folder; Failed and no file
// when the announced length is negative, the file cannot be created, the connection ends early,
// the miner stops sending for kLogExportIdlePolls waits or the archive takes longer than
// logExportTimeLimit. The archive is written under a temporary name in the folder and renamed
// when complete, so the final name never holds a partial archive, and an existing file of that
// name is replaced. Every failure says why in the result's reason.
OperationResult exportLog(CMinerInterface& client, const std::string& address, const std::string& folder);
// The same for a miner whose one detection of the operation has been made.
OperationResult exportLog(CMinerInterface& client, const std::string& address, const DetectedApi& api,
                          const std::string& folder, const LogExportLimits& limits = {});

}  // namespace tarnix
