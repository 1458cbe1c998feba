#pragma once
// Logins of the service: a password checked against the store gives a session (a random id for
// the cookie and a CSRF token of its own) that ends when unused for the idle time or at its
// absolute end; bearer tokens are looked up by digest on each request, so a revoked or expired
// token stops at once. Failed logins are throttled per client address and per user name with
// delays that double (1 s, 2 s, 4 s ... 5 min): an attempt inside a delay is refused at once,
// without a password check, so a flood costs neither the service's time nor a hash.
// Times are seconds since 1970 given by the caller (the service's clock; tests' own).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "access/access_store.h"
#include "access/permissions.h"

namespace tarnix::access {

struct Session {
    std::string id;    // the cookie's value
    std::string csrf;  // sent back by the client in X-CSRF-Token with every change
    Principal principal;
    int64_t started = 0;
    int64_t lastUsed = 0;
    std::string passwordMark;  // a digest of the password hash at login: a new password ends the session
};

struct LoginOutcome {
    enum class Kind { LoggedIn, Refused, Throttled, Unavailable } kind = Kind::Refused;
    std::optional<Session> session;  // LoggedIn
    int64_t retryAfter = 0;          // Throttled: seconds
};

class Logins {
public:
    struct Limits {
        int64_t idleSeconds = 30 * 60;
        int64_t maxSeconds = 12 * 3600;
        int64_t firstDelaySeconds = 1;
        int64_t maxDelaySeconds = 300;
        int64_t forgetAfterSeconds = 3600;  // failures this old no longer count
        size_t maxSessions = 10000;         // the oldest go first
        size_t maxThrottled = 100000;       // addresses and names remembered
    };

    Logins(AccessStore& store, Limits limits) : store_(store), limits_(limits) {}

    // A login attempt (runs the password check: call it off the service thread).
    LoginOutcome login(const std::string& name, const std::string& password, const std::string& address, int64_t now);
    // When an attempt from `address` for `name` may be made (0: now); checked before the body
    // is even read, so a throttled client costs nothing.
    int64_t retryAfter(const std::string& name, const std::string& address, int64_t now);
    // The session of a cookie value, refreshed; nullopt when unknown or ended (idle, too old, or its
    // user since removed, disabled or given a new password; the role and sections are read again).
    std::optional<Session> session(const std::string& id, int64_t now);
    void logout(const std::string& id);
    // Every session of a user ends (removed, disabled, new password).
    void endSessionsOf(const std::string& name);
    // The principal of a bearer token; nullopt when unknown, revoked or expired.
    std::optional<Principal> token(const std::string& secret, int64_t now);

    size_t sessionCount();

private:
    struct Failures {
        int count = 0;
        int64_t until = 0;  // no attempt before this
        int64_t last = 0;
    };
    void noteFailure(const std::string& key, int64_t now);
    int64_t waitFor(const std::string& key, int64_t now);  // under mutex_

    AccessStore& store_;
    Limits limits_;
    std::mutex mutex_;
    std::map<std::string, Session> sessions_;
    std::map<std::string, Failures> failures_;  // "a:ADDRESS" and "u:NAME"
};

}  // namespace tarnix::access
