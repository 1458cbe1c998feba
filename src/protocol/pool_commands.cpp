#include "protocol/pool_commands.h"

#include <algorithm>
#include <array>
#include <optional>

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

// The legacy pool command without a login block (API version 1). Byte 6 of the reply judges, as
// for every other legacy command: a reply that says the pools were refused is no success.
OperationResult legacyPoolsWithoutLogin(const CMinerInterface& client, std::string_view address,
                                        std::string_view text) {
    return legacyCommand(client, address, LegacyForm::Version1, legacy::SetPools, {}, text);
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

OperationResult setCoinType(CMinerInterface& client, const std::string& address, const DetectedApi& api,
                            const std::string& coin) {
    if (coin.empty()) return failedBecause("no coin chosen");
    if (api.speaksTypedFrames()) return typedCommand(client, address, api, command::CoinType, coin);
    // Legacy: only version 3 changes its coin.
    if (api.version < kLegacyCoinVersion) return notSupported(api);
    const auto date = firmwareDate(client, address, api);
    if (!date) return failedBecause(kReasonFirmwareDateUnknown);
    return legacyCommand(client, address, LegacyForm::Version2, legacy::CoinType,
                         client.standardLegacyCredential(*date), coin);
}

OperationResult setCoinType(CMinerInterface& client, const std::string& address, const std::string& coin) {
    const DetectedApi api = detectApi(client, address);
    if (auto refused = refusalOf(api)) return *refused;
    return setCoinType(client, address, api, coin);
}

OperationResult setPools(CMinerInterface& client, const std::string& address, const DetectedApi& api,
                         const PoolSnapshot& snapshot) {
    if (api.speaksTypedFrames()) {
        const std::string text =
            api.version >= kListPoolTextVersion ? listPoolText(snapshot, address) : keyValuePoolText(snapshot, address);
        return typedCommand(client, address, api, command::SetPools, text);
    }
    // The date is asked first whatever the version, as the miners have always seen it.
    const auto date = firmwareDate(client, address, api);
    const std::string text = keyValuePoolText(snapshot, address);
    if (api.version < kLegacyPoolLoginVersion) return legacyPoolsWithoutLogin(client, address, text);
    if (!date) return failedBecause(kReasonFirmwareDateUnknown);
    const std::string credential =
        legacyPoolCredential(*date, maintenanceCredentialOf(client), client.administratorAccount());
    return legacyCommand(client, address, LegacyForm::Version2, legacy::SetPools, credential, text);
}

OperationResult setPools(CMinerInterface& client, const std::string& address, const PoolSnapshot& snapshot) {
    const DetectedApi api = detectApi(client, address);
    if (auto refused = refusalOf(api)) return *refused;
    return setPools(client, address, api, snapshot);
}

namespace {

// "STEP not set: REASON" for a step that failed, "STEP unknown: REASON" for one whose request went
// out without a reply.
std::string stepNotApplied(std::string_view step, const OperationResult& r) {
    const char* how = r.outcome() == Outcome::Unknown ? " unknown: " : " not set: ";
    return std::string(step) + how + (r.reason.empty() ? std::string(kReasonRefused) : r.reason);
}

}  // namespace

OperationResult configurePools(CMinerInterface& client, const std::string& address, const DetectedApi& api,
                               const PoolSnapshot& snapshot) {
    std::optional<OperationResult> coin;
    if (!snapshot.coin.empty()) coin = setCoinType(client, address, api, snapshot.coin);
    // After a stop nothing more goes out; the pools are not sent.
    OperationResult pools = stopRequested() && coin && !coin->succeeded() ? failedBecause(kReasonStoppedBefore)
                                                                          : setPools(client, address, api, snapshot);
    if (!coin) return pools;  // one step: its own reason
    const bool coinSet = coin->succeeded();
    OperationResult result = pools;
    if (coinSet) result.applied.push_back("coin");
    if (pools.succeeded()) result.applied.push_back("pools");
    if (coinSet) {
        if (pools.succeeded()) return result;
        // "coin set; pools not set: No Permission": the miner now mines the new coin on its old pools.
        result.reason = "coin set; " + stepNotApplied("pools", pools);
        result.cause = pools.bucket();
        return result;
    }
    const std::string coinNotSet = stepNotApplied("coin", *coin);
    if (!pools.succeeded()) {
        // Neither: the pools' outcome first, then the coin's.
        result.reason = stepNotApplied("pools", pools) + "; " + coinNotSet;
        result.cause = pools.bucket();
        if (coin->outcome() == Outcome::Unknown && pools.outcome() == Outcome::Failed &&
            pools.reason == kReasonStoppedBefore)
            result.word = StatusWord::Unknown;
        return result;
    }
    // The pools are set. A coin the operator asked for and did not get fails the miner (or leaves
    // it unknown when its request went out unanswered); a coin that only came from the settings
    // is mentioned.
    result.reason = "pools set; " + coinNotSet;
    if (snapshot.coinRequested) {
        result.word = coin->outcome() == Outcome::Unknown ? StatusWord::Unknown : StatusWord::Failed;
        result.cause = coin->bucket();
    }
    return result;
}

OperationResult configurePools(CMinerInterface& client, const std::string& address, const PoolSnapshot& snapshot) {
    const DetectedApi api = detectApi(client, address);
    if (auto refused = refusalOf(api)) return *refused;
    return configurePools(client, address, api, snapshot);
}

}  // namespace tarnix
