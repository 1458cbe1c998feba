/*
 * Runs one miner's firmware transfer and then follows up on the miners that accepted an image.
 * runUpgradeProcedure marks the miner busy through the hooks and transfers the image. It then
 * either ends the attempt, leaving the busy list, or adds the miner to the shared UpgradeWaitList.
 * UpgradeFollowUp's thread repeats pollOnce: it takes a snapshot of the list, polls each miner
 * without the wait lock, and applies each final word through removeThen, so the row and busy
 * updates happen under that lock. Each pass is counted for waitForPasses.
 */
#include "operations/upgrade_follow_up.h"

#include <algorithm>

#include "common/log.h"

namespace tarnix {

void UpgradeWaitList::add(WaitingMiner miner) {
    std::lock_guard lock(mutex_);
    miners_.push_back(std::move(miner));
}

bool UpgradeWaitList::contains(const std::string& address) const {
    std::lock_guard lock(mutex_);
    return std::any_of(miners_.begin(), miners_.end(), [&](const WaitingMiner& m) { return m.address == address; });
}

// The copy lets pollOnce poll slow miners without holding the wait lock while workers keep adding.
std::vector<WaitingMiner> UpgradeWaitList::snapshot() const {
    std::lock_guard lock(mutex_);
    return miners_;
}

size_t UpgradeWaitList::size() const {
    std::lock_guard lock(mutex_);
    return miners_.size();
}

// The empty function is skipped by removeThen's `if (whileLocked)` check.
bool UpgradeWaitList::remove(const std::string& address) { return removeThen(address, {}); }

// Only the first matching entry is erased, and whileLocked runs after the erase. Two callers
// racing on one address therefore run their updates at most once per entry.
bool UpgradeWaitList::removeThen(const std::string& address, const std::function<void()>& whileLocked) {
    std::lock_guard lock(mutex_);
    const auto it =
        std::find_if(miners_.begin(), miners_.end(), [&](const WaitingMiner& m) { return m.address == address; });
    if (it == miners_.end()) return false;
    miners_.erase(it);
    if (whileLocked) whileLocked();
    return true;
}

// Updates every entry with the address; it does nothing when the miner was removed after the
// snapshot.
void UpgradeWaitList::setLastWord(const std::string& address, const std::string& word, const std::string& reason) {
    std::lock_guard lock(mutex_);
    for (WaitingMiner& m : miners_) {
        if (m.address != address) continue;
        m.lastWord = word;
        m.lastReason = reason;
    }
}

UpgradeProcedureResult runUpgradeProcedure(CMinerInterface& client, const std::string& address,
                                           const FirmwareSource& firmware, const FirmwareTransferOptions& options,
                                           const UpgradeHooks& hooks, UpgradeWaitList& waitList) {
    // Passing nullopt makes the transfer detect the miner itself.
    return runUpgradeProcedure(client, address, std::nullopt, firmware, options, hooks, waitList);
}

UpgradeProcedureResult runUpgradeProcedure(CMinerInterface& client, const std::string& address,
                                           const std::optional<DetectedApi>& api, const FirmwareSource& firmware,
                                           const FirmwareTransferOptions& options, const UpgradeHooks& hooks,
                                           UpgradeWaitList& waitList) {
    UpgradeProcedureResult result;
    // When the miner is already busy, nothing is sent and the row is not touched.
    if (!hooks.addBusy(address)) {
        result.start = UpgradeStart::Skipped;
        return result;
    }
    hooks.setRowStatus(address, internalWord(StatusWord::Transferring));
    result.transfer = api ? upgradeOneMiner(client, address, *api, &firmware, options)
                          : upgradeOneMiner(client, address, &firmware, options);
    const OperationResult& outcome = result.transfer.outcome;
    // A miner that took the whole image and went silent may be installing it: one that can be
    // asked is followed up like any other, one that cannot is left Unknown.
    const bool followable = outcome.outcome() == Outcome::Unknown && result.transfer.imageSent &&
                            result.transfer.api.version >= kUpgradeResultVersion;
    // For example, a silent miner that received the whole image at API version
    // kUpgradeResultVersion or above is followable and skips both exits. Below that version it
    // ends Unknown and leaves the busy list.
    if (outcome.outcome() == Outcome::Unknown && !followable) {
        hooks.removeBusy(address);
        hooks.setRowStatus(address, internalWord(StatusWord::Unknown));
        result.start = UpgradeStart::Unknown;
        return result;
    }
    // Followable miners also pass this check even though they did not succeed.
    if (!outcome.succeeded() && !followable) {
        hooks.removeBusy(address);
        hooks.setRowStatus(address, internalWord(StatusWord::UpgradeFailed));
        result.start = UpgradeStart::Failed;
        return result;
    }
    // The busy entry stays; the follow-up removes it once a final word or a give-up arrives.
    hooks.setRowStatus(address, internalWord(StatusWord::Upgrading));
    waitList.add(WaitingMiner{address, result.transfer.api, std::chrono::steady_clock::now()});
    result.start = UpgradeStart::Upgrading;
    return result;
}

// The poll lambda holds the client by reference, so the client must outlive the follow-up.
UpgradeFollowUp::UpgradeFollowUp(CMinerInterface& client, UpgradeWaitList& waitList, UpgradeHooks hooks,
                                 FollowUpOptions options)
    : UpgradeFollowUp(
          [&client](const WaitingMiner& miner) { return pollUpgradeResult(client, miner.address, miner.api); },
          waitList, std::move(hooks), options) {}

UpgradeFollowUp::UpgradeFollowUp(UpgradePoll poll, UpgradeWaitList& waitList, UpgradeHooks hooks,
                                 FollowUpOptions options)
    : poll_(std::move(poll)), waitList_(waitList), hooks_(std::move(hooks)), options_(options) {}

// Joining here keeps the thread from using members after they are destroyed.
UpgradeFollowUp::~UpgradeFollowUp() { stop(); }

void UpgradeFollowUp::start() {
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void UpgradeFollowUp::stop() {
    if (!thread_.joinable()) return;
    // The stop request is what ends run's wait; the notify alone only re-enters it.
    thread_.request_stop();
    wake_.notify_all();
    thread_.join();
}

void UpgradeFollowUp::pollOnce() {
    // Taken once per pass, so every miner's give-up age is measured from the start of the pass.
    const auto now = std::chrono::steady_clock::now();
    for (const WaitingMiner& miner : waitList_.snapshot()) {
        UpgradeReport report = poll_(miner);
        if (report) {
            const UpgradeFinal& final = *report;
            // When the entry is already gone, no hooks run, nothing is logged and finished is not
            // called.
            const bool removed = waitList_.removeThen(miner.address, [&] {
                hooks_.setRowStatus(miner.address, final.word);
                hooks_.removeBusy(miner.address);
            });
            if (removed) {
                Log(3, "<%s> upgrade finished: %s %s", miner.address.c_str(), final.word.c_str(), final.reason.c_str());
                if (hooks_.finished) hooks_.finished(miner.address, final);
            }
            continue;
        }
        // No final word yet: the miner's word meanwhile, or the last one when it did not answer
        // or gave a reply that cannot be read (whose reason is kept).
        UpgradePending pending = std::move(report).error();
        // NoAnswer keeps both the last word and the last reason. Rejected keeps the last word but
        // records the new reason. Any other wait takes the miner's new word and reason.
        const bool keepsWord = pending.why == UpgradeWait::NoAnswer || pending.why == UpgradeWait::Rejected;
        const std::string word = keepsWord ? miner.lastWord : std::move(pending.word);
        const std::string reason = pending.why == UpgradeWait::NoAnswer ? miner.lastReason : pending.reason;
        waitList_.setLastWord(miner.address, word, reason);
        // For example, with giveUpAfter at 10 minutes, a miner waiting 10 minutes or more is
        // dropped from both lists. Its row keeps whatever status it shows.
        if (options_.giveUpAfter && now - miner.since >= *options_.giveUpAfter) {
            const bool removed = waitList_.removeThen(miner.address, [&] { hooks_.removeBusy(miner.address); });
            if (removed) {
                Log(3, "<%s> no upgrade result: given up with %s", miner.address.c_str(), word.c_str());
                if (hooks_.gaveUp) hooks_.gaveUp(miner.address, UpgradeFinal{word, reason, {}});
            }
        }
    }
    {
        // The count rises only after the whole pass, and the notify comes after the lock is
        // released.
        std::lock_guard lock(passMutex_);
        ++passes_;
    }
    passed_.notify_all();
}

uint64_t UpgradeFollowUp::passes() const {
    std::lock_guard lock(passMutex_);
    return passes_;
}

// Returns false when the limit expires before passes_ reaches count.
bool UpgradeFollowUp::waitForPasses(uint64_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(passMutex_);
    return passed_.wait_for(lock, limit, [&] { return passes_ >= count; });
}

void UpgradeFollowUp::run(std::stop_token stop) {
    // A stop ends the poll in progress too, not only the next pass.
    const ScopedStopCondition stopCondition([&stop] { return stop.stop_requested(); });
    while (!stop.stop_requested()) {
        pollOnce();
        // The size is read after the pass, so a miner added during the pass already gets the short
        // pause.
        const auto pause = waitList_.size() > 0 ? options_.busyPause : options_.idlePause;
        std::unique_lock lock(sleepMutex_);
        // The predicate is always false, so only the timeout or a stop request ends the wait.
        wake_.wait_for(lock, stop, pause, [] { return false; });
    }
}

}  // namespace tarnix
