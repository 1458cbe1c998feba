#pragma once
// The guard of the verbs that change miners: before more than one address is changed the
// operator confirms on a terminal, or gives --yes; --dry-run sends nothing at all.

#include <cstdio>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::cli {

// The addresses as ranges of consecutive addresses, lowest first ("10.0.0.1 – 10.0.0.9",
// "10.9.9.9"); a text that is no address is its own range, at the end.
std::vector<std::string> addressRanges(const std::vector<std::string>& addresses);

// "About to REBOOT 65,534 addresses (127.163.0.1 – 127.163.255.254). Continue? [y/N] ": the
// targets as their ranges, at most three, then "and N more ranges".
// `action`: the verb (and its parameter) as typed; shown in capitals.
std::string confirmationQuestion(std::string_view action, const std::vector<std::string>& addresses);

struct ConfirmationRules {
    bool changesMiners = false;
    bool yes = false;       // --yes
    bool dryRun = false;    // --dry-run: nothing is sent, nothing to ask
    bool terminal = false;  // standard input (and standard error) are a terminal
};

enum class Consent {
    Go,        // one address, --yes, --dry-run, a verb that changes nothing, or "y" on the terminal
    Declined,  // the operator said no (or nothing)
    NeedsYes,  // no terminal to ask and no --yes
};

// Asks on `err` and reads the answer from `in` when the rules need it.
Consent confirmChange(const ConfirmationRules& rules, std::string_view action,
                      const std::vector<std::string>& addresses, std::istream& in, FILE* err);

// The one-line message for standard error when the answer is not Go ("VERB: ..."); empty for Go.
std::string consentMessage(Consent consent, std::string_view verb, size_t addresses);

}  // namespace tarnix::cli
