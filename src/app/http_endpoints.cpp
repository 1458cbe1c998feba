/*
 * Builds the tool's health figures and registers the JSON and Prometheus routes that read the
 * shared snapshot. Every route reads the snapshot with the same expiry, taken from the current
 * settings at each request. Each route renders inside the read's callback into a local string and
 * returns it afterwards.
 */
#include "app/http_endpoints.h"

#include <algorithm>
#include <ctime>

#include "app/automation_service.h"
#include "app/history_endpoints.h"
#include "app/tool_core.h"
#include "common/version.h"
#include "export/data_table.h"
#include "export/json_api.h"

namespace tarnix {

ToolHealth toolHealth(ToolCore& core) {
    ToolHealth h;
    h.version = kToolVersion;
    const ToolCore::ScanProgress scan = core.scanProgress();
    h.monitoring = scan.monitoring;
    h.addresses = scan.addresses;
    // A negative dispatched count is clamped to 0 before it becomes unsigned.
    h.addressesScanned = static_cast<uint64_t>(std::max(0, scan.dispatched));
    h.minersAnswering = scan.minersAnswering;
    const Monitor::CycleTiming cycle = core.monitor().lastCycle();
    h.cyclesCompleted = cycle.completed;
    h.lastCycleSeconds = cycle.seconds;
    h.lastCycleEnd = cycle.endTime;
    // The automation's counters (tarnix_automation_*), after the tool's own figures.
    if (AutomationService* automation = core.automation())
        h.families = automationMetricFamilies(automation->automation().counters());
    // The history writer's counters (tarnix_history_*).
    if (const history::HistoryWriter* writer = core.historyWriter()) {
        // Appended after the automation's families, so the metrics list automation first, then
        // history.
        auto families = historyMetricFamilies(*writer);
        h.families.insert(h.families.end(), families.begin(), families.end());
    }
    return h;
}

namespace {

// Taken from the settings at each request rather than once, so every route uses the same expiry
// that /datatable computes from them.
int expirySeconds(const ToolCore& core) {
    const ToolSettings s = core.settings();
    return snapshotExpirySeconds(s.autoScanInterval, s.httpTimeoutTimes);
}

}  // namespace

void addMonitoringRoutes(HttpRoutes& routes, ToolCore& core) {
    routes.add("/metrics", [&core](const HttpRequest&) {
        // The scanner's figures first; the records are rendered after the snapshot's lock is released.
        const ToolHealth health = toolHealth(core);
        std::string body;
        core.snapshot().read(expirySeconds(core), std::time(nullptr),
                             [&](const std::vector<MinerRecord>& records, const std::string&) {
                                 body = renderMetrics(records, health);
                             });
        return metricsResponse(body);
    });
    routes.add(std::string(kMinersApiPath), [&core](const HttpRequest&) {
        std::string body;
        core.snapshot().read(expirySeconds(core), std::time(nullptr),
                             [&](const std::vector<MinerRecord>& records, const std::string& time) {
                                 body = buildMinersJson(records, time);
                             });
        return jsonResponse(200, body);
    });
    routes.addPrefix(std::string(kMinersApiPath) + "/", [&core](const HttpRequest& request) {
        // Everything after "/api/v1/miners/" is passed on undecoded as the address, and
        // minerResponse decides the answer.
        const std::string address = request.path.substr(kMinersApiPath.size() + 1);
        std::string response;
        core.snapshot().read(expirySeconds(core), std::time(nullptr),
                             [&](const std::vector<MinerRecord>& records, const std::string&) {
                                 response = minerResponse(records, address);
                             });
        return response;
    });
}

}  // namespace tarnix
