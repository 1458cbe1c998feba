/*
 * Runs the access verbs of the command line (users, tokens and audit), each reading and changing
 * the access store under the session's home folder. runAccessCommandLine parses the arguments,
 * prints help or starts the secrets library, opens the verb session and hands off to runUsers,
 * runTokens or runAudit. These check names and options before opening the store, then send each
 * change through changed, which writes an audit entry whether or not the change succeeded. Exit
 * status is 0 on success, 1 when the store or a change fails, and 2 on a usage error.
 */
#include "app/access_verbs.h"

#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iostream>

#include "access/access_store.h"
#include "access/secrets.h"
#include "cli/option_table.h"
#include "cli/terminal_text.h"
#include "common/strings.h"
#include "export/data_table.h"
#include "history/history_text.h"

namespace tarnix {

using cli::UsageError;

namespace {

// Shortest password readNewPassword accepts, counted in bytes of the line after one trailing
// carriage return is dropped.
constexpr size_t kMinPasswordLength = 8;

// "cli:NAME": the system user who ran the verb, for the audit trail.
std::string cliActor() {
    // Uses the effective user id; when that id has no passwd entry the actor is "cli:" followed by
    // the numeric id instead of a name.
    const passwd* pw = ::getpwuid(::geteuid());
    return std::string("cli:") + (pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : std::to_string(::geteuid()));
}

// Prompts on the error stream so standard output carries only the verb's results, then reads one
// line from std::cin.
std::string readLineNoEcho(FILE* err, const char* prompt) {
    std::fputs(prompt, err);
    std::fflush(err);
    termios old{};
    // Echo is turned off only when standard input is a terminal; for a pipe tcgetattr fails and
    // the line is read as it comes.
    const bool tty = ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (tty) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    // Restores the saved settings even when getline hit end of input, so the terminal is not left
    // without echo.
    if (tty) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // The Enter key was not echoed, so this newline moves the next prompt or message onto a fresh
    // line.
    std::fputc('\n', err);
    return line;
}

// The new password: asked twice on a terminal, else one line of standard input.
std::string readNewPassword(const cli::VerbStreams& streams, const std::string& verb) {
    std::string password;
    // An explicit streams.terminal wins; otherwise prompting happens only when no input stream was
    // supplied and the real standard input is a terminal, so tests and pipes take the single-line
    // path.
    const bool terminal = streams.terminal.value_or(streams.in == nullptr && ::isatty(STDIN_FILENO) != 0);
    if (terminal) {
        password = readLineNoEcho(streams.err, "New password: ");
        std::string again = readLineNoEcho(streams.err, "Again: ");
        // The second copy is wiped as soon as it has been compared, before a mismatch can throw,
        // so it does not outlive the check.
        const bool same = access::equalSecrets(password, again);
        access::wipe(again);
        if (!same) throw UsageError(verb + ": the two passwords differ");
    } else if (!std::getline(streams.input(), password)) {
        throw UsageError(verb + ": no password on standard input");
    }
    // Drops one carriage return so a CRLF line gives the same password as an LF line: "secret12\r"
    // becomes the 8 characters "secret12" and passes the length check.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.size() < kMinPasswordLength) throw UsageError(verb + ": a password needs at least 8 characters");
    return password;
}

// --role is required wherever this is called; an unparsable value is quoted back in the error.
access::Role roleOption(const cli::ParsedCommand& command, const std::string& verb) {
    const std::string* role = command.value("--role");
    if (role == nullptr) throw UsageError(verb + " needs --role viewer|operator|admin");
    const auto parsed = access::parseRole(*role);
    if (!parsed) throw UsageError(verb + ": --role is viewer, operator or admin, not '" + *role + "'");
    return *parsed;
}

// Absent --sections gives an empty set, which sectionsWord shows as "all"; an explicit value must
// parse to at least one section, so an empty set here always comes from leaving the option out.
std::set<int> sectionsOption(const cli::ParsedCommand& command, const std::string& verb) {
    const std::string* text = command.value("--sections");
    if (text == nullptr) return {};
    const auto parsed = access::parseSections(*text);
    if (!parsed || parsed->empty())
        throw UsageError(verb + ": --sections takes section numbers from 1 such as 1,3, not '" + *text + "'");
    return *parsed;
}

// "90d", "12h", "30m" in seconds.
int64_t ageSeconds(const std::string& text) {
    // Accepts 1 to 7 digits plus one unit letter, so the largest value, 9999999d, is about 8.6e11
    // seconds and fits in int64_t; -1 marks anything unparsable.
    if (text.size() < 2 || text.size() > 8) return -1;
    const std::string digits = text.substr(0, text.size() - 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    // Example: "90d" gives digits "90" and 90 * 86400 = 7776000 seconds; "0d" gives 0, which
    // runTokens rejects because it needs a positive age.
    const int64_t n = std::stoll(digits);
    switch (text.back()) {
        case 'd':
            return n * 86400;
        case 'h':
            return n * 3600;
        case 'm':
            return n * 60;
        default:
            return -1;
    }
}

// Wraps the escaped text in double quotes to form a JSON string value for the --json listings.
std::string jsonText(std::string_view text) {
    std::string out = "\"";
    appendJsonEscaped(out, text);
    out += '"';
    return out;
}

// Throws the given usage text unless there are exactly n words, the action word included.
void requireWords(const std::vector<std::string>& words, size_t n, const std::string& usage) {
    if (words.size() != n) throw UsageError(usage);
}

// On failure prints the store's error with control characters escaped and returns exit status 1,
// which callers pass on unchanged.
int openStore(access::AccessStore& store, const cli::VerbSession& session, const cli::VerbStreams& streams) {
    if (auto opened = store.open(access::AccessStore::pathIn(session.home)); !opened) {
        std::fprintf(streams.err, "tarnixtool: %s\n", cli::escapeControls(opened.error()).c_str());
        return 1;
    }
    return 0;
}

// Records the attempted change in the audit trail before looking at the result, so a failed change
// is audited with outcome "failed" too; a failure then prints the store's error and returns 1.
int changed(access::AccessStore& store, const access::StoreResult& result, const cli::VerbStreams& streams,
            const std::string& verb, const std::string& action, const std::string& target, const std::string& detail) {
    access::AuditEntry entry;
    entry.time = std::time(nullptr);
    entry.actor = cliActor();
    entry.action = action;
    entry.target = target;
    entry.detail = detail;
    entry.outcome = result ? "ok" : "failed";
    store.appendAudit(entry);
    if (!result) {
        std::fprintf(streams.err, "tarnixtool: %s: %s\n", verb.c_str(), cli::escapeControls(result.error()).c_str());
        return 1;
    }
    return 0;
}

// An empty section set is shown as "all", both in listings and in audit details.
std::string sectionsWord(const std::set<int>& sections) {
    return sections.empty() ? "all" : access::sectionsText(sections);
}

// Checks the action's words and options and reads any new password before opening the store, so
// bad names, options and passwords fail without touching it and the prompt comes before any store
// error.
int runUsers(const cli::ParsedCommand& command, const cli::VerbSession& session, const cli::VerbStreams& streams) {
    const std::vector<std::string> words = command.words();
    if (words.empty()) throw UsageError("users needs list, add, remove, passwd, disable or enable");
    const std::string& action = words[0];
    const std::string verb = "users " + action;
    // Options that only add uses are refused on every other action rather than ignored.
    if (action != "add" && (command.value("--role") || command.value("--sections")))
        throw UsageError(verb + ": --role and --sections belong to users add");
    if (action == "list") {
        requireWords(words, 1, "users list takes no argument");
    } else {
        requireWords(words, 2, verb + " needs one user NAME");
        if (!access::validAccountName(words[1]))
            throw UsageError(verb + ": '" + cli::escapeControls(words[1]) +
                             "' is not a valid name (letters, digits, . _ -)");
    }
    access::AccessStore store;
    // Only the add branch passes role and sections on; the defaults here are not used by the other
    // actions.
    access::Role role = access::Role::Viewer;
    std::set<int> sections;
    if (action == "add") {
        role = roleOption(command, verb);
        sections = sectionsOption(command, verb);
    }
    std::string password;
    if (action == "add" || action == "passwd") password = readNewPassword(streams, verb);
    if (const int status = openStore(store, session, streams); status != 0) return status;

    if (action == "list") {
        for (const access::UserEntry& u : store.users()) {
            std::string line;
            if (command.has("--json")) {
                line = "{\"name\":" + jsonText(u.name) + ",\"role\":" + jsonText(access::roleName(u.role)) +
                       ",\"sections\":" + jsonText(sectionsWord(u.sections)) +
                       ",\"disabled\":" + (u.disabled ? "true" : "false") +
                       ",\"created\":" + jsonText(history::utcText(u.created)) + "}";
            } else {
                line = u.name + " " + std::string(access::roleName(u.role)) + " " + sectionsWord(u.sections) +
                       (u.disabled ? " disabled" : "");
            }
            std::fprintf(streams.out, "%s\n", line.c_str());
        }
        std::fflush(streams.out);
        return 0;
    }
    const std::string& name = words[1];
    // The plaintext is wiped right after hashing, whether or not hashing succeeded, so it does not
    // stay in memory during the store calls.
    if (action == "add" || action == "passwd") {
        const std::optional<std::string> hash = access::hashPassword(password);
        access::wipe(password);
        if (!hash) {
            std::fprintf(streams.err, "tarnixtool: %s: the password could not be hashed (memory)\n", verb.c_str());
            return 1;
        }
        if (action == "add")
            return changed(store, store.addUser(name, role, sections, *hash, std::time(nullptr)), streams, verb,
                           "user-add", name,
                           "role=" + std::string(access::roleName(role)) + " sections=" + sectionsWord(sections));
        return changed(store, store.setPasswordHash(name, *hash), streams, verb, "user-passwd", name, "");
    }
    if (action == "remove") return changed(store, store.removeUser(name), streams, verb, "user-remove", name, "");
    if (action == "disable")
        return changed(store, store.setDisabled(name, true), streams, verb, "user-disable", name, "");
    if (action == "enable")
        return changed(store, store.setDisabled(name, false), streams, verb, "user-enable", name, "");
    // Reached for an action name that matches none above; the name check and the store opening
    // have already happened.
    throw UsageError("users needs list, add, remove, passwd, disable or enable");
}

// Unlike runUsers, each action opens the store only after its own checks; list takes no name, and
// add also accepts the optional --expires age.
int runTokens(const cli::ParsedCommand& command, const cli::VerbSession& session, const cli::VerbStreams& streams) {
    const std::vector<std::string> words = command.words();
    if (words.empty()) throw UsageError("tokens needs list, add or revoke");
    const std::string& action = words[0];
    const std::string verb = "tokens " + action;
    if (action != "add" && (command.value("--role") || command.value("--sections") || command.value("--expires")))
        throw UsageError(verb + ": --role, --sections and --expires belong to tokens add");
    // One timestamp serves the list's expiry test, a new token's creation and expiry times, and
    // the revocation time.
    const int64_t now = std::time(nullptr);
    access::AccessStore store;
    if (action == "list") {
        requireWords(words, 1, "tokens list takes no argument");
        if (const int status = openStore(store, session, streams); status != 0) return status;
        for (const access::TokenEntry& t : store.tokens()) {
            // An expiry of 0 means the token never expires.
            const std::string expires = t.expires == 0 ? "never" : history::utcText(t.expires);
            // Revocation is reported ahead of expiry, so a revoked token that has also expired
            // shows as revoked.
            const std::string state = t.revoked != 0 ? "revoked" : (t.usableAt(now) ? "active" : "expired");
            std::string line;
            if (command.has("--json")) {
                line = "{\"name\":" + jsonText(t.name) + ",\"role\":" + jsonText(access::roleName(t.role)) +
                       ",\"sections\":" + jsonText(sectionsWord(t.sections)) + ",\"expires\":" + jsonText(expires) +
                       ",\"state\":" + jsonText(state) + "}";
            } else {
                line = t.name + " " + std::string(access::roleName(t.role)) + " " + sectionsWord(t.sections) + " " +
                       expires + " " + state;
            }
            std::fprintf(streams.out, "%s\n", line.c_str());
        }
        std::fflush(streams.out);
        return 0;
    }
    requireWords(words, 2, verb + " needs one token NAME");
    const std::string& name = words[1];
    if (!access::validAccountName(name))
        throw UsageError(verb + ": '" + cli::escapeControls(name) + "' is not a valid name (letters, digits, . _ -)");
    if (action == "add") {
        const access::Role role = roleOption(command, verb);
        const std::set<int> sections = sectionsOption(command, verb);
        int64_t expires = 0;
        // Example: --expires 12h at time T stores T + 43200; without the option expires stays 0
        // and is shown as never.
        if (const std::string* age = command.value("--expires")) {
            const int64_t seconds = ageSeconds(*age);
            if (seconds <= 0)
                throw UsageError(verb + ": --expires takes an age such as 90d, 12h or 30m, not '" + *age + "'");
            expires = now + seconds;
        }
        if (const int status = openStore(store, session, streams); status != 0) return status;
        // The store receives tokenDigest(secret), not the secret itself; the plaintext lives only
        // in this variable until it is wiped.
        std::string secret = access::newTokenSecret();
        const int status =
            changed(store, store.addToken(name, role, sections, access::tokenDigest(secret), now, expires), streams,
                    verb, "token-add", name,
                    "role=" + std::string(access::roleName(role)) + " sections=" + sectionsWord(sections) +
                        " expires=" + (expires == 0 ? "never" : history::utcText(expires)));
        // The secret goes to standard output alone so a script can capture it, and the notice goes
        // to the error stream; on failure nothing is printed, and the secret is wiped either way.
        if (status == 0) {
            std::fprintf(streams.out, "%s\n", secret.c_str());
            std::fflush(streams.out);
            std::fprintf(streams.err, "The token is shown this once; keep it where the script reads it.\n");
        }
        access::wipe(secret);
        return status;
    }
    if (action == "revoke") {
        if (const int status = openStore(store, session, streams); status != 0) return status;
        return changed(store, store.revokeToken(name, now), streams, verb, "token-revoke", name, "");
    }
    throw UsageError("tokens needs list, add or revoke");
}

// Returns fallback when the option is absent; parseTime takes now as its reference time, and a
// parse error becomes a usage error that names the option.
int64_t timeOption(const cli::ParsedCommand& command, const char* name, int64_t now, int64_t fallback) {
    const std::string* value = command.value(name);
    if (value == nullptr) return fallback;
    const auto t = history::parseTime(*value, now);
    if (!t) throw UsageError(std::string("audit: ") + name + ": " + t.error());
    return *t;
}

int runAudit(const cli::ParsedCommand& command, const cli::VerbSession& session, const cli::VerbStreams& streams) {
    if (!command.words().empty()) throw UsageError("audit: unexpected argument '" + command.words()[0] + "'");
    const int64_t now = std::time(nullptr);
    access::AuditQuery query;
    // --to is read first because the default --from is seven days (7 * 86400 seconds) before it,
    // not before now: --to alone at time T queries from T - 604800 to T.
    query.to = timeOption(command, "--to", now, now);
    query.from = timeOption(command, "--from", now, query.to - 7 * 86400);
    if (const std::string* user = command.value("--user")) query.actor = *user;
    // A large fixed limit, so in practice the listing covers the whole window.
    query.limit = 1000000;
    access::AccessStore store;
    if (const int status = openStore(store, session, streams); status != 0) return status;
    for (const access::AuditEntry& e : store.audit(query)) {
        std::string line;
        if (command.has("--json")) {
            line = "{\"time\":" + jsonText(history::utcText(e.time)) + ",\"actor\":" + jsonText(e.actor) +
                   ",\"address\":" + jsonText(e.address) + ",\"action\":" + jsonText(e.action) +
                   ",\"target\":" + jsonText(e.target) + ",\"outcome\":" + jsonText(e.outcome) +
                   ",\"detail\":" + jsonText(e.detail) + "}";
        } else {
            // In text form an empty address or target prints as "-" so every line keeps its field
            // positions; actor, target and detail have control characters escaped.
            line = history::utcText(e.time) + " " + cli::escapeControls(e.actor) + " " +
                   (e.address.empty() ? "-" : e.address) + " " + e.action + " " +
                   (e.target.empty() ? "-" : cli::escapeControls(e.target)) + " " + e.outcome +
                   (e.detail.empty() ? "" : " " + cli::escapeControls(e.detail));
        }
        std::fprintf(streams.out, "%s\n", line.c_str());
    }
    std::fflush(streams.out);
    return 0;
}

}  // namespace

// Exit status: 0 on success or help, 1 when the cryptography library cannot start or a verb fails,
// 2 for any UsageError; other exceptions are not caught here.
int runAccessCommandLine(const std::vector<std::string>& args, const cli::VerbStreams& streams) {
    try {
        const cli::ParsedCommand command = cli::parseCommandLine(args, cli::Expect::Verb);
        // parseCommandLine can recognise verbs of other families; only the access family is served
        // here.
        if (command.verb->family != cli::VerbFamily::Access)
            throw UsageError("unknown verb '" + std::string(command.verb->name) + "'");
        // Help is printed before the secrets library starts, so it still works where that library
        // cannot start.
        if (command.help) {
            cli::printVerbHelp(*command.verb, streams.out);
            return 0;
        }
        if (!access::initialiseSecrets()) {
            std::fprintf(streams.err, "tarnixtool: the cryptography library cannot start\n");
            return 1;
        }
        const cli::VerbSession session = cli::openVerbSession(command, streams);
        if (command.verb->name == "users") return runUsers(command, session, streams);
        if (command.verb->name == "tokens") return runTokens(command, session, streams);
        // Any access verb other than users and tokens runs as audit.
        return runAudit(command, session, streams);
    } catch (const UsageError& e) {
        std::fprintf(streams.err, "tarnixtool: %s\n", cli::escapeControls(e.what()).c_str());
        return 2;
    }
}

}  // namespace tarnix
