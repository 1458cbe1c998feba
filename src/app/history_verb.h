#pragma once
// tarnixtool [--home DIR] history [--format table|csv|json] [--from TIME] [--to TIME] [--step STEP]
//            fleet|ADDRESS|--section N
// Prints the history a monitoring tool of the program folder keeps, with the same queries and the
// same JSON as "/api/v1/history/...".

#include <string>
#include <vector>

#include "cli/verb_session.h"
#include "history/clock.h"

namespace tarnix {

// Exit status: 0 printed, 1 no history of that miner (or none kept), 2 bad usage or input.
int runHistoryCommandLine(const std::vector<std::string>& args, const cli::VerbStreams& streams = {},
                          const history::Clock& clock = history::systemClock());

// The step of a table over [from, to] when none is given: about 100 rows, at least a minute.
int64_t tableStep(int64_t from, int64_t to);

}  // namespace tarnix
