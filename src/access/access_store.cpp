/*
 * Keeps users, API tokens and the audit trail in one SQLite file; each method that runs SQL holds
 * mutex_ for its whole run, so statements on db_ never interleave within the process. open must
 * succeed first: it narrows the file's mode, turns on WAL and creates the tables and the audit
 * time index. Changes return a StoreResult with a message for the operator, while reads turn a
 * missing row into nullopt or an empty list.
 */
#include "access/access_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/log.h"

namespace tarnix::access {

namespace {

// IF NOT EXISTS lets the schema run on every open without touching existing tables; a token's
// digest is unique as well as its name, so a digest lookup finds at most one row.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS users(name TEXT PRIMARY KEY, role TEXT NOT NULL, sections TEXT NOT NULL,"
    " hash TEXT NOT NULL, disabled INTEGER NOT NULL DEFAULT 0, created INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS tokens(name TEXT PRIMARY KEY, role TEXT NOT NULL, sections TEXT NOT NULL,"
    " digest TEXT NOT NULL UNIQUE, created INTEGER NOT NULL, expires INTEGER NOT NULL, revoked INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS audit(id INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER NOT NULL,"
    " actor TEXT NOT NULL, address TEXT NOT NULL, action TEXT NOT NULL, target TEXT NOT NULL,"
    " detail TEXT NOT NULL, outcome TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS audit_time ON audit(time);";

// A role or sections text that no longer parses reads back as Viewer or as no sections instead of
// failing the row.
Role roleOf(std::string_view text) { return parseRole(text).value_or(Role::Viewer); }

std::set<int> sectionsOf(std::string_view text) { return parseSections(text).value_or(std::set<int>{}); }

// Runs a statement that returns no rows: a failed prepare, or any result but SQLITE_DONE, becomes
// the database's last error text.
StoreResult stepDone(history::Statement& s, history::Database& db) {
    if (!s.ok()) return Unexpected(db.lastError());
    const int rc = s.step();
    if (rc != SQLITE_DONE) return Unexpected(db.lastError());
    return {};
}

}  // namespace

// Besides length 1-64 and the allowed characters, a name may not start with '-'; callers run this
// check before taking the lock.
bool validAccountName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
    return name[0] != '-';
}

std::string AccessStore::pathIn(const std::string& home) { return home + "/setting/access.sqlite"; }

Result<void, std::string> AccessStore::open(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    // Created 0600 before SQLite opens it (its journal files take the same mode); an existing
    // file that others could read is narrowed.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // With O_NOFOLLOW this fails when the file is a symbolic link, so neither the mode change nor
    // SQLite acts through a link.
    if (fd < 0) return Unexpected(path + ": " + std::strerror(errno));
    struct stat st {};
    // Any group or other bit (mode & 077) triggers the narrowing: a 0644 file becomes 0600, while
    // 0600 or 0400 is left as is.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    ::close(fd);
    if (auto opened = db_.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX); !opened)
        return Unexpected(path + ": " + opened.error().message);
    // WAL lets readers in other processes go on while one connection writes, and
    // synchronous=NORMAL syncs less often than FULL.
    db_.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    if (db_.exec(kSchema) != SQLITE_OK) {
        std::string message = path + ": " + db_.lastError();
        db_.close();
        return Unexpected(std::move(message));
    }
    return {};
}

StoreResult AccessStore::addUser(const std::string& name, Role role, const std::set<int>& sections,
                                 const std::string& passwordHash, int64_t now) {
    if (!validAccountName(name)) return Unexpected("'" + name + "' is not a valid name (letters, digits, . _ -)");
    std::lock_guard lock(mutex_);
    history::Statement s(db_, "INSERT INTO users(name, role, sections, hash, disabled, created) VALUES(?,?,?,?,0,?)");
    if (!s.ok()) return Unexpected(db_.lastError());
    s.bind(name).bind(roleName(role)).bind(sectionsText(sections)).bind(passwordHash).bind(now);
    const int rc = s.step();
    // SQLITE_CONSTRAINT is reported as the name being taken, since name is the primary key.
    if (rc == SQLITE_CONSTRAINT) return Unexpected("there is a user '" + name + "' already");
    if (rc != SQLITE_DONE) return Unexpected(db_.lastError());
    return {};
}

StoreResult AccessStore::removeUser(const std::string& name) {
    std::lock_guard lock(mutex_);
    history::Statement s(db_, "DELETE FROM users WHERE name=?");
    s.bind(name);
    if (auto done = stepDone(s, db_); !done) return done;
    // sqlite3_changes counts the rows the last statement on this connection touched, so zero means
    // no row had that name; mutex_ keeps another statement from running in between.
    if (sqlite3_changes(db_.handle()) == 0) return Unexpected("there is no user '" + name + "'");
    return {};
}

StoreResult AccessStore::setPasswordHash(const std::string& name, const std::string& passwordHash) {
    std::lock_guard lock(mutex_);
    history::Statement s(db_, "UPDATE users SET hash=? WHERE name=?");
    s.bind(passwordHash).bind(name);
    if (auto done = stepDone(s, db_); !done) return done;
    // A new hash does not end live sessions here; Logins::session notices it through passwordMark,
    // or endSessionsOf ends them at once.
    if (sqlite3_changes(db_.handle()) == 0) return Unexpected("there is no user '" + name + "'");
    return {};
}

StoreResult AccessStore::setDisabled(const std::string& name, bool disabled) {
    std::lock_guard lock(mutex_);
    history::Statement s(db_, "UPDATE users SET disabled=? WHERE name=?");
    s.bind(int64_t{disabled ? 1 : 0}).bind(name);
    if (auto done = stepDone(s, db_); !done) return done;
    // Setting the flag to the value it already has still counts as a changed row, so only a
    // missing name is refused.
    if (sqlite3_changes(db_.handle()) == 0) return Unexpected("there is no user '" + name + "'");
    return {};
}

std::optional<UserEntry> AccessStore::user(const std::string& name) {
    std::lock_guard lock(mutex_);
    // Only this lookup reads the hash column, for the password check; a missing name and a failed
    // step both give nullopt.
    history::Statement s(db_, "SELECT name, role, sections, disabled, created, hash FROM users WHERE name=?");
    s.bind(name);
    if (s.step() != SQLITE_ROW) return std::nullopt;
    return UserEntry{std::string(s.text(0)), roleOf(s.text(1)), sectionsOf(s.text(2)),
                     s.integer(3) != 0,      s.integer(4),      std::string(s.text(5))};
}

std::vector<UserEntry> AccessStore::users() {
    std::lock_guard lock(mutex_);
    std::vector<UserEntry> out;
    // The list leaves hash empty, so listing users never reads password hashes.
    history::Statement s(db_, "SELECT name, role, sections, disabled, created FROM users ORDER BY name");
    while (s.step() == SQLITE_ROW)
        out.push_back(UserEntry{
            std::string(s.text(0)), roleOf(s.text(1)), sectionsOf(s.text(2)), s.integer(3) != 0, s.integer(4), {}});
    return out;
}

StoreResult AccessStore::addToken(const std::string& name, Role role, const std::set<int>& sections,
                                  const std::string& digest, int64_t now, int64_t expires) {
    if (!validAccountName(name)) return Unexpected("'" + name + "' is not a valid name (letters, digits, . _ -)");
    std::lock_guard lock(mutex_);
    // A row with revoked 0 counts as in force even when its expiry has passed, so such a name must
    // be revoked before it is reused.
    history::Statement active(db_, "SELECT revoked FROM tokens WHERE name=?");
    active.bind(name);
    if (active.step() == SQLITE_ROW && active.integer(0) == 0)
        return Unexpected("there is a token '" + name + "' in force already (revoke it first)");
    // INSERT OR REPLACE then overwrites the revoked row of the same name with a new digest, new
    // times and revoked 0.
    history::Statement s(db_,
                         "INSERT OR REPLACE INTO tokens(name, role, sections, digest, created, expires, revoked)"
                         " VALUES(?,?,?,?,?,?,0)");
    s.bind(name).bind(roleName(role)).bind(sectionsText(sections)).bind(digest).bind(now).bind(expires);
    return stepDone(s, db_);
}

StoreResult AccessStore::revokeToken(const std::string& name, int64_t now) {
    std::lock_guard lock(mutex_);
    // revoked holds the revocation time; the revoked=0 condition makes a second revoke report that
    // no token is in force.
    history::Statement s(db_, "UPDATE tokens SET revoked=? WHERE name=? AND revoked=0");
    s.bind(now).bind(name);
    if (auto done = stepDone(s, db_); !done) return done;
    if (sqlite3_changes(db_.handle()) == 0) return Unexpected("there is no token '" + name + "' in force");
    return {};
}

// The row comes back whether or not it is still usable; the caller applies usableAt.
std::optional<TokenEntry> AccessStore::tokenByDigest(const std::string& digest) {
    std::lock_guard lock(mutex_);
    history::Statement s(db_, "SELECT name, role, sections, created, expires, revoked FROM tokens WHERE digest=?");
    s.bind(digest);
    if (s.step() != SQLITE_ROW) return std::nullopt;
    return TokenEntry{std::string(s.text(0)), roleOf(s.text(1)), sectionsOf(s.text(2)),
                      s.integer(3),           s.integer(4),      s.integer(5)};
}

std::vector<TokenEntry> AccessStore::tokens() {
    std::lock_guard lock(mutex_);
    std::vector<TokenEntry> out;
    history::Statement s(db_, "SELECT name, role, sections, created, expires, revoked FROM tokens ORDER BY name");
    while (s.step() == SQLITE_ROW)
        out.push_back(TokenEntry{std::string(s.text(0)), roleOf(s.text(1)), sectionsOf(s.text(2)), s.integer(3),
                                 s.integer(4), s.integer(5)});
    return out;
}

// Takes the entry by value and reports no failure to the caller: a prepare or step error only
// bumps auditFailures_.
void AccessStore::appendAudit(AuditEntry e) {
    std::lock_guard lock(mutex_);
    history::Statement s(
        db_, "INSERT INTO audit(time, actor, address, action, target, detail, outcome) VALUES(?,?,?,?,?,?,?)");
    if (s.ok())
        s.bind(e.time).bind(e.actor).bind(e.address).bind(e.action).bind(e.target).bind(e.detail).bind(e.outcome);
    if (!s.ok() || s.step() != SQLITE_DONE) {
        // The post-increment compares the old count, so only the first failure in the store's life
        // is logged.
        if (auditFailures_++ == 0) Log(1, "The audit trail could not be written: %s", db_.lastError().c_str());
    }
}

std::vector<AuditEntry> AccessStore::audit(const AuditQuery& query) {
    std::lock_guard lock(mutex_);
    std::vector<AuditEntry> out;
    // from and to are both inclusive; binding actor twice makes an empty actor match every row,
    // and rows come in insert order up to limit.
    history::Statement s(db_,
                         "SELECT id, time, actor, address, action, target, detail, outcome FROM audit"
                         " WHERE time >= ? AND time <= ? AND (? = '' OR actor = ?) ORDER BY id LIMIT ?");
    s.bind(query.from).bind(query.to).bind(query.actor).bind(query.actor).bind(static_cast<int64_t>(query.limit));
    while (s.step() == SQLITE_ROW)
        out.push_back(AuditEntry{s.integer(0), s.integer(1), std::string(s.text(2)), std::string(s.text(3)),
                                 std::string(s.text(4)), std::string(s.text(5)), std::string(s.text(6)),
                                 std::string(s.text(7))});
    return out;
}

// A failed delete returns 0, the same as nothing to prune.
int64_t AccessStore::pruneAudit(int64_t before) {
    std::lock_guard lock(mutex_);
    history::Statement s(db_, "DELETE FROM audit WHERE time < ?");
    s.bind(before);
    if (s.step() != SQLITE_DONE) return 0;
    return sqlite3_changes(db_.handle());
}

uint64_t AccessStore::auditFailures() const { return auditFailures_; }

}  // namespace tarnix::access
