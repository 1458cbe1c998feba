/*
 * Tracks sessions and failed-login throttling in two maps guarded by mutex_, while user and token
 * facts come from the AccessStore. login asks retryAfter first, checks the password without the
 * lock, then either notes failures under the address and name keys or stores a new session;
 * session revalidates each cookie against the store on every call.
 */
#include "access/logins.h"

#include <algorithm>

#include "access/secrets.h"

namespace tarnix::access {

// Reading a key also forgets it once its last failure is forgetAfterSeconds old; otherwise the
// wait is the seconds left until `until`, never negative.
int64_t Logins::waitFor(const std::string& key, int64_t now) {
    const auto it = failures_.find(key);
    if (it == failures_.end()) return 0;
    if (now - it->second.last >= limits_.forgetAfterSeconds) {
        failures_.erase(it);
        return 0;
    }
    return std::max<int64_t>(0, it->second.until - now);
}

void Logins::noteFailure(const std::string& key, int64_t now) {
    // Room is made only for a new key; a key already present is updated in place even when the map
    // is full.
    if (failures_.size() >= limits_.maxThrottled && !failures_.count(key)) {
        // Full: forget the entries whose delay is over, else the oldest.
        for (auto it = failures_.begin(); it != failures_.end();)
            it = it->second.until <= now ? failures_.erase(it) : std::next(it);
        if (failures_.size() >= limits_.maxThrottled) {
            auto oldest = std::min_element(failures_.begin(), failures_.end(),
                                           [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
            failures_.erase(oldest);
        }
    }
    Failures& f = failures_[key];
    // A streak broken by forgetAfterSeconds of quiet starts over at one.
    if (f.count > 0 && now - f.last >= limits_.forgetAfterSeconds) f.count = 0;
    ++f.count;
    f.last = now;
    int64_t delay = limits_.firstDelaySeconds;
    // With the default limits a third failure doubles twice, 1 to 4 s; a tenth reaches 512 and is
    // cut to 300. The loop stops once delay reaches the cap, so a high count cannot overflow.
    for (int i = 1; i < f.count && delay < limits_.maxDelaySeconds; ++i) delay *= 2;
    f.until = now + std::min(delay, limits_.maxDelaySeconds);
}

int64_t Logins::retryAfter(const std::string& name, const std::string& address, int64_t now) {
    std::lock_guard lock(mutex_);
    // The longer of the two waits wins, so changing only the address or only the name does not
    // lift a delay.
    return std::max(waitFor("a:" + address, now), waitFor("u:" + name, now));
}

LoginOutcome Logins::login(const std::string& name, const std::string& password, const std::string& address,
                           int64_t now) {
    LoginOutcome outcome;
    if (const int64_t wait = retryAfter(name, address, now); wait > 0) {
        outcome.kind = LoginOutcome::Kind::Throttled;
        outcome.retryAfter = wait;
        return outcome;
    }
    const std::optional<UserEntry> user = validAccountName(name) ? store_.user(name) : std::nullopt;
    // A missing user costs one hash check too, so the time does not tell which names exist.
    const bool matches = verifyPassword(password, user ? user->hash : decoyHash());
    // The hash check runs before the disabled test, and both keys are noted whatever the reason,
    // so a disabled account is refused like a wrong password.
    if (!user || !matches || user->disabled) {
        std::lock_guard lock(mutex_);
        noteFailure("a:" + address, now);
        noteFailure("u:" + name, now);
        outcome.kind = LoginOutcome::Kind::Refused;
        return outcome;
    }
    Session session;
    session.id = randomHex(32);
    session.csrf = randomHex(32);
    session.principal.kind = Principal::Kind::User;
    session.principal.name = user->name;
    session.principal.role = user->role;
    session.principal.sections = user->sections;
    session.started = session.lastUsed = now;
    // The digest of the hash, not the hash itself, is kept in the session and compared by
    // session().
    session.passwordMark = tokenDigest(user->hash);
    {
        std::lock_guard lock(mutex_);
        // Success clears both throttling keys, so a later failure starts again at the first delay.
        failures_.erase("a:" + address);
        failures_.erase("u:" + name);
        if (sessions_.size() >= limits_.maxSessions) {
            auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
                return a.second.lastUsed < b.second.lastUsed;
            });
            sessions_.erase(oldest);
        }
        sessions_[session.id] = session;
    }
    outcome.kind = LoginOutcome::Kind::LoggedIn;
    outcome.session = std::move(session);
    return outcome;
}

std::optional<Session> Logins::session(const std::string& id, int64_t now) {
    if (id.empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    Session& s = it->second;
    // now < started also ends the session when the clock has gone back before its start.
    if (now - s.lastUsed >= limits_.idleSeconds || now - s.started >= limits_.maxSeconds || now < s.started) {
        sessions_.erase(it);
        return std::nullopt;
    }
    // The verbs change users from another process: the store says what holds now.
    const std::optional<UserEntry> user = store_.user(s.principal.name);
    if (!user || user->disabled || tokenDigest(user->hash) != s.passwordMark) {
        sessions_.erase(it);
        return std::nullopt;
    }
    s.principal.role = user->role;
    s.principal.sections = user->sections;
    s.lastUsed = std::max(s.lastUsed, now);
    return s;
}

void Logins::logout(const std::string& id) {
    std::lock_guard lock(mutex_);
    sessions_.erase(id);
}

void Logins::endSessionsOf(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();)
        it = it->second.principal.name == name ? sessions_.erase(it) : std::next(it);
}

std::optional<Principal> Logins::token(const std::string& secret, int64_t now) {
    // Secrets without the prefix or of any other length are refused before any digest or store
    // lookup.
    if (secret.rfind("tnx_", 0) != 0 || secret.size() != 68) return std::nullopt;
    const std::optional<TokenEntry> entry = store_.tokenByDigest(tokenDigest(secret));
    if (!entry || !entry->usableAt(now)) return std::nullopt;
    Principal p;
    p.kind = Principal::Kind::Token;
    p.name = entry->name;
    p.role = entry->role;
    p.sections = entry->sections;
    return p;
}

size_t Logins::sessionCount() {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

}  // namespace tarnix::access
