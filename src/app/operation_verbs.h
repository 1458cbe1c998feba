#pragma once
// The operation verbs of the command line:
//   tarnixtool [--home DIR] [--account NAME] [--workers N] [--json] VERB [VERB OPTIONS] TARGET...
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

#include "fleet/operation_jobs.h"
#include "settings/paths.h"

namespace tarnix {

struct VerbStreams {
    FILE* out = stdout;                // result lines only
    FILE* err = stderr;                // errors, warnings and the progress line
    std::istream* in = nullptr;        // the passwords of `password`; std::cin when null
    std::optional<bool> progress;      // progress line on `err`; when not given: `err` is a terminal
    bool stopOnInterrupt = true;       // the first Ctrl-C stops the operation (miners in hand finish)
};

bool isOperationVerb(std::string_view word);
// The first word of the command line (without the program name) that is neither an option nor the
// value of a global option: the verb, or empty when there is none.
std::string commandLineVerb(const std::vector<std::string>& args);
// True when the first argument after the global options is an operation verb (args without the
// program name).
bool isOperationCommandLine(const std::vector<std::string>& args);

// The verbs' part of `tarnixtool --help`.
void printOperationVerbsUsage(FILE* out);

// A command line that cannot be run as given (one line for standard error; exit status 2).
struct VerbUsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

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

// Parses, checks and runs one verb. Exit code: 0 every miner succeeded, 1 any failed, 2 bad
// usage or input (then nothing is sent).
int runOperationCommandLine(const std::vector<std::string>& args, const OperationExchanges& exchanges,
                            const VerbStreams& streams = {});

}  // namespace tarnix
