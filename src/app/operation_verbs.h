#pragma once
// The operation verbs of the command line:
//   tarnixtool [--home DIR] [--account NAME] [--workers N] [--json] [--yes] [--dry-run] VERB [VERB OPTIONS] TARGET...
// Their options are the tables of cli/option_table.
// They run the same operations as the window's panels, on the addresses given instead of the
// checked rows, and print one line per miner as it finishes.

#include <cstdio>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/option_table.h"
#include "cli/verb_session.h"
#include "operations/operation_jobs.h"
#include "settings/paths.h"

namespace tarnix {

using VerbStreams = cli::VerbStreams;

bool isOperationVerb(std::string_view word);
// True when the verb of the command line (args without the program name) is an operation verb.
bool isOperationCommandLine(const std::vector<std::string>& args);

// A command line that cannot be run as given (one line for standard error; exit status 2).
using VerbUsageError = cli::UsageError;

// The targets of a verb as given: a word (address, range or block), an address file (--ip-file
// FILE) or the checked IP sections of the program folder (--sections).
enum class TargetSource { Text, File, Sections };
using TargetArguments = std::vector<std::pair<TargetSource, std::string>>;
// Their addresses, each once, in the order first given. Throws VerbUsageError ("VERB: ...") for
// a malformed target, an unreadable file or no target at all.
std::vector<std::string> resolveTargetArguments(const std::string& verb, const TargetArguments& targets,
                                                const ProgramPaths& paths);
// The help lines of the target forms.
const char* targetFormsHelp();

// Parses, checks and runs one verb. Exit code: 0 every miner succeeded (or --dry-run: nothing
// sent), 1 any failed, 2 bad usage or input, or a change of several miners not confirmed (then
// nothing is sent).
int runOperationCommandLine(const std::vector<std::string>& args, const OperationExchanges& exchanges,
                            const VerbStreams& streams = {});

}  // namespace tarnix
