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

constexpr size_t kLegacyPayloadOffset = 6;
constexpr int kHardwareCheckAttempts = 3;
constexpr uint16_t kSummaryQueryPort = 4028;  // "summary", "edevs", "pools"

std::string textUntilZero(const uint8_t* bytes, size_t size) {
    const void* zero = std::memchr(bytes, 0, size);
    const size_t n = zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes) : size;
    return std::string(reinterpret_cast<const char*>(bytes), n);
}

}  // namespace

size_t readQueryReply(UniqueFd owned, uint8_t* buffer, size_t size, int pollMs) {
    const int socket = owned.get();
    using Clock = std::chrono::steady_clock;
    if (pollMs < 0) pollMs = 0;
    // The whole read has the budget of the short read (10 waits and a 50 ms tail), counted from
    // its start: a miner that trickles its reply cannot stretch it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(10LL * pollMs + kQueryReadTailMilliseconds);
    size_t received = 0;
    while (received < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{socket, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, pollMs)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        // A pause of a whole wait after the first bytes ends the reply.
        if (ready == 0) {
            if (received > 0) break;
            continue;
        }
        const ssize_t n = ::recv(socket, buffer + received, size - received, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        received += static_cast<size_t>(n);
    }
    return received;
}

StatusQueries::StatusQueries(CMinerInterface& client, ContextProvider context, PositionsProvider positions)
    : client_(client), context_(std::move(context)), positions_(std::move(positions)) {}

int StatusQueries::detectApiVersion(const std::string& address, uint32_t& aux) {
    const CMinerInterface::ApiIdentity identity = client_.getApiVersion(address);
    aux = identity.auxiliary;
    return identity.version;
}

MinerQueries::FirstConnection StatusQueries::firstConnection() const {
    return {kManagementPort, client_.context().minerTimeoutMilliseconds()};
}

int StatusQueries::detectApiVersionOn(const std::string& address, UniqueFd connected, uint32_t& aux) {
    const CMinerInterface::ApiIdentity identity = client_.getApiVersion(address, std::move(connected));
    aux = identity.auxiliary;
    return identity.version;
}

int StatusQueries::legacyText(const std::string& address, const char* code, std::string& text, bool& arrived) {
    arrived = false;
    text.clear();
    Connection s = client_.connect(address, kManagementPort);
    if (!s) return -1;
    sendAll(s->get(), code, std::strlen(code));
    std::vector<uint8_t> reply(kReplyBufferSize, 0);
    const size_t n = client_.readReplyOnce(std::move(*s), reply.data(), reply.size());
    if (n > 0) {
        arrived = true;
        if (n > kLegacyPayloadOffset)
            text = textUntilZero(reply.data() + kLegacyPayloadOffset, n - kLegacyPayloadOffset);
    }
    return 0;
}

int StatusQueries::queryText(const std::string& address, const char* word, std::string& text, bool& arrived) {
    arrived = false;
    text.clear();
    Connection s = client_.connect(address, kSummaryQueryPort);
    if (!s) return -1;
    sendAll(s->get(), word, std::strlen(word));
    std::vector<uint8_t> reply(kReplyBufferSize, 0);
    const size_t n =
        readQueryReply(std::move(*s), reply.data(), reply.size(), client_.context().replyPollMilliseconds());
    if (n > 0) {
        arrived = true;
        text = textUntilZero(reply.data(), n);
    }
    return 0;
}

int StatusQueries::legacyMinerInfo(const std::string& address, MinerRecord& record, int) {
    std::string text;
    bool arrived = false;
    if (legacyText(address, "MT14", text, arrived) != 0) return -1;
    if (arrived) parseIdentityDashForm(text, record);
    if (legacyText(address, "MT15", text, arrived) != 0) return -1;
    if (!arrived) return -1;
    const auto positions = positions_();
    parseMac(text, record, positions.get());
    return 0;
}

int StatusQueries::hardwareQuery(const std::string& address, MinerRecord& record, double& power, std::string& status,
                                 int apiVersion) {
    if (apiVersion > 3) return 0;
    std::string text;
    bool arrived = false;
    if (legacyText(address, "MT17", text, arrived) != 0 || !arrived) return -1;
    parsePowerSupplyMt17(text, record, power, status, context_().language);
    return 0;
}

int StatusQueries::hardwareCheck(const std::string& address, MinerRecord& record, double power, int apiVersion) {
    std::string modelVersion;
    std::string text;
    bool arrived = false;
    if (apiVersion <= 3) {
        if (legacyText(address, "MT14", text, arrived) != 0) return -1;
        if (arrived) modelVersion = modelVersionText(text);
    }
    const ParseContext context = context_();
    if (queryText(address, "summary", text, arrived) != 0 || !arrived) return -1;
    parseSummary(text, record, modelVersion, power, context);
    if (queryText(address, "edevs", text, arrived) != 0) return -1;
    if (arrived) parseBoardList(text, record);
    if (queryText(address, "pools", text, arrived) != 0) return -1;
    if (!arrived) return -1;
    parsePoolList(text, record);
    return 0;
}

int StatusQueries::firmwareDate(const std::string& address) {
    const CMinerInterface::ApiIdentity identity = client_.getApiVersion(address);
    return firmwareDate(address, identity.version, identity.auxiliary);
}

int StatusQueries::firmwareDate(const std::string& address, int apiVersion, uint32_t apiData) {
    return queryFirmwareDate(client_, address, apiVersion, apiData);
}

OperationResult StatusQueries::suspendMiningLegacy(const std::string& address) {
    // The catalogue frames MT18 by firmware date alone (whatever the API version).
    const auto framing = legacyFraming(legacy::SuspendMining, 0, firmwareDate(address));
    return client_.legacyCommand(address, framing->form, legacy::SuspendMining,
                                 client_.legacyCredentialText(framing->credential), "");
}

int StatusQueries::singleNewMinerInfo(const std::string& address, std::string& status, MinerRecord& record,
                                      int apiVersion) {
    status = internalWord(StatusWord::Failed);
    const uint32_t type = apiVersion < 5   ? command::MinerInformation
                          : apiVersion < 8 ? command::MinerStatusOld
                                           : command::MinerStatus;
    SentFrame sent = client_.sendTypedFrame(address, type, nullptr, 0, &record);
    if (!sent) return -1;
    const int result = client_.receiveTypedResult(std::move(*sent), type, status, record);
    if (apiVersion < 5 && result == 0) {
        const Language lang = context_().language;
        status = std::string(text(TextId::WordFault, lang));
        for (int i = 0; i < kHardwareCheckAttempts; ++i) {
            if (hardwareCheck(address, record, 0.0, apiVersion) == 0) {
                status = std::string(text(TextId::WordRunning, lang));
                break;
            }
        }
    }
    return result;
}

int StatusQueries::newMinerInfo(const std::string& address, std::string& status, MinerRecord& record, int apiVersion) {
    return newMinerInfoRetries(address, status, record, apiVersion, 0);
}

int StatusQueries::newMinerInfoRetries(const std::string& address, std::string& status, MinerRecord& record,
                                       int apiVersion, int attemptsMade) {
    for (int attempt = std::max(attemptsMade, 0); attempt < kNewMinerInfoAttempts; ++attempt) {
        // A bad packet of an earlier attempt must not condemn a later good one.
        record.set(column::CommState, std::string());
        const int result = singleNewMinerInfo(address, status, record, apiVersion);
        if (goodMinerInfo(result, record)) return result;
    }
    return -1;
}

int StatusQueries::connectTimeoutMilliseconds() const { return client_.context().minerTimeoutMilliseconds(); }

int StatusQueries::replyPollMilliseconds() const { return client_.context().replyPollMilliseconds(); }

void StatusQueries::knownIdentity(const std::string& address, int& apiVersion, uint32_t& apiData) const {
    apiVersion = 0;
    apiData = 0;
    if (auto entry = client_.context().lookupRecord(address)) {
        apiVersion = parseLeadingInt(entry->get(column::ApiVer));
        apiData = parseHexText(entry->get(column::ApiData));
    }
}

int StatusQueries::buildFrame(const std::string& address, uint32_t type, int apiVersion, uint32_t apiData,
                              uint8_t* out) const {
    std::call_once(cipherOnce_, [this] {
        const ProtocolConstants constants = client_.context().protocolConstants();
        cipher_ = std::make_unique<FrameCipher>(constants.frameKeyA, constants.frameKeyB);
    });
    const ProtocolContext& context = client_.context();
    const std::string login = buildLoginText(address, static_cast<long long>(std::time(nullptr)), context.accountName(),
                                             context.accountPassword(), apiVersion, apiData);
    const int length = buildTypedFrame(out, type, login, nullptr, 0);
    if (length < 0 || !cipher_->encipher(frameKeyFor(apiVersion, type), out, size_t(length))) return -1;
    return length;
}

int StatusQueries::interpretMinerInformation(const uint8_t* reply, size_t received, uint32_t type, std::string& status,
                                             MinerRecord& record) const {
    status = internalWord(StatusWord::Failed);
    return client_.interpretTypedReply(reply, received, type, status, record);
}

}  // namespace tarnix
