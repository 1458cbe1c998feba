#pragma once
// The `automation` verb:
//   tarnixtool [--home DIR] [--json] automation status
// One scan cycle over the checked IP sections, then what the automation's rules would do on the
// miners found, without sending anything.

#include <cstdio>
#include <string>
#include <vector>

#include "automation/automation_engine.h"
#include "record/miner_record.h"

namespace tarnix {

// The rules as the preview applies them: on, in a dry run, each watchdog condition judged on the
// one cycle there is.
AutomationRules previewRules(AutomationRules rules);
// One line of the preview: "ADDRESS RULE ACTION [held: REASON] (DETAIL)", or the JSON object.
std::string previewLine(const AutomationDecision& decision, bool json);

int runAutomationCommandLine(const std::vector<std::string>& args, FILE* out = stdout, FILE* err = stderr);

}  // namespace tarnix
