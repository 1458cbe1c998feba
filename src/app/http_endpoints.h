#pragma once
// The read-only monitoring endpoints beside "/datatable": "/metrics" (Prometheus text format) and
// "/api/v1/miners[/ADDRESS]" (JSON), rendered from the snapshot "/datatable" serves (same expiry)
// and the tool's own figures.

#include "export/http_service.h"
#include "export/metrics.h"

namespace tarnix {

class ToolCore;

// The tool's figures at this moment (scanner, monitoring loop, version).
ToolHealth toolHealth(ToolCore& core);

// Adds "/metrics", "/api/v1/miners" and the "/api/v1/miners/" prefix, built on the builder thread.
void addMonitoringRoutes(HttpRoutes& routes, ToolCore& core);

}  // namespace tarnix
