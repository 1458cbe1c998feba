#pragma once
// The verbs that configure a program folder without the window:
//   tarnixtool [--home DIR] sections list | add START-END [--remark TEXT] [--off] | remove N | check N | uncheck N
//   tarnixtool [--home DIR] settings list | get KEY | set KEY VALUE
// `sections` edits setting/ip.ini as the IP range manager does (its checks and messages, the
// same save); `settings` reads and writes the keys of setting/system.ini with their types and
// ranges checked.

#include <string>
#include <vector>

#include "cli/verb_session.h"

namespace tarnix::cli {

// Exit status: 0 done, 1 the file could not be written, 2 bad usage or input (nothing changed).
int runSectionsCommandLine(const std::vector<std::string>& args, const VerbStreams& streams = {});
int runSettingsCommandLine(const std::vector<std::string>& args, const VerbStreams& streams = {});

}  // namespace tarnix::cli
