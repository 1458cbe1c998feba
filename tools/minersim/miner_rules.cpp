#include "miner_rules.h"

namespace minersim {
namespace {

// Firmware from this date holds the maintenance credential...
constexpr int kMaintenanceFirmware = 20181121;
// ...and from this date the administrator account for pools and suspend.
constexpr int kAdministratorFirmware = 20190626;

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void putLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// The credential of the commands that follow the common rule: the maintenance credential
// from its firmware date on, "root" before it and when the date is unknown.
LegacyLogin commonLogin(int firmwareDate) {
    return firmwareDate >= kMaintenanceFirmware ? LegacyLogin::Maintenance : LegacyLogin::Root;
}

// The pool command's own rule: the administrator account on the newest firmware, the
// maintenance credential from its date on and also when the date is unknown, "root" on
// firmware older than that.
LegacyLogin poolsLogin(int firmwareDate) {
    if (firmwareDate >= kAdministratorFirmware) return LegacyLogin::Administrator;
    if (firmwareDate == 0 || firmwareDate >= kMaintenanceFirmware) return LegacyLogin::Maintenance;
    return LegacyLogin::Root;
}

}  // namespace

TypedHeaderFields readTypedHeaderFields(const uint8_t* bytes) {
    TypedHeaderFields h;
    h.magic = le32(bytes);
    h.type = le32(bytes + 4);
    h.first = le16(bytes + 8);
    h.second = le16(bytes + 10);
    h.checksum = le32(bytes + 12);
    return h;
}

void writeTypedHeaderFields(uint8_t* bytes, const TypedHeaderFields& header) {
    putLe32(bytes, header.magic);
    putLe32(bytes + 4, header.type);
    putLe16(bytes + 8, header.first);
    putLe16(bytes + 10, header.second);
    putLe32(bytes + 12, header.checksum);
}

size_t typedWireLength(size_t payloadLength) {
    const size_t length = kTypedHeaderSize + payloadLength;
    return length % 16 == 0 ? length : length + (16 - length % 16);
}

CipherKey expectedCipherKey(int apiVersion, uint32_t type) {
    if (type == typed_type::Probe) return CipherKey::A;
    return apiVersion >= 14 ? CipherKey::B : CipherKey::A;
}

bool loginFieldCountAccepted(int apiVersion, uint32_t type, size_t fields) {
    if (apiVersion < 14) return fields == 4;
    if (type == typed_type::Probe) return fields == 4 || fields == 5;
    return fields == 5;
}

bool typedCommandCarriedOut(uint32_t type, int apiVersion) {
    struct Range {
        uint32_t type;
        int from;
        int to;  // inclusive
    };
    static constexpr int kAny = 1 << 30;
    static constexpr Range kRanges[] = {
        {0, 0, kAny},                                                // version probe
        {1, 4, kAny},  {2, 4, kAny},  {3, 4, kAny},  {4, 4, kAny},   // information, pools, address, password
        {5, 4, kAny},  {6, 4, kAny},  {7, 4, kAny},  {8, 4, kAny},   // mode, coin, firmware, reboot
        {9, 4, 11},                                                  // suspend: until version 11
        {10, 4, kAny}, {11, 4, kAny}, {12, 4, kAny}, {13, 4, kAny},  // factory, DHCP, web pools, item
        {14, 4, kAny},                                               // permission levels
        {19, 5, 7},                                                  // status, versions 5-7
        {20, 7, kAny}, {21, 7, kAny},                                // log export, upgrade result
        {22, 8, kAny},                                               // status from version 8
    };
    for (const Range& r : kRanges)
        if (r.type == type) return apiVersion >= r.from && apiVersion <= r.to;
    return false;
}

std::optional<LegacyExpectation> legacyExpectation(std::string_view code, int apiVersion, int firmwareDate) {
    using F = LegacyFrameForm;
    using L = LegacyLogin;
    // The four letters alone.
    if (code == "MT00" || code == "MT01" || code == "MT03" || code == "MT14" || code == "MT15" || code == "MT17")
        return LegacyExpectation{F::Short, L::None};
    if (code == "MT09")
        return apiVersion >= 2 ? LegacyExpectation{F::Version2, poolsLogin(firmwareDate)}
                               : LegacyExpectation{F::Version1, L::None};
    if (code == "MT11") return LegacyExpectation{F::Version1, L::None};
    if (code == "MT16") return LegacyExpectation{F::Version2, L::Administrator};
    if (code == "MT18")
        return firmwareDate >= kAdministratorFirmware ? LegacyExpectation{F::Version2, L::Administrator}
                                                      : LegacyExpectation{F::Short, L::None};
    if (code == "MT25" || code == "MT26") return LegacyExpectation{F::Version2, commonLogin(firmwareDate)};
    if (code == "MT99")
        return apiVersion >= 2 ? LegacyExpectation{F::Version2, commonLogin(firmwareDate)}
                               : LegacyExpectation{F::Version1, L::None};
    return std::nullopt;
}

bool legacyCommandCarriedOut(std::string_view code, int apiVersion) {
    if (apiVersion < 1 || apiVersion > 3) return false;
    if (code == "MT16") return apiVersion != 1;                    // no password change on version 1
    if (code == "MT25" || code == "MT26") return apiVersion == 3;  // mode and coin: version 3 only
    return legacyExpectation(code, apiVersion, 0).has_value();
}

std::string unscrambleLoginBlock(std::string_view block, std::string_view scrambleKey) {
    uint8_t k = 0;
    for (char c : scrambleKey) k = uint8_t(k ^ uint8_t(c));
    std::string out(block);
    for (char& c : out) c = char(uint8_t(c) ^ k);
    return out;
}

const char* legacyFormName(LegacyFrameForm form) {
    switch (form) {
        case LegacyFrameForm::Short:
            return "short";
        case LegacyFrameForm::Version1:
            return "version1";
        case LegacyFrameForm::Version2:
            return "version2";
    }
    return "short";
}

const char* legacyLoginName(LegacyLogin login) {
    switch (login) {
        case LegacyLogin::None:
            return "";
        case LegacyLogin::Root:
            return "root";
        case LegacyLogin::Maintenance:
            return "maintenance";
        case LegacyLogin::Administrator:
            return "admin";
    }
    return "";
}

}  // namespace minersim
