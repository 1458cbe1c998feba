#include "operations/upgrade_operation.h"

#include <algorithm>
#include <climits>

namespace tarnix {

// UpgradeThreadsSel comes from system.ini: any int, even the largest, gives a usable bound.
int upgradeWorkerLimit(int upgradeThreadsSel) { return std::clamp(upgradeThreadsSel, 0, INT_MAX - 1) + 1; }

UpgradeHooks upgradeHooksFor(OperationDispatcher& dispatcher) {
    UpgradeHooks hooks;
    hooks.setRowStatus = [&dispatcher](const std::string& address, std::string_view word) {
        dispatcher.setRowText(address, word);
    };
    hooks.addBusy = [&dispatcher](const std::string& address) { return dispatcher.busyList().addIfAbsent(address); };
    hooks.removeBusy = [&dispatcher](const std::string& address) { dispatcher.busyList().remove(address); };
    return hooks;
}

Operation upgradeOperation(CMinerInterface& client, UpgradeWaitList& waitList, UpgradeOperationOptions options) {
    Operation op;
    op.kind = OperationKind::Upgrade;
    op.workerLimit = upgradeWorkerLimit(options.upgradeThreadsSel);
    op.skipBusy = true;
    // The lambda owns the one reference to the firmware that the workers share; the dispatcher
    // keeps the operation until its last worker ended.
    op.perMiner = [&client, &waitList, options = std::move(options)](OperationDispatcher& dispatcher,
                                                                     const std::string& address) {
        // The one detection of this miner for the operation: the record fill, the transfer and the
        // follow-up all use it.
        const DetectedApi api = detectApi(client, address);
        if (auto refused = refusalOf(api)) {
            // Nothing is sent to it, and it never enters the busy list.
            dispatcher.setRowStatus(address, StatusWord::UpgradeFailed, refused->reason);
            refused->word = StatusWord::UpgradeFailed;
            dispatcher.reportMiner(address, *refused);
            return;
        }
        if (options.beforeTransfer) options.beforeTransfer(address, api);
        const UpgradeProcedureResult r = runUpgradeProcedure(client, address, api, *options.firmware, options.transfer,
                                                             upgradeHooksFor(dispatcher), waitList);
        if (r.start == UpgradeStart::Skipped) return;
        // Why the transfer failed (or how it ended unanswered), as the Status cell's tooltip.
        if (r.start == UpgradeStart::Failed && !r.transfer.outcome.reason.empty())
            dispatcher.setRowStatus(address, StatusWord::UpgradeFailed, r.transfer.outcome.reason);
        if (r.start == UpgradeStart::Unknown)
            dispatcher.setRowStatus(address, StatusWord::Unknown, r.transfer.outcome.reason);
        OperationResult reported = r.transfer.outcome;
        reported.status = r.start == UpgradeStart::Upgrading ? 0 : -1;
        switch (r.start) {
            case UpgradeStart::Upgrading:
                reported.word = StatusWord::Upgrading;
                break;
            case UpgradeStart::Unknown:
                reported.word = StatusWord::Unknown;
                break;
            default:
                reported.word = StatusWord::UpgradeFailed;
                break;
        }
        dispatcher.reportMiner(address, reported);
    };
    return op;
}

}  // namespace tarnix
