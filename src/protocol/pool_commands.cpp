#include "protocol/pool_commands.h"

#include <algorithm>
#include <array>

#include "common/strings.h"
#include "protocol/command_set.h"
#include "protocol/frame.h"
#include "protocol/operation_exchange.h"
#include "protocol/socket_io.h"

namespace tarnix {
namespace {

constexpr int kSlotCount = 3;
// Typed miners take the list text from this API version on.
constexpr int kListPoolTextVersion = 11;
// Legacy miners take a login block with the pool command from this API version on.
constexpr int kLegacyPoolLoginVersion = 2;
// Legacy miners change their coin from this API version on.
constexpr int kLegacyCoinVersion = 3;
constexpr int kPoolAdministratorDate = 20190626;

bool hasSuffix(SuffixRule rule) {
    return rule == SuffixRule::Ip || rule == SuffixRule::Custom || rule == SuffixRule::CustomWithIp;
}

// The legacy pool command without a login block: any reply counts as success.
OperationResult legacyPoolsWithoutLogin(const CMinerInterface& client, std::string_view address,
                                        std::string_view text) {
    OperationResult result;
    const std::vector<uint8_t> frame = buildLegacyVersion1(legacy::SetPools, text);
    if (frame.empty()) return result;
    int s = -1;
    if (client.connect(address, kManagementPort, s) != 0) return result;
    if (!sendAll(s, frame.data(), frame.size())) {
        closeSocket(s);
        return result;
    }
    std::array<uint8_t, kReplyBufferSize> reply{};
    if (client.readReplyOnce(s, reply.data(), reply.size()) <= 0) return result;
    result.resultText = kResultSuccess;
    result.status = 0;
    return result;
}

// The maintenance credential the client holds (it gives it to firmware of that date on).
std::string maintenanceCredentialOf(const CMinerInterface& client) {
    return client.standardLegacyCredential(kMaintenanceCredentialDate);
}

}  // namespace

std::string ipSuffix(std::string_view address, int ipSuffixSel) {
    const auto groups = split(address, '.');
    const int drop = std::clamp(3 - ipSuffixSel, 0, int(groups.size()));
    std::string out;
    for (size_t i = size_t(drop); i < groups.size(); ++i) {
        if (i > size_t(drop)) out += 'x';
        out += groups[i];
    }
    return out;
}

std::string workerName(const PoolSlot& slot, std::string_view ipSuffixText) {
    std::string name = slot.worker;
    switch (slot.suffix) {
        case SuffixRule::Ip:
            name += '.';
            name += ipSuffixText;
            break;
        case SuffixRule::Custom:
            name += "." + slot.customSuffix;
            break;
        case SuffixRule::CustomWithIp:
            name += "." + slot.customSuffix + "x";
            name += ipSuffixText;
            break;
        case SuffixRule::None:
        default:
            break;
    }
    return name;
}

std::string keyValuePoolText(const PoolSnapshot& snapshot, std::string_view address) {
    const std::string suffix = ipSuffix(address, snapshot.ipSuffixSel);
    std::string text;
    for (int n = 1; n <= kSlotCount; ++n) {
        const PoolSlot& slot = snapshot.pools[size_t(n - 1)];
        if (!slot.enabled) continue;
        text += n == 1 ? std::string("pool1::") : format("::pool%d::", n);
        text += slot.url;
        text += format("::worker%d::", n) + workerName(slot, suffix);
        text += format("::ipadd%d::%d", n, hasSuffix(slot.suffix) ? 1 : 0);
        text += format("::pwd%d::", n) + slot.password;
        text += format("::endpool%d", n);
    }
    return text;
}

std::string listPoolText(const PoolSnapshot& snapshot, std::string_view address) {
    const std::string suffix = ipSuffix(address, snapshot.ipSuffixSel);
    std::string text;
    for (int n = 1; n <= kSlotCount; ++n) {
        const PoolSlot& slot = snapshot.pools[size_t(n - 1)];
        if (!slot.enabled) continue;
        text += format("%d,", n - 1) + slot.url + "," + workerName(slot, suffix) + ",FAILOVER,|";
    }
    return text;
}

std::string legacyPoolCredential(int firmwareDate, std::string_view maintenanceCredential,
                                 std::string_view administratorAccount) {
    if (firmwareDate >= kPoolAdministratorDate) return std::string(administratorAccount);
    if (firmwareDate == 0 || firmwareDate >= kMaintenanceCredentialDate) return std::string(maintenanceCredential);
    return "root";
}

OperationResult setCoinType(CMinerInterface& client, const std::string& address, const std::string& coin) {
    const DetectedApi api = detectApi(client, address);
    if (api.speaksTypedFrames()) return typedCommand(client, address, api, command::CoinType, coin);
    // Legacy: only version 3 changes its coin, and only to a coin that was chosen.
    if (api.version < kLegacyCoinVersion || coin.empty()) return notSent();
    const int date = firmwareDate(client, address, api);
    return legacyCommand(client, address, LegacyForm::Version2, legacy::CoinType, client.standardLegacyCredential(date),
                         coin);
}

OperationResult setPools(CMinerInterface& client, const std::string& address, const PoolSnapshot& snapshot) {
    const DetectedApi api = detectApi(client, address);
    if (api.speaksTypedFrames()) {
        const std::string text =
            api.version >= kListPoolTextVersion ? listPoolText(snapshot, address) : keyValuePoolText(snapshot, address);
        return typedCommand(client, address, api, command::SetPools, text);
    }
    // The date is asked first whatever the version, as the miners have always seen it.
    const int date = firmwareDate(client, address, api);
    const std::string text = keyValuePoolText(snapshot, address);
    if (api.version < kLegacyPoolLoginVersion) return legacyPoolsWithoutLogin(client, address, text);
    const std::string credential =
        legacyPoolCredential(date, maintenanceCredentialOf(client), client.administratorAccount());
    return legacyCommand(client, address, LegacyForm::Version2, legacy::SetPools, credential, text);
}

}  // namespace tarnix
