/*
 * Simulates a miner's management port. onReceive classifies buffered input by its first four
 * bytes. "MT" followed by two digits goes to onLegacy, and anything else goes to onTyped. Each
 * handler waits for a whole frame by returning needMore, removes the frame from the buffer, judges
 * it against the miner's config, writes one journal entry and builds a reply. deliver then
 * reshapes that reply according to the configured fault. Typed frames are opened with whichever of
 * the two frame keys yields the magic. Firmware transfers hand the connection to a firmware
 * receiver stream instead of replying.
 */
#include "management_port.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "common/crc32.h"
#include "common/strings.h"
#include "firmware_install.h"
#include "miner_commands.h"
#include "miner_replies.h"
#include "miner_rules.h"

namespace minersim {
namespace {

// Any key other than B is named "A"; cipherKey below maps the same way.
const char* keyName(CipherKey key) { return key == CipherKey::B ? "B" : "A"; }

tarnix::FrameKey cipherKey(CipherKey key) { return key == CipherKey::B ? tarnix::FrameKey::B : tarnix::FrameKey::A; }

// Keeps empty fields: "a||b" gives "a", "", "b", a trailing separator adds a final empty field,
// and an empty text gives one empty field.
std::vector<std::string> splitFields(const std::string& text, char separator) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

// Lowercase hex with no prefix or leading zeros, so 255 gives "ff"; the 16-byte buffer holds the
// at most 8 digits of a 32-bit value and the terminator.
std::string lowerHex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// Reads digits from the start up to the first non-digit, with no sign: "120s" gives 120, while ""
// and "x1" give 0.
long long leadingNumber(const std::string& text) {
    long long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        n = n * 10 + (c - '0');
    }
    return n;
}

// The legacy firmware transfer: the short code, then the length-prefixed image.
constexpr const char* kFirmwareTransferCode = "MT03";

// The bytes are cast to uint8_t because std::isdigit needs a non-negative value, and enciphered
// typed frames can start with high bytes.
bool isLegacyCode(const std::string& input) {
    return input.size() >= 4 && input[0] == 'M' && input[1] == 'T' && std::isdigit(uint8_t(input[2])) &&
           std::isdigit(uint8_t(input[3]));
}

// Big-endian: bytes 0x01 0x02 at `at` give 258. The caller must have checked that at + 1 is inside
// s.
size_t be16(const std::string& s, size_t at) { return size_t(uint8_t(s[at])) << 8 | uint8_t(s[at + 1]); }

}  // namespace

// The header is written into a zeroed buffer, so fields it does not set stay zero. The result goes
// in `first` and the payload length in `second`. No cipher is applied to the reply.
std::string typedReply(uint32_t type, uint16_t result, const std::string& payload) {
    std::string out(kTypedHeaderSize, '\0');
    TypedHeaderFields h;
    h.magic = kTypedMagic;
    h.type = type;
    h.first = result;
    h.second = uint16_t(payload.size());
    writeTypedHeaderFields(reinterpret_cast<uint8_t*>(out.data()), h);
    return out + payload;
}

// Code, then the payload length high byte then low byte: a one-byte payload gives code, 0x00,
// 0x01, byte.
std::string legacyReply(const std::string& code, const std::string& payload) {
    std::string out = code.substr(0, 4);
    out += char(payload.size() >> 8);
    out += char(payload.size() & 0xFF);
    return out + payload;
}

// The journal is held by reference, so it must outlive the port.
ManagementPort::ManagementPort(const tarnix::ProtocolConstants& constants, Journal& journal, uint16_t port)
    : cipher_(constants.frameKeyA, constants.frameKeyB), constants_(constants), journal_(journal), port_(port) {}

// Fewer than four bytes cannot be classified as legacy or typed yet.
HandlerOutcome ManagementPort::onReceive(SimMiner& miner, std::string& input) {
    if (input.size() < 4) return HandlerOutcome::needMore();
    return isLegacyCode(input) ? onLegacy(miner, input) : onTyped(miner, input);
}

HandlerOutcome ManagementPort::deliver(const SimMiner& miner, std::string reply) const {
    return shapedReply(miner, std::move(reply));
}

// Faults not listed here, such as WrongType, Garbage and Oversize, pass the bytes through
// unchanged because onTyped has already altered them.
HandlerOutcome shapedReply(const SimMiner& miner, std::string reply) {
    const auto& c = miner.config;
    switch (c.fault) {
        case Fault::Silent:
            return HandlerOutcome::silent();
        case Fault::Slow:
            return HandlerOutcome::reply(std::move(reply), c.delayMs);
        case Fault::Trickle: {
            // One byte at a time, delayMs apart: a reply that takes its time to arrive whole.
            HandlerOutcome out;
            out.kind = HandlerOutcome::Kind::Reply;
            // The first byte goes out at once and each later byte after delayMs. An empty reply
            // yields a Reply with no pieces.
            for (size_t i = 0; i < reply.size(); ++i)
                out.pieces.push_back({i == 0 ? 0 : c.delayMs, reply.substr(i, 1)});
            return out;
        }
        case Fault::Pieces: {
            HandlerOutcome out;
            out.kind = HandlerOutcome::Kind::Reply;
            // Rounds down and gives the rest to the last piece: 10 bytes go as 3, 3 and 4, and a
            // reply under 3 bytes has empty first pieces.
            const size_t third = reply.size() / 3;
            out.pieces.push_back({0, reply.substr(0, third)});
            out.pieces.push_back({c.delayMs, reply.substr(third, third)});
            out.pieces.push_back({c.delayMs, reply.substr(2 * third)});
            return out;
        }
        default:
            return HandlerOutcome::reply(std::move(reply));
    }
}

HandlerOutcome ManagementPort::onTyped(SimMiner& miner, std::string& input) {
    // The whole header must be present before either key can be tried on it.
    if (input.size() < kTypedHeaderSize) return HandlerOutcome::needMore();
    const auto& cfg = miner.config;

    // Which key opens the header? Both are tried; the journal tells which one the tool used.
    uint8_t first[kTypedHeaderSize];
    std::optional<CipherKey> usedKey;
    TypedHeaderFields header;
    // decipher works in place, so each attempt starts from a fresh copy of the raw header. A is
    // tried first and wins if both keys would give the magic.
    for (CipherKey key : {CipherKey::A, CipherKey::B}) {
        std::memcpy(first, input.data(), sizeof first);
        if (!cipher_.decipher(cipherKey(key), first, sizeof first)) continue;
        header = readTypedHeaderFields(first);
        if (header.magic == kTypedMagic) {
            usedKey = key;
            break;
        }
    }
    // No key gives the magic: the frame is journalled as unknown and the connection closed, with
    // the input left unconsumed.
    if (!usedKey) {
        journal_.write(JournalEntry()
                           .add("miner", cfg.address)
                           .add("port", unsigned(port_))
                           .add("kind", "unknown")
                           .add("bytes", (long long)input.size()));
        return HandlerOutcome::close();
    }
    // In a request, `first` and `second` are the text and data lengths. The wire length may exceed
    // header plus payload, and those extra bytes are checked as padding below.
    const size_t textLength = header.first, dataLength = header.second;
    const size_t payload = textLength + dataLength;
    const size_t frameLength = typedWireLength(payload);
    const bool lengthsOk = payload <= kTypedPayloadLimit;
    // Oversize lengths are journalled and closed at once rather than waiting for bytes that may
    // never come.
    if (lengthsOk && input.size() < frameLength) return HandlerOutcome::needMore();

    // A frame opened with a key other than this one is answered with result 2 further down.
    const CipherKey expectedKey = expectedCipherKey(cfg.apiVersion, header.type);
    JournalEntry entry;
    entry.add("miner", cfg.address).add("port", unsigned(port_)).add("kind", "typed").add("type", header.type);
    entry.add("key", keyName(*usedKey)).add("expectedKey", keyName(expectedKey));
    entry.add("textLength", unsigned(textLength)).add("dataLength", unsigned(dataLength));
    entry.add("lengthsOk", lengthsOk);
    if (!lengthsOk) {
        journal_.write(entry);
        return HandlerOutcome::close();
    }
    std::string frame = input.substr(0, frameLength);
    // Only this frame is consumed, so a following frame in the buffer is handled on the next call.
    input.erase(0, frameLength);
    entry.add("frameLength", (long long)frameLength);
    // The whole frame, header included, is deciphered again from the raw bytes with the key that
    // already opened the header.
    cipher_.decipher(cipherKey(*usedKey), reinterpret_cast<uint8_t*>(frame.data()), frame.size());
    const std::string text = frame.substr(kTypedHeaderSize, textLength);
    const std::string data = frame.substr(kTypedHeaderSize + textLength, dataLength);
    // The CRC covers text and data only, not the header or padding.
    const bool checksumOk = tarnix::crc32Register(frame.data() + kTypedHeaderSize, payload) == header.checksum;
    bool paddingOk = true;
    // Any non-zero byte after the payload clears paddingOk.
    for (size_t i = kTypedHeaderSize + payload; i < frame.size(); ++i) paddingOk &= frame[i] == '\0';

    // Login text: address|seconds|account|password[|detection number]
    const auto fields = splitFields(text, '|');
    // The count rule depends on version and type: "addr|120|user1|pw" has 4 fields and
    // "addr|120|user1|pw|1a2b" has 5.
    bool loginOk = loginFieldCountAccepted(cfg.apiVersion, header.type, fields.size());
    bool passwordOk = false;
    // With fewer than four fields, passwordOk stays false and loginOk is only the field-count
    // verdict.
    if (fields.size() >= 4) {
        entry.add("loginAddress", fields[0]).add("seconds", leadingNumber(fields[1]));
        entry.add("account", fields[2]);
        // The address must match the miner's own, and seconds must be non-empty; its value is only
        // journalled.
        loginOk = loginOk && fields[0] == cfg.address && !fields[1].empty();
        auto account = cfg.accounts.find(fields[2]);
        passwordOk = account != cfg.accounts.end() && account->second == fields[3];
    }
    if (fields.size() >= 5) {
        entry.add("apiData", fields[4]);
        // The fifth field must equal the auxiliary value as lowerHex gives it: 0x1a2b needs
        // "1a2b", so "001a2b" fails.
        loginOk = loginOk && fields[4] == lowerHex(cfg.auxiliary);
    }
    entry.add("loginFields", (long long)fields.size()).add("loginOk", loginOk).add("passwordOk", passwordOk);
    entry.add("checksumOk", checksumOk).add("paddingOk", paddingOk).add("data", data);
    // Counted for every frame that got this far, whatever its login.
    ++miner.requests;

    // A miner of the legacy generation does not understand typed frames and hangs up.
    if (cfg.apiVersion < 4) {
        entry.add("answered", false);
        journal_.write(entry);
        // Silent leaves the connection open without a byte; every other fault still closes it.
        if (cfg.fault == Fault::Silent) return HandlerOutcome::silent();
        return HandlerOutcome::close();
    }

    // Result 0 is success; the branches below pick the first failing check.
    uint16_t result = 0;
    std::string replyPayload;
    if (header.type == typed_type::Probe) {
        // The probe is answered whoever asks.
        const uint32_t v = uint32_t(cfg.apiVersion);
        // The version goes out as four little-endian bytes, so version 14 gives 0x0E 0 0 0. From
        // version 7 it is also the result, and from 14 the auxiliary value follows big-endian.
        replyPayload = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
        if (cfg.apiVersion >= 7) result = uint16_t(cfg.apiVersion);
        if (cfg.apiVersion >= 14) {
            const uint32_t a = cfg.auxiliary;
            replyPayload += {char(a >> 24), char(a >> 16), char(a >> 8), char(a)};
        }
    } else if (*usedKey != expectedKey || !checksumOk || !paddingOk || !loginOk) {
        // Key, checksum, padding and login are checked before the password, so a wrong key with a
        // wrong password still gives 2, not 5.
        result = 2;
    } else if (!passwordOk) {
        // 5 is given only when everything else passed.
        result = 5;
    } else if (!typedCommandCarriedOut(header.type, cfg.apiVersion)) {
        // 3 marks a command this API version does not carry out.
        result = 3;
    }
    // A configured result replaces whatever the checks chose, for the probe too.
    if (auto it = cfg.typedResults.find(header.type); it != cfg.typedResults.end()) result = uint16_t(it->second);
    // Rights, data and effects of the command; the log export streams its archive instead.
    TypedCommandOutcome carried = carryOutTyped(
        miner, header.type, fields.size() >= 3 ? std::string(fields[2]) : std::string(), data, result, entry);
    // carryOutTyped acts only on a success result. The account is fields[2], or empty when the
    // login text has fewer than three fields.
    result = carried.result;
    if (carried.receiveFirmware) {
        // The image follows on this connection; the miner answers once it has it.
        entry.add("answered", cfg.fault != Fault::Silent).add("stream", true);
        journal_.write(entry);
        // The receiver takes over the connection: no reply is built here and no fault shaping
        // applies.
        return HandlerOutcome::stream(firmwareReceiver(journal_, port_, FirmwareGeneration::Typed, std::nullopt));
    }
    // A payload from the command, such as the upgrade result text, replaces the default payload.
    if (carried.payload) replyPayload = *carried.payload;

    uint32_t echoed = header.type;
    std::string reply;
    switch (cfg.fault) {
        case Fault::WrongType:
            // The reply echoes the next type number instead of the one asked.
            echoed = header.type + 1;
            break;
        case Fault::Garbage:
            // Fixed bytes replace the reply entirely.
            reply = "\x13\x37garbage-not-a-reply-\x01\x02\x03\x04\x05\x06\x07\x08\x09";
            break;
        case Fault::Oversize: {
            reply = typedReply(header.type, result, "");
            // Two header bytes are overwritten with 0xFF and 9000 filler bytes appended, so the
            // reply runs far past a well-formed one.
            reply[10] = reply[11] = char(0xFF);
            reply += std::string(9000, 'x');
            break;
        }
        default:
            break;
    }
    // The miner-information queries carry the miner's identity and status in the reply.
    if (result == 0 && (header.type == typed_type::MinerInformation || header.type == typed_type::StatusOld ||
                        header.type == typed_type::Status))
        replyPayload = minerInformationText(miner, header.type);
    // Garbage and Oversize replies were already built and are kept as they are.
    if (reply.empty()) reply = typedReply(echoed, result, replyPayload);
    entry.add("answered", cfg.fault != Fault::Silent).add("result", unsigned(result));
    journal_.write(entry);
    // A log-export stream replaces the built reply and bypasses deliver, because logStream shapes
    // it itself.
    if (carried.reply) return std::move(*carried.reply);
    return deliver(miner, std::move(reply));
}

HandlerOutcome ManagementPort::onLegacy(SimMiner& miner, std::string& input) {
    const auto& cfg = miner.config;
    const std::string code = input.substr(0, 4);
    // The miner reads the frame in the form it expects for the code; a code it does not know is
    // taken as the four letters alone.
    const auto expectation = legacyExpectation(code, cfg.apiVersion, cfg.firmwareDate);
    // An unknown code is read as the four code bytes with no length fields.
    const LegacyFrameForm form = expectation ? expectation->form : LegacyFrameForm::Short;
    size_t blockLength = 0, dataLength = 0, header = 4;
    // Version1 adds a 16-bit big-endian data length, for a 6-byte header.
    if (form == LegacyFrameForm::Version1) {
        if (input.size() < 6) return HandlerOutcome::needMore();
        dataLength = be16(input, 4);
        header = 6;
    } else if (form == LegacyFrameForm::Version2) {
        // Version2 has block then data length, for an 8-byte header. For example, 00 10 00 20
        // after the code gives a 16-byte block and 32 data bytes, so 56 bytes are needed.
        if (input.size() < 8) return HandlerOutcome::needMore();
        blockLength = be16(input, 4);
        dataLength = be16(input, 6);
        header = 8;
    }
    const size_t need = header + blockLength + dataLength;
    if (input.size() < need) return HandlerOutcome::needMore();
    const std::string block = input.substr(header, blockLength);
    const std::string data = input.substr(header + blockLength, dataLength);
    // Only the expected form is consumed. Bytes of a longer frame stay in input as extraBytes and
    // are read as a new request on the next call.
    input.erase(0, need);
    ++miner.requests;

    JournalEntry entry;
    entry.add("miner", cfg.address).add("port", unsigned(port_)).add("kind", "legacy").add("code", code);
    entry.add("form", legacyFormName(form)).add("dataLength", (long long)dataLength).add("data", data);
    // Bytes that came with the request beyond the form the miner expects (a frame of another form).
    entry.add("extraBytes", (long long)input.size());
    bool credentialOk = true;
    // Version2 can only come from an expectation, so expectation is set in this branch.
    if (form == LegacyFrameForm::Version2) {
        const std::string login = unscrambleLoginBlock(block, constants_.legacyScrambleKey);
        const auto fields = splitFields(login, '|');
        std::string expected;
        switch (expectation->login) {
            case LegacyLogin::None:
                break;
            case LegacyLogin::Root:
                expected = "root";
                break;
            case LegacyLogin::Maintenance:
                expected = constants_.maintenanceCredential;
                break;
            case LegacyLogin::Administrator:
                expected = "admin";
                break;
        }
        // Exactly three fields are needed: address, non-empty seconds and the expected credential.
        // LegacyLogin::None leaves expected empty, so the third field must be empty.
        credentialOk = fields.size() == 3 && fields[0] == cfg.address && !fields[1].empty() && fields[2] == expected;
        if (fields.size() >= 1) entry.add("loginAddress", fields[0]);
        if (fields.size() >= 2) entry.add("seconds", leadingNumber(fields[1]));
        // Which credential came, never its value.
        std::string kind = "other";
        // Only a three-field login is classified; any other shape is journalled as "other".
        if (fields.size() == 3) {
            if (fields[2] == "root") kind = "root";
            else if (fields[2] == "admin") kind = "admin";
            else if (fields[2] == constants_.maintenanceCredential) kind = "maintenance";
        }
        entry.add("credential", kind).add("expectedCredential", legacyLoginName(expectation->login));
        entry.add("blockLength", (long long)blockLength);
    }
    // Forms without a login block keep credentialOk true.
    entry.add("credentialOk", credentialOk);

    std::string payload;
    if (code == "MT00") {
        // One byte: mt00Byte when it is non-negative, else the API version, so mt00Byte -1 with
        // version 3 gives 0x03.
        payload = std::string(1, char(cfg.mt00Byte >= 0 ? cfg.mt00Byte : cfg.apiVersion));
    } else if (code == "MT14") {
        payload = identityDashText(cfg);
    } else if (code == "MT15") {
        payload = macText(cfg);
    } else if (code == "MT17") {
        payload = powerSupplyMt17Text(cfg);
    } else if (code == kFirmwareTransferCode && cfg.apiVersion <= 3) {
        // The image follows on this connection; the miner answers once it has it.
        std::optional<int> configured;
        // A configured legacy result is handed to the receiver to answer with. From version 4,
        // MT03 falls to the generic branch below.
        if (auto it = cfg.legacyResults.find(code); it != cfg.legacyResults.end()) configured = it->second;
        entry.add("answered", cfg.fault != Fault::Silent).add("stream", true);
        journal_.write(entry);
        return HandlerOutcome::stream(firmwareReceiver(journal_, port_, FirmwareGeneration::Legacy, configured));
    } else {
        const bool carriedOut = expectation && legacyCommandCarriedOut(code, cfg.apiVersion);
        // Outcome 1 needs a known code, a version that carries it out and a good credential. A
        // configured result overrides it, and carryOutLegacy may still turn 1 into 0.
        int outcome = carriedOut && credentialOk ? 1 : 0;
        if (auto it = cfg.legacyResults.find(code); it != cfg.legacyResults.end()) outcome = it->second;
        outcome = carryOutLegacy(miner, code, data, outcome, entry);
        payload = std::string(1, char(outcome));
    }
    entry.add("answered", cfg.fault != Fault::Silent);
    journal_.write(entry);
    // Legacy replies get only the shaping in shapedReply; WrongType, Garbage and Oversize leave
    // them unchanged.
    return deliver(miner, legacyReply(code, payload));
}

}  // namespace minersim
