#include "cli/confirmation.h"

#include <cctype>

#include "cli/terminal_text.h"

namespace tarnix::cli {

std::string confirmationQuestion(std::string_view action, const std::vector<std::string>& addresses) {
    std::string upper(action);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string question = "About to " + escapeControls(upper) + " " + withThousands(addresses.size()) +
                           (addresses.size() == 1 ? " address" : " addresses");
    if (!addresses.empty()) {
        question += " (" + addresses.front();
        if (addresses.size() > 1) question += " \u2013 " + addresses.back();
        question += ")";
    }
    return question + ". Continue? [y/N] ";
}

Consent confirmChange(const ConfirmationRules& rules, std::string_view action,
                      const std::vector<std::string>& addresses, std::istream& in, FILE* err) {
    if (!rules.changesMiners || rules.yes || rules.dryRun || addresses.size() <= 1) return Consent::Go;
    if (!rules.terminal) return Consent::NeedsYes;
    std::fputs(confirmationQuestion(action, addresses).c_str(), err);
    std::fflush(err);
    std::string answer;
    if (!std::getline(in, answer)) {
        std::fputs("\n", err);
        return Consent::Declined;
    }
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back()))) answer.pop_back();
    size_t start = 0;
    while (start < answer.size() && std::isspace(static_cast<unsigned char>(answer[start]))) ++start;
    answer = answer.substr(start);
    for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return answer == "y" || answer == "yes" ? Consent::Go : Consent::Declined;
}

std::string consentMessage(Consent consent, std::string_view verb, size_t addresses) {
    const std::string v(verb);
    switch (consent) {
        case Consent::Go:
            return {};
        case Consent::Declined:
            return v + ": not confirmed; nothing sent";
        case Consent::NeedsYes:
            return v + ": " + withThousands(addresses) +
                   " addresses would be changed; without a terminal to ask, give --yes (or --dry-run to see what "
                   "would be sent); nothing sent";
    }
    return {};
}

}  // namespace tarnix::cli
