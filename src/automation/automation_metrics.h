#pragma once
// The automation's counters in the Prometheus text format, for /metrics.

#include <string>

#include "automation/automation_engine.h"

namespace tarnix {

// Appends the tarnix_automation_* series (with their HELP and TYPE lines).
void appendAutomationMetrics(std::string& out, const AutomationCounters& counters);

}  // namespace tarnix
