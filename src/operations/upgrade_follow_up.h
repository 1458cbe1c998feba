#pragma once
// The per-miner upgrade procedure and the follow-up that polls upgraded miners until they report
// how their upgrade ended.
//
// Procedure (one upgrade worker, one address): add the miner to the busy list (skip it when it is
// already there), Transferring, transfer the checked firmware; a refused or broken transfer leaves
// the busy list at once with UpgradeFailed; an accepted one shows Upgrading and joins the wait list,
// staying busy.
// Follow-up (one thread for the program): every 500 ms while miners wait (3000 ms when none do),
// poll each waiting miner; a final result goes into its row, and the miner leaves the wait list
// and the busy list.
//
// The busy list and the miner table belong to the owner (ToolCore, or a command-line verb); they
// plug in through UpgradeHooks. Lock order: the wait lock is taken before the table lock or the
// busy lock, never the other way round; the hooks are called with the wait lock held only by the
// follow-up, and must not take the wait lock themselves.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/firmware_transfer.h"

namespace tarnix {

// The words of an upgrade: StatusWord::Transferring and Upgrading while it runs, UpgradeSuccess,
// UpgradeFailed or Transferred at its end; a miner may report a progress text of its own.

struct UpgradeHooks {
    // Sets the Status cell of the miner's row to a word's internal text or a miner's own text;
    // the owner translates a word for the language and takes the table lock. A missing row is
    // ignored.
    std::function<void(const std::string& address, std::string_view word)> setRowStatus;
    // Adds the miner to the busy list. False when it is already there: the upgrade skips it.
    std::function<bool(const std::string& address)> addBusy;
    // Removes the miner from the busy list (every occurrence).
    std::function<void(const std::string& address)> removeBusy;
    // Optional: told after a miner's final word was written and it left both lists; a failure
    // says why (the miner's own value).
    std::function<void(const std::string& address, const UpgradeFinal& final)> finished;
    // Optional: told when the follow-up gave up on a miner (FollowUpOptions::giveUpAfter); it has
    // left both lists, its row keeps its status. The word is its last one, the reason what was
    // wrong with its last replies (empty when it only never answered).
    std::function<void(const std::string& address, const UpgradeFinal& last)> gaveUp;
};

// A miner that accepted its image and is expected to reboot and report a result.
struct WaitingMiner {
    std::string address;
    DetectedApi api;  // as the transfer found it
    std::chrono::steady_clock::time_point since;
    // The last result text a poll produced; Upgrading's until a poll produced one.
    std::string lastWord = std::string(internalWord(StatusWord::Upgrading));
    // What was wrong with the last reply that gave no final word (a refusal, an invalid reply).
    std::string lastReason;
};

// The upgrade wait list and its lock (the wait lock).
class UpgradeWaitList {
public:
    void add(WaitingMiner miner);
    bool contains(const std::string& address) const;
    std::vector<WaitingMiner> snapshot() const;
    size_t size() const;
    // Removes the miner; false when it was not there.
    bool remove(const std::string& address);
    // Removes the miner and, still holding the wait lock, runs `whileLocked` (the row status and
    // busy list updates, which take their own locks after the wait lock). Nothing runs when the
    // miner was not there; returns whether it was.
    bool removeThen(const std::string& address, const std::function<void()>& whileLocked);
    void setLastWord(const std::string& address, const std::string& word, const std::string& reason = {});

private:
    mutable std::mutex mutex_;  // the wait lock
    std::vector<WaitingMiner> miners_;
};

enum class UpgradeStart {
    Skipped,    // already in the busy list: nothing done, the row keeps its status
    Failed,     // the transfer failed: UpgradeFailed, out of the busy list
    Upgrading,  // the miner accepted the image (or took all of it and went silent, from API 7 on,
                // where it can be asked): Upgrading, in the wait list and still busy
    Unknown,    // a miner that cannot be asked took all of the image and gave no reply: Unknown,
                // out of the busy list
};

struct UpgradeProcedureResult {
    UpgradeStart start = UpgradeStart::Skipped;
    FirmwareTransferResult transfer;
};

// The per-miner upgrade procedure of an upgrade worker. With `api`, the operation's one detection
// of the miner is used; without, the transfer detects the miner itself.
UpgradeProcedureResult runUpgradeProcedure(CMinerInterface& client, const std::string& address,
                                           const FirmwareSource& firmware, const FirmwareTransferOptions& options,
                                           const UpgradeHooks& hooks, UpgradeWaitList& waitList);
UpgradeProcedureResult runUpgradeProcedure(CMinerInterface& client, const std::string& address,
                                           const std::optional<DetectedApi>& api, const FirmwareSource& firmware,
                                           const FirmwareTransferOptions& options, const UpgradeHooks& hooks,
                                           UpgradeWaitList& waitList);

struct FollowUpOptions {
    std::chrono::milliseconds busyPause{500};   // between passes while miners wait
    std::chrono::milliseconds idlePause{3000};  // between passes while none do
    // Give a miner up after this long in the wait list (the command line's wait limit). Unset:
    // follow it for as long as the program runs (the window).
    std::optional<std::chrono::steady_clock::duration> giveUpAfter;
};

// Asks one waiting miner for its result: the final word, or why there is none yet and the word to
// show meanwhile (pollUpgradeResult's answer).
using UpgradePoll = std::function<UpgradeReport(const WaitingMiner& miner)>;

class UpgradeFollowUp {
public:
    // Polls with pollUpgradeResult over `client`.
    UpgradeFollowUp(CMinerInterface& client, UpgradeWaitList& waitList, UpgradeHooks hooks,
                    FollowUpOptions options = {});
    UpgradeFollowUp(UpgradePoll poll, UpgradeWaitList& waitList, UpgradeHooks hooks, FollowUpOptions options = {});
    ~UpgradeFollowUp();
    UpgradeFollowUp(const UpgradeFollowUp&) = delete;
    UpgradeFollowUp& operator=(const UpgradeFollowUp&) = delete;

    // Starts the thread (once); stop() ends it after the poll in progress.
    void start();
    void stop();

    // One pass over the wait list, on the calling thread. The miners are polled without the wait
    // lock (a poll may wait seconds for an unreachable miner, and the upgrade workers must be
    // able to add theirs meanwhile); each final result is applied under it.
    void pollOnce();

    // Passes completed so far, and a bounded wait for more.
    uint64_t passes() const;
    bool waitForPasses(uint64_t count, std::chrono::milliseconds limit) const;

private:
    void run(std::stop_token stop);

    UpgradePoll poll_;
    UpgradeWaitList& waitList_;
    UpgradeHooks hooks_;
    FollowUpOptions options_;
    mutable std::mutex passMutex_;
    mutable std::condition_variable passed_;
    uint64_t passes_ = 0;
    std::mutex sleepMutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

}  // namespace tarnix
