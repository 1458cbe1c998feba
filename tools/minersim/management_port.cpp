#include "management_port.h"

#include <cctype>
#include <cstring>

#include "common/crc32.h"
#include "common/strings.h"
#include "protocol/command_set.h"
#include "protocol/frame.h"
#include "firmware_install.h"
#include "miner_commands.h"
#include "miner_replies.h"

namespace minersim {
namespace {

using tarnix::FrameKey;

const char* keyName(FrameKey key) { return key == FrameKey::B ? "B" : "A"; }

// The legacy firmware transfer: the short code, then the length-prefixed image.
constexpr const char* kFirmwareTransferCode = "MT03";

bool isLegacyCode(const std::string& input) {
    return input.size() >= 4 && input[0] == 'M' && input[1] == 'T' && std::isdigit(uint8_t(input[2])) &&
           std::isdigit(uint8_t(input[3]));
}

size_t be16(const std::string& s, size_t at) { return size_t(uint8_t(s[at])) << 8 | uint8_t(s[at + 1]); }

const char* formName(tarnix::LegacyForm form) {
    switch (form) {
        case tarnix::LegacyForm::Short: return "short";
        case tarnix::LegacyForm::Version1: return "version1";
        case tarnix::LegacyForm::Version2: return "version2";
    }
    return "short";
}

}  // namespace

std::string typedReply(uint32_t type, uint16_t result, const std::string& payload) {
    std::string out(tarnix::kFrameHeaderSize, '\0');
    tarnix::TypedHeader h;
    h.magic = tarnix::kFrameMagic;
    h.type = type;
    h.length1 = result;
    h.length2 = uint16_t(payload.size());
    tarnix::writeTypedHeader(reinterpret_cast<uint8_t*>(out.data()), h);
    return out + payload;
}

std::string legacyReply(const std::string& code, const std::string& payload) {
    std::string out = code.substr(0, 4);
    out += char(payload.size() >> 8);
    out += char(payload.size() & 0xFF);
    return out + payload;
}

ManagementPort::ManagementPort(const tarnix::ProtocolConstants& constants, Journal& journal, uint16_t port)
    : cipher_(constants.frameKeyA, constants.frameKeyB), constants_(constants), journal_(journal), port_(port) {}

HandlerOutcome ManagementPort::onReceive(SimMiner& miner, std::string& input) {
    if (input.size() < 4) return HandlerOutcome::needMore();
    return isLegacyCode(input) ? onLegacy(miner, input) : onTyped(miner, input);
}

HandlerOutcome ManagementPort::deliver(const SimMiner& miner, std::string reply) const {
    return shapedReply(miner, std::move(reply));
}

HandlerOutcome shapedReply(const SimMiner& miner, std::string reply) {
    const auto& c = miner.config;
    switch (c.fault) {
        case Fault::Silent: return HandlerOutcome::silent();
        case Fault::Slow: return HandlerOutcome::reply(std::move(reply), c.delayMs);
        case Fault::Pieces: {
            HandlerOutcome out;
            out.kind = HandlerOutcome::Kind::Reply;
            const size_t third = reply.size() / 3;
            out.pieces.push_back({0, reply.substr(0, third)});
            out.pieces.push_back({c.delayMs, reply.substr(third, third)});
            out.pieces.push_back({c.delayMs, reply.substr(2 * third)});
            return out;
        }
        default: return HandlerOutcome::reply(std::move(reply));
    }
}

HandlerOutcome ManagementPort::onTyped(SimMiner& miner, std::string& input) {
    if (input.size() < tarnix::kFrameHeaderSize) return HandlerOutcome::needMore();
    const auto& cfg = miner.config;

    // Which key opens the header? The one the miner expects is tried first.
    uint8_t first[tarnix::kFrameHeaderSize];
    std::optional<FrameKey> usedKey;
    tarnix::TypedHeader header;
    for (FrameKey key : {FrameKey::A, FrameKey::B}) {
        std::memcpy(first, input.data(), sizeof first);
        if (!cipher_.decipher(key, first, sizeof first)) continue;
        header = *tarnix::readTypedHeader(first, sizeof first);
        if (header.magic == tarnix::kFrameMagic) {
            usedKey = key;
            break;
        }
    }
    if (!usedKey) {
        journal_.write(JournalEntry()
                           .add("miner", cfg.address)
                           .add("port", unsigned(port_))
                           .add("kind", "unknown")
                           .add("bytes", (long long)input.size()));
        return HandlerOutcome::close();
    }
    const size_t payload = size_t(header.length1) + header.length2;
    const size_t frameLength = tarnix::typedFrameLength(payload);
    const bool lengthsOk = payload <= tarnix::kFramePayloadMax;
    if (lengthsOk && input.size() < frameLength) return HandlerOutcome::needMore();

    JournalEntry entry;
    entry.add("miner", cfg.address).add("port", unsigned(port_)).add("kind", "typed").add("type", header.type);
    entry.add("key", keyName(*usedKey)).add("expectedKey", keyName(tarnix::frameKeyFor(cfg.apiVersion, header.type)));
    entry.add("textLength", unsigned(header.length1)).add("dataLength", unsigned(header.length2));
    entry.add("lengthsOk", lengthsOk);
    if (!lengthsOk) {
        journal_.write(entry);
        return HandlerOutcome::close();
    }
    std::string frame = input.substr(0, frameLength);
    input.erase(0, frameLength);
    entry.add("frameLength", (long long)frameLength);
    cipher_.decipher(*usedKey, reinterpret_cast<uint8_t*>(frame.data()), frame.size());
    const std::string text = frame.substr(tarnix::kFrameHeaderSize, header.length1);
    const std::string data = frame.substr(tarnix::kFrameHeaderSize + header.length1, header.length2);
    const bool checksumOk = tarnix::crc32Register(frame.data() + tarnix::kFrameHeaderSize, payload) == header.checksum;
    bool paddingOk = true;
    for (size_t i = tarnix::kFrameHeaderSize + payload; i < frame.size(); ++i) paddingOk &= frame[i] == '\0';

    // Login text: address|seconds|account|password[|apiData]
    const auto fields = tarnix::split(text, '|');
    const size_t expectedFields = cfg.apiVersion >= 14 ? 5 : 4;
    bool loginOk = fields.size() == expectedFields;
    bool passwordOk = false;
    if (fields.size() >= 4) {
        entry.add("loginAddress", fields[0]).add("seconds", tarnix::parseLeadingInteger(fields[1]));
        entry.add("account", fields[2]);
        loginOk = loginOk && fields[0] == cfg.address && !fields[1].empty();
        auto account = cfg.accounts.find(std::string(fields[2]));
        passwordOk = account != cfg.accounts.end() && account->second == fields[3];
    }
    if (fields.size() >= 5) {
        entry.add("apiData", fields[4]);
        loginOk = loginOk && fields[4] == tarnix::hexText(cfg.auxiliary);
    }
    entry.add("loginFields", (long long)fields.size()).add("loginOk", loginOk).add("passwordOk", passwordOk);
    entry.add("checksumOk", checksumOk).add("paddingOk", paddingOk).add("data", data);
    ++miner.requests;

    // A miner of the legacy generation does not understand typed frames and hangs up.
    if (cfg.apiVersion < 4) {
        entry.add("answered", false);
        journal_.write(entry);
        if (cfg.fault == Fault::Silent) return HandlerOutcome::silent();
        return HandlerOutcome::close();
    }

    uint16_t result = 0;
    std::string replyPayload;
    const bool keyOk = *usedKey == tarnix::frameKeyFor(cfg.apiVersion, header.type);
    if (header.type == tarnix::command::ApiVersion) {
        // The probe is answered whoever asks.
        const uint32_t v = uint32_t(cfg.apiVersion);
        replyPayload = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
        if (cfg.apiVersion >= 7) result = uint16_t(cfg.apiVersion);
        if (cfg.apiVersion >= 14) {
            const uint32_t a = cfg.auxiliary;
            replyPayload += {char(a >> 24), char(a >> 16), char(a >> 8), char(a)};
        }
    } else if (!keyOk || !checksumOk || !paddingOk || !loginOk) {
        result = 2;
    } else if (!passwordOk) {
        result = 5;
    } else if (!tarnix::typedCommandAllowed(header.type, cfg.apiVersion)) {
        result = 3;
    }
    if (auto it = cfg.typedResults.find(header.type); it != cfg.typedResults.end()) result = uint16_t(it->second);
    // Rights, data and effects of the command; the log export streams its archive instead.
    TypedCommandOutcome carried =
        carryOutTyped(miner, header.type, fields.size() >= 3 ? std::string(fields[2]) : std::string(), data, result, entry);
    result = carried.result;
    if (carried.receiveFirmware) {
        // The image follows on this connection; the miner answers once it has it.
        entry.add("answered", cfg.fault != Fault::Silent).add("stream", true);
        journal_.write(entry);
        return HandlerOutcome::stream(firmwareReceiver(journal_, port_, FirmwareGeneration::Typed, std::nullopt));
    }
    if (carried.payload) replyPayload = *carried.payload;

    uint32_t echoed = header.type;
    std::string reply;
    switch (cfg.fault) {
        case Fault::WrongType: echoed = header.type + 1; break;
        case Fault::Garbage:
            reply = "\x13\x37garbage-not-a-reply-\x01\x02\x03\x04\x05\x06\x07\x08\x09";
            break;
        case Fault::Oversize: {
            reply = typedReply(header.type, result, "");
            reply[10] = reply[11] = char(0xFF);
            reply += std::string(9000, 'x');
            break;
        }
        default: break;
    }
    // The miner-information queries carry the miner's identity and status in the reply.
    if (result == 0 && (header.type == tarnix::command::MinerInformation ||
                        header.type == tarnix::command::MinerStatusOld || header.type == tarnix::command::MinerStatus))
        replyPayload = minerInformationText(miner, header.type);
    if (reply.empty()) reply = typedReply(echoed, result, replyPayload);
    entry.add("answered", cfg.fault != Fault::Silent).add("result", unsigned(result));
    journal_.write(entry);
    if (carried.reply) return std::move(*carried.reply);
    return deliver(miner, std::move(reply));
}

HandlerOutcome ManagementPort::onLegacy(SimMiner& miner, std::string& input) {
    const auto& cfg = miner.config;
    const std::string code = input.substr(0, 4);
    const auto framing = tarnix::legacyFraming(code, cfg.apiVersion, cfg.firmwareDate);
    const tarnix::LegacyForm form = framing ? framing->form : tarnix::LegacyForm::Short;
    size_t need = 4, blockLength = 0, dataLength = 0, header = 4;
    if (form == tarnix::LegacyForm::Version1) {
        if (input.size() < 6) return HandlerOutcome::needMore();
        dataLength = be16(input, 4);
        header = 6;
    } else if (form == tarnix::LegacyForm::Version2) {
        if (input.size() < 8) return HandlerOutcome::needMore();
        blockLength = be16(input, 4);
        dataLength = be16(input, 6);
        header = 8;
    }
    need = header + blockLength + dataLength;
    if (input.size() < need) return HandlerOutcome::needMore();
    const std::string block = input.substr(header, blockLength);
    const std::string data = input.substr(header + blockLength, dataLength);
    input.erase(0, need);
    ++miner.requests;

    JournalEntry entry;
    entry.add("miner", cfg.address).add("port", unsigned(port_)).add("kind", "legacy").add("code", code);
    entry.add("form", formName(form)).add("dataLength", (long long)dataLength).add("data", data);
    bool credentialOk = true;
    if (form == tarnix::LegacyForm::Version2) {
        const std::string login = tarnix::scrambleLegacyBlock(block, constants_.legacyScrambleKey);
        const auto fields = tarnix::split(login, '|');
        std::string expected;
        if (framing->credential == tarnix::LegacyCredential::Administrator) expected = "admin";
        else expected = tarnix::standardLegacyCredential(cfg.firmwareDate, constants_.maintenanceCredential);
        if (code == "MT09") expected = poolCommandCredential(cfg.firmwareDate, constants_.maintenanceCredential);
        credentialOk = fields.size() == 3 && fields[0] == cfg.address && !fields[1].empty() && fields[2] == expected;
        if (fields.size() >= 1) entry.add("loginAddress", fields[0]);
        if (fields.size() >= 2) entry.add("seconds", tarnix::parseLeadingInteger(fields[1]));
        // Which credential came, never its value.
        std::string kind = "other";
        if (fields.size() == 3) {
            if (fields[2] == "root") kind = "root";
            else if (fields[2] == "admin") kind = "admin";
            else if (fields[2] == constants_.maintenanceCredential) kind = "maintenance";
        }
        entry.add("credential", kind).add("blockLength", (long long)blockLength);
    }
    entry.add("credentialOk", credentialOk);

    std::string payload;
    if (code == tarnix::legacy::ApiVersionProbe) {
        payload = std::string(1, char(cfg.mt00Byte >= 0 ? cfg.mt00Byte : cfg.apiVersion));
    } else if (code == tarnix::legacy::Identity) {
        payload = identityDashText(cfg);
    } else if (code == tarnix::legacy::MacAddress) {
        payload = macText(cfg);
    } else if (code == tarnix::legacy::PowerSupply) {
        payload = powerSupplyMt17Text(cfg);
    } else if (code == kFirmwareTransferCode && cfg.apiVersion <= 3) {
        // The image follows on this connection; the miner answers once it has it.
        std::optional<int> configured;
        if (auto it = cfg.legacyResults.find(code); it != cfg.legacyResults.end()) configured = it->second;
        entry.add("answered", cfg.fault != Fault::Silent).add("stream", true);
        journal_.write(entry);
        return HandlerOutcome::stream(firmwareReceiver(journal_, port_, FirmwareGeneration::Legacy, configured));
    } else {
        const bool allowed = cfg.apiVersion <= 3 && framing && tarnix::legacyCommandAllowed(code, cfg.apiVersion);
        int outcome = allowed && credentialOk ? 1 : 0;
        if (auto it = cfg.legacyResults.find(code); it != cfg.legacyResults.end()) outcome = it->second;
        outcome = carryOutLegacy(miner, code, data, outcome, entry);
        payload = std::string(1, char(outcome));
    }
    entry.add("answered", cfg.fault != Fault::Silent);
    journal_.write(entry);
    return deliver(miner, legacyReply(code, payload));
}

}  // namespace minersim
