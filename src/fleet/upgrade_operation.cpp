/*
 * Builds the Upgrade operation that the dispatcher runs. upgradeHooksFor() routes the procedure's
 * status words and busy-list changes to the dispatcher. The operation's perMiner step runs the
 * upgrade procedure for one address and reports how it started. Busy miners are marked for the
 * dispatcher to skip, and a step that the procedure itself skipped reports nothing.
 */
#include "fleet/upgrade_operation.h"

#include <algorithm>

namespace tarnix {

// The selection counts from 0: selection 0 gives one worker and 4 gives five; a negative selection
// counts as 0.
int upgradeWorkerLimit(int upgradeThreadsSel) { return std::max(0, upgradeThreadsSel) + 1; }

UpgradeHooks upgradeHooksFor(OperationDispatcher& dispatcher) {
    UpgradeHooks hooks;
    hooks.setRowStatus = [&dispatcher](const std::string& address, std::string_view word) {
        dispatcher.setRowStatus(address, word);
    };
    // The hook returns addIfAbsent's answer to the procedure.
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
        if (options.beforeTransfer) options.beforeTransfer(address);
        const UpgradeProcedureResult r = runUpgradeProcedure(client, address, *options.firmware, options.transfer,
                                                             upgradeHooksFor(dispatcher), waitList);
        // A skipped procedure leaves no result with the dispatcher.
        if (r.start == UpgradeStart::Skipped) return;
        OperationResult reported;
        // Only the start is reported: 0 with the upgrading word when the upgrade began, otherwise
        // -1 with the failed word. The error text comes from the transfer outcome.
        reported.status = r.start == UpgradeStart::Upgrading ? 0 : -1;
        reported.resultText = std::string(r.start == UpgradeStart::Upgrading ? kWordUpgrading : kWordUpgradeFailed);
        reported.errorText = r.transfer.outcome.errorText;
        dispatcher.reportMiner(address, reported);
    };
    return op;
}

}  // namespace tarnix
