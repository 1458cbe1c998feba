/*
 * Two test doubles stand in for the window's parameter dialogs and for the miner exchanges.
 * ScriptedDialogs returns, from each ask method, whatever the test stored in the matching field,
 * and appends a label to opened. RecordingExchanges hands out an OperationExchanges whose four
 * callbacks each build a Call tagged with its exchange and address, then send it through record.
 * record appends the call under the mutex and reports success. When hold is set, record first
 * passes the current gate, and rearm swaps in a fresh gate for the next round.
 */
#pragma once
// Pieces of the window's operation tests: parameter dialogs that answer from a script, and
// per-miner exchanges that record what the workers were asked to do (optionally held at a gate)
// without any network.

#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/tool_core.h"
#include "operations/operation_jobs.h"
#include "support/gate.h"
#include "ui/dialogs/operation_dialogs.h"

namespace tarnix::guitest {

class ScriptedDialogs : public ui::OperationDialogs {
public:
    // Each ask method returns its field unchanged, so a field left unset comes back as an empty
    // optional.
    std::optional<PermissionLevels> permissions;
    std::optional<ui::RemoteCommand> command;
    std::optional<int> switchValue;
    std::optional<int> powerMode;
    std::optional<int> webPools;
    std::optional<int> frequency;
    std::optional<std::string> folder;
    QStringList opened;  // the dialogs opened, in order

    std::optional<PermissionLevels> askPermissions() override {
        opened << QStringLiteral("permissions");
        return permissions;
    }
    std::optional<ui::RemoteCommand> askRemoteCommand() override {
        opened << QStringLiteral("chooser");
        return command;
    }
    std::optional<int> askSwitch(ui::RemoteCommand c) override {
        // The command is logged as its integer value, so an enumerator with value 2 gives "switch
        // 2".
        opened << QStringLiteral("switch %1").arg(static_cast<int>(c));
        return switchValue;
    }
    std::optional<int> askPowerMode() override {
        opened << QStringLiteral("power");
        return powerMode;
    }
    std::optional<int> askWebPools() override {
        opened << QStringLiteral("web pools");
        return webPools;
    }
    std::optional<int> askFrequency() override {
        opened << QStringLiteral("frequency");
        return frequency;
    }
    std::optional<std::string> askExportFolder() override {
        opened << QStringLiteral("folder");
        return folder;
    }
};

// What the workers asked for, by exchange.
class RecordingExchanges {
public:
    // Only the payload field that matches exchange is filled; the other payload fields stay
    // default-constructed.
    struct Call {
        std::string exchange;  // "pools" (the coin with them), "password", "permissions", "remote"
        std::string address;
        std::string coin;
        PoolSnapshot pools;
        PasswordChange password;
        PermissionLevels levels;
        RemoteRequest remote;
    };

    // Every call waits at the gate when `hold` is set.
    std::atomic<bool> hold{false};
    // After rearm this refers to a different gate, so call it again rather than keeping an earlier
    // reference.
    testing::Gate& gate() { return *gate_; }
    // A closed gate again (no call may be waiting at the old one).
    void rearm() {
        std::lock_guard lock(mutex_);
        // A held call keeps the old gate alive through its own shared_ptr copy; calls held later
        // see only this one.
        gate_ = std::make_shared<testing::Gate>();
    }

    // Every lambda captures this, so the returned callbacks must not outlive this object; the
    // miner interface argument is ignored.
    OperationExchanges exchanges() {
        OperationExchanges e;
        e.configurePools = [this](CMinerInterface&, const std::string& a, const PoolSnapshot& p) {
            // Aggregate initialisation fills exchange and address in member order.
            Call c{"pools", a};
            c.pools = p;
            // The coin is copied out of the snapshot so tests can match it without reading pools.
            c.coin = p.coin;
            return record(std::move(c));
        };
        e.changePassword = [this](CMinerInterface&, const std::string& a, const PasswordChange& p) {
            Call c{"password", a};
            c.password = p;
            return record(std::move(c));
        };
        e.setPermissions = [this](CMinerInterface&, const std::string& a, const PermissionLevels& l) {
            Call c{"permissions", a};
            c.levels = l;
            return record(std::move(c));
        };
        e.runRemoteCommand = [this](CMinerInterface&, const std::string& a, const RemoteRequest& r) {
            Call c{"remote", a};
            c.remote = r;
            return record(std::move(c));
        };
        return e;
    }

    // Returns a copy taken under the lock, so callers can inspect it while workers keep recording.
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<Call> calls(const std::string& exchange) {
        std::vector<Call> out;
        // This iterates over the temporary copy, so moving elements out leaves the recorded list
        // untouched.
        for (Call& c : calls())
            if (c.exchange == exchange) out.push_back(std::move(c));
        return out;
    }

private:
    OperationResult record(Call call) {
        // hold is read once per call, so a call that has already passed this check records at once
        // even if hold is set afterwards.
        if (hold) {
            std::shared_ptr<testing::Gate> gate;
            {
                std::lock_guard lock(mutex_);
                gate = gate_;
            }
            gate->pass();
        }
        // A held call is recorded only after it passes the gate, so calls() does not list it until
        // then.
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        OperationResult r;
        // Every exchange reports success with status 0.
        r.resultText = kResultSuccess;
        r.status = 0;
        return r;
    }

    std::mutex mutex_;
    std::shared_ptr<testing::Gate> gate_ = std::make_shared<testing::Gate>();
    std::vector<Call> calls_;
};

}  // namespace tarnix::guitest
