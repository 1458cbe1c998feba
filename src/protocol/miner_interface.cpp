/*
 * Carries out the miner client's exchanges. It builds and enciphers typed frames that carry a
 * login text, connects to the management port, reads and judges replies, detects a miner's API
 * version, and builds and sends legacy frames for older firmware. A typed command goes through
 * sendTypedFrame (version and API data taken from a record) or sendTypedFrameAs, then connect,
 * then readReplyUntilComplete and interpretCommandReply or interpretTypedReply. The socket moves
 * along as a UniqueFd that the reader finally receives. Detection sends a type-0 frame and falls
 * back to a legacy probe, and typedOnlyCommand uses the detected version to decide whether to send
 * at all.
 */
#include "protocol/miner_interface.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "common/log.h"
#include "common/strings.h"
#include "protocol/socket_io.h"

namespace tarnix {
namespace {

long long nowSeconds() { return static_cast<long long>(std::time(nullptr)); }

// The version and API data are parsed from the record's text columns on every send, so an updated
// record affects the next frame.
int recordVersion(const MinerRecord& record) { return parseLeadingInt(record.get(column::ApiVer)); }
uint32_t recordApiData(const MinerRecord& record) { return parseHexText(record.get(column::ApiData)); }

}  // namespace

CMinerInterface::CMinerInterface(const ProtocolContext& context) : context_(context) {
    const ProtocolConstants constants = context.protocolConstants();
    cipher_ = std::make_unique<FrameCipher>(constants.frameKeyA, constants.frameKeyB);
    legacyScrambleKey_ = constants.legacyScrambleKey;
    maintenanceCredential_ = constants.maintenanceCredential;
}

namespace {
// Counts shortages from every CMinerInterface used on this thread. localShortages_ counts those of
// one instance across all threads.
thread_local uint64_t tLocalShortages = 0;
}

uint64_t CMinerInterface::localShortagesOnThisThread() { return tLocalShortages; }

Connection CMinerInterface::connect(std::string_view address, uint16_t port) const {
    // A stopped operation starts no new exchange.
    if (stopRequested()) return Unexpected(ConnectFailure::Peer);
    Connection connection = connectWithTimeout(address, port, context_.minerTimeoutMilliseconds());
    // Only LocalResources failures are counted. errno is read at once, before the logging below
    // can change it, and this relies on it still holding the failed connect's error.
    if (connection || connection.error() != ConnectFailure::LocalResources) return connection;
    const int error = errno;
    ++tLocalShortages;
    localShortages_.fetch_add(1, std::memory_order_relaxed);
    lastLocalShortageError_.store(error, std::memory_order_relaxed);
    Log(3, "<%.*s> no connection to port %u: %s (local shortage)", int(address.size()), address.data(), unsigned(port),
        std::strerror(error));
    return connection;
}

SentFrame CMinerInterface::sendTypedFrame(std::string_view address, uint32_t type, const void* data, size_t dataLength,
                                          const MinerRecord* record, UniqueFd connected) const {
    // Both values stay 0 when there is neither a given record nor one in the context's list. A
    // given record takes precedence over the list.
    int version = 0;
    uint32_t apiData = 0;
    if (record != nullptr) {
        version = recordVersion(*record);
        apiData = recordApiData(*record);
    } else if (auto entry = context_.lookupRecord(address)) {
        version = recordVersion(*entry);
        apiData = recordApiData(*entry);
    }
    return sendTypedFrameAs(address, type, data, dataLength, version, apiData, std::move(connected));
}

SentFrame CMinerInterface::sendTypedFrameAs(std::string_view address, uint32_t type, const void* data,
                                            size_t dataLength, int apiVersion, uint32_t apiData,
                                            UniqueFd connected) const {
    const std::string login =
        buildLoginText(address, nowSeconds(), context_.accountName(), context_.accountPassword(), apiVersion, apiData);
    // A frame that cannot hold its text and data is refused before any connection is made.
    if (login.size() + (data != nullptr ? dataLength : 0) > kFramePayloadMax) {
        Log(3, "<%.*s> frame of type %u too long", int(address.size()), address.data(), type);
        return Unexpected(SendFailure::NotFramed);
    }
    std::array<uint8_t, kFrameBufferSize> frame;
    const std::optional<size_t> length = buildTypedFrame(frame.data(), type, login, data, dataLength);
    // frameKeyFor chooses the key from the version and type. encipher refuses a length that is not
    // a multiple of 16, so such a frame is refused before any connection.
    if (!length || !cipher_->encipher(frameKeyFor(apiVersion, type), frame.data(), *length))
        return Unexpected(SendFailure::NotFramed);
    // A caller-supplied connection, as detection passes in, is reused and no new connection is
    // made.
    if (!connected) {
        Connection made = connect(address, kManagementPort);
        if (!made) return Unexpected(SendFailure::NotConnected);
        connected = std::move(*made);
    }
    // A failed send shows as a missing reply to the reader.
    sendAll(connected.get(), frame.data(), *length);
    return connected;
}

// Both readers take ownership of the socket, so it leaves this object with the call.
size_t CMinerInterface::readReplyOnce(UniqueFd socket, uint8_t* buffer, size_t size) const {
    return tarnix::readReplyOnce(std::move(socket), buffer, size, context_.replyPollMilliseconds());
}

ReceivedReply CMinerInterface::readReplyUntilComplete(UniqueFd socket, uint8_t* buffer, size_t size, int polls) const {
    return tarnix::readReplyUntilComplete(std::move(socket), buffer, size, polls, context_.replyPollMilliseconds());
}

std::optional<TypedReply> CMinerInterface::checkedReply(const uint8_t* bytes, size_t received, uint32_t type,
                                                        MinerRecord& record) const {
    auto reply = parseTypedReply(bytes, received);
    if (reply) {
        const std::string& ip = record.get(column::Ip);
        Log(3, "<%s> %.*s", ip.c_str(), int(reply->payload.size()), reply->payload.data());
    }
    // The payload is logged before validation, so rejected replies appear in the log too. A failed
    // type-0 reply does not mark the record, because detection judges those replies itself.
    if (!reply || reply->header.magic != kFrameMagic || reply->header.type != type) {
        if (type != 0) record.set(column::CommState, text(TextId::ProtocolInvalidPacket, context_.language()));
        return std::nullopt;
    }
    return reply;
}

CMinerInterface::CommandReply CMinerInterface::interpretCommandReply(const uint8_t* bytes, size_t received,
                                                                     uint32_t type, MinerRecord& record) const {
    const auto reply = checkedReply(bytes, received, type, record);
    // Status -1 means no valid reply arrived. Status 0 means a valid reply was judged, whether it
    // succeeded or not.
    if (!reply) return {StatusWord::Failed, -1};
    // The detection reads type-0 replies itself; here a valid one only counts as answered.
    if (type == command::ApiVersion) return {StatusWord::Failed, 0};
    if (reply->result() == 0) return {StatusWord::Success, 0};
    // A nonzero result code is turned into text in the record's status description, in the
    // context's language.
    record.set(column::StatusDescription, errorCodeText(reply->result(), context_.language()));
    return {StatusWord::Failed, 0};
}

Result<std::string, ReplyFailure> CMinerInterface::interpretTypedReply(const uint8_t* bytes, size_t received,
                                                                       uint32_t type, MinerRecord& record) const {
    switch (type) {
        case command::MinerInformation:
        case command::MinerStatusOld:
        case command::MinerStatus: {
            const auto reply = checkedReply(bytes, received, type, record);
            if (!reply) return Unexpected(ReplyFailure::Invalid);
            auto word = context_.interpretMinerInformation(type, *reply, record);
            // An empty word from the miner information parser is replaced by the Failed word, so
            // that success is not an empty string.
            if (word && word->empty()) *word = internalWord(StatusWord::Failed);
            return word;
        }
        default: {
            const CommandReply judged = interpretCommandReply(bytes, received, type, record);
            // Only a missing or malformed reply becomes ReplyFailure. A valid reply carrying an
            // error code yields the Failed word.
            if (judged.status != 0) return Unexpected(ReplyFailure::Invalid);
            return std::string(internalWord(judged.word));
        }
    }
}

Result<std::string, ReplyFailure> CMinerInterface::receiveTypedResult(UniqueFd socket, uint32_t type,
                                                                      MinerRecord& record) const {
    std::array<uint8_t, kReplyBufferSize> buffer{};
    // Firmware transfer waits ten times longer; at 1000 ms per poll that is 100 s instead of 10 s.
    const int polls = type == command::FirmwareTransfer ? 100 : 10;
    const ReceivedReply read = readReplyUntilComplete(std::move(socket), buffer.data(), buffer.size(), polls);
    return interpretTypedReply(buffer.data(), read.received, type, record);
}

OperationResult CMinerInterface::receiveCommandResult(UniqueFd socket, uint32_t type) const {
    std::array<uint8_t, kReplyBufferSize> buffer{};
    const int polls = type == command::FirmwareTransfer ? 100 : 10;
    const ReceivedReply read = readReplyUntilComplete(std::move(socket), buffer.data(), buffer.size(), polls);
    // The scratch record absorbs the CommState and StatusDescription writes, and they are then
    // discarded.
    MinerRecord scratch;
    const CommandReply judged = interpretCommandReply(buffer.data(), read.received, type, scratch);
    OperationResult result;
    result.word = judged.word;
    result.status = judged.status;
    return result;
}

OperationResult CMinerInterface::sendTypedCommandImpl(std::string_view address, uint32_t type, std::string_view text,
                                                      bool renew) const {
    SentFrame sent = Unexpected(SendFailure::NotConnected);
    // When renew is set, the version is detected again right before sending instead of being read
    // from the record. An unreachable miner returns the default result without sending anything.
    if (renew) {
        const auto fresh = detectApiVersion(address);
        if (!fresh) return OperationResult{};
        sent = sendTypedFrameAs(address, type, text.data(), text.size(), fresh->version, fresh->auxiliary);
    } else {
        sent = sendTypedFrame(address, type, text.data(), text.size());
    }
    if (!sent) return OperationResult{};
    return receiveCommandResult(std::move(*sent), type);
}

OperationResult CMinerInterface::sendTypedCommand(std::string_view address, uint32_t type,
                                                  std::string_view text) const {
    // Only SetStaticAddress re-detects on this path.
    return sendTypedCommandImpl(address, type, text, type == command::SetStaticAddress);
}

OperationResult CMinerInterface::sendTypedCommand(std::string_view address, uint32_t type) const {
    // Only Reboot re-detects on this path.
    return sendTypedCommandImpl(address, type, {}, type == command::Reboot);
}

ApiDetection CMinerInterface::detectApiOnce(std::string_view address, UniqueFd connected) const {
    ApiDetection result;
    result.attempts = 1;
    // The probe is a typed frame like any other: its login text follows the record list entry
    // (five fields for a version 14 miner seen before); type 0 always goes with key A.
    SentFrame sent = sendTypedFrame(address, command::ApiVersion, nullptr, 0, nullptr, std::move(connected));
    if (!sent) {
        result.answer = ApiAnswer::Unreachable;
        return result;
    }
    std::array<uint8_t, kReplyBufferSize> reply{};
    const size_t received = readReplyOnce(std::move(*sent), reply.data(), reply.size());
    // anyBytes records whether either probe drew any reply. It separates Invalid (something came
    // back, but nothing valid) from Silent.
    bool anyBytes = received > 0;
    if (received > 0) {
        if (auto detected = interpretVersionReply(reply.data(), received)) {
            // A valid typed answer ends the attempt, even one without a usable version.
            if (detected->version < 1) {
                result.answer = ApiAnswer::Invalid;
                return result;
            }
            result.answer = ApiAnswer::Version;
            result.version = detected->version;
            result.auxiliary = detected->auxiliary;
            return result;
        }
    }
    // No valid typed answer: ask the way old firmware understands.
    const std::vector<uint8_t> probe = buildLegacyShort(legacy::ApiVersionProbe);
    // The buffer is cleared so that leftover bytes from the typed reply cannot be parsed as part
    // of the legacy reply.
    reply.fill(0);
    const size_t legacyReceived = sendLegacy(address, probe, reply.data(), reply.size());
    if (legacyReceived > 0) {
        anyBytes = true;
        if (auto byte6 = legacyOutcomeByte(reply.data(), legacyReceived)) {
            // Byte 6 is read as signed, so values 0x80 to 0xFF become negative and are rejected
            // just like 0.
            const int version = int(int8_t(*byte6));
            if (version >= 1) {
                result.answer = ApiAnswer::Version;
                result.version = version;
                return result;
            }
        }
    }
    result.answer = anyBytes ? ApiAnswer::Invalid : ApiAnswer::Silent;
    return result;
}

ApiDetection CMinerInterface::detectApiBudgeted(std::string_view address, UniqueFd connected) const {
    // The overall budget is the reply poll multiplied by kDetectionBudgetPolls, checked against a
    // steady clock.
    const auto budget = std::chrono::milliseconds(int64_t(context_.replyPollMilliseconds()) * kDetectionBudgetPolls);
    const auto start = std::chrono::steady_clock::now();
    ApiDetection result;
    for (int attempt = 0; attempt < kDetectionAttempts; ++attempt) {
        // The count is carried across attempts because each call to detectApiOnce resets attempts
        // to 1.
        const int attempts = result.attempts;
        // Only the first attempt may use the caller's connection, because that attempt consumes
        // it. Later attempts connect afresh.
        result = detectApiOnce(address, attempt == 0 ? std::move(connected) : UniqueFd());
        result.attempts = attempts + 1;
        // Only a host that answered something, but nothing valid, may do better on a second try.
        if (result.answer != ApiAnswer::Invalid) break;
        // The budget is checked only after an attempt finishes, so an attempt started just before
        // the limit can run past it.
        if (std::chrono::steady_clock::now() - start >= budget || stopRequested()) break;
    }
    // Failed detections report version 0, so version checks such as ">= 4" reject them.
    if (result.answer == ApiAnswer::Invalid || result.answer == ApiAnswer::Silent) result.version = 0;
    return result;
}

Result<CMinerInterface::ApiIdentity, ApiAnswer> CMinerInterface::detectApiVersion(std::string_view address) const {
    const ApiDetection detection = detectApiOnce(address);
    if (detection.answer == ApiAnswer::Unreachable) return Unexpected(ApiAnswer::Unreachable);
    // This is a single attempt, with no retry or budget, and Unreachable is its only error. A
    // silent or invalid host gives version 0, and its auxiliary value is kept only when answered()
    // holds.
    return ApiIdentity{detection.version, detection.answered() ? detection.auxiliary : 0};
}

CMinerInterface::ApiIdentity CMinerInterface::getApiVersion(std::string_view address, UniqueFd connected) const {
    const ApiDetection detection = detectApiBudgeted(address, std::move(connected));
    return {detection.version, detection.answered() ? detection.auxiliary : 0};
}

// A full budgeted detection runs on every call. A version of 0 from a failed detection counts as
// not speaking typed frames.
bool CMinerInterface::speaksTypedFrames(std::string_view address) const { return getApiVersion(address).version >= 4; }

std::vector<uint8_t> CMinerInterface::buildLegacyFrame(std::string_view code, std::string_view address,
                                                       std::string_view credential, std::string_view data) const {
    // The login text is scrambled with the legacy key before being framed together with the code
    // and data.
    const std::string block =
        scrambleLegacyBlock(buildLegacyLoginText(address, nowSeconds(), credential), legacyScrambleKey_);
    return buildLegacyVersion2(code, block, data);
}

std::string CMinerInterface::standardLegacyCredential(int firmwareDate) const {
    return tarnix::standardLegacyCredential(firmwareDate, maintenanceCredential_);
}

size_t CMinerInterface::sendLegacy(std::string_view address, const std::vector<uint8_t>& frame, uint8_t* reply,
                                   size_t size) const {
    Connection s = connect(address, kManagementPort);
    // Returns 0 for no connection, a failed send or an empty reply alike, so callers cannot tell
    // these cases apart.
    if (!s || !sendAll(s->get(), frame.data(), frame.size())) return 0;
    return readReplyOnce(std::move(*s), reply, size);
}

OperationResult CMinerInterface::legacyCommand(std::string_view address, LegacyForm form, std::string_view code,
                                               std::string_view credential, std::string_view data) const {
    OperationResult result;
    std::vector<uint8_t> frame;
    switch (form) {
        case LegacyForm::Short:
            frame = buildLegacyShort(code);
            break;
        case LegacyForm::Version1:
            frame = buildLegacyVersion1(code, data);
            break;
        case LegacyForm::Version2:
            frame = buildLegacyFrame(code, address, credential, data);
            break;
    }
    // An empty frame means the builder refused the code or data, and the default result is
    // returned without sending anything.
    if (frame.empty()) return result;
    std::array<uint8_t, kReplyBufferSize> reply{};
    const size_t received = sendLegacy(address, frame, reply.data(), reply.size());
    if (received == 0) return result;
    // Status 0 records only that some reply came back. The word becomes Success only when byte 6
    // is present and nonzero.
    result.status = 0;
    // Byte 6 is read only from a reply of the shape the miners give it.
    const auto byte6 = legacyOutcomeOf(reply.data(), received, code);
    if (byte6 && *byte6 != 0) result.word = StatusWord::Success;
    return result;
}

std::string CMinerInterface::legacyCredentialText(LegacyCredential credential) const {
    switch (credential) {
        case LegacyCredential::None:
            return {};
        case LegacyCredential::Root:
            return std::string(kRootCredential);
        case LegacyCredential::Maintenance:
            return maintenanceCredential_;
        case LegacyCredential::Administrator:
            return context_.administratorAccount();
    }
    // Reached only for a value outside the enumerators, and returns an empty credential.
    return {};
}

OperationResult CMinerInterface::sendLegacyCommand(std::string_view address, std::string_view code, int apiVersion,
                                                   int firmwareDate, std::string_view data) const {
    const auto framing = legacyFraming(code, apiVersion, firmwareDate);
    // With no framing for this code, version and firmware date, or when the command is not
    // allowed, nothing is sent and the default result is returned.
    if (!framing || !legacyCommandAllowed(code, apiVersion)) return OperationResult{};
    return legacyCommand(address, framing->form, code, legacyCredentialText(framing->credential), data);
}

OperationResult CMinerInterface::setConfigurationItem(std::string_view address, int item, int value) const {
    // The text has the form "item=value"; for example, item 5 with value 0 gives "5=0".
    return typedOnlyCommand(address, command::ConfigurationItem, format("%d=%d", item, value));
}

OperationResult CMinerInterface::setConfigurationItem(std::string_view address, int item,
                                                      std::string_view value) const {
    return typedOnlyCommand(address, command::ConfigurationItem,
                            format("%d=%.*s", item, int(value.size()), value.data()));
}

OperationResult CMinerInterface::typedOnlyCommand(std::string_view address, uint32_t type,
                                                  std::string_view text) const {
    // Every call runs a budgeted detection first, and versions below 4 send nothing.
    const int version = getApiVersion(address).version;
    if (version < 4 || !typedCommandAllowed(type, version)) return OperationResult{};
    if (type == command::ConfigurationItem) {
        // The item number is the leading integer of the text, so "5=0" gives 5. An item without a
        // known minimum version is refused.
        const auto minimum = configurationItemMinimumVersion(parseLeadingInt(text));
        if (!minimum || version < *minimum) return OperationResult{};
    }
    // Empty text goes to the no-text overload, which re-detects the version when the type is
    // Reboot.
    if (text.empty()) return sendTypedCommand(address, type);
    return sendTypedCommand(address, type, text);
}

}  // namespace tarnix
