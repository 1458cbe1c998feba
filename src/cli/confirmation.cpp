/*
 * Asks for consent before a command changes several miners, and words each outcome. confirmChange
 * goes ahead without asking in most cases and prompts only on a terminal, reading one line of
 * answer; confirmationQuestion states the action and the count and shortens the addresses to runs
 * of consecutive IPv4 numbers through addressRanges. consentMessage turns Declined and NeedsYes
 * into the text to print and gives nothing for Go.
 */
#include "cli/confirmation.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

#include "cli/terminal_text.h"

namespace tarnix::cli {

namespace {

constexpr size_t kRangesShown = 3;

std::optional<uint32_t> addressNumber(const std::string& address) {
    in_addr a{};
    // inet_pton takes only a dotted quad; host order makes neighbouring addresses differ by
    // exactly 1, which the run search depends on.
    if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return std::nullopt;
    return ntohl(a.s_addr);
}

std::string addressText(uint32_t n) {
    return std::to_string(n >> 24) + "." + std::to_string((n >> 16) & 0xFF) + "." + std::to_string((n >> 8) & 0xFF) +
           "." + std::to_string(n & 0xFF);
}

}  // namespace

std::vector<std::string> addressRanges(const std::vector<std::string>& addresses) {
    std::vector<uint32_t> numbers;
    std::vector<std::string> others;
    numbers.reserve(addresses.size());
    for (const std::string& a : addresses) {
        if (auto n = addressNumber(a)) numbers.push_back(*n);
        else others.push_back(escapeControls(a));
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    std::vector<std::string> ranges;
    for (size_t i = 0; i < numbers.size();) {
        size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
        ranges.push_back(j == i ? addressText(numbers[i])
                                : addressText(numbers[i]) + " \u2013 " + addressText(numbers[j]));
        i = j + 1;
    }
    ranges.insert(ranges.end(), others.begin(), others.end());
    return ranges;
}

std::string confirmationQuestion(std::string_view action, const std::vector<std::string>& addresses) {
    std::string upper(action);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The count is addresses.size(), so duplicates and unparsable entries count too.
    std::string question = "About to " + escapeControls(upper) + " " + withThousands(addresses.size()) +
                           (addresses.size() == 1 ? " address" : " addresses");
    const std::vector<std::string> ranges = addressRanges(addresses);
    if (!ranges.empty()) {
        // Every range up to a few, so a stray address among them shows.
        question += " (";
        // With five ranges the question lists the first three and adds " and 2 more ranges".
        for (size_t k = 0; k < ranges.size() && k < kRangesShown; ++k) {
            if (k > 0) question += ", ";
            question += ranges[k];
        }
        if (ranges.size() > kRangesShown) {
            const size_t more = ranges.size() - kRangesShown;
            question += " and " + withThousands(more) + (more == 1 ? " more range" : " more ranges");
        }
        question += ")";
    }
    return question + ". Continue? [y/N] ";
}

Consent confirmChange(const ConfirmationRules& rules, std::string_view action,
                      const std::vector<std::string>& addresses, std::istream& in, FILE* err) {
    // Goes ahead unasked when the command changes no miners, with --yes, in a dry run, or for at
    // most one address; without a terminal it needs --yes.
    if (!rules.changesMiners || rules.yes || rules.dryRun || addresses.size() <= 1) return Consent::Go;
    if (!rules.terminal) return Consent::NeedsYes;
    std::fputs(confirmationQuestion(action, addresses).c_str(), err);
    std::fflush(err);
    std::string answer;
    // End of input counts as a refusal; the newline puts following output on a line of its own
    // after the unanswered prompt.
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
    // Reached only for a value outside the three enumerators.
    return {};
}

}  // namespace tarnix::cli
