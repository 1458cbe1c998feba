#include "app/tool_core.h"

#include <ctime>

#include "common/strings.h"
#include "status/status_queries.h"
#include "status/typed_reply_parse.h"

namespace tarnix {

ToolCore::ToolCore(Options options)
    : options_(std::move(options)),
      paths_(ProgramPaths::forHome(options_.home)),
      systemIni_(paths_.systemIni),
      powerTables_(paths_.dataDir) {
    paths_.createFolders();
    settings_ = loadAllSettings(systemIni_);
    workingPassword_ = settings_.accountName;
    interface_ = std::make_unique<CMinerInterface>(*this);
    queries_ = options_.queriesFactory ? options_.queriesFactory(*this)
                                       : std::make_unique<StatusQueries>(*interface_, [this] {
                                             return ParseContext::from(settings(), &powerTables_);
                                         }, [this] { return scanner_->positions(); });

    Scanner::Options so;
    so.ipIniPath = paths_.ipIni;
    so.ipFolder = paths_.ipDir;
    so.ipBindingIniPath = paths_.ipBindingIni;
    so.workerCount = settings_.minerConnections;
    so.language = [this] { return language(); };
    so.progressChanged = [this] {
        if (observer_) observer_->progressChanged();
    };
    so.filtersReset = [this] {
        if (observer_) observer_->filtersReset();
    };
    scanner_ = std::make_unique<Scanner>(so, *queries_, table_);

    Monitor::Options mo;
    mo.autoScanInterval = [this] { return settings().autoScanInterval; };
    mo.cycleFinished = [this] {
        if (observer_) observer_->cycleFinished();
    };
    monitor_ = std::make_unique<Monitor>(mo, *scanner_, snapshot_);

    table_.setColumns(prepareColumnMapping(settings_.listColumnDisplaySel, paths_.listHeadersIni));
}

ToolCore::~ToolCore() { shutdown(); }

void ToolCore::start(bool withHttp) {
    if (withHttp && !http_) {
        HttpDataTableService::Options ho;
        ho.bindAddress = options_.httpBindAddress;
        ho.port = options_.httpPort.value_or(settings().httpPort);
        http_ = std::make_unique<HttpDataTableService>(ho, [this] { return dataTableResponse(); });
        if (!http_->start()) {
            httpStartError_ = http_->startError();
            http_.reset();  // port taken: the rest of the tool works on
        }
    }
    monitor_->startThread();
}

void ToolCore::shutdown() {
    if (http_) http_->stop();
    if (monitor_) monitor_->stop();
    if (scanner_) {
        scanner_->setMonitoring(false);
        scanner_->stop();
    }
}

ToolSettings ToolCore::settings() const {
    std::lock_guard lock(settingsMutex_);
    return settings_;
}

void ToolCore::updateSettings(const std::function<void(ToolSettings&)>& change) {
    std::lock_guard lock(settingsMutex_);
    change(settings_);
}

bool ToolCore::saveOnClose() { return tarnix::saveOnClose(systemIni_, settings()); }

void ToolCore::setWorkingPassword(std::string password) {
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
    return formatStatusLine(in, table_.statusCounts(), language());
}

std::string ToolCore::progressText() const { return scanner_->progressText(language()); }

std::string ToolCore::dataTableResponse() {
    const ToolSettings s = settings();
    return snapshot_.renderResponse(snapshotExpirySeconds(s.autoScanInterval, s.httpTimeoutTimes), std::time(nullptr));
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
    return workingPassword_;
}

ProtocolConstants ToolCore::protocolConstants() const {
    std::lock_guard lock(settingsMutex_);
    return settings_.protocol;
}

std::optional<MinerRecord> ToolCore::lookupRecord(std::string_view address) const {
    MinerRecord r = scanner_->lookupRecord(std::string(address));
    if (r.get(column::Ip).empty()) return std::nullopt;
    return r;
}

int ToolCore::interpretMinerInformation(uint32_t type, const TypedReply& reply, MinerRecord& record,
                                        std::string& resultText) const {
    const auto positions = scanner_->positions();
    const ParseContext context =
        ParseContext::from(settings(), &powerTables_, positions.get());
    return parseTypedReply(static_cast<int>(type), reply.payload, record, resultText, context);
}

}  // namespace tarnix
