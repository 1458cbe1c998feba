/*
 * Authenticates every routed request and decides whether it may proceed, then serves the login,
 * logout, who-am-I and audit endpoints. guard resolves the principal from a bearer token or a
 * session cookie through Logins, applies the guards on changes, then applies the route table's
 * requirement; the route handlers rely on the principal and session id it leaves on the request.
 * The store and Logins are used only after open succeeds, and until then tokens, cookies and the
 * audit trail are ignored. sectionLookup builds a cached address-to-sections function from the IP
 * section file and reads the file again when its modification time changes.
 */
#include "app/access_service.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "access/secrets.h"
#include "common/log.h"
#include "common/strings.h"
#include "history/history_text.h"

namespace tarnix {

namespace {

using access::Permission;
using access::Principal;

// What a path needs. Public: anyone (the login, and the unsupported page, which serves nothing).
// FleetRead: read, or nobody at all while [HTTP] AnonymousRead allows it (the data table, the
// metrics and the fleet's JSON, as before users existed). Read, Administer: a login or token
// holding it. Operations: read here; each operation's own permission is checked by its route.
enum class Needs { Public, FleetRead, Read, Administer };

struct RouteRule {
    std::string_view path;
    bool prefix;
    Needs needs;
    bool changes;  // its methods other than GET and HEAD change state
};

// The one table of the service's paths. A routed path that is not here is refused.
constexpr RouteRule kRouteRules[] = {
    {"/datatable", false, Needs::FleetRead, false},      {"/metrics", false, Needs::FleetRead, false},
    {"/api/v1/miners", false, Needs::FleetRead, false},  {"/api/v1/miners/", true, Needs::FleetRead, false},
    {"/api/v1/history/", true, Needs::FleetRead, false}, {"/api/v1/login", false, Needs::Public, true},
    {"/api/v1/me", false, Needs::Read, false},           {"/api/v1/audit", false, Needs::Administer, false},
    {"/api/v1/operations", false, Needs::Read, true},    {"/api/v1/operations/", true, Needs::Read, true},
};

// The longest matching path wins, so the most specific rule applies. Example: "/api/v1/miners"
// matches only the exact rule, and "/api/v1/miners/x" matches only the prefix rule, since the
// exact one needs equality.
const RouteRule* ruleOf(std::string_view route) {
    const RouteRule* best = nullptr;
    for (const RouteRule& rule : kRouteRules) {
        const bool match = rule.prefix ? route.substr(0, rule.path.size()) == rule.path : route == rule.path;
        if (match && (best == nullptr || rule.path.size() > best->path.size())) best = &rule;
    }
    return best;
}

// Unlisted codes still produce a valid status line, with the reason Error.
std::string_view reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 413:
            return "Content Too Large";
        case 429:
            return "Too Many Requests";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

// Returns the first pair whose name matches exactly after trimming; the value is taken verbatim up
// to the next semicolon, and a missing cookie or a part without '=' yields an empty string.
std::string cookieValue(std::string_view header, std::string_view name) {
    for (std::string_view part : split(header, ';')) {
        part = trim(part);
        const size_t eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    }
    return {};
}

bool changingMethod(std::string_view method) { return method != "GET" && method != "HEAD"; }

nlohmann::json sectionsJson(const std::set<int>& sections) {
    nlohmann::json list = nlohmann::json::array();
    for (int s : sections) list.push_back(s);
    return list;
}

// The replace handler turns invalid UTF-8, such as bytes in a submitted name, into replacement
// characters instead of throwing.
std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Each header in extraHeaders must end in CRLF, since one more CRLF closes the head;
// Content-Length is the body's byte count.
std::string apiResponse(int status, std::string_view body, std::string_view extraHeaders) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
    out += extraHeaders;
    out += "\r\n";
    out += body;
    return out;
}

std::string apiError(int status, std::string_view text, std::string_view extraHeaders) {
    return apiResponse(status, dump(nlohmann::json{{"error", std::string(text)}}), extraHeaders);
}

AccessService::AccessService(Options options) : options_(std::move(options)) {
    access::Logins::Limits limits;
    // Widened to 64 bits before multiplying; e.g. 30 minutes gives 1800 seconds and 12 hours gives
    // 43200.
    limits.idleSeconds = int64_t{options_.settings.loginIdleMinutes} * 60;
    limits.maxSeconds = int64_t{options_.settings.loginMaxHours} * 3600;
    logins_ = std::make_unique<access::Logins>(store_, limits);
}

std::optional<std::string> AccessService::open() {
    if (!access::initialiseSecrets()) return std::string("the cryptography library cannot start");
    // ready_ stays false on either failure, and guard, audit and the login and audit routes check
    // it before touching the store.
    if (auto opened = store_.open(access::AccessStore::pathIn(options_.home)); !opened) return opened.error();
    ready_ = true;
    return std::nullopt;
}

// When the clock option is set, it replaces the system clock for every expiry and audit time.
int64_t AccessService::now() const {
    return options_.clock ? options_.clock() : static_cast<int64_t>(std::time(nullptr));
}

bool AccessService::inScope(const Principal& principal, std::string_view address) const {
    if (principal.sections.empty()) return true;
    // Unsectioned principals skip the lookup; without a sectionsOfMiner function every miner
    // counts as in no section, so a sectioned principal sees none.
    return access::inScope(principal, options_.sectionsOfMiner ? options_.sectionsOfMiner(address) : std::set<int>{});
}

void AccessService::audit(const HttpRequest& request, std::string action, std::string target, std::string detail,
                          std::string outcome) {
    if (!ready_) return;
    access::AuditEntry entry;
    entry.time = now();
    entry.actor = request.principal.actor();
    entry.address = request.peer;
    entry.action = std::move(action);
    entry.target = std::move(target);
    entry.detail = std::move(detail);
    entry.outcome = std::move(outcome);
    store_.appendAudit(std::move(entry));
    // The trail keeps what the history keeps: older lines go, at most once an hour.
    if (options_.auditKeepSeconds > 0 && entry.time - lastPrune_ >= 3600) {
        lastPrune_ = entry.time;
        store_.pruneAudit(entry.time - options_.auditKeepSeconds);
    }
}

std::optional<std::string> AccessService::guard(HttpRequest& request, bool fallback) {
    const std::string_view route = request.route();
    const RouteRule* rule = ruleOf(route);
    if (rule == nullptr) {
        // The unsupported page serves nothing; a route the table does not name is refused.
        if (fallback) return std::nullopt;
        return apiError(403, "this path has no access rule");
    }
    const bool isLogin = route == "/api/v1/login";
    // One timestamp serves every lookup of this request.
    const int64_t t = now();

    // Who asks.
    bool byCookie = false;
    std::string csrf;
    const std::string authorization = request.header("Authorization");
    if (!authorization.empty()) {
        // An Authorization header that is not Bearer is refused outright rather than falling back
        // to the cookie.
        if (authorization.rfind("Bearer ", 0) != 0)
            return apiError(401, "only Bearer tokens are taken", "WWW-Authenticate: Bearer\r\n");
        const std::optional<Principal> principal =
            ready_ ? logins_->token(std::string(trim(std::string_view(authorization).substr(7))), t) : std::nullopt;
        if (!principal)
            return apiError(401, "the token is unknown, revoked or expired", "WWW-Authenticate: Bearer\r\n");
        request.principal = *principal;
    } else if (const std::string id = cookieValue(request.header("Cookie"), kSessionCookie); !id.empty() && ready_) {
        if (const std::optional<access::Session> session = logins_->session(id, t)) {
            request.principal = session->principal;
            request.sessionId = session->id;
            csrf = session->csrf;
            byCookie = true;
        }
    }

    // A change: over TLS or from this machine, from our own pages, with the login's CSRF token.
    if (rule->changes && changingMethod(request.method)) {
        if (!request.secure && !request.fromLoopback())
            return apiError(403, "changes are taken over HTTPS only (or from this machine)");
        const std::string origin = request.header("Origin");
        if (!origin.empty()) {
            const std::string host = request.header("Host");
            if (origin != (request.secure ? "https://" : "http://") + host)
                return apiError(403, "a request from another origin is refused");
        }
        // Only cookie logins carry a CSRF secret, so bearer tokens skip this check.
        if (byCookie && !(isLogin && request.method == "POST")) {
            if (!access::equalSecrets(request.header("X-CSRF-Token"), csrf))
                return apiError(403, "the X-CSRF-Token of this login is missing or wrong");
        }
        if (isLogin && request.method == "POST" && ready_) {
            // A throttled client is answered here, before any password check.
            std::string name;
            try {
                const nlohmann::json body = nlohmann::json::parse(request.body);
                // A body that is not JSON, or has no string name, leaves name empty, and the
                // throttle is then checked for the peer with an empty name.
                if (body.is_object() && body.contains("name") && body["name"].is_string()) name = body["name"];
            } catch (const nlohmann::json::exception&) {
            }
            if (const int64_t wait = logins_->retryAfter(name, request.peer, t); wait > 0)
                return apiError(429, "too many failed logins: wait before trying again",
                                "Retry-After: " + std::to_string(wait) + "\r\n");
        }
    }

    const Principal& who = request.principal;
    switch (rule->needs) {
        case Needs::Public:
            return std::nullopt;
        case Needs::FleetRead:
            // Anonymous requests pass only FleetRead rules, and only while anonymousRead is on;
            // otherwise FleetRead is handled exactly as Read.
            if (!who.authenticated() && options_.settings.anonymousRead) return std::nullopt;
            [[fallthrough]];
        case Needs::Read:
            if (!who.authenticated()) return apiError(401, "log in or give a token", "WWW-Authenticate: Bearer\r\n");
            // A sectioned principal may still Read; allows refuses sections only for Administer.
            if (!access::allows(who, Permission::Read)) return apiError(403, "not allowed");
            return std::nullopt;
        case Needs::Administer:
            if (!who.authenticated()) return apiError(401, "log in or give a token", "WWW-Authenticate: Bearer\r\n");
            if (!access::allows(who, Permission::Administer))
                return apiError(403, "this needs the administer permission");
            return std::nullopt;
    }
    // Reached only for a needs value outside the enumerators.
    return apiError(403, "not allowed");
}

std::string AccessService::loginResponse(const HttpRequest& request) {
    if (!ready_) return apiError(503, "the store of users cannot be opened");
    if (request.method == "DELETE") {
        // Only a cookie login in guard sets sessionId, so a request made with a bearer token
        // cannot log out.
        if (request.sessionId.empty()) return apiError(401, "not logged in");
        logins_->logout(request.sessionId);
        audit(request, "logout", request.principal.name, "", "ok");
        // Max-Age=0 with the same Path and flags makes the browser drop the cookie.
        return apiResponse(200, "{\"logged_out\":true}",
                           std::string("Set-Cookie: ") + std::string(kSessionCookie) +
                               "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" + (request.secure ? "; Secure" : "") +
                               "\r\n");
    }
    if (request.method != "POST") return apiError(405, "POST to log in, DELETE to log out", "Allow: POST, DELETE\r\n");
    if (request.bodyTooLarge) return apiError(413, "the request is too large");
    std::string name, password;
    try {
        const nlohmann::json body = nlohmann::json::parse(request.body);
        if (!body.is_object() || !body.contains("name") || !body["name"].is_string() || !body.contains("password") ||
            !body["password"].is_string())
            return apiError(400, "give {\"name\": ..., \"password\": ...}");
        name = body["name"];
        password = body["password"];
    } catch (const nlohmann::json::exception&) {
        return apiError(400, "the body is not JSON: give {\"name\": ..., \"password\": ...}");
    }
    const access::LoginOutcome outcome = logins_->login(name, password, request.peer, now());
    // The password copy is blanked as soon as Logins has used it.
    access::wipe(password);
    // A copy carries the attempted name, so the audit actor is that user on success; on refusal
    // kind is reset to anonymous, giving actor "anonymous" with the name as target.
    HttpRequest named = request;
    named.principal.kind = Principal::Kind::User;
    named.principal.name = name;
    switch (outcome.kind) {
        // Throttled attempts return before any audit line is written.
        case access::LoginOutcome::Kind::Throttled:
            return apiError(429, "too many failed logins: wait before trying again",
                            "Retry-After: " + std::to_string(outcome.retryAfter) + "\r\n");
        case access::LoginOutcome::Kind::Refused:
        // Unavailable gets the same answer as a wrong password, so the reply does not reveal the
        // store's state.
        case access::LoginOutcome::Kind::Unavailable:
            named.principal.kind = Principal::Kind::Anonymous;
            audit(named, "login-failed", name, "", "refused");
            // Names over 64 characters are logged as a placeholder, which bounds the log line.
            Log(1, "HTTP: failed login for '%s' from %s", name.size() <= 64 ? name.c_str() : "(long name)",
                request.peer.c_str());
            return apiError(401, "wrong name or password");
        case access::LoginOutcome::Kind::LoggedIn:
            break;
    }
    const access::Session& s = *outcome.session;
    audit(named, "login", name, "", "ok");
    const nlohmann::json body{{"name", s.principal.name},
                              {"role", std::string(access::roleName(s.principal.role))},
                              {"sections", sectionsJson(s.principal.sections)},
                              {"csrf_token", s.csrf},
                              {"idle_seconds", int64_t{options_.settings.loginIdleMinutes} * 60},
                              {"expires_in", int64_t{options_.settings.loginMaxHours} * 3600}};
    // The cookie's Max-Age matches expires_in in the body; Secure is added only over TLS.
    const std::string cookie = std::string("Set-Cookie: ") + std::string(kSessionCookie) + "=" + s.id +
                               "; Path=/; Max-Age=" + std::to_string(int64_t{options_.settings.loginMaxHours} * 3600) +
                               "; HttpOnly; SameSite=Strict" + (request.secure ? "; Secure" : "") + "\r\n";
    return apiResponse(200, dump(body), cookie);
}

std::string AccessService::meResponse(const HttpRequest& request) const {
    if (request.method != "GET" && request.method != "HEAD") return apiError(405, "GET only", "Allow: GET\r\n");
    const Principal& p = request.principal;
    // guard required Read before this runs, so the principal is a user or a token, never
    // anonymous.
    nlohmann::json body{{"name", p.name},
                        {"kind", p.kind == Principal::Kind::Token ? "token" : "user"},
                        {"role", std::string(access::roleName(p.role))},
                        {"sections", sectionsJson(p.sections)}};
    nlohmann::json permissions = nlohmann::json::array();
    // The list is computed through allows, so a sectioned admin does not list administer.
    for (Permission perm : {Permission::Read, Permission::Act, Permission::Configure, Permission::Administer})
        if (access::allows(p, perm)) permissions.push_back(std::string(access::permissionName(perm)));
    body["permissions"] = permissions;
    return apiResponse(200, dump(body));
}

std::string AccessService::auditResponse(const HttpRequest& request) {
    if (request.method != "GET" && request.method != "HEAD") return apiError(405, "GET only", "Allow: GET\r\n");
    if (!ready_) return apiError(503, "the audit trail cannot be opened");
    const int64_t t = now();
    access::AuditQuery query;
    query.to = t;
    if (const std::string to = request.query("to"); !to.empty()) {
        const auto parsed = history::parseTime(to, t);
        if (!parsed) return apiError(400, "to: " + parsed.error());
        query.to = *parsed;
    }
    // The default window is the week ending at to, even when to was given; e.g. to at 1000000
    // gives from 395200 unless from is set.
    query.from = query.to - 7 * 86400;
    if (const std::string from = request.query("from"); !from.empty()) {
        const auto parsed = history::parseTime(from, t);
        if (!parsed) return apiError(400, "from: " + parsed.error());
        query.from = *parsed;
    }
    query.actor = request.query("user");
    query.limit = 1000;
    if (const std::string limit = request.query("limit"); !limit.empty()) {
        // At most six digits keep stoul in range; a limit of 0 is raised to 1, so the default of
        // 1000 applies only when the parameter is absent.
        if (limit.size() > 6 || limit.find_first_not_of("0123456789") != std::string::npos)
            return apiError(400, "limit: a count up to 999999");
        query.limit = std::max<size_t>(1, std::stoul(limit));
    }
    nlohmann::json entries = nlohmann::json::array();
    for (const access::AuditEntry& e : store_.audit(query))
        entries.push_back({{"time", history::utcText(e.time)},
                           {"actor", e.actor},
                           {"address", e.address},
                           {"action", e.action},
                           {"target", e.target},
                           {"detail", e.detail},
                           {"outcome", e.outcome}});
    return apiResponse(200, dump(nlohmann::json{{"from", history::utcText(query.from)},
                                                {"to", history::utcText(query.to)},
                                                {"count", entries.size()},
                                                {"entries", entries}}));
}

void AccessService::addRoutes(HttpRoutes& routes) {
    routes.add(
        "/api/v1/login", [this](const HttpRequest& r) { return loginResponse(r); }, HttpRoutes::Work::Own);
    routes.add(
        "/api/v1/me", [this](const HttpRequest& r) { return meResponse(r); }, HttpRoutes::Work::Light);
    routes.add(
        "/api/v1/audit", [this](const HttpRequest& r) { return auditResponse(r); }, HttpRoutes::Work::Own);
    // Registered again as a prefix ending in '?', to cover the path followed by a query string.
    routes.addPrefix(
        "/api/v1/audit?", [this](const HttpRequest& r) { return auditResponse(r); }, HttpRoutes::Work::Own);
}

}  // namespace tarnix

#include <sys/stat.h>

#include <map>
#include <mutex>

#include "fleet/ip_sections.h"

namespace tarnix {

// The cache state lives in a shared_ptr, so every copy of the returned function shares one map and
// one mutex.
std::function<std::set<int>(std::string_view)> sectionLookup(std::string ipIni, std::string ipFolder) {
    struct State {
        std::mutex mutex;
        int64_t stamp = -1;
        std::map<std::string, std::set<int>, std::less<>> sections;
    };
    auto state = std::make_shared<State>();
    return [state, ipIni = std::move(ipIni), ipFolder = std::move(ipFolder)](std::string_view address) {
        struct stat st {};
        const int64_t stamp =
            ::stat(ipIni.c_str(), &st) == 0 ? int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec : 0;
        std::lock_guard lock(state->mutex);
        // The whole reload runs under the lock, so concurrent callers wait instead of reading a
        // half-built map.
        if (stamp != state->stamp) {
            state->sections.clear();
            const std::vector<IpSection> list = loadIpSections(ipIni);
            for (size_t i = 0; i < list.size(); ++i) {
                IpSection one = list[i];
                // Each section is expanded as if checked, so unchecked sections still count;
                // numbers follow file order from 1, and an address in sections 1 and 3 maps to
                // {1,3}.
                one.checked = true;
                for (const std::string& a : expandSections({one}, ipFolder).addresses)
                    state->sections[a].insert(static_cast<int>(i + 1));
            }
            state->stamp = stamp;
        }
        const auto it = state->sections.find(address);
        // An address that is not in the map belongs to no section.
        return it == state->sections.end() ? std::set<int>{} : it->second;
    };
}

}  // namespace tarnix
