/*
 * Builds the monitoring core from the program folder and wires its parts together through
 * callbacks that capture the core. The scanner fills the table and the record store. The monitor's
 * cycles end in a hook that re-sorts the table and feeds the automation and the history. The
 * dispatcher runs operations on the table's rows. The constructor prepares everything without
 * starting threads; start() opens the optional HTTP service and starts the background threads, and
 * shutdown() stops them again, HTTP first and the history writer last. Settings live under
 * settingsMutex_, and the methods that change them bump settingsVersion_, which invalidates the
 * cached parse context.
 */
#include "app/tool_core.h"

#include <ctime>
#include <system_error>

#include "app/access_service.h"
#include "app/automation_service.h"
#include "app/history_endpoints.h"
#include "app/history_feed.h"
#include "app/http_endpoints.h"
#include "app/operation_exchanges.h"
#include "app/operations_api.h"
#include "app/prometheus_history.h"
#include "cli/verb_session.h"
#include "common/log.h"
#include "common/strings.h"
#include "diagnostics/crash_handler.h"
#include "fleet/table_rows.h"
#include "operations/firmware_file.h"
#include "operations/operation_checks.h"
#include "operations/operation_dispatch.h"
#include "operations/upgrade_follow_up.h"
#include "operations/upgrade_operation.h"
#include "settings/startup.h"
#include "status/status_queries.h"
#include "status/typed_reply_parse.h"

namespace tarnix {

ToolCore::ToolCore(Options options)
    : options_(std::move(options)),
      paths_(ProgramPaths::forHome(options_.home)),
      systemIni_(paths_.systemIni),
      powerTables_(paths_.dataDir) {
    // Created before the settings, history and rule files below the home are read or opened.
    paths_.createFolders();
    {
        const IniDocument systemIni = systemIni_.read();  // one reading of the file
        // Both loaders parse the same snapshot, so the tool settings and the history settings come
        // from one version of the file.
        settings_ = loadAllSettings(systemIni);
        historySettings_ = history::loadHistorySettings(systemIni);
    }
    // A clock given in the options takes the place of the system clock for the history writer and
    // for the time stamped on each submitted cycle.
    historyClock_ = options_.historyClock ? options_.historyClock : &history::systemClock();
    // With history disabled no writer, reader or local source exists; the null historyWriter_ is
    // what the cycle hook, start() and shutdown() check.
    if (historySettings_.enabled) {
        const std::string historyPath = history::historyFilePath(paths_.home);
        historyWriter_ = std::make_unique<history::HistoryWriter>(
            history::HistoryWriter::Options{historyPath, historySettings_, historyClock_});
        historyReader_ = std::make_unique<history::HistoryReader>(historyPath);
        historySource_ = std::make_unique<history::LocalHistorySource>(*historyReader_);
    }
    // A Prometheus server that scrapes this tool, when named, is what the charts read.
    if (!historySettings_.prometheusUrl.empty())
        historySource_ = std::make_unique<PrometheusHistorySource>(historySettings_.prometheusUrl);
    // The loaded values are the baseline a close compares against, until a save or a reload
    // replaces them.
    savedOnClose_ = settings_;
    workingPassword_ = settings_.accountName;
    // Registered again on every reload, so values brought in later are also kept out of dumps.
    cli::registerDumpSecrets(settings_, workingPassword_);  // no crash dump shows them
    interface_ = std::make_unique<CMinerInterface>(*this);
    // Both lambdas reach scanner_, which is only assigned further down, so the queries may call
    // them only after construction has finished.
    queries_ = options_.queriesFactory ? options_.queriesFactory(*this)
                                       : std::make_unique<StatusQueries>(
                                             *interface_,
                                             [this] {
                                                 // A copy of the shared context without the position
                                                 // list, which only the typed replies read.
                                                 ParseContext context = *parseContext();
                                                 // The context is a copy, so clearing its positions
                                                 // leaves the cached shared context untouched for the
                                                 // typed replies.
                                                 context.setPositions(nullptr);
                                                 return context;
                                             },
                                             [this] { return scanner_->positions(); });

    Scanner::Options so;
    so.ipIniPath = paths_.ipIni;
    so.ipFolder = paths_.ipDir;
    so.ipBindingIniPath = paths_.ipBindingIni;
    // The worker count is taken from the settings once, here, when the scanner is built.
    so.workerCount = settings_.minerConnections;
    // Read through the core on each call, so a changed language setting reaches the scanner's
    // texts.
    so.language = [this] { return language(); };
    so.progressChanged = [this] {
        if (observer_) observer_->progressChanged();
    };
    so.addressListCut = [this](uint64_t wanted, uint64_t kept) {
        if (observer_) observer_->addressListCut(wanted, kept);
    };
    // The same busy_ list is handed to the dispatcher, the rebuilder and the automation, so all of
    // them see which miners are taken.
    so.busyList = &busy_;
    so.launcher = options_.workerLauncher;
    scanner_ = std::make_unique<Scanner>(so, *queries_, table_);

    Monitor::Options mo;
    // Read through settings() each time the monitor asks, so an updated or reloaded interval needs
    // no new monitor.
    mo.autoScanInterval = [this] { return settings().autoScanInterval; };
    // Runs at the end of every monitor cycle; dispatcher_ and automation_ are assigned further
    // down, which is in time because the monitor thread only starts in start().
    mo.cycleFinished = [this] {
        // The cycle appended the miners it found again at the end and changed the sorted values:
        // the operator's sort holds again (not while an operation runs, as for a header click).
        if (dispatcher_->tryBeginTableWork()) {
            // Skipped when the table is already in use, for instance by a rebuild; the next cycle
            // re-sorts instead.
            table_.reapplySort();
            dispatcher_->endTableWork();
        }
        // The cycle's records are taken once for the automation and the history.
        const bool keepHistory = historyWriter_ && historyWriter_->running();
        if (automation_ || keepHistory) {
            // Taken only when at least one consumer wants them.
            std::vector<MinerRecord> records = scanner_->records();
            // The automation reads the records before they are moved into the history task below;
            // swapping the two would hand it a moved-from vector.
            if (automation_) automation_->runAfterCycle(records);
            // The history of a monitoring tool (not of a one-off --once cycle) gets the cycle's
            // records (shared, not copied) and reads them on its own thread.
            if (keepHistory)
                historyWriter_->submit([records = std::move(records), time = historyClock_->now()] {
                    // The time is the cycle's end, captured on submission, not when the writer's
                    // thread gets to the task.
                    return historyCycleOf(records, time);
                });
        }
        // Notified last, after the sort and the hand-over of the records.
        if (observer_) observer_->cycleFinished();
    };
    // The monitor drives the scanner's cycles and fills snapshot_, which the HTTP data table
    // streams from.
    monitor_ = std::make_unique<Monitor>(mo, *scanner_, snapshot_);

    OperationDispatcher::Options dop;
    // Read on each call, unlike the scanner's worker count, so operations follow a changed
    // setting.
    dop.minerConnections = [this] { return settings().minerConnections; };
    dop.language = [this] { return language(); };
    dop.statusLineChanged = [this] {
        if (observer_) observer_->statusChanged();
    };
    dop.finished = [this](OperationKind kind) {
        if (observer_) observer_->operationFinished(kind);
    };
    dop.launcher = options_.workerLauncher;
    dispatcher_ = std::make_unique<OperationDispatcher>(withTableRows(std::move(dop), table_), busy_);
    // Built only when the options ask for it; without it the cycle hook and startOperation skip
    // the automation steps.
    if (options_.automation) {
        AutomationService::Options ao;
        // The rules file sits in the setting folder; reloadFromFiles asks the service to read it
        // again.
        ao.rulesPath = paths_.settingDir + "/automation.ini";
        ao.auditLogPath = options_.automationLogPath;
        ao.statePath = automationStatePath(paths_.home);
        ao.ipIniPath = paths_.ipIni;
        ao.ipFolder = paths_.ipDir;
        ao.clock = options_.automationClock;
        automation_ = std::make_unique<AutomationService>(ao, *dispatcher_, *interface_, busy_, minerExchanges());
    }

    TableRebuilder::Options ro;
    // The rebuilder shares the monitor's cycle lock with the exporter, so it does not rebuild the
    // table while a scan cycle runs.
    ro.cycleLock = &monitor_->cycleLock();
    ro.records = [this] { return scanner_->records(); };
    // The column mapping is prepared again from the current selection and the list headers file on
    // each rebuild.
    ro.columns = [this] {
        const ToolSettings s = settings();
        return prepareColumnMapping(s.listColumnDisplaySel, paths_.listHeadersIni);
    };
    // The rebuild claims the table through the dispatcher, so sortTable and the cycle hook's
    // re-sort, which only try, give up while it runs.
    ro.markBusy = [this] { dispatcher_->beginTableWork(); };
    ro.clearBusy = [this] { dispatcher_->endTableWork(); };
    ro.refreshProgress = [this] { scanner_->refreshProgressNow(); };
    ro.finished = [this] {
        if (observer_) observer_->tableRebuilt();
    };
    rebuilder_ = std::make_unique<TableRebuilder>(ro, table_, busy_);

    // The follow-up writes the final word into the row (translated) and takes the miner out of
    // the busy list, both inside the wait lock.
    waitList_ = std::make_unique<UpgradeWaitList>();
    FollowUpOptions fo;
    fo.busyPause = options_.upgradePollPause;
    fo.idlePause = options_.upgradeIdlePause;
    // The follow-up polls through interface_ and reports through hooks bound to dispatcher_, which
    // is why the destructor ends it before the other members go.
    followUp_ = std::make_unique<UpgradeFollowUp>(*interface_, *waitList_, upgradeHooksFor(*dispatcher_), fo);

    // The initial columns come from the settings loaded above; later changes arrive through a
    // rebuild.
    table_.setColumns(prepareColumnMapping(settings_.listColumnDisplaySel, paths_.listHeadersIni));
    // Built last because it needs the monitor's cycle lock.
    exporter_ = std::make_unique<TableExporter>(table_, monitor_->cycleLock());
}

ToolCore::~ToolCore() {
    // Stops HTTP, the threads and the scan before the remaining members are destroyed.
    shutdown();
    // The follow-up's hooks reach the dispatcher: the thread ends first.
    followUp_.reset();
}

void ToolCore::start(bool withHttp) {
    // The HTTP service is built only when asked for and not already running.
    if (withHttp && !http_) {
        HttpDataTableService::Options ho;
        ho.bindAddress = options_.httpBindAddress;
        // A port given in the options wins over the port setting.
        ho.port = options_.httpPort.value_or(settings().httpPort);
        // The access service and the operations API are built once and survive a failed HTTP
        // start, so a later start reuses them.
        if (!access_) {
            AccessService::Options ao;
            ao.home = paths_.home;
            // Read from the file on disk, not from the settings already held by the core.
            ao.settings = access::loadAccessSettings(IniDocument::load(paths_.systemIni));
            ao.sectionsOfMiner = sectionLookup(paths_.ipIni, paths_.ipDir);
            // Audit entries are kept as long as the history keeps its hourly data.
            ao.auditKeepSeconds = historySettings_.hourlyEndSeconds();
            access_ = std::make_unique<AccessService>(ao);
            // A failed open is logged and the service still goes on.
            if (const auto problem = access_->open())
                Log(1, "HTTP: users and tokens cannot be read (%s): only anonymous reading is served",
                    problem->c_str());
            operationsApi_ = std::make_unique<OperationsApi>(*this, *access_);
        }
        // Each of the certificate and the key falls back to the access settings separately when
        // the options leave it empty.
        ho.tlsCertificate =
            options_.tlsCertificate.empty() ? access_->settings().tlsCertificate : options_.tlsCertificate;
        ho.tlsKey = options_.tlsKey.empty() ? access_->settings().tlsKey : options_.tlsKey;
        // The stream builder calls dataTableResponse once per request, so each response reflects
        // the snapshot at that moment.
        http_ = std::make_unique<HttpDataTableService>(
            ho, HttpDataTableService::StreamBuilder([this] { return dataTableResponse(); }),
            [this](HttpRoutes& routes) {
                addMonitoringRoutes(routes, *this);
                addHistoryRoutes(routes, *this);
                access_->addRoutes(routes);
                operationsApi_->addRoutes(routes);
                routes.setGuard(
                    [this](HttpRequest& request, bool fallback) { return access_->guard(request, fallback); });
            });
        // The errors are kept for the caller, and http_ is reset so a later start with HTTP tries
        // again.
        if (!http_->start()) {
            httpStartError_ = http_->startError();
            httpTlsError_ = http_->tlsError();
            http_.reset();  // port taken: the rest of the tool works on
        }
    }
    // Started before the monitor thread, since the cycle hook submits records only while the
    // writer runs.
    if (historyWriter_) historyWriter_->start();
    followUp_->start();
    rebuilder_->start();
    monitor_->startThread();
}

void ToolCore::shutdown() {
    if (http_) http_->stop();
    {
        // A pending upgrade start uses the dispatcher and the observer, so it is waited for and
        // joined before they stop.
        std::unique_lock lock(upgradeStartMutex_);
        upgradeStartEnded_.wait(lock, [this] { return !upgradeStarting_; });
        if (upgradeStartThread_.joinable()) upgradeStartThread_.join();
    }
    if (followUp_) followUp_->stop();
    if (rebuilder_) rebuilder_->stop();
    // A running operation takes no new miner; the dispatcher is joined when the core goes.
    if (dispatcher_)
        for (RunFlag flag : {RunFlag::A, RunFlag::B, RunFlag::C}) dispatcher_->clearRunFlag(flag);
    if (monitor_) monitor_->stop();
    if (scanner_) {
        // Monitoring is switched off before the scanner stops, so no new cycle is begun.
        scanner_->setMonitoring(false);
        scanner_->stop();
    }
    // After the loop: the last cycle's records are written before the end.
    if (historyWriter_) historyWriter_->stop();
}

ToolSettings ToolCore::settings() const {
    // Returns a copy, so the caller reads it without holding the lock.
    std::lock_guard lock(settingsMutex_);
    return settings_;
}

// The change runs under settingsMutex_, which is not recursive: it must not call settings() or any
// other getter that takes the same lock.
void ToolCore::updateSettings(const std::function<void(ToolSettings&)>& change) {
    std::lock_guard lock(settingsMutex_);
    change(settings_);
    ++settingsVersion_;
}

// The cached context is reused while both the scanner's position list (compared by pointer) and
// the settings version are unchanged; for example, version 7 with list P is reused until
// updateSettings makes it 8.
std::shared_ptr<const ParseContext> ToolCore::parseContext() const {
    std::shared_ptr<const PositionList> positions = scanner_->positions();
    uint64_t version = 0;
    {
        std::lock_guard lock(settingsMutex_);
        version = settingsVersion_;
    }
    {
        std::lock_guard lock(parseContextMutex_);
        if (parseContext_ && parseContext_->positions == positions && parseContext_->settingsVersion == version)
            return std::shared_ptr<const ParseContext>(parseContext_, &parseContext_->context);
    }
    // The two locks are never held together; two callers may both build a fresh context, and the
    // later assignment wins.
    auto fresh = std::make_shared<SharedParseContext>();
    {
        std::lock_guard lock(settingsMutex_);
        fresh->context = ParseContext::from(settings_, &powerTables_, positions.get());
        // The version is read again under the same lock as the settings, so the stored version
        // matches the content even if it moved on since the check above.
        fresh->settingsVersion = settingsVersion_;
    }
    fresh->positions = std::move(positions);
    std::shared_ptr<const SharedParseContext> shared = std::move(fresh);
    {
        std::lock_guard lock(parseContextMutex_);
        parseContext_ = shared;
    }
    return std::shared_ptr<const ParseContext>(shared, &shared->context);
}

bool ToolCore::saveOnClose() {
    std::lock_guard lock(settingsMutex_);
    // savedOnClose_ is replaced only after a successful save, so a failed save compares against
    // the old baseline next time.
    if (!tarnix::saveOnClose(systemIni_, settings_, savedOnClose_)) return false;
    savedOnClose_ = settings_;
    return true;
}

void ToolCore::setWorkingPassword(std::string password) {
    // Registered before the lock is taken; the secret is kept out of crash dumps even while it is
    // being stored.
    addCrashDumpSecret(password);
    std::lock_guard lock(settingsMutex_);
    workingPassword_ = std::move(password);
}

Language ToolCore::language() const {
    std::lock_guard lock(settingsMutex_);
    return languageFromSetting(settings_.langTypeSel);
}

std::string ToolCore::statusLine() const {
    StatusLineInputs in;
    in.total = static_cast<unsigned>(scanner_->total());
    in.scanned = static_cast<unsigned>(scanner_->dispatched());
    in.online = static_cast<unsigned>(scanner_->recordCount());
    in.lastScanTime = monitor_->lastScanTime();
    std::string line = formatStatusLine(in, table_.statusCounts(), language());
    // The shortage text, when there is one, follows the counts after two blanks.
    if (const std::string shortage = localShortageText(); !shortage.empty()) line += "  " + shortage;
    return line;
}

std::string ToolCore::localShortageText() const {
    const Scanner::LocalShortage shortage = scanner_->localShortage();
    // Empty when no address was cut short; statusLine then adds nothing.
    if (shortage.cutShort == 0) return {};
    const std::string fmt(text(TextId::LocalShortage, language()));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return format(fmt.c_str(), shortage.cutShort, shortage.undecided);
#pragma GCC diagnostic pop
}

ToolCore::OperationStart ToolCore::startOperation(Operation operation) {
    OperationStart out;
    // Checked first so a busy dispatcher answers Busy without a selection check.
    if (dispatcher_->busy()) {
        out.outcome = OperationStart::Outcome::Busy;
        return out;
    }
    // Refused with the failure when the checked rows do not pass checkSelection.
    if (auto failure = checkSelection(table_.rowCount(), static_cast<int>(table_.checkedAddresses().size()))) {
        out.outcome = OperationStart::Outcome::Refused;
        out.failure = std::move(failure);
        return out;
    }
    // The automation may hand back a changed operation, which is the one started.
    if (automation_) operation = automation_->notingManualOperation(std::move(operation));
    // The dispatcher can still report busy if another start got in after the check above.
    out.outcome = dispatcher_->start(std::move(operation)) == OperationDispatcher::StartResult::Started
                      ? OperationStart::Outcome::Started
                      : OperationStart::Outcome::Busy;
    return out;
}

bool ToolCore::startUpgrade(std::string firmwarePathField) {
    {
        std::lock_guard lock(settingsMutex_);
        // The field is stored even when the start is refused below, and it bumps the version so
        // the parse context is rebuilt.
        settings_.firmwareName = firmwarePathField;
        ++settingsVersion_;
    }
    std::lock_guard lock(upgradeStartMutex_);
    if (upgradeStarting_) return false;
    // The thread of the previous press has cleared the flag as its last step.
    if (upgradeStartThread_.joinable()) upgradeStartThread_.join();
    // Set under the lock before the thread exists; only the thread's last steps, or the catch
    // below, clear it.
    upgradeStarting_ = true;
    try {
        upgradeStartThread_ = startThread([this, field = std::move(firmwarePathField)] {
            const UpgradeStartOutcome outcome = runUpgradeStart(field);
            {
                std::lock_guard ended(upgradeStartMutex_);
                upgradeStarting_ = false;
            }
            upgradeStartEnded_.notify_all();
            // The observer hears of the outcome after the flag is cleared, so it can start another
            // upgrade at once.
            if (observer_) observer_->upgradeStartEnded(outcome);
        });
    } catch (const std::system_error& e) {
        Log(1, "upgrade: the start thread could not be created (%s)", e.what());
        // Cleared while the lock is still held, so no waiter sees a start that never ran.
        upgradeStarting_ = false;
        return false;
    }
    return true;
}

bool ToolCore::waitForUpgradeStart(std::chrono::milliseconds limit) {
    std::unique_lock lock(upgradeStartMutex_);
    return upgradeStartEnded_.wait_for(lock, limit, [this] { return !upgradeStarting_; });
}

void ToolCore::checkFailed(const std::string& message) {
    // Empty messages are not passed on.
    if (observer_ && !message.empty()) observer_->checkFailed(message);
}

UpgradeStartOutcome ToolCore::runUpgradeStart(const std::string& pathField) {
    const Language lang = language();
    // Order of refusals: the firmware path, then the toggle, the busy dispatcher, the selection,
    // the file, and last the confirmation.
    const SelectionCheck selection = checkFirmwareSelection(pathField);
    if (selection.failure) {
        checkFailed(selection.failure->message(lang));
        return UpgradeStartOutcome::Refused;
    }
    // The start/stop toggle: flag A is shared by upgrade, pools and password.
    if (dispatcher_->runFlag(RunFlag::A)) {
        dispatcher_->stop(OperationKind::Upgrade);
        return UpgradeStartOutcome::Stopped;
    }
    if (dispatcher_->busy()) return UpgradeStartOutcome::Busy;
    if (auto failure = checkSelection(table_.rowCount(), static_cast<int>(table_.checkedAddresses().size()))) {
        checkFailed(failure->message(lang));
        return UpgradeStartOutcome::Refused;
    }
    // The whole file is read here, once; the upgrade's transfers share it.
    FirmwareFileCheck check = checkFirmwareFile(selection.selection, firmwareLiquid_);
    // The liquid flag is kept and passed into the next check.
    firmwareLiquid_ = check.liquid;
    if (!check.valid()) {
        // A bundle that cannot be read fails without a message.
        if (check.failure) checkFailed(check.failure->message(lang));
        return UpgradeStartOutcome::Refused;
    }
    const auto ask = [this, lang](TextId question) {
        // Without an observer nothing is confirmed, so the start ends as Cancelled.
        return observer_ != nullptr && observer_->confirm(std::string(text(question, lang)));
    };
    // A liquid bundle needs two confirmations; the second question is asked only after a yes to
    // the first.
    const bool confirmed = firmwareLiquid_
                               ? ask(TextId::OpConfirmLiquidUpgrade) && ask(TextId::OpConfirmLiquidUpgradeAgain)
                               : ask(TextId::OpConfirmUpgrade);
    if (!confirmed) return UpgradeStartOutcome::Cancelled;

    const ToolSettings s = settings();
    UpgradeOperationOptions uo;
    uo.firmware = std::move(check.file);
    uo.upgradeThreadsSel = s.upgradeThreadsSel;
    uo.transfer.burst = s.sendFirmwareBurst != 0;
    uo.transfer.brandOption = s.noTarnixBrand != 0;
    // startOperation repeats the busy and selection checks, since either may have changed during
    // the questions.
    const OperationStart start = startOperation(upgradeOperation(*interface_, *waitList_, std::move(uo)));
    switch (start.outcome) {
        case OperationStart::Outcome::Started:
            return UpgradeStartOutcome::Started;
        case OperationStart::Outcome::Refused:
            if (start.failure) checkFailed(start.failure->message(lang));
            return UpgradeStartOutcome::Refused;
        // Busy falls through to the return below, as would any other outcome.
        case OperationStart::Outcome::Busy:
            break;
    }
    return UpgradeStartOutcome::Busy;
}

void ToolCore::stopOperation(OperationKind kind) { dispatcher_->stop(kind); }
bool ToolCore::operationBusy() const { return dispatcher_->busy(); }
bool ToolCore::operationRunning(OperationKind kind) const { return dispatcher_->running(kind); }
std::optional<OperationKind> ToolCore::currentOperation() const { return dispatcher_->currentKind(); }
bool ToolCore::waitForOperation(std::chrono::milliseconds limit) { return dispatcher_->waitUntilIdle(limit); }
uint64_t ToolCore::tableRebuildsCompleted() const { return rebuilder_->completed(); }

void ToolCore::requestTableRebuild(bool rebuildColumns) {
    // Before the rebuilder thread has started, the rebuild runs on the calling thread instead of
    // being queued.
    if (rebuilder_->started()) {
        rebuilder_->request(rebuildColumns);
    } else {
        rebuilder_->rebuildNow(rebuildColumns);
    }
}

bool ToolCore::sortTable(int position) {
    // False, without sorting, while the table is claimed by other table work.
    if (!dispatcher_->tryBeginTableWork()) return false;
    table_.sortByPosition(position);
    dispatcher_->endTableWork();
    return true;
}

PermissionLevels ToolCore::permissionLevels() const { return storedPermissionLevels(settings()); }

bool ToolCore::storePermissionLevels(const PermissionLevels& levels) {
    // The copy is taken under the lock and written to the file outside it.
    ToolSettings copy;
    {
        std::lock_guard lock(settingsMutex_);
        settings_.user1Sel = levels.user1;
        settings_.user2Sel = levels.user2;
        settings_.user3Sel = levels.user3;
        ++settingsVersion_;
        copy = settings_;
    }
    return savePermSettings(systemIni_, copy);
}

FrequencyBounds ToolCore::frequencyBounds() const { return tarnix::frequencyBounds(settings()); }

std::string ToolCore::progressText() const { return scanner_->progressText(language()); }

std::unique_ptr<HttpResponseStream> ToolCore::dataTableResponse() {
    const ToolSettings s = settings();
    return dataTableResponseStream(
        snapshot_.streamResponse(snapshotExpirySeconds(s.autoScanInterval, s.httpTimeoutTimes), std::time(nullptr)));
}

int ToolCore::minerTimeoutMilliseconds() const {
    std::lock_guard lock(settingsMutex_);
    return settings_.minerTimeout;
}

std::string ToolCore::accountName() const {
    std::lock_guard lock(settingsMutex_);
    return settings_.accountName;
}

std::string ToolCore::accountPassword() const {
    std::lock_guard lock(settingsMutex_);
    // The working password, not a setting, is what operations log in with.
    return workingPassword_;
}

ProtocolConstants ToolCore::protocolConstants() const {
    std::lock_guard lock(settingsMutex_);
    return settings_.protocol;
}

std::optional<MinerRecord> ToolCore::lookupRecord(std::string_view address) const {
    MinerRecord r = scanner_->lookupRecord(std::string(address));
    // A record without an address stands for no miner at that address.
    if (r.get(column::Ip).empty()) return std::nullopt;
    return r;
}

Result<std::string, ReplyFailure> ToolCore::interpretMinerInformation(uint32_t type, const TypedReply& reply,
                                                                      MinerRecord& record) const {
    // The shared pointer keeps the context alive for the whole parse even if a newer one is cached
    // meanwhile.
    const std::shared_ptr<const ParseContext> context = parseContext();
    return parseTypedReply(static_cast<int>(type), reply.payload, record, *context);
}

// --- The scan and the table, as the window and the HTTP routes see them ---

bool ToolCore::monitoring() const { return scanner_->monitoring(); }

void ToolCore::stopMonitoring() { scanner_->setMonitoring(false); }

void ToolCore::reloadAddressList() { scanner_->setReload(); }

std::optional<std::string> ToolCore::reloadFromFiles() {
    const IniDocument systemIni = systemIni_.read();
    // An unreadable settings file stops the reload and leaves all settings as they were; the
    // problem's message is returned.
    if (const auto problem = findUnreadableSettingsFile(paths_, systemIni)) return problem->message;
    ToolSettings fresh = loadAllSettings(systemIni);
    // Problems in individual values are only logged; the reload still goes on.
    for (const std::string& problem : settingProblems(systemIni)) logInfo("setting/system.ini: " + problem);
    {
        std::lock_guard lock(settingsMutex_);
        settings_ = fresh;
        // What the file holds now is what a close compares against: it never writes back a
        // value this reload brought in.
        savedOnClose_ = fresh;
        ++settingsVersion_;
        cli::registerDumpSecrets(settings_, workingPassword_);
    }
    // Applied after the lock is released, from the local copy.
    setLogGate(fresh.debugLogLevel, fresh.debugLogType);
    scanner_->setReload();
    if (automation_) automation_->automation().rules();  // reads the rules file again when it changed
    // Ends any pause so the reloaded settings and address list come into use.
    monitor_->endPause();
    return std::nullopt;
}

ToolCore::ScanProgress ToolCore::scanProgress() const {
    ScanProgress p;
    p.monitoring = scanner_->monitoring();
    // Each count is a separate call to the scanner.
    p.addresses = scanner_->addressCount();
    p.dispatched = scanner_->dispatched();
    p.minersAnswering = scanner_->recordCount();
    return p;
}

std::vector<std::string> ToolCore::minerTypes() const {
    std::vector<std::string> types;
    // One entry per record, in the scanner's record order.
    for (const MinerRecord& r : scanner_->records()) types.emplace_back(r.get(column::MinerType));
    return types;
}

int ToolCore::rowCount() const { return table_.rowCount(); }

int ToolCore::checkedCount() const { return static_cast<int>(table_.checkedAddresses().size()); }

std::vector<std::string> ToolCore::checkedAddresses() const { return table_.checkedAddresses(); }

void ToolCore::setRowChecked(std::string_view address, bool checked) {
    table_.setChecked(table_.findRow(address), checked);
}

void ToolCore::setAllChecked(bool checked) { table_.setAllChecked(checked); }

bool ToolCore::allChecked() const { return table_.allChecked(); }

int ToolCore::tableSortColumnId() const { return table_.sortColumnId(); }

void ToolCore::restoreTableSort(int columnId, bool descending) { table_.setSortOrder(columnId, descending); }

void ToolCore::removeRow(std::string_view address) { table_.removeRow(address); }

bool ToolCore::tableSortDescending() const { return table_.sortDescending(); }

TableFilters ToolCore::tableFilters() const { return table_.filters(); }

void ToolCore::setTableFilters(const TableFilters& filters) {
    // Filters change which rows are shown, not the columns, so the rebuild keeps the column
    // mapping.
    table_.setFilters(filters);
    requestTableRebuild(false);
}

Operation ToolCore::poolsOperation(const OperationExchanges& exchanges, PoolSnapshot pools) {
    return tarnix::poolsOperation(exchanges, *interface_, std::move(pools));
}

Operation ToolCore::passwordOperation(const OperationExchanges& exchanges, PasswordChange change) {
    return tarnix::passwordOperation(exchanges, *interface_, std::move(change));
}

Operation ToolCore::permissionsOperation(const OperationExchanges& exchanges, const PermissionLevels& levels) {
    return tarnix::permissionsOperation(exchanges, *interface_, levels);
}

Operation ToolCore::remoteOperation(const OperationExchanges& exchanges, RemoteRequest request) {
    return tarnix::remoteOperation(exchanges, *interface_, std::move(request));
}

std::unique_ptr<BindOperations> ToolCore::bindOperations(BindingList& list, BindOperations::Options options) {
    return std::make_unique<BindOperations>(interface_.get(), list, std::move(options));
}

}  // namespace tarnix
