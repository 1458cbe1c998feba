/*
 * Runs the status queries of a scan step through the client: legacy four-letter codes on the
 * management port, query words on port 4028, and typed miner-information frames. legacyText and
 * queryText each open one connection, send the text, read into a zeroed buffer of kReplyBufferSize
 * and keep the reply up to its first zero byte. The parsers then fill the MinerRecord from those
 * texts. hardwareCheck runs MT14 (API 3 and below), "summary", "edevs" and "pools" in that order.
 * singleNewMinerInfo and newMinerInfoRetries drive the typed exchanges, and buildFrame sets up one
 * cipher per object on its first call.
 */
#include "status/status_queries.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/strings.h"
#include "protocol/firmware_date.h"
#include "protocol/frame.h"
#include "protocol/socket_io.h"
#include "status/board_pool_parse.h"
#include "status/identity_parse.h"
#include "status/summary_parse.h"
#include "status/typed_reply_parse.h"

namespace tarnix {

namespace {

// The text of a legacy reply begins at byte 6; legacyText skips the bytes before it.
constexpr size_t kLegacyPayloadOffset = 6;
// For API versions below 5, singleNewMinerInfo tries hardwareCheck at most this many times and
// stops at the first success.
constexpr int kHardwareCheckAttempts = 3;
constexpr uint16_t kSummaryQueryPort = 4028;  // "summary", "edevs", "pools"

// Keeps the bytes before the first zero byte, or all `size` bytes when none is zero: "ab\0cd" with
// size 5 gives "ab".
std::string textUntilZero(const uint8_t* bytes, size_t size) {
    const void* zero = std::memchr(bytes, 0, size);
    const size_t n = zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes) : size;
    return std::string(reinterpret_cast<const char*>(bytes), n);
}

}  // namespace

size_t readQueryReply(UniqueFd owned, uint8_t* buffer, size_t size, int pollMs) {
    const int socket = owned.get();
    using Clock = std::chrono::steady_clock;
    // A negative wait becomes 0: the budget is then only the 50 ms tail, and each poll returns at
    // once. With pollMs 200 the read may last at most 10 * 200 + 50 = 2050 ms.
    if (pollMs < 0) pollMs = 0;
    // The whole read has the budget of the short read (10 waits and a 50 ms tail), counted from
    // its start: a miner that trickles its reply cannot stretch it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(10LL * pollMs + kQueryReadTailMilliseconds);
    size_t received = 0;
    while (received < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{socket, POLLIN, 0};
        // Each wait is the shorter of pollMs and the budget left, so no poll runs past the
        // deadline.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, pollMs)));
        // An interrupted poll is retried and does not count as a pause.
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        // A pause of a whole wait after the first bytes ends the reply.
        if (ready == 0) {
            // Before the first byte a quiet wait does not end the read; only the deadline does.
            if (received > 0) break;
            continue;
        }
        const ssize_t n = ::recv(socket, buffer + received, size - received, 0);
        if (n < 0 && errno == EINTR) continue;
        // n == 0 means the miner closed the connection. A recv error also ends the read, and the
        // bytes received so far are returned.
        if (n <= 0) break;
        received += static_cast<size_t>(n);
    }
    return received;
}

StatusQueries::StatusQueries(CMinerInterface& client, ContextProvider context, PositionsProvider positions)
    : client_(client), context_(std::move(context)), positions_(std::move(positions)) {}

ApiIdentity StatusQueries::detectApiVersion(const std::string& address) { return client_.getApiVersion(address); }

// The connection a scan step opens first: the management port, with the client's miner timeout.
MinerQueries::FirstConnection StatusQueries::firstConnection() const {
    return {kManagementPort, client_.context().minerTimeoutMilliseconds()};
}

ApiIdentity StatusQueries::detectApiVersionOn(const std::string& address, UniqueFd connected) {
    return client_.getApiVersion(address, std::move(connected));
}

Result<std::string, QueryFailure> StatusQueries::legacyText(const std::string& address, const char* code) {
    Connection s = client_.connect(address, kManagementPort);
    if (!s) return Unexpected(QueryFailure::Unreachable);
    sendAll(s->get(), code, std::strlen(code));
    std::vector<uint8_t> reply(kReplyBufferSize, 0);
    // readReplyOnce takes over the connection.
    const size_t n = client_.readReplyOnce(std::move(*s), reply.data(), reply.size());
    if (n == 0) return Unexpected(QueryFailure::NoReply);
    // A reply of 1 to 6 bytes counts as answered, with empty text, rather than as NoReply.
    if (n <= kLegacyPayloadOffset) return std::string();
    return textUntilZero(reply.data() + kLegacyPayloadOffset, n - kLegacyPayloadOffset);
}

// Like legacyText, but the text starts at byte 0. The read ends when the miner pauses for one poll
// wait of the context.
Result<std::string, QueryFailure> StatusQueries::queryText(const std::string& address, const char* word) {
    Connection s = client_.connect(address, kSummaryQueryPort);
    if (!s) return Unexpected(QueryFailure::Unreachable);
    sendAll(s->get(), word, std::strlen(word));
    std::vector<uint8_t> reply(kReplyBufferSize, 0);
    const size_t n =
        readQueryReply(std::move(*s), reply.data(), reply.size(), client_.context().replyPollMilliseconds());
    if (n == 0) return Unexpected(QueryFailure::NoReply);
    return textUntilZero(reply.data(), n);
}

// A failed MT14 is passed over unless the miner was unreachable; the identity cells are then left
// unparsed. Any MT15 failure ends the query, and the API version is not used. The positions
// snapshot is held by its shared_ptr while parseMac reads it.
QueryResult StatusQueries::legacyMinerInfo(const std::string& address, MinerRecord& record, int) {
    const auto identity = legacyText(address, "MT14");
    if (identity) parseIdentityDashForm(*identity, record);
    else if (identity.error() == QueryFailure::Unreachable) return Unexpected(identity.error());
    const auto mac = legacyText(address, "MT15");
    if (!mac) return Unexpected(mac.error());
    const auto positions = positions_();
    parseMac(*mac, record, positions.get());
    return {};
}

Result<MinerQueries::PowerSupply, QueryFailure> StatusQueries::hardwareQuery(const std::string& address,
                                                                             MinerRecord& record, int apiVersion) {
    PowerSupply supply;
    // Above API version 3 no MT17 is sent, and the PowerSupply is returned as default-constructed.
    if (apiVersion > 3) return supply;
    const auto text = legacyText(address, "MT17");
    if (!text) return Unexpected(text.error());
    parsePowerSupplyMt17(*text, record, supply.power, supply.status, context_().language);
    return supply;
}

// modelVersion stays empty above API 3 and when MT14 gave no reply. "summary" and "pools" must
// answer, while an "edevs" failure other than Unreachable is passed over. A "pools" failure still
// leaves the summary cells already set in the record.
QueryResult StatusQueries::hardwareCheck(const std::string& address, MinerRecord& record, double power,
                                         int apiVersion) {
    std::string modelVersion;
    if (apiVersion <= 3) {
        const auto identity = legacyText(address, "MT14");
        if (identity) modelVersion = modelVersionText(*identity);
        else if (identity.error() == QueryFailure::Unreachable) return Unexpected(identity.error());
    }
    // One context snapshot serves the whole summary parse.
    const ParseContext context = context_();
    const auto summary = queryText(address, "summary");
    if (!summary) return Unexpected(summary.error());
    parseSummary(*summary, record, modelVersion, power, context);
    const auto boards = queryText(address, "edevs");
    if (boards) parseBoardList(*boards, record);
    else if (boards.error() == QueryFailure::Unreachable) return Unexpected(boards.error());
    const auto pools = queryText(address, "pools");
    if (!pools) return Unexpected(pools.error());
    parsePoolList(*pools, record);
    return {};
}

// Detects the API identity afresh with its own exchange before asking for the date.
int StatusQueries::firmwareDate(const std::string& address) {
    const CMinerInterface::ApiIdentity identity = client_.getApiVersion(address);
    return firmwareDate(address, identity.version, identity.auxiliary);
}

int StatusQueries::firmwareDate(const std::string& address, int apiVersion, uint32_t apiData) {
    return queryFirmwareDate(client_, address, apiVersion, apiData);
}

// The date query is an exchange of its own before MT18 is sent; the framing is looked up with API
// version 0.
OperationResult StatusQueries::suspendMiningLegacy(const std::string& address) {
    // The catalogue frames MT18 by firmware date alone (whatever the API version).
    const auto framing = legacyFraming(legacy::SuspendMining, 0, firmwareDate(address));
    return client_.legacyCommand(address, framing->form, legacy::SuspendMining,
                                 client_.legacyCredentialText(framing->credential), "");
}

QueryResult StatusQueries::singleNewMinerInfo(const std::string& address, MinerRecord& record, int apiVersion) {
    // Set first, so every early return below leaves Status at Failed.
    record.set(column::Status, internalWord(StatusWord::Failed));
    // The type follows the API version: 4 gives MinerInformation, 6 gives MinerStatusOld, 9 gives
    // MinerStatus.
    const uint32_t type = apiVersion < 5   ? command::MinerInformation
                          : apiVersion < 8 ? command::MinerStatusOld
                                           : command::MinerStatus;
    SentFrame sent = client_.sendTypedFrame(address, type, nullptr, 0, &record);
    if (!sent) return Unexpected(QueryFailure::Unreachable);
    auto word = client_.receiveTypedResult(std::move(*sent), type, record);
    if (!word) return Unexpected(QueryFailure::BadReply);
    // From API 5 the reply's own status word goes into Status.
    if (apiVersion >= 5) {
        record.set(column::Status, std::move(*word));
        return {};
    }
    const Language lang = context_().language;
    record.set(column::Status, text(TextId::WordFault, lang));
    // Below API 5, Status stays at the fault word unless a hardware check succeeds. Each attempt
    // reruns all its queries into the record, and the result is done either way.
    for (int i = 0; i < kHardwareCheckAttempts; ++i) {
        if (hardwareCheck(address, record, 0.0, apiVersion)) {
            record.set(column::Status, text(TextId::WordRunning, lang));
            break;
        }
    }
    return {};
}

QueryResult StatusQueries::newMinerInfo(const std::string& address, MinerRecord& record, int apiVersion) {
    return newMinerInfoRetries(address, record, apiVersion, 0);
}

// attemptsMade counts attempts already spent, and a negative count starts at 0. When it reaches
// kNewMinerInfoAttempts no attempt runs and the initial BadReply is returned.
QueryResult StatusQueries::newMinerInfoRetries(const std::string& address, MinerRecord& record, int apiVersion,
                                               int attemptsMade) {
    QueryResult last = Unexpected(QueryFailure::BadReply);
    for (int attempt = std::max(attemptsMade, 0); attempt < kNewMinerInfoAttempts; ++attempt) {
        // A bad packet of an earlier attempt must not condemn a later good one.
        record.set(column::CommState, std::string());
        last = singleNewMinerInfo(address, record, apiVersion);
        // Success needs both a reply that was read and a record that goodMinerInfo accepts.
        if (last && goodMinerInfo(record)) return last;
    }
    // A last attempt that was read but not good becomes BadReply, while a failed last attempt
    // returns its own failure, such as Unreachable.
    if (last) return Unexpected(QueryFailure::BadReply);  // read, but not good
    return last;
}

int StatusQueries::connectTimeoutMilliseconds() const { return client_.context().minerTimeoutMilliseconds(); }

int StatusQueries::replyPollMilliseconds() const { return client_.context().replyPollMilliseconds(); }

// Version and auxiliary come from the record already stored for the address; without one the
// identity is default-constructed.
ApiIdentity StatusQueries::knownIdentity(const std::string& address) const {
    ApiIdentity known;
    if (auto entry = client_.context().lookupRecord(address)) {
        known.version = parseLeadingInt(entry->get(column::ApiVer));
        known.auxiliary = parseHexText(entry->get(column::ApiData));
    }
    return known;
}

std::optional<size_t> StatusQueries::buildFrame(const std::string& address, uint32_t type, ApiIdentity api,
                                                uint8_t* out) const {
    // call_once builds the cipher from the protocol constants on the first call only, even when
    // first calls overlap; later calls reuse it.
    std::call_once(cipherOnce_, [this] {
        const ProtocolConstants constants = client_.context().protocolConstants();
        cipher_ = std::make_unique<FrameCipher>(constants.frameKeyA, constants.frameKeyB);
    });
    const ProtocolContext& context = client_.context();
    // The login text carries the current time in seconds, the account name and password, and the
    // API version and auxiliary number.
    const std::string login = buildLoginText(address, static_cast<long long>(std::time(nullptr)), context.accountName(),
                                             context.accountPassword(), api.version, api.auxiliary);
    const std::optional<size_t> length = buildTypedFrame(out, type, login, nullptr, 0);
    // The key is chosen by API version and frame type. A failed build or encipher gives nullopt,
    // otherwise the frame length.
    if (!length || !cipher_->encipher(frameKeyFor(api.version, type), out, *length)) return std::nullopt;
    return length;
}

Result<std::string, ReplyFailure> StatusQueries::interpretMinerInformation(const uint8_t* reply, size_t received,
                                                                           uint32_t type, MinerRecord& record) const {
    return client_.interpretTypedReply(reply, received, type, record);
}

}  // namespace tarnix
