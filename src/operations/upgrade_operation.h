#pragma once
// The firmware upgrade as an operation of the dispatcher: each worker takes the next address and
// runs the per-miner upgrade procedure (busy list, "传输固件", transfer, then "正在升级" and the
// wait list or "升级失败" and out of the busy list), writing its words into the row through the
// dispatcher (translated for English by the status-word table). A miner already in the busy list
// is skipped and keeps its status. At most UpgradeThreadsSel + 1 transfers run at once (and never
// more than MinerConnections or 5000).
//
// The checked firmware is shared read-only by every worker: the operation holds one reference to
// it for as long as its workers run, and each transfer sends from that one buffer.

#include <functional>
#include <memory>
#include <string>

#include "operations/operation_dispatch.h"
#include "operations/upgrade_follow_up.h"
#include "protocol/firmware_transfer.h"

namespace tarnix {

// The bound the upgrade puts on its workers: UpgradeThreadsSel + 1 (at least 1).
int upgradeWorkerLimit(int upgradeThreadsSel);

// The procedure's and the follow-up's hooks over a dispatcher: the row status through its
// "Set a row's status", the busy list it skips by.
UpgradeHooks upgradeHooksFor(OperationDispatcher& dispatcher);

struct UpgradeOperationOptions {
    std::shared_ptr<const FirmwareSource> firmware;  // the checked file; required
    FirmwareTransferOptions transfer;                // SendFirmwareBurst, NoTarnixBrand
    int upgradeThreadsSel = 0;
    // Runs on the worker before the procedure, after the miner's one detection (the command line
    // fills the miner's record there, which gives the firmware key of a bundle). Not called for a
    // miner refused for its answer (refusalOf).
    std::function<void(const std::string& address, const DetectedApi& api)> beforeTransfer;
};

// The operation. Each miner is detected once; one that is refused for its answer (unreachable,
// no answer, unsupported API version) fails at once with "升级失败" and its reason, and gets
// nothing more. Each miner that was not skipped is reported to the dispatcher's observer once its
// transfer ended: status 0 with "正在升级" when it accepted the image, -1 with "升级失败" and the
// reason.
// `client` and `waitList` must outlive the operation.
Operation upgradeOperation(CMinerInterface& client, UpgradeWaitList& waitList, UpgradeOperationOptions options);

}  // namespace tarnix
