#pragma once
// ToolCore owns the state of a running tool: settings, IP sections and address list, record list,
// miner table, busy list, snapshot, the one protocol client, the scanner, the monitoring loop, the
// operation dispatcher, the table rebuild and the HTTP data table. The window and the headless
// mode drive it through its actions and observe it.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "export/data_table.h"
#include "export/http_service.h"
#include "status/miner_queries.h"
#include "fleet/busy_list.h"
#include "fleet/miner_table.h"
#include "fleet/monitor.h"
#include "fleet/check_failure.h"
#include "fleet/operation_kind.h"
#include "fleet/scanner.h"
#include "fleet/table_rebuilder.h"
#include "protocol/miner_interface.h"
#include "protocol/protocol_context.h"
#include "settings/ini_file.h"
#include "settings/paths.h"
#include "settings/tool_settings.h"
#include "status/power_table.h"

namespace tarnix {

// The operations' types stay out of this header: the window includes it after the toolkit's
// headers, whose keyword macros collide with names there.
struct Operation;
class OperationDispatcher;
struct PermissionLevels;
struct FrequencyBounds;

class ToolCore : public ProtocolContext {
public:
    // Change notices; called from worker threads (never touch a widget in them directly).
    struct Observer {
        virtual ~Observer() = default;
        virtual void progressChanged() {}
        virtual void filtersReset() {}
        virtual void cycleFinished() {}
        // The checked IP sections hold `wanted` addresses; only the first `kept` are scanned.
        virtual void addressListCut(uint64_t /*wanted*/, uint64_t /*kept*/) {}
        // An operation ended: its start button shows the idle caption again.
        virtual void operationFinished(OperationKind kind) { (void)kind; }
        // The status line needs a refresh (an operation started or ended).
        virtual void statusChanged() {}
        // A table rebuild finished.
        virtual void tableRebuilt() {}
    };

    struct Options {
        std::string home;
        std::string httpBindAddress = "0.0.0.0";
        std::optional<int> httpPort;           // overrides HttpPort
        int replyPollMilliseconds = 1000;      // one readiness wait of the reply readers
        // Replaces the real status queries (tests).
        std::function<std::unique_ptr<MinerQueries>(ToolCore&)> queriesFactory;
        // Starts the scan and operation workers (tests).
        WorkerPool::ThreadLauncher workerLauncher;
    };

    explicit ToolCore(Options options);
    ~ToolCore() override;
    ToolCore(const ToolCore&) = delete;
    ToolCore& operator=(const ToolCore&) = delete;

    void setObserver(Observer* observer) { observer_ = observer; }

    // Starts the table rebuild thread, the monitoring loop thread and the HTTP data table.
    void start(bool withHttp = true);
    // Stops HTTP, the loop, the rebuilds, the operation and the workers (probes and miners in
    // flight finish).
    void shutdown();

    const ProgramPaths& paths() const { return paths_; }
    ToolSettings settings() const;
    void updateSettings(const std::function<void(ToolSettings&)>& change);
    IniFile& systemIni() { return systemIni_; }
    // The pools, firmware path and debug keys written by an orderly close: only those this
    // process changed since it loaded them (or last saved them).
    bool saveOnClose();
    // The working password of the settings dialog (starts equal to the account name; never stored).
    void setWorkingPassword(std::string password);

    MinerTable& table() { return table_; }
    BusyList& busyList() { return busy_; }
    OperationDispatcher& dispatcher() { return *dispatcher_; }
    Scanner& scanner() { return *scanner_; }
    Monitor& monitor() { return *monitor_; }
    Snapshot& snapshot() { return snapshot_; }
    CMinerInterface& minerInterface() { return *interface_; }
    PowerTables& powerTables() { return powerTables_; }
    HttpDataTableService* httpService() { return http_.get(); }
    // Why the HTTP data table did not start (an errno value); 0 when it runs or was not asked for.
    int httpStartError() const { return httpStartError_; }

    // The Start Monitor button.
    Monitor::Toggle startMonitor() { return monitor_->toggle(); }
    // One cycle on the calling thread; false when the address list is empty.
    bool runOnce() { return monitor_->runOneCycle(); }

    // --- Operations ---
    struct OperationStart {
        enum class Outcome { Started, Busy, Refused } outcome = Outcome::Refused;
        std::optional<CheckFailure> failure;  // Refused: the selection check's message
    };
    // Starts an operation on the checked rows: nothing while an operation, a rebuild or a sort
    // runs (Busy, no message); the selection check (Refused); otherwise the dispatcher.
    OperationStart startOperation(Operation operation);
    // The running button of the kind: clears its run flag (the workers end by themselves).
    void stopOperation(OperationKind kind);
    bool operationBusy() const;
    bool operationRunning(OperationKind kind) const;
    std::optional<OperationKind> currentOperation() const;
    // Waits until no operation runs; false when the time ran out.
    bool waitForOperation(std::chrono::milliseconds limit);

    // --- Table ---
    // A rebuild on the rebuild thread; with rebuildColumns the columns are built first. Before
    // start() the rebuild runs at once on the calling thread.
    void requestTableRebuild(bool rebuildColumns);
    uint64_t tableRebuildsCompleted() const;
    // Header click: refused (false) while an operation or a rebuild runs.
    bool sortTable(int position);

    // --- Operation values of the settings ---
    PermissionLevels permissionLevels() const;
    // Stores the levels ([PERM] User1Sel..User3Sel); the super level stays. False when not written.
    bool storePermissionLevels(const PermissionLevels& levels);
    FrequencyBounds frequencyBounds() const;

    Language language() const override;
    std::string statusLine() const;
    // The warning that the current cycle ran short of descriptors (or buffers, memory); empty
    // when it did not. The status line ends with it; headless mode writes it on stderr.
    std::string localShortageText() const;
    std::string progressText() const;
    // The HTTP response for "/datatable" at this moment.
    std::string dataTableResponse();

    // ProtocolContext
    int minerTimeoutMilliseconds() const override;
    std::string accountName() const override;
    std::string accountPassword() const override;
    ProtocolConstants protocolConstants() const override;
    std::optional<MinerRecord> lookupRecord(std::string_view address) const override;
    int replyPollMilliseconds() const override { return options_.replyPollMilliseconds; }
    int interpretMinerInformation(uint32_t type, const TypedReply& reply, MinerRecord& record,
                                  std::string& resultText) const override;

private:
    Options options_;
    ProgramPaths paths_;
    IniFile systemIni_;
    mutable std::mutex settingsMutex_;
    ToolSettings settings_;
    ToolSettings savedOnClose_;  // the close-time values as the file holds them (guarded by settingsMutex_)
    std::string workingPassword_;

    MinerTable table_;
    BusyList busy_;
    Snapshot snapshot_;
    mutable PowerTables powerTables_;  // lookups are serialised inside
    std::unique_ptr<CMinerInterface> interface_;
    std::unique_ptr<MinerQueries> queries_;
    std::unique_ptr<Scanner> scanner_;
    std::unique_ptr<Monitor> monitor_;
    std::unique_ptr<OperationDispatcher> dispatcher_;
    std::unique_ptr<TableRebuilder> rebuilder_;
    std::unique_ptr<HttpDataTableService> http_;
    int httpStartError_ = 0;
    Observer* observer_ = nullptr;
};

}  // namespace tarnix
