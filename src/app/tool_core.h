#pragma once
// ToolCore owns the state of a running tool: settings, IP sections and address list, record list,
// miner table, busy list, snapshot, the one protocol client, the scanner, the monitoring loop, the
// operation dispatcher, the table rebuild and the HTTP data table. The window and the headless
// mode drive it through its actions and observe it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/table_export.h"
#include "bind/bind_operations.h"
#include "bind/binding_list.h"
#include "export/data_table.h"
#include "export/http_service.h"
#include "fleet/miner_table.h"
#include "fleet/monitor.h"
#include "fleet/scanner.h"
#include "fleet/table_rebuilder.h"
#include "history/history_settings.h"
#include "history/history_source.h"
#include "history/history_store.h"
#include "history/history_writer.h"
#include "operations/busy_list.h"
#include "operations/check_failure.h"
#include "operations/operation_jobs.h"
#include "operations/operation_kind.h"
#include "protocol/miner_interface.h"
#include "protocol/protocol_context.h"
#include "settings/ini_file.h"
#include "settings/paths.h"
#include "settings/tool_settings.h"
#include "status/miner_queries.h"
#include "status/power_table.h"
#include "status/reply_context.h"

namespace tarnix {

// The operations' types stay out of this header: the window includes it after the toolkit's
// headers, whose keyword macros collide with names there.
struct Operation;
class OperationDispatcher;
struct PermissionLevels;
struct FrequencyBounds;
class UpgradeWaitList;
class UpgradeFollowUp;
class AutomationService;
class AccessService;
class OperationsApi;
class Clock;

// How a press of Start Upgrade ended (see ToolCore::startUpgrade).
enum class UpgradeStartOutcome {
    Started,    // the upgrade runs
    Stopped,    // an upgrade, pool or password operation was running: it was told to stop
    Busy,       // another operation, a table rebuild or a sort runs: nothing done
    Refused,    // a check failed (its message went to the observer): nothing sent
    Cancelled,  // the operator did not confirm: nothing sent
};

class ToolCore : public ProtocolContext {
public:
    // Change notices; called from worker threads (never touch a widget in them directly).
    struct Observer {
        virtual ~Observer() = default;
        virtual void progressChanged() {}
        virtual void cycleFinished() {}
        // The checked IP sections hold `wanted` addresses; only the first `kept` are scanned.
        virtual void addressListCut(uint64_t /*wanted*/, uint64_t /*kept*/) {}
        // An operation ended: its start button shows the idle caption again.
        virtual void operationFinished(OperationKind kind) { (void)kind; }
        // The status line needs a refresh (an operation started or ended).
        virtual void statusChanged() {}
        // A table rebuild finished.
        virtual void tableRebuilt() {}
        // A check before an operation start failed: the message to show (one box with OK), in
        // the current language. Called on the upgrade start thread.
        virtual void checkFailed(const std::string& message) { (void)message; }
        // A question before an operation starts (OK and Cancel): true for OK. Called on the
        // upgrade start thread, which waits for the answer. Without an answer nothing starts.
        virtual bool confirm(const std::string& question) {
            (void)question;
            return false;
        }
        // The upgrade start thread of a Start Upgrade press has ended.
        virtual void upgradeStartEnded(UpgradeStartOutcome outcome) { (void)outcome; }
    };

    struct Options {
        std::string home;
        std::string httpBindAddress = "0.0.0.0";
        std::optional<int> httpPort;  // overrides HttpPort
        std::string tlsCertificate;   // override [HTTP] TlsCertificate / TlsKey
        std::string tlsKey;
        int replyPollMilliseconds = 1000;  // one readiness wait of the reply readers
        // Replaces the real status queries (tests).
        std::function<std::unique_ptr<MinerQueries>(ToolCore&)> queriesFactory;
        // Starts the scan and operation workers (tests).
        WorkerPool::ThreadLauncher workerLauncher;
        // The upgrade follow-up's pauses: while miners wait for their result, and while none do.
        std::chrono::milliseconds upgradePollPause{500};
        std::chrono::milliseconds upgradeIdlePause{3000};
        // The automation (setting/automation.ini) runs after each monitoring cycle: the window and
        // headless monitoring; never a read-only run.
        bool automation = false;
        std::string automationLogPath = "log/automation.log";  // below the working folder
        const Clock* automationClock = nullptr;                // none: the system clock (tests)
        // The clock of the history (tests write days of cycles through a fake one).
        const history::Clock* historyClock = nullptr;
    };

    explicit ToolCore(Options options);
    ~ToolCore() override;
    ToolCore(const ToolCore&) = delete;
    ToolCore& operator=(const ToolCore&) = delete;

    void setObserver(Observer* observer) { observer_ = observer; }

    // Starts the long-lived threads in their order: the HTTP data table, the upgrade follow-up,
    // the table rebuild thread and the monitoring loop.
    void start(bool withHttp = true);
    // Stops HTTP, the upgrade start and follow-up, the loop, the rebuilds, the operation and the
    // workers (probes and miners in flight finish). Waits for an upgrade start thread that is
    // still asking the observer.
    void shutdown();

    const ProgramPaths& paths() const { return paths_; }
    ToolSettings settings() const;
    // What the reply parsers read (calculator and power values, language, power tables, position
    // list), made once and shared until the settings or the position list change (the list is
    // renewed by each cycle), instead of once per reply.
    std::shared_ptr<const ParseContext> parseContext() const;
    void updateSettings(const std::function<void(ToolSettings&)>& change);
    IniFile& systemIni() { return systemIni_; }
    // The pools, firmware path and debug keys written by an orderly close: only those this
    // process changed since it loaded them (or last saved them).
    bool saveOnClose();
    // The working password of the settings dialog (starts equal to the account name; never stored).
    void setWorkingPassword(std::string password);

    BusyList& busyList() { return busy_; }
    OperationDispatcher& dispatcher() { return *dispatcher_; }
    UpgradeWaitList& upgradeWaitList() { return *waitList_; }
    UpgradeFollowUp& upgradeFollowUp() { return *followUp_; }
    // The automation; null unless Options::automation.
    AutomationService* automation() { return automation_.get(); }
    Monitor& monitor() { return *monitor_; }
    Snapshot& snapshot() { return snapshot_; }
    PowerTables& powerTables() { return powerTables_; }
    HttpDataTableService* httpService() { return http_.get(); }
    // The service's users, logins and audit trail; null before start() with HTTP.
    AccessService* access() { return access_.get(); }
    // Why the HTTP data table did not start (an errno value); 0 when it runs or was not asked for.
    int httpStartError() const { return httpStartError_; }
    // Why the TLS files could not be used (the service then did not start); empty otherwise.
    const std::string& httpTlsError() const { return httpTlsError_; }

    // The Start Monitor button.
    Monitor::Toggle startMonitor() { return monitor_->toggle(); }
    bool monitoring() const;
    // Stops taking new cycles (an orderly close); probes in flight finish.
    void stopMonitoring();
    // The address list changed: the next cycle (or Start) empties the table and scans the new list.
    void reloadAddressList();
    // What a restart would pick up, without one (SIGHUP of the headless service): system.ini
    // read again (the log gate with it), the scan list reloaded by the next cycle, which starts
    // at once, and the automation's rules read again. HttpPort and MinerConnections keep their
    // running values (the listener and the scan workers are made once). A settings file that
    // exists but cannot be read changes nothing: why, ready to show; nothing when all went well.
    std::optional<std::string> reloadFromFiles();
    // Where the scan stands (the data table's header, the status line).
    struct ScanProgress {
        bool monitoring = false;
        size_t addresses = 0;        // addresses of the scan list
        int dispatched = 0;          // addresses handed to a worker in this cycle
        size_t minersAnswering = 0;  // records of the scan's list
    };
    ScanProgress scanProgress() const;
    // The miner types of the scan's records, for the type filter's list.
    std::vector<std::string> minerTypes() const;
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

    // The Start Upgrade button with the firmware path field (one path, or several separated by
    // ";"), which becomes FirmwareName. The rest runs on a short-lived thread of its own, so that
    // reading a file of hundreds of MB never holds up the window: the firmware selection check;
    // then, while an upgrade, pool or password operation runs, that operation is stopped;
    // otherwise, when no operation runs, the row selection check, the firmware file check (the
    // whole file read once), the confirmation (twice for a liquid-cooling firmware) and the
    // start. A failed check's message goes to Observer::checkFailed, the questions to
    // Observer::confirm, the outcome to Observer::upgradeStartEnded. The checked file is shared
    // by the upgrade's transfers and released when its last worker ends. False (nothing done)
    // while an earlier press is still being handled.
    bool startUpgrade(std::string firmwarePathField);
    // Waits until the upgrade start thread of the last press has ended; false when the time ran out.
    bool waitForUpgradeStart(std::chrono::milliseconds limit);

    // --- History ---
    // [History] of system.ini, read at start.
    const history::HistorySettings& historySettings() const { return historySettings_; }
    const history::Clock& historyClock() const { return *historyClock_; }
    // The writer of this tool's history; null when [History] Enabled=0.
    history::HistoryWriter* historyWriter() { return historyWriter_.get(); }
    // A reader of the same file (any thread); null when no history is kept.
    history::HistoryReader* historyReader() { return historyReader_.get(); }
    // Where the window's charts read: the Prometheus server of [History] PrometheusUrl, else the
    // local history; null when neither is there.
    history::HistorySource* historySource() { return historySource_.get(); }

    // --- Table ---
    // What the window's view reads (changes since a version, columns, a row's check box).
    TableViewSource& tableView() { return table_; }
    int rowCount() const;
    int checkedCount() const;
    std::vector<std::string> checkedAddresses() const;
    void setRowChecked(std::string_view address, bool checked);
    void setAllChecked(bool checked);
    // All is on: every row is checked, and rows that join the table are checked too.
    bool allChecked() const;
    // A miner the bind scan did not find leaves the table.
    void removeRow(std::string_view address);
    bool tableSortDescending() const;
    // The column id the rows are kept sorted by (-1: none); restoring it sorts the rows now.
    int tableSortColumnId() const;
    void restoreTableSort(int columnId, bool descending);
    TableFilters tableFilters() const;
    // New filters, then a rebuild of the rows on the rebuild thread.
    void setTableFilters(const TableFilters& filters);
    // A rebuild on the rebuild thread; with rebuildColumns the columns are built first. Before
    // start() the rebuild runs at once on the calling thread.
    void requestTableRebuild(bool rebuildColumns);
    uint64_t tableRebuildsCompleted() const;
    // Header click: refused (false) while an operation or a rebuild runs.
    bool sortTable(int position);
    // The Export command: the table as shown, copied under the cycle lock, written on a thread.
    TableExporter& tableExporter() { return *exporter_; }

    // The operations of the window's buttons, on this core's miner interface.
    Operation poolsOperation(const OperationExchanges& exchanges, PoolSnapshot pools);
    Operation passwordOperation(const OperationExchanges& exchanges, PasswordChange change);
    Operation permissionsOperation(const OperationExchanges& exchanges, const PermissionLevels& levels);
    Operation remoteOperation(const OperationExchanges& exchanges, RemoteRequest request);
    // The bind operations of the detect-and-bind window on `list`, on this core's miner interface.
    std::unique_ptr<BindOperations> bindOperations(BindingList& list, BindOperations::Options options);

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
    // The HTTP response for "/datatable" at this moment, streamed: the snapshot's records are
    // taken now and rendered while the response is sent.
    std::unique_ptr<HttpResponseStream> dataTableResponse();

    // ProtocolContext
    int minerTimeoutMilliseconds() const override;
    std::string accountName() const override;
    std::string accountPassword() const override;
    ProtocolConstants protocolConstants() const override;
    std::optional<MinerRecord> lookupRecord(std::string_view address) const override;
    int replyPollMilliseconds() const override { return options_.replyPollMilliseconds; }
    Result<std::string, ReplyFailure> interpretMinerInformation(uint32_t type, const TypedReply& reply,
                                                                MinerRecord& record) const override;

private:
    friend struct ToolCoreInternals;  // tests: the table, the scanner and the miner interface
    UpgradeStartOutcome runUpgradeStart(const std::string& pathField);
    void checkFailed(const std::string& message);

    Options options_;
    ProgramPaths paths_;
    IniFile systemIni_;
    mutable std::mutex settingsMutex_;
    ToolSettings settings_;
    ToolSettings savedOnClose_;  // the close-time values as the file holds them (guarded by settingsMutex_)
    std::string workingPassword_;
    uint64_t settingsVersion_ = 0;  // counts the changes of settings_ (guarded by settingsMutex_)
    struct SharedParseContext {
        ParseContext context;
        std::shared_ptr<const PositionList> positions;  // keeps context.positions alive
        uint64_t settingsVersion = 0;
    };
    mutable std::mutex parseContextMutex_;
    mutable std::shared_ptr<const SharedParseContext> parseContext_;  // under parseContextMutex_

    MinerTable table_;
    BusyList busy_;
    Snapshot snapshot_;
    mutable PowerTables powerTables_;  // lookups are serialised inside
    std::unique_ptr<CMinerInterface> interface_;
    std::unique_ptr<MinerQueries> queries_;
    std::unique_ptr<Scanner> scanner_;
    std::unique_ptr<Monitor> monitor_;
    // The automation's jobs run on the dispatcher's workers: it goes after the dispatcher.
    std::unique_ptr<AutomationService> automation_;
    // The upgrade workers of the dispatcher add to the wait list: it goes after the dispatcher,
    // which waits for its workers when it goes.
    std::unique_ptr<UpgradeWaitList> waitList_;
    std::unique_ptr<OperationDispatcher> dispatcher_;
    std::unique_ptr<TableRebuilder> rebuilder_;
    std::unique_ptr<UpgradeFollowUp> followUp_;  // its hooks reach the dispatcher: it goes first
    // The Start Upgrade thread: one at a time; `upgradeStarting_` is set while it runs.
    std::mutex upgradeStartMutex_;
    std::condition_variable upgradeStartEnded_;
    bool upgradeStarting_ = false;  // under upgradeStartMutex_
    std::thread upgradeStartThread_;
    bool firmwareLiquid_ = false;            // the liquid-cooling flag of the last check; upgrade start thread only
    std::unique_ptr<AccessService> access_;  // its routes are the service's: it goes after it
    std::unique_ptr<OperationsApi> operationsApi_;
    std::unique_ptr<HttpDataTableService> http_;
    int httpStartError_ = 0;
    std::string httpTlsError_;
    Observer* observer_ = nullptr;
    history::HistorySettings historySettings_;
    const history::Clock* historyClock_ = nullptr;
    std::unique_ptr<history::HistoryWriter> historyWriter_;
    std::unique_ptr<history::HistoryReader> historyReader_;
    std::unique_ptr<history::HistorySource> historySource_;
    // Reads the table under the cycle lock: declared last, so it is gone before them.
    std::unique_ptr<TableExporter> exporter_;
};

}  // namespace tarnix
