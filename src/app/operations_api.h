#pragma once
// The operations API of the service: operations on miners as jobs on the tool's one dispatcher
// (the window's and the automation's), with the verbs' guards and words.
//   POST /api/v1/operations {"kind": "reboot", "parameter": "flash", "targets": ["10.0.0.1",
//        "10.0.0.10-10.0.0.20", "10.0.1.0/28"] | "sections": [1, 3] | "checked": true,
//        "dry_run": true, "confirm": N}
//     dry_run: the decoded request and its miners, nothing sent; otherwise, for more than one
//     miner, "confirm" must be the number of miners (the server's --yes), and the answer is the
//     job (202 with its id). Miners outside the caller's sections are refused one by one.
//   GET /api/v1/operations          the recent jobs
//   GET /api/v1/operations/ID       a job's progress and, per miner, {"ip","result","ok","reason"}
//                                   as the verbs' --json lines
//   DELETE /api/v1/operations/ID    stops it: miners in hand finish, no new one is taken
// The kind's permission (act or configure) is checked per request; each start and end goes to
// the audit trail. A person's API operation counts for the automation as the window's does.

#include <memory>
#include <string>

#include "export/http_routes.h"

namespace tarnix {

class ToolCore;
class AccessService;

class OperationsApi {
public:
    OperationsApi(ToolCore& core, AccessService& access);
    ~OperationsApi();
    void addRoutes(HttpRoutes& routes);

    struct Jobs;

private:
    std::string post(const HttpRequest& request);
    std::string get(const HttpRequest& request);
    std::string stop(const HttpRequest& request);

    ToolCore& core_;
    AccessService& access_;
    std::shared_ptr<Jobs> jobs_;
};

}  // namespace tarnix
