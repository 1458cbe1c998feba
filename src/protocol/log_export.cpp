/*
 * Streams a miner's log archive into a file. exportLog asks the miner to prepare its logs, sends
 * the export command and reads a 4-byte little-endian length. It then copies that many bytes,
 * piece by piece, into a temporary file that ArchiveFile renames only once the copy is complete.
 * receivePiece and waitReadable poll the socket in short slices, so a stop request or a run of
 * silent waits ends the transfer, while logExportTimeLimit bounds the whole transfer from the
 * announced length. A reply that starts with the frame magic instead of a length is read as a
 * typed refusal.
 */
#include "protocol/log_export.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/log.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "protocol/command_set.h"
#include "protocol/operation_exchange.h"
#include "protocol/socket_io.h"

namespace tarnix {
namespace {

// Below this API version the export is reported as not supported, and no configuration item or
// command is sent.
constexpr int kLogExportVersion = 7;

// The archive being written: a file of its own in the export folder until it is complete.
class ArchiveFile {
public:
    explicit ArchiveFile(std::string finalPath) : finalPath_(std::move(finalPath)) {
        static std::atomic<unsigned> counter{0};
        // The process id plus a process-wide counter keep concurrent exports to the same final
        // path from choosing the same temporary name.
        temporaryPath_ = format("%s.part-%d-%u", finalPath_.c_str(), int(::getpid()), counter.fetch_add(1));
        // O_EXCL makes the open fail rather than reuse an existing file. A failed open leaves fd_
        // invalid, which isOpen reports.
        fd_.reset(::open(temporaryPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    }
    ~ArchiveFile() { discard(); }
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    bool isOpen() const { return fd_.valid(); }

    // Retries on EINTR and keeps going until every byte is written. A zero-byte write or any other
    // error returns false, and the destructor then removes the partial file.
    bool append(const uint8_t* bytes, size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_.get(), bytes, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes += n;
            size -= size_t(n);
        }
        return true;
    }

    // Closes the file and gives it its final name. False (and no file left) on failure.
    bool complete() {
        // The close result is checked because a write error can surface only on close. rename
        // replaces any existing file that has the final name.
        if (!fd_.close() || std::rename(temporaryPath_.c_str(), finalPath_.c_str()) != 0) {
            ::unlink(temporaryPath_.c_str());
            return false;
        }
        done_ = true;
        return true;
    }

private:
    // Runs from the destructor when complete() has not succeeded. It closes the descriptor before
    // removing the temporary name, so an abandoned export leaves no file behind.
    void discard() {
        if (done_) return;
        fd_.reset();
        ::unlink(temporaryPath_.c_str());
        done_ = true;
    }

    std::string finalPath_;
    std::string temporaryPath_;
    UniqueFd fd_;
    bool done_ = false;
};

enum class Wait { Ready, Idle, Failed };

// Each poll waits at most kStopSliceMilliseconds, so stopRequested is checked between slices.
// EINTR restarts the wait. Idle means one slice passed with nothing to read, not that all of
// pollMs passed.
Wait waitReadable(int socket, int pollMs) {
    for (;;) {
        if (stopRequested()) return Wait::Failed;
        pollfd p{socket, POLLIN, 0};
        const int ready = ::poll(&p, 1, std::min(pollMs, kStopSliceMilliseconds));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Wait::Failed;
        return ready == 0 ? Wait::Idle : Wait::Ready;
    }
}

// One receive of at most `size` bytes after at most kLogExportIdlePolls empty waits. The bytes
// received, or -1 when the connection ended, failed or stayed silent.
ssize_t receivePiece(int socket, uint8_t* buffer, size_t size, int pollMs) {
    int idle = 0;
    for (;;) {
        switch (waitReadable(socket, pollMs)) {
            case Wait::Failed:
                return -1;
            case Wait::Idle:
                // Counted in slices, so that a stop is heeded between them.
                idle += std::min(pollMs, kStopSliceMilliseconds);
                // Example: with pollMs 1000 and kLogExportIdlePolls 10, silence ends the read once
                // the counted slices add up to 10000 ms, whatever the slice size. The count
                // restarts with each call.
                if (idle >= kLogExportIdlePolls * pollMs) return -1;
                continue;
            case Wait::Ready:
                break;
        }
        const ssize_t n = ::recv(socket, buffer, size, 0);
        if (n < 0 && errno == EINTR) continue;
        // A recv result of 0 (the peer closed) is reported as -1, the same as an error, so callers
        // treat any end of the stream as a failure.
        return n > 0 ? n : -1;
    }
}

}  // namespace

std::string logArchivePath(const std::string& folder, const std::string& address, long long localSeconds) {
    const std::time_t t = static_cast<std::time_t>(localSeconds);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    return folder + "/" + address + "." + stamp + ".tgz";
}

std::chrono::milliseconds logExportTimeLimit(int32_t length, const LogExportLimits& limits) {
    // The rate is clamped to at least 1 so the division is defined, and a negative length counts
    // as zero. Example: a length of 1638400 at 16384 bytes per second gives 60000 + 100000 ms.
    const int64_t rate = std::max<int64_t>(1, int64_t(limits.bytesPerSecond));
    return limits.grace + std::chrono::milliseconds(std::max<int64_t>(0, length) * 1000 / rate);
}

OperationResult exportLog(CMinerInterface& client, const std::string& address, const std::string& folder) {
    // Without a folder the operator abandoned the export: the miner is not contacted.
    if (folder.empty()) return failedBecause("no export folder");
    // Detection runs once here, and its refusal, if any, is returned unchanged. Otherwise the work
    // passes to the overload below with the default limits.
    const DetectedApi api = detectApi(client, address);
    if (auto refused = refusalOf(api)) return *refused;
    return exportLog(client, address, api, folder);
}

OperationResult exportLog(CMinerInterface& client, const std::string& address, const DetectedApi& api,
                          const std::string& folder, const LogExportLimits& limits) {
    if (folder.empty()) return failedBecause("no export folder");
    if (api.version < kLogExportVersion) return notSupported(api);
    // The miner prepares its logs; whether it agrees does not matter to the export.
    configurationItem(client, address, api, config_item::BeforeLogExport, 0);

    OperationResult result;
    // The socket of the exchange, closed whatever way the export ends.
    SentFrame sent = client.sendTypedFrameAs(address, command::ExportLog, nullptr, 0, api.version, api.auxiliary);
    if (!sent) {
        result.reason = connectFailureReason();
        return result;
    }
    // The raw descriptor stays valid only while sent lives, which is until this function returns.
    const int s = sent->get();
    const int pollMs = client.context().replyPollMilliseconds();
    // An export changes nothing on the miner: a stop or a silence is a plain failure, no archive.
    const auto endedReason = [] {
        return std::string(stopRequested() ? "stopped during the export" : "the archive broke off");
    };

    // The archive length: 4 bytes, signed, little-endian.
    std::array<uint8_t, 4> lengthBytes{};
    // The 4 length bytes may arrive across several receives, so the loop continues until all of
    // them are in.
    for (size_t have = 0; have < lengthBytes.size();) {
        const ssize_t n = receivePiece(s, lengthBytes.data() + have, lengthBytes.size() - have, pollMs);
        if (n < 0) {
            // Silence before the first byte, with no stop, counts as no reply at all. A partial
            // length or a stop uses endedReason instead.
            result.reason = have == 0 && !stopRequested() ? std::string(kReasonNoReply) : endedReason();
            return result;
        }
        have += size_t(n);
    }
    // Little-endian assembly: the bytes 01 00 00 00 give 1, and 00 00 00 01 give 16777216.
    const uint32_t word = uint32_t(lengthBytes[0]) | uint32_t(lengthBytes[1]) << 8 | uint32_t(lengthBytes[2]) << 16 |
                          uint32_t(lengthBytes[3]) << 24;
    if (word == kFrameMagic) {
        // A miner that refuses the export answers with a typed reply header, not a length.
        std::array<uint8_t, kFrameHeaderSize> header{};
        std::copy(lengthBytes.begin(), lengthBytes.end(), header.begin());
        size_t have = lengthBytes.size();
        // The header is read as far as it arrives. A short header is turned into an invalid reply
        // just below.
        while (have < header.size()) {
            const ssize_t n = receivePiece(s, header.data() + have, header.size() - have, pollMs);
            if (n < 0) break;
            have += size_t(n);
        }
        const auto reply = parseTypedReply(header.data(), have);
        // A refusal must carry the export type and a nonzero result. A header with result 0
        // refuses nothing, so it is treated as invalid.
        if (have < header.size() || !reply || reply->header.type != command::ExportLog || reply->result() == 0)
            return invalidReply();
        Log(3, "<%s> log export refused with error code %d", address.c_str(), int(reply->result()));
        OperationResult refused = refusedWithCode(
            int(reply->result()), std::string(errorCodeText(reply->result(), client.context().language())));
        refused.status = -1;
        return refused;
    }
    // A word with the top bit set becomes negative; for example, 0xFFFFFFFF gives -1.
    const int32_t length = int32_t(word);
    // A negative length announces no archive: nothing is stored.
    if (length < 0) {
        Log(3, "<%s> log export: invalid archive length %d", address.c_str(), int(length));
        result.reason = format("%s (archive length %d)", kReasonInvalidReply, int(length));
        result.cause = kReasonInvalidReply;
        return result;
    }
    // The deadline is fixed before the file is created, so the time spent creating the file counts
    // against the limit.
    const auto deadline = std::chrono::steady_clock::now() + logExportTimeLimit(length, limits);

    // The file name uses the local time just after the length arrived.
    ArchiveFile file(logArchivePath(folder, address, static_cast<long long>(std::time(nullptr))));
    if (!file.isOpen()) {
        Log(2, "<%s> log export: cannot create a file in %s", address.c_str(), folder.c_str());
        result.reason = "cannot create the archive file";
        return result;
    }
    std::array<uint8_t, kLogExportPiece> piece;
    long long written = 0;
    // The deadline is checked only between pieces, so one receivePiece can run past it by up to
    // its idle limit. The last piece may carry bytes beyond length, and they are appended as well.
    while (written < length) {
        if (std::chrono::steady_clock::now() >= deadline) {
            Log(3, "<%s> log export: time limit after %lld of %d bytes", address.c_str(), written, int(length));
            result.reason = format("archive too slow (%lld of %d bytes in the time limit)", written, int(length));
            result.cause = "archive too slow";
            return result;
        }
        const ssize_t n = receivePiece(s, piece.data(), piece.size(), pollMs);
        if (n < 0 || !file.append(piece.data(), size_t(n))) {
            Log(3, "<%s> log export ended after %lld of %d bytes", address.c_str(), written, int(length));
            result.reason = n < 0 ? endedReason() : std::string("cannot write the archive file");
            return result;
        }
        written += n;
    }
    // Only a successful rename produces the final file. On failure, complete() has already removed
    // the temporary file.
    if (!file.complete()) {
        result.reason = "cannot write the archive file";
        return result;
    }
    result.word = StatusWord::Success;
    result.status = 0;
    return result;
}

}  // namespace tarnix
