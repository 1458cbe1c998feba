#pragma once
// The verbs `users`, `tokens` and `audit`: the service's users, API tokens and audit trail in
// setting/access.sqlite of the program folder.

#include <string>
#include <vector>

#include "cli/verb_session.h"

namespace tarnix {

int runAccessCommandLine(const std::vector<std::string>& args, const cli::VerbStreams& streams = {});

}  // namespace tarnix
