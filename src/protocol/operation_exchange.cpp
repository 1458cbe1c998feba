#include "protocol/operation_exchange.h"

#include "common/strings.h"
#include "protocol/command_set.h"
#include "status/status_queries.h"

namespace tarnix {
namespace {

// The error text a refused or foreign reply left in the scratch record.
std::string errorTextOf(const MinerRecord& scratch) {
    const std::string& description = scratch.get(column::StatusDescription);
    return description.empty() ? scratch.get(column::CommState) : description;
}

}  // namespace

DetectedApi detectApi(const CMinerInterface& client, std::string_view address) {
    DetectedApi api;
    api.version = client.getApiVersion(address, &api.auxiliary);
    return api;
}

OperationResult typedCommand(const CMinerInterface& client, std::string_view address, const DetectedApi& api,
                             uint32_t type, std::string_view data) {
    OperationResult result;
    int s = -1;
    if (client.sendTypedFrameAs(address, type, data.data(), data.size(), s, api.version, api.auxiliary) != 0)
        return result;
    MinerRecord scratch;
    result.status = client.receiveTypedResult(s, type, result.resultText, scratch);
    if (!result.succeeded()) result.errorText = errorTextOf(scratch);
    return result;
}

OperationResult typedCommandRenewed(const CMinerInterface& client, std::string_view address, uint32_t type,
                                    std::string_view data) {
    DetectedApi fresh;
    if (client.detectApiVersion(address, fresh.version, &fresh.auxiliary) != 0) return notSent();
    return typedCommand(client, address, fresh, type, data);
}

OperationResult configurationItem(const CMinerInterface& client, std::string_view address, const DetectedApi& api,
                                  int item, std::string_view value) {
    if (!api.speaksTypedFrames()) return notSent();
    const auto minimum = configurationItemMinimumVersion(item);
    if (!minimum || api.version < *minimum) return notSent();
    return typedCommand(client, address, api, command::ConfigurationItem,
                        format("%d=%.*s", item, int(value.size()), value.data()));
}

OperationResult configurationItem(const CMinerInterface& client, std::string_view address, const DetectedApi& api,
                                  int item, int value) {
    return configurationItem(client, address, api, item, format("%d", value));
}

OperationResult legacyCommand(const CMinerInterface& client, std::string_view address, LegacyForm form,
                              std::string_view code, std::string_view credential, std::string_view data) {
    OperationResult result;
    result.status = client.legacyCommand(address, form, code, credential, data, result.resultText);
    return result;
}

int firmwareDate(CMinerInterface& client, const std::string& address, const DetectedApi& api) {
    // The date query needs neither the parse settings nor the position list.
    StatusQueries queries(client, nullptr, nullptr);
    return queries.firmwareDate(address, api.version, api.auxiliary);
}

}  // namespace tarnix
