#pragma once
// Log export from one miner: command type 20 answered by a 4-byte little-endian length and the
// miner's log archive (a gzip-compressed tar file), streamed to
// "<folder>/<address>.<yyyymmddHHMMSS>.tgz" in pieces of at most 8192 bytes.

#include <string>

#include "protocol/miner_interface.h"
#include "protocol/operation_params.h"

namespace tarnix {

// Pieces of the archive read and written at a time.
constexpr size_t kLogExportPiece = 8192;
// Consecutive reply waits (each the client's reply poll, one second on a farm) without a byte
// after which a miner that stopped sending is given up.
constexpr int kLogExportIdlePolls = 10;

// "<folder>/<address>.<yyyymmddHHMMSS>.tgz" for the given local time (seconds since 1970).
std::string logArchivePath(const std::string& folder, const std::string& address, long long localSeconds);

// API version 7 and higher: configuration item 5 set to 0 (its outcome not examined), then
// command type 20 and the archive stored under logArchivePath with the time its length arrived.
// "成功" when the announced number of bytes was written (bytes beyond it in the last piece are
// written too). "失败" and nothing sent below version 7 or without a folder; "失败" and no file
// when the file cannot be created, the connection ends early or the miner stops sending for
// kLogExportIdlePolls waits. The archive is written under a temporary name in the folder and
// renamed when complete, so the final name never holds a partial archive, and an existing file
// of that name is replaced.
OperationResult exportLog(CMinerInterface& client, const std::string& address, const std::string& folder);

}  // namespace tarnix
