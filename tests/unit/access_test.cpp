// The service's access control: the permission table for every role and section scope, the
// store of users and tokens, logins (expiry, revocation, throttling) and the check every request
// passes (the route table, CSRF, HTTPS for changes), driven with a clock of the test's own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "access/access_store.h"
#include "access/logins.h"
#include "access/permissions.h"
#include "access/secrets.h"
#include "app/access_service.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

using access::Permission;
using access::Principal;
using access::Role;

// An empty sections set means no section limit, as the scope checks below show.
Principal principal(Role role, std::set<int> sections = {}) {
    Principal p;
    p.kind = Principal::Kind::User;
    p.name = "someone";
    p.role = role;
    p.sections = std::move(sections);
    return p;
}

TEST(AccessPermissions, EachRoleAndScopeAgainstEachPermission) {
    struct Case {
        Role role;
        std::set<int> sections;
        Permission permission;
        bool allowed;
    };
    const Case cases[] = {
        {Role::Viewer, {}, Permission::Read, true},
        {Role::Viewer, {}, Permission::Act, false},
        {Role::Viewer, {}, Permission::Configure, false},
        {Role::Viewer, {}, Permission::Administer, false},
        {Role::Operator, {}, Permission::Read, true},
        {Role::Operator, {}, Permission::Act, true},
        {Role::Operator, {}, Permission::Configure, false},
        {Role::Operator, {}, Permission::Administer, false},
        {Role::Admin, {}, Permission::Read, true},
        {Role::Admin, {}, Permission::Act, true},
        {Role::Admin, {}, Permission::Configure, true},
        {Role::Admin, {}, Permission::Administer, true},
        // Limited to sections: the same rights on those miners, but nothing of the whole program.
        {Role::Viewer, {2}, Permission::Read, true},
        {Role::Operator, {1, 3}, Permission::Act, true},
        {Role::Operator, {1}, Permission::Configure, false},
        {Role::Admin, {1}, Permission::Configure, true},
        {Role::Admin, {1}, Permission::Administer, false},
    };
    // Each row is checked on its own, and the streamed text names the role, scope and permission
    // of a failing row. A default Principal{} stands for no login and must be refused every
    // permission.
    for (const Case& c : cases) {
        EXPECT_EQ(access::allows(principal(c.role, c.sections), c.permission), c.allowed)
            << access::roleName(c.role) << " sections " << access::sectionsText(c.sections) << " "
            << access::permissionName(c.permission);
    }
    for (Permission p : {Permission::Read, Permission::Act, Permission::Configure, Permission::Administer})
        EXPECT_FALSE(access::allows(Principal{}, p)) << "anonymous " << access::permissionName(p);
}

TEST(AccessPermissions, SectionScopeOfMiners) {
    EXPECT_TRUE(access::inScope(principal(Role::Operator), {}));  // no limit: every miner
    // A limited principal is in scope when the miner shares at least one of its sections: {1,3}
    // against {2,3} meets on 3.
    EXPECT_TRUE(access::inScope(principal(Role::Operator, {1, 3}), {3}));
    EXPECT_TRUE(access::inScope(principal(Role::Operator, {1, 3}), {2, 3}));
    EXPECT_FALSE(access::inScope(principal(Role::Operator, {1, 3}), {2}));
    EXPECT_FALSE(access::inScope(principal(Role::Operator, {1}), {}));  // a miner of no section
    // Spaces are trimmed and repeats dropped, so "1, 3,3" yields {1,3}; the empty text is an empty
    // set and not a failure.
    EXPECT_EQ(access::parseSections("1, 3,3"), (std::set<int>{1, 3}));
    EXPECT_EQ(access::parseSections(""), std::set<int>{});
    for (const char* bad : {"0", "1,,2", "a", "-1", "1;2", "9999999"}) EXPECT_FALSE(access::parseSections(bad)) << bad;
}

TEST(AccessPermissions, OperationsNeedTheirPermission) {
    EXPECT_EQ(access::operationPermission("reboot"), Permission::Act);
    EXPECT_EQ(access::operationPermission("leds"), Permission::Act);
    EXPECT_EQ(access::operationPermission("mining"), Permission::Act);
    EXPECT_EQ(access::operationPermission("power-mode"), Permission::Act);
    for (const char* kind :
         {"pools", "password", "permissions", "freq", "upgrade", "factory-reset", "dhcp", "fast-boot", "export-log"})
        EXPECT_EQ(access::operationPermission(kind), Permission::Configure) << kind;
    // Kinds outside the lists map to no permission at all rather than to a weaker one.
    EXPECT_FALSE(access::operationPermission("format-disk"));  // unknown: refused
    EXPECT_FALSE(access::operationPermission(""));
}

TEST(AccessSecrets, PasswordHashesAndTokens) {
    const auto hash = access::hashPassword("correct horse");
    ASSERT_TRUE(hash);
    // The hash carries the argon2id prefix and no copy of the password; one changed letter fails
    // verification.
    EXPECT_EQ(hash->rfind("$argon2id$", 0), 0u) << *hash;
    EXPECT_EQ(hash->find("correct horse"), std::string::npos);
    EXPECT_TRUE(access::verifyPassword("correct horse", *hash));
    EXPECT_FALSE(access::verifyPassword("correct horsE", *hash));
    EXPECT_FALSE(access::verifyPassword("x", "not a hash"));
    const std::string a = access::newTokenSecret(), b = access::newTokenSecret();
    EXPECT_NE(a, b);
    // A token secret is 68 characters; the digest must not contain the secret's text after its
    // first four characters.
    EXPECT_EQ(a.size(), 68u);
    EXPECT_NE(access::tokenDigest(a), access::tokenDigest(b));
    EXPECT_EQ(access::tokenDigest(a).find(a.substr(4)), std::string::npos);
}

class AccessStoreTest : public ::testing::Test {
protected:
    // Each test opens a fresh store inside its own TempDir, which is removed with the test.
    void SetUp() override { ASSERT_TRUE(store.open(access::AccessStore::pathIn(home.path()))); }
    testing::TempDir home;
    access::AccessStore store;
};

TEST_F(AccessStoreTest, FileIsPrivateAndKeepsNoSecretInClear) {
    const auto hash = access::hashPassword("a long password");
    ASSERT_TRUE(store.addUser("alice", Role::Admin, {}, *hash, 100));
    // A second user with a taken name is refused, and so is a name with a space.
    EXPECT_FALSE(store.addUser("alice", Role::Viewer, {}, *hash, 100));  // taken
    EXPECT_FALSE(store.addUser("bad name", Role::Viewer, {}, *hash, 100));
    const std::string secret = access::newTokenSecret();
    // Only the digest is stored; an expiry of 0 never lapses, as the token test below shows with
    // its live token.
    ASSERT_TRUE(store.addToken("prom", Role::Viewer, {}, access::tokenDigest(secret), 100, 0));
    struct stat st {};
    ASSERT_EQ(::stat(access::AccessStore::pathIn(home.path()).c_str(), &st), 0);
    // Only the owner may read and write the store: the permission bits must be exactly 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The main file and the one with the -wal suffix are searched together, so a clear secret in
    // either fails the test.
    const std::string bytes = testing::readFile(access::AccessStore::pathIn(home.path())) +
                              testing::readFile(access::AccessStore::pathIn(home.path()) + "-wal");
    EXPECT_EQ(bytes.find("a long password"), std::string::npos);
    EXPECT_EQ(bytes.find(secret), std::string::npos);
}

TEST_F(AccessStoreTest, TokensRevokedOrExpiredStop) {
    const std::string live = access::newTokenSecret(), revoked = access::newTokenSecret(),
                      expiring = access::newTokenSecret();
    ASSERT_TRUE(store.addToken("live", Role::Operator, {2}, access::tokenDigest(live), 1000, 0));
    ASSERT_TRUE(store.addToken("gone", Role::Admin, {}, access::tokenDigest(revoked), 1000, 0));
    ASSERT_TRUE(store.addToken("short", Role::Viewer, {}, access::tokenDigest(expiring), 1000, 2000));
    // Revoked at 1500; the second revoke at 1600 fails because the token is already out of force.
    ASSERT_TRUE(store.revokeToken("gone", 1500));
    EXPECT_FALSE(store.revokeToken("gone", 1600));  // not in force any more
    access::Logins logins(store, {});
    const auto p = logins.token(live, 1900);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->role, Role::Operator);
    EXPECT_EQ(p->sections, std::set<int>{2});
    EXPECT_EQ(p->actor(), "token:live");
    EXPECT_FALSE(logins.token(revoked, 1900));
    // The expiry is exclusive: 1999 passes, while 2000, the stored expiry itself, fails.
    EXPECT_TRUE(logins.token(expiring, 1999));
    EXPECT_FALSE(logins.token(expiring, 2000));
    EXPECT_FALSE(logins.token("tnx_" + std::string(64, '0'), 1900));
    // A revoked token's name may be used again, with a new secret.
    const std::string again = access::newTokenSecret();
    // A name stays taken while its token is in force, so live is refused; gone, revoked at 1500,
    // is given a new secret, and the old revoked secret still fails.
    EXPECT_FALSE(store.addToken("live", Role::Viewer, {}, access::tokenDigest(again), 2000, 0));  // in force
    ASSERT_TRUE(store.addToken("gone", Role::Viewer, {}, access::tokenDigest(again), 2000, 0));
    EXPECT_TRUE(logins.token(again, 2001));
    EXPECT_FALSE(logins.token(revoked, 2001));
}

TEST_F(AccessStoreTest, LoginsEndWhenIdleOldDisabledOrGivenANewPassword) {
    ASSERT_TRUE(store.addUser("alice", Role::Operator, {1}, *access::hashPassword("password-1"), 0));
    access::Logins::Limits limits;
    limits.idleSeconds = 600;
    limits.maxSeconds = 3600;
    access::Logins logins(store, limits);
    // Every attempt comes from one address, so only the clock and the account change between
    // steps.
    auto login = [&](int64_t t) { return logins.login("alice", "password-1", "10.0.0.9", t); };

    auto first = login(1000);
    ASSERT_EQ(first.kind, access::LoginOutcome::Kind::LoggedIn);
    const std::string id = first.session->id;
    EXPECT_NE(first.session->csrf, id);
    // 1599 is 599 s after the login and 2198 is 599 s after that use; 2798 is exactly 600 s after
    // 2198, so the idle limit ends the session at 600.
    EXPECT_TRUE(logins.session(id, 1599));  // used: the idle time starts again
    EXPECT_TRUE(logins.session(id, 2198));
    EXPECT_FALSE(logins.session(id, 2798));  // idle 600 s: ended, and stays ended
    EXPECT_FALSE(logins.session(id, 2799));

    auto second = login(3000);
    // The uses at 3500 through 6500 keep each idle gap at 500 s, yet at 6600, 3600 s after the
    // login, maxSeconds ends the session anyway.
    for (int64_t t = 3500; t < 6600; t += 500) EXPECT_TRUE(logins.session(second.session->id, t)) << t;
    EXPECT_FALSE(logins.session(second.session->id, 6600));  // an hour after it began

    auto third = login(7000);
    // Disabling ends the live session and refuses new logins; the user is enabled again for the
    // next step.
    ASSERT_TRUE(store.setDisabled("alice", true));
    EXPECT_FALSE(logins.session(third.session->id, 7001));
    EXPECT_EQ(login(7002).kind, access::LoginOutcome::Kind::Refused);
    ASSERT_TRUE(store.setDisabled("alice", false));

    auto fourth = login(9000);
    ASSERT_EQ(fourth.kind, access::LoginOutcome::Kind::LoggedIn);
    // Storing a new password hash ends the session made with the old password.
    ASSERT_TRUE(store.setPasswordHash("alice", *access::hashPassword("password-2")));
    EXPECT_FALSE(logins.session(fourth.session->id, 9001));

    auto fifth = logins.login("alice", "password-2", "10.0.0.9", 9100);
    ASSERT_TRUE(fifth.session);
    logins.logout(fifth.session->id);
    EXPECT_FALSE(logins.session(fifth.session->id, 9101));
}

TEST_F(AccessStoreTest, FailedLoginsWaitLongerEachTime) {
    ASSERT_TRUE(store.addUser("alice", Role::Admin, {}, *access::hashPassword("password-1"), 0));
    access::Logins logins(store, {});
    int64_t t = 1000;
    std::vector<int64_t> waits;
    // Each round, a wrong guess is refused, and then even the right password is throttled with the
    // wait now in force. t moves past that wait, so the next guess reaches the check again and
    // doubles the wait: 1, 2, 4, 8, 16, 32.
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(logins.login("alice", "guess", "10.0.0.7", t).kind, access::LoginOutcome::Kind::Refused);
        const auto throttled = logins.login("alice", "password-1", "10.0.0.7", t);  // even the right password
        ASSERT_EQ(throttled.kind, access::LoginOutcome::Kind::Throttled);
        waits.push_back(throttled.retryAfter);
        t += throttled.retryAfter;
    }
    EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 4, 8, 16, 32}));
    // The user is throttled from another address too (a spread guess of one name).
    EXPECT_EQ(logins.login("alice", "guess", "10.0.0.8", t - 1).kind, access::LoginOutcome::Kind::Throttled);
    // An unknown name is refused like a wrong password, and throttled the same.
    EXPECT_EQ(logins.login("nobody", "guess", "10.0.0.50", t).kind, access::LoginOutcome::Kind::Refused);
    // At the same instant, the first failure for this name already imposes a wait.
    EXPECT_EQ(logins.login("nobody", "guess", "10.0.0.50", t).kind, access::LoginOutcome::Kind::Throttled);
    // After the wait the right password gets in, and the count starts again.
    ASSERT_EQ(logins.login("alice", "password-1", "10.0.0.7", t).kind, access::LoginOutcome::Kind::LoggedIn);
    // After the successful login there is no wait left for this name and address.
    EXPECT_EQ(logins.retryAfter("alice", "10.0.0.7", t), 0);
}

// ---------------------------------------------------------------------------------------------
// The check of every request

class AccessGuardTest : public ::testing::Test {
protected:
    // Anonymous reading is on for every test except the one that calls start(false).
    void SetUp() override { start(true); }

    void start(bool anonymousRead) {
        AccessService::Options o;
        o.home = home.path();
        o.settings.anonymousRead = anonymousRead;
        // The clock returns the member now, so tests move time by changing now.
        o.clock = [this] { return now; };
        o.sectionsOfMiner = [](std::string_view address) {
            return address == "10.0.1.5" ? std::set<int>{1} : std::set<int>{2};
        };
        service = std::make_unique<AccessService>(o);
        // open must report no failure before the routes are added.
        ASSERT_FALSE(service->open());
        service->addRoutes(routes);
    }

    void addUser(const std::string& name, Role role, std::set<int> sections = {}) {
        ASSERT_TRUE(service->store().addUser(name, role, sections, *access::hashPassword("pass-" + name), 0));
    }
    std::string addToken(const std::string& name, Role role, std::set<int> sections = {}) {
        const std::string secret = access::newTokenSecret();
        EXPECT_TRUE(service->store().addToken(name, role, sections, access::tokenDigest(secret), now, 0));
        return secret;
    }

    static HttpRequest request(std::string method, std::string path, std::string headers = {}, std::string body = {},
                               std::string peer = "127.0.0.1") {
        HttpRequest r;
        r.method = method;
        r.path = path;
        r.head = method + " " + path + " HTTP/1.1\r\nHost: farm:8800\r\n" + headers + "\r\n";
        r.body = std::move(body);
        r.peer = std::move(peer);
        return r;
    }
    // The status of what the guard and then the route answer.
    int status(HttpRequest r) {
        const HttpRoutes::Route* route = routes.find(r.path);
        // A path with no route, or one that only matches the fallback, is passed to guard as a
        // fallback request.
        const bool fallback = route == nullptr || routes.isFallback(route);
        std::string response;
        if (auto refusal = service->guard(r, fallback)) {
            response = *refusal;
        } else if (route == nullptr) {
            return 0;  // served by a route of another part (data table, metrics): let through
        } else {
            response = route->handler(r);
        }
        last = response;
        // The status is the three characters after "HTTP/1.1 ", so "HTTP/1.1 403 Forbidden" gives
        // 403.
        return std::stoi(response.substr(9, 3));
    }
    // Logs in; the cookie header and the CSRF token.
    std::pair<std::string, std::string> login(const std::string& name) {
        const int s = status(
            request("POST", "/api/v1/login", {}, "{\"name\":\"" + name + "\",\"password\":\"pass-" + name + "\"}"));
        EXPECT_EQ(s, 200) << last;
        const size_t at = last.find("tarnix_session=");
        // The Cookie header is rebuilt from the answer: from tarnix_session= up to the ';' that
        // ends its value, so "tarnix_session=abc; …" becomes "Cookie: tarnix_session=abc".
        const std::string cookie = "Cookie: " + last.substr(at, last.find(';', at) - at) + "\r\n";
        // The body after the blank line is JSON that carries the login's CSRF token.
        const auto body = nlohmann::json::parse(last.substr(last.find("\r\n\r\n") + 4));
        return {cookie, body["csrf_token"].get<std::string>()};
    }

    testing::TempDir home;
    int64_t now = 100000;
    std::unique_ptr<AccessService> service;
    HttpRoutes routes;
    std::string last;
};

TEST_F(AccessGuardTest, EachRoleAgainstEachRoute) {
    addUser("viewer1", Role::Viewer);
    addUser("admin1", Role::Admin);
    const std::string viewerToken = addToken("v", Role::Viewer);
    const std::string operatorToken = addToken("o", Role::Operator);
    const std::string adminToken = addToken("a", Role::Admin);
    // Limited to section 1, so under the permission table it lacks Administer, which the audit
    // route needs.
    const std::string scopedAdminToken = addToken("sa", Role::Admin, {1});
    struct Case {
        std::string who;  // header line
        std::string path;
        int status;  // 0: let through to a route of another part
    };
    const std::string none;
    auto bearer = [](const std::string& t) { return "Authorization: Bearer " + t + "\r\n"; };
    const std::vector<Case> cases = {
        {none, "/datatable", 0},
        {none, "/metrics", 0},
        {none, "/api/v1/miners", 0},
        {none, "/api/v1/history/fleet?from=-1h", 0},
        {none, "/api/v1/me", 401},
        {none, "/api/v1/audit", 401},
        {none, "/api/v1/operations", 401},
        {none, "/nothing-here", 0},  // the unsupported page: nothing served
        {bearer(viewerToken), "/api/v1/me", 200},
        {bearer(viewerToken), "/api/v1/audit", 403},
        {bearer(viewerToken), "/datatable", 0},
        {bearer(operatorToken), "/api/v1/audit", 403},
        {bearer(adminToken), "/api/v1/audit", 200},
        {bearer(scopedAdminToken), "/api/v1/audit", 403},
        {bearer("tnx_" + std::string(64, 'f')), "/datatable", 401},  // a wrong token is never anonymous
        {"Authorization: Basic YTpi\r\n", "/api/v1/me", 401},
    };
    // Basic credentials get the same 401 on /api/v1/me as no credentials at all.
    for (const Case& c : cases) EXPECT_EQ(status(request("GET", c.path, c.who)), c.status) << c.who << c.path << last;

    const auto [viewerCookie, viewerCsrf] = login("viewer1");
    EXPECT_EQ(status(request("GET", "/api/v1/me", viewerCookie)), 200);
    EXPECT_NE(last.find("\"role\":\"viewer\""), std::string::npos) << last;
    EXPECT_EQ(status(request("GET", "/api/v1/audit", viewerCookie)), 403);
    const auto [adminCookie, adminCsrf] = login("admin1");
    // The audit lists admin1's own login from the line above.
    EXPECT_EQ(status(request("GET", "/api/v1/audit?user=admin1", adminCookie)), 200);
    EXPECT_NE(last.find("\"action\":\"login\""), std::string::npos) << last;
}

TEST_F(AccessGuardTest, AnonymousReadingCanBeTurnedOff) {
    start(false);
    // After start(false), every read path, even a single miner's page, needs a credential, while a
    // viewer token is let through (0).
    for (const char* path : {"/datatable", "/metrics", "/api/v1/miners", "/api/v1/miners/10.0.0.1"})
        EXPECT_EQ(status(request("GET", path)), 401) << path;
    EXPECT_EQ(status(request("GET", "/datatable", "Authorization: Bearer " + addToken("prom", Role::Viewer) + "\r\n")),
              0);
}

TEST_F(AccessGuardTest, ChangesNeedTheLoginsCsrfTokenTheSameOriginAndHttpsOrLoopback) {
    addUser("alice", Role::Admin);
    const auto [cookie, csrf] = login("alice");
    const std::string token = "X-CSRF-Token: " + csrf + "\r\n";
    // DELETE on the login route logs out, and the session cookie alone is not enough for a change.
    EXPECT_EQ(status(request("DELETE", "/api/v1/login", cookie)), 403);  // no CSRF token
    EXPECT_NE(last.find("CSRF"), std::string::npos);
    EXPECT_EQ(status(request("DELETE", "/api/v1/login", cookie + "X-CSRF-Token: " + std::string(64, '0') + "\r\n")),
              403);
    // The cookie and the CSRF token are right, yet an Origin other than the Host is refused.
    EXPECT_EQ(status(request("DELETE", "/api/v1/login", cookie + token + "Origin: http://evil.example\r\n")), 403);
    EXPECT_NE(last.find("another origin"), std::string::npos);
    // A login form posted from another site is refused too.
    EXPECT_EQ(status(request("POST", "/api/v1/login", "Origin: http://evil.example\r\n",
                             R"({"name":"alice","password":"pass-alice"})")),
              403);
    // Over plain HTTP from another machine: refused whatever it carries; from loopback or TLS, taken.
    EXPECT_EQ(status(request("DELETE", "/api/v1/login", cookie + token, {}, "10.1.2.3")), 403);
    EXPECT_NE(last.find("HTTPS"), std::string::npos);
    HttpRequest overTls =
        request("DELETE", "/api/v1/login", cookie + token + "Origin: https://farm:8800\r\n", {}, "10.1.2.3");
    overTls.secure = true;
    EXPECT_EQ(status(overTls), 200) << last;
    // The answer expires the cookie, and the next request shows that the session is also gone on
    // the server.
    EXPECT_NE(last.find("Max-Age=0"), std::string::npos);
    EXPECT_EQ(status(request("GET", "/api/v1/me", cookie)), 401);  // logged out
    // Reading with a cookie needs no CSRF token.
    const auto [cookie2, csrf2] = login("alice");
    EXPECT_EQ(status(request("GET", "/api/v1/me", cookie2)), 200);
}

TEST_F(AccessGuardTest, ExpiredLoginAndRevokedToken) {
    addUser("alice", Role::Admin);
    const auto [cookie, csrf] = login("alice");
    // 1800 s after the login, exactly at the default idle limit, the session is already over.
    now += 30 * 60;  // the default idle time
    EXPECT_EQ(status(request("GET", "/api/v1/me", cookie)), 401);
    const std::string secret = addToken("script", Role::Admin);
    EXPECT_EQ(status(request("GET", "/api/v1/audit", "Authorization: Bearer " + secret + "\r\n")), 200);
    // The token is revoked at the current time, and the next request at that same time already
    // fails.
    ASSERT_TRUE(service->store().revokeToken("script", now));
    EXPECT_EQ(status(request("GET", "/api/v1/audit", "Authorization: Bearer " + secret + "\r\n")), 401);
}

TEST_F(AccessGuardTest, LoginFloodIsAnsweredAtOnceWithGrowingWaitsAndAudited) {
    addUser("alice", Role::Admin);
    std::vector<std::string> retryAfter;
    // Forty wrong passwords come from one address. A 429 carries Retry-After, and moving now by it
    // lets the next attempt reach the password check again, which answers 401 and sets a longer
    // wait.
    for (int i = 0; i < 40; ++i) {
        const int s =
            status(request("POST", "/api/v1/login", {}, R"({"name":"alice","password":"wrong"})", "127.0.0.9"));
        if (s == 429) {
            // "Retry-After: " is 13 characters, so at points at the first digit.
            const size_t at = last.find("Retry-After: ") + 13;
            retryAfter.push_back(last.substr(at, last.find('\r', at) - at));
            now += std::stoi(retryAfter.back());  // waits, then tries again
        } else {
            EXPECT_EQ(s, 401) << last;
        }
    }
    ASSERT_GE(retryAfter.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(retryAfter.begin(), retryAfter.begin() + 6),
              (std::vector<std::string>{"1", "2", "4", "8", "16", "32"}));
    const auto trail = service->store().audit({});
    const auto failures =
        std::count_if(trail.begin(), trail.end(), [](const auto& e) { return e.action == "login-failed"; });
    // Only attempts answered 401 are audited as login-failed; a 429 adds no such entry, so
    // failures plus waits make forty.
    EXPECT_EQ(failures, 40 - static_cast<long>(retryAfter.size()));
    // No audit detail may contain the password that was tried.
    for (const auto& e : trail) EXPECT_EQ(e.detail.find("wrong"), std::string::npos);  // no password in the trail
}

}  // namespace
}  // namespace tarnix
