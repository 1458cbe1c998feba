#pragma once
// What tests reach inside a ToolCore: the table, the scanner and the miner interface. The window
// and the HTTP routes use ToolCore's actions instead; only tests include this.

#include "app/tool_core.h"

namespace tarnix {

struct ToolCoreInternals {
    static MinerTable& table(ToolCore& core) { return core.table_; }
    static Scanner& scanner(ToolCore& core) { return *core.scanner_; }
    static CMinerInterface& minerInterface(ToolCore& core) { return *core.interface_; }
};

}  // namespace tarnix
