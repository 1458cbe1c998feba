#pragma once
// The service's access control: who a request comes from (a bearer token, a login cookie, or
// nobody), whether the route table lets it through (one table of paths and what they need,
// checked in one place before any route runs), the guards of a change (HTTPS or loopback, the
// same origin, the login's CSRF token), and the routes of logins and the audit trail:
//   POST /api/v1/login {"name","password"}  -> a session cookie and its CSRF token
//   DELETE /api/v1/login                    -> logout
//   GET /api/v1/me                          -> who the request is
//   GET /api/v1/audit?from=&to=&user=&limit= (administer)
// Paths without an entry in the table are refused, except the unsupported page of unknown paths,
// which serves nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "access/access_settings.h"
#include "access/access_store.h"
#include "access/logins.h"
#include "export/http_routes.h"

namespace tarnix {

// A complete JSON response with the status's reason phrase and `extraHeaders` ("Name: value\r\n"...).
std::string apiResponse(int status, std::string_view body, std::string_view extraHeaders = {});
// {"error": TEXT}
std::string apiError(int status, std::string_view text, std::string_view extraHeaders = {});

inline constexpr std::string_view kSessionCookie = "tarnix_session";

class AccessService {
public:
    struct Options {
        std::string home;
        access::AccessSettings settings;
        std::function<int64_t()> clock;  // seconds since 1970; none: the system clock
        // The IP sections (numbered from 1) a miner's address belongs to, for section scopes.
        std::function<std::set<int>(std::string_view address)> sectionsOfMiner;
        // Kept audit span in seconds (the history's); 0: forever.
        int64_t auditKeepSeconds = 0;
    };

    explicit AccessService(Options options);

    // Opens setting/access.sqlite; the message when it cannot (the service then refuses every
    // route that needs a login).
    std::optional<std::string> open();
    bool ready() const { return ready_; }

    const access::AccessSettings& settings() const { return options_.settings; }
    access::AccessStore& store() { return store_; }
    access::Logins& logins() { return *logins_; }
    int64_t now() const;

    // The check of every request (HttpRoutes::Guard).
    std::optional<std::string> guard(HttpRequest& request, bool fallback);
    // The login, logout, who-am-I and audit routes.
    void addRoutes(HttpRoutes& routes);

    // One line of the audit trail for a request's change.
    void audit(const HttpRequest& request, std::string action, std::string target, std::string detail,
               std::string outcome);
    // Whether a miner is within the request's scope.
    bool inScope(const access::Principal& principal, std::string_view address) const;

private:
    std::string loginResponse(const HttpRequest& request);
    std::string meResponse(const HttpRequest& request) const;
    std::string auditResponse(const HttpRequest& request);

    Options options_;
    access::AccessStore store_;
    std::unique_ptr<access::Logins> logins_;
    bool ready_ = false;
    int64_t lastPrune_ = 0;
};

}  // namespace tarnix

namespace tarnix {

// The IP sections (numbered from 1, checked or not) that hold an address, read from ip.ini and
// read again when the file changes.
std::function<std::set<int>(std::string_view)> sectionLookup(std::string ipIni, std::string ipFolder);

}  // namespace tarnix
