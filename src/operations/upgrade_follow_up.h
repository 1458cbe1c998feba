#pragma once
// The per-miner upgrade procedure and the follow-up that polls upgraded miners until they report
// how their upgrade ended.
//
// Procedure (one upgrade worker, one address): add the miner to the busy list (skip it when it is
// already there), "传输固件", transfer the checked firmware; a refused or broken transfer leaves
// the busy list at once with "升级失败"; an accepted one shows "正在升级" and joins the wait list,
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

// Progress words of an upgrade (the final ones are kWordUpgradeSucceeded and kWordUpgradeFailed).
inline constexpr std::string_view kWordTransferring = "传输固件";
inline constexpr std::string_view kWordUpgrading = "正在升级";

struct UpgradeHooks {
    // Sets the Status cell of the miner's row to an internal word; the owner translates it for
    // the language and takes the table lock. A missing row is ignored.
    std::function<void(const std::string& address, std::string_view word)> setRowStatus;
    // Adds the miner to the busy list. False when it is already there: the upgrade skips it.
    std::function<bool(const std::string& address)> addBusy;
    // Removes the miner from the busy list (every occurrence).
    std::function<void(const std::string& address)> removeBusy;
    // Optional: told after a miner's final word was written and it left both lists.
    std::function<void(const std::string& address, const std::string& word)> finished;
    // Optional: told when the follow-up gave up on a miner (FollowUpOptions::giveUpAfter); it has
    // left both lists, its row keeps its status.
    std::function<void(const std::string& address, const std::string& lastWord)> gaveUp;
};

// A miner that accepted its image and is expected to reboot and report a result.
struct WaitingMiner {
    std::string address;
    DetectedApi api;  // as the transfer found it
    std::chrono::steady_clock::time_point since;
    // The last result text a poll produced; "正在升级" until a poll produced one.
    std::string lastWord = std::string(kWordUpgrading);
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
    void setLastWord(const std::string& address, const std::string& word);

private:
    mutable std::mutex mutex_;  // the wait lock
    std::vector<WaitingMiner> miners_;
};

enum class UpgradeStart {
    Skipped,    // already in the busy list: nothing done, the row keeps its status
    Failed,     // the transfer failed: "升级失败", out of the busy list
    Upgrading,  // the miner accepted the image: "正在升级", in the wait list and still busy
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

// Asks one waiting miner for its result: 0 with the final word in `resultText`, non-zero while
// there is none yet (`resultText` holds the miner's last word and may be changed).
using UpgradePoll = std::function<int(const WaitingMiner& miner, std::string& resultText)>;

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
