#pragma once
// ToolCore owns the state of a running tool: settings, IP sections and address list, record list,
// miner table, busy list, snapshot, the one protocol client, the scanner, the monitoring loop and
// the HTTP data table. The window and the headless mode drive it and observe it.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "export/data_table.h"
#include "export/http_service.h"
#include "status/miner_queries.h"
#include "fleet/miner_table.h"
#include "fleet/monitor.h"
#include "fleet/scanner.h"
#include "protocol/miner_interface.h"
#include "protocol/protocol_context.h"
#include "settings/ini_file.h"
#include "settings/paths.h"
#include "settings/tool_settings.h"
#include "status/power_table.h"

namespace tarnix {

class ToolCore : public ProtocolContext {
public:
    // Change notices; called from worker threads (never touch a widget in them directly).
    struct Observer {
        virtual ~Observer() = default;
        virtual void progressChanged() {}
        virtual void filtersReset() {}
        virtual void cycleFinished() {}
    };

    struct Options {
        std::string home;
        std::string httpBindAddress = "0.0.0.0";
        std::optional<int> httpPort;           // overrides HttpPort
        int replyPollMilliseconds = 1000;      // one readiness wait of the reply readers
        // Replaces the real status queries (tests).
        std::function<std::unique_ptr<MinerQueries>(ToolCore&)> queriesFactory;
    };

    explicit ToolCore(Options options);
    ~ToolCore() override;
    ToolCore(const ToolCore&) = delete;
    ToolCore& operator=(const ToolCore&) = delete;

    void setObserver(Observer* observer) { observer_ = observer; }

    // Starts the monitoring loop thread and the HTTP data table.
    void start(bool withHttp = true);
    // Stops HTTP, the loop and the workers (probes in flight finish).
    void shutdown();

    const ProgramPaths& paths() const { return paths_; }
    ToolSettings settings() const;
    void updateSettings(const std::function<void(ToolSettings&)>& change);
    IniFile& systemIni() { return systemIni_; }
    // The pools, firmware path and debug keys written by an orderly close.
    bool saveOnClose();
    // The working password of the settings dialog (starts equal to the account name; never stored).
    void setWorkingPassword(std::string password);

    MinerTable& table() { return table_; }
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

    Language language() const override;
    std::string statusLine() const;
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
    std::string workingPassword_;

    MinerTable table_;
    Snapshot snapshot_;
    mutable PowerTables powerTables_;  // lookups are serialised inside
    std::unique_ptr<CMinerInterface> interface_;
    std::unique_ptr<MinerQueries> queries_;
    std::unique_ptr<Scanner> scanner_;
    std::unique_ptr<Monitor> monitor_;
    std::unique_ptr<HttpDataTableService> http_;
    int httpStartError_ = 0;
    Observer* observer_ = nullptr;
};

}  // namespace tarnix
