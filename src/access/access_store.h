#pragma once
// The service's users, API tokens and audit trail: one SQLite file in the program folder
// (setting/access.sqlite, created 0600 and kept so), shared by the running service and the
// `users`, `tokens` and `audit` verbs (each change is one transaction; readers never block a
// writer for long). Passwords are kept as Argon2id hashes and tokens as digests; neither is ever
// read back in clear.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "access/permissions.h"
#include "common/result.h"
#include "history/sqlite_handle.h"

namespace tarnix::access {

struct UserEntry {
    std::string name;
    Role role = Role::Viewer;
    std::set<int> sections;
    bool disabled = false;
    int64_t created = 0;  // seconds since 1970
    std::string hash;     // Argon2id text (never printed)
};

struct TokenEntry {
    std::string name;
    Role role = Role::Viewer;
    std::set<int> sections;
    int64_t created = 0;
    int64_t expires = 0;  // 0: never
    int64_t revoked = 0;  // 0: in force
    bool usableAt(int64_t now) const { return revoked == 0 && (expires == 0 || now < expires); }
};

// One line of the audit trail.
struct AuditEntry {
    int64_t id = 0;
    int64_t time = 0;     // seconds since 1970
    std::string actor;    // "alice", "token:prometheus", "anonymous", "cli:root" (the verbs: the system user)
    std::string address;  // the client's address; empty for a verb
    std::string action;   // "login", "login-failed", "logout", "user-add", "operation" ...
    std::string target;   // the user, token or miners acted on
    std::string detail;   // parameters without secrets, counts
    std::string outcome;  // "ok", "refused", "failed" ...
};

struct AuditQuery {
    int64_t from = 0;
    int64_t to = INT64_MAX;
    std::string actor;  // empty: everyone
    size_t limit = 1000;
};

// Why a change was not made: a text for the operator.
using StoreResult = Result<void, std::string>;

class AccessStore {
public:
    static std::string pathIn(const std::string& home);  // HOME/setting/access.sqlite

    AccessStore() = default;
    // Opens or creates the file (0600, its folder made when missing); the message when it cannot.
    Result<void, std::string> open(const std::string& path);
    bool isOpen() const { return db_.isOpen(); }

    // Users. A name is 1-64 letters, digits, '.', '_', '-'.
    StoreResult addUser(const std::string& name, Role role, const std::set<int>& sections,
                        const std::string& passwordHash, int64_t now);
    StoreResult removeUser(const std::string& name);
    StoreResult setPasswordHash(const std::string& name, const std::string& passwordHash);
    StoreResult setDisabled(const std::string& name, bool disabled);
    std::optional<UserEntry> user(const std::string& name);
    std::vector<UserEntry> users();

    // Tokens: the digest of the secret is stored. A revoked token's name may be used again.
    StoreResult addToken(const std::string& name, Role role, const std::set<int>& sections, const std::string& digest,
                         int64_t now, int64_t expires);
    StoreResult revokeToken(const std::string& name, int64_t now);
    std::optional<TokenEntry> tokenByDigest(const std::string& digest);
    std::vector<TokenEntry> tokens();

    // The audit trail. Appending never fails loudly: a line that cannot be written is counted
    // (auditFailures) and logged once.
    void appendAudit(AuditEntry entry);
    std::vector<AuditEntry> audit(const AuditQuery& query);
    // Drops lines older than `before` (the history's kept span); how many went.
    int64_t pruneAudit(int64_t before);
    uint64_t auditFailures() const;

private:
    std::mutex mutex_;
    history::Database db_;
    std::atomic<uint64_t> auditFailures_{0};
};

bool validAccountName(const std::string& name);

}  // namespace tarnix::access
