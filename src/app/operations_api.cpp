/*
 * Serves the HTTP operations API. A POST checks a JSON body, turns its kind and parameter into a
 * remote-control request, gathers miners from addresses, sections or the checked rows, and splits
 * them by the caller's scope. It then asks for a confirm count when several miners are involved
 * and hands the in-scope ones to the shared dispatcher as a numbered job. The job's per-miner
 * function records each result in the shared Jobs state under its mutex. A GET first settles the
 * current job once the dispatcher is idle, then lists jobs or shows one, and a DELETE asks the
 * dispatcher to stop the current job and then answers as a GET.
 */
#include "app/operations_api.h"

#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "access/permissions.h"
#include "app/access_service.h"
#include "app/automation_service.h"
#include "app/operation_exchanges.h"
#include "app/tool_core.h"
#include "fleet/ip_sections.h"
#include "fleet/target_list.h"
#include "history/history_text.h"
#include "operations/operation_dispatch.h"
#include "record/status_words.h"

namespace tarnix {

namespace {

using nlohmann::json;

// Compact output (indent -1) that replaces invalid UTF-8 instead of throwing, so a miner's odd
// reason text cannot make an answer fail.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The remote-control kinds the API offers, with the words of their parameter as the verbs take
// them (the parameter's value is the word's index unless `values` says otherwise).
struct RemoteKind {
    std::string_view kind;
    RemoteCommand command;
    std::vector<std::string_view> words;  // empty: no parameter
    // In post, when this is empty the parameter becomes the word's index as found, e.g. leds
    // "normal" gives 1; when present it is used as is, e.g. mining "suspend" gives 0.
    std::vector<int> values;              // per word; empty: 1 for the first of two, else the index
    std::vector<RemoteCommand> commands;  // per word, when the word picks the command
};

// Built once on first call. post scans it by kind, and any kind missing here is answered "not
// offered over HTTP".
const std::vector<RemoteKind>& remoteKinds() {
    static const std::vector<RemoteKind> kinds = {
        {"reboot", RemoteCommand::Reboot, {}, {}, {}},
        {"mining", RemoteCommand::MiningControl, {"resume", "suspend"}, {1, 0}, {}},
        {"leds",
         RemoteCommand::LedsFlash,
         {"flash", "normal"},
         {},
         {RemoteCommand::LedsFlash, RemoteCommand::LedsNormal}},
        {"power-mode", RemoteCommand::PerformanceMode, {"normal", "low", "high"}, {0, 1, 2}, {}},
        {"dhcp", RemoteCommand::RestoreDhcp, {}, {}, {}},
        {"factory-reset", RemoteCommand::RestoreFactory, {}, {}, {}},
        {"web-pools", RemoteCommand::WebPoolsSwitch, {"enable", "disable"}, {1, 0}, {}},
        {"api", RemoteCommand::ApiSwitch, {"enable", "disable"}, {1, 0}, {}},
        {"fast-boot", RemoteCommand::FastBootSwitch, {"enable", "disable"}, {1, 0}, {}},
    };
    return kinds;
}

struct BadRequest {
    int status;
    std::string text;
};

}  // namespace

// State shared by the HTTP handlers and the dispatcher's per-miner calls; the mutex guards every
// field, including each Job's results, which the per-miner closure writes from the dispatcher's
// side.
struct OperationsApi::Jobs {
    struct Job {
        uint64_t id = 0;
        std::string kind, parameter, actor, peer;
        int64_t created = 0;
        OperationKind operationKind = OperationKind::RemoteControl;
        // Only the in-scope addresses. jobJson walks this list, not the results map, so results
        // come out in dispatch order.
        std::vector<std::string> targets;  // sent to the dispatcher, in order
        std::map<std::string, OperationResult> results;
        std::vector<std::pair<std::string, std::string>> refused;  // outside the caller's scope: address, reason
        // Set by stop. It only changes the reported state to "stopping" until settle ends the job.
        bool stopRequested = false;
        // Set by settle once the dispatcher is idle, or at start when no target is in scope; after
        // that, state shows endState.
        bool ended = false;
        std::string endState;  // "done" or "stopped"
        access::Principal principal;
    };
    std::mutex mutex;
    std::deque<std::shared_ptr<Job>> recent;  // newest last, at most kKept
    // Ids start at 1 and are rolled back when the dispatcher refuses a start, so a refused POST
    // uses no id.
    uint64_t nextId = 1;
    // Only this job can be stopped or settled; starting a new job replaces it.
    std::shared_ptr<Job> current;  // the job the dispatcher runs, if any
    static constexpr size_t kKept = 100;
};

OperationsApi::OperationsApi(ToolCore& core, AccessService& access)
    : core_(core), access_(access), jobs_(std::make_shared<Jobs>()) {}

OperationsApi::~OperationsApi() = default;

namespace {

// The result word is always given in English, whatever the window's language.
json resultJson(const std::string& address, const OperationResult& r) {
    return json{{"ip", address},
                {"result", std::string(displayWord(r.word, Language::English))},
                {"ok", r.succeeded()},
                {"reason", r.reason}};
}

// A job's document; ends it when the dispatcher has let it go (under the jobs' mutex).
json jobJson(const OperationsApi::Jobs::Job& job, bool withResults) {
    // Refused addresses count as failed, and targets without a result yet are skipped. For
    // example, 3 targets, 1 refused and 1 success so far give count 4, done 2, succeeded 1, failed
    // 1.
    size_t ok = 0, failed = 0;
    json results = json::array();
    for (const auto& [address, reason] : job.refused) {
        ++failed;
        if (withResults) results.push_back({{"ip", address}, {"result", "Failed"}, {"ok", false}, {"reason", reason}});
    }
    for (const std::string& address : job.targets) {
        const auto it = job.results.find(address);
        if (it == job.results.end()) continue;
        (it->second.succeeded() ? ok : failed) += 1;
        if (withResults) results.push_back(resultJson(address, it->second));
    }
    json j{{"id", job.id},
           {"kind", job.kind},
           {"parameter", job.parameter},
           {"actor", job.actor},
           {"created", history::utcText(job.created)},
           {"state", job.ended ? job.endState : (job.stopRequested ? "stopping" : "running")},
           {"count", job.targets.size() + job.refused.size()},
           {"done", ok + failed},
           {"succeeded", ok},
           {"failed", failed}};
    if (withResults) j["results"] = results;
    return j;
}

}  // namespace

std::string OperationsApi::post(const HttpRequest& request) {
    // Refused before parsing, so an oversized body never reaches the JSON parser.
    if (request.bodyTooLarge) return apiError(413, "the request is too large");
    json body;
    try {
        body = json::parse(request.body);
    } catch (const json::exception&) {
        return apiError(400, "the body is not JSON");
    }
    if (!body.is_object() || !body.contains("kind") || !body["kind"].is_string())
        return apiError(400, "give the operation's \"kind\" (reboot, leds, mining ...)");
    const std::string kind = body["kind"];
    // The permission is checked before the offered-kind check. A kind known to access but absent
    // from remoteKinds is refused with 403 for a caller without the right, and 400 otherwise.
    const std::optional<access::Permission> needs = access::operationPermission(kind);
    if (!needs) return apiError(400, "unknown operation kind '" + kind + "'");
    if (!access::allows(request.principal, *needs)) {
        // A refusal for lack of permission is audited; other bad requests are not.
        access_.audit(request, "operation", kind, "", "refused");
        return apiError(
            403, "the operation " + kind + " needs the " + std::string(access::permissionName(*needs)) + " permission");
    }
    const RemoteKind* remote = nullptr;
    for (const RemoteKind& k : remoteKinds())
        if (k.kind == kind) remote = &k;
    if (remote == nullptr)
        return apiError(400, "the operation " + kind + " is not offered over HTTP yet: use the verb");

    // The parameter, as the verb's word.
    RemoteRequest remoteRequest;
    remoteRequest.command = remote->command;
    std::string parameter;
    if (!remote->words.empty()) {
        if (!body.contains("parameter") || !body["parameter"].is_string())
            return apiError(400, kind + " needs \"parameter\"");
        parameter = body["parameter"];
        // The size serves as the not-found mark, since no real index reaches it.
        size_t index = remote->words.size();
        for (size_t k = 0; k < remote->words.size(); ++k)
            if (remote->words[k] == parameter) index = k;
        if (index == remote->words.size()) return apiError(400, kind + ": unknown parameter '" + parameter + "'");
        // For leds the word picks the command itself (flash or normal) as well as the value.
        if (!remote->commands.empty()) remoteRequest.command = remote->commands[index];
        remoteRequest.parameter = remote->values.empty() ? static_cast<int>(index) : remote->values[index];
    }

    // The miners.
    TargetList targets;
    // Catches the exceptions json accessors throw on unexpected shapes, so they return a 400
    // instead of escaping the handler.
    try {
        if (body.contains("targets")) {
            if (!body["targets"].is_array())
                return apiError(400, "\"targets\" is a list of addresses, ranges or blocks");
            for (const json& t : body["targets"]) {
                if (!t.is_string()) return apiError(400, "\"targets\" is a list of texts");
                if (auto error = targets.add(t.get<std::string>()))
                    return apiError(400, "target '" + error->target + "': " + error->reason);
            }
        }
        if (body.contains("sections")) {
            if (!body["sections"].is_array()) return apiError(400, "\"sections\" is a list of section numbers");
            // The sections are read from the program folder on each request, and numbers are
            // 1-based: 1 is the first section of the file.
            const std::vector<IpSection> list = loadIpSections(core_.paths().ipIni);
            for (const json& n : body["sections"]) {
                if (!n.is_number_integer() || n.get<int64_t>() < 1 ||
                    n.get<int64_t>() > static_cast<int64_t>(list.size()))
                    return apiError(400, "\"sections\": no section " + n.dump());
                // A copy marked checked is expanded, leaving the loaded list untouched.
                IpSection one = list[static_cast<size_t>(n.get<int64_t>() - 1)];
                one.checked = true;
                if (auto error = targets.addAddresses(expandSections({one}, core_.paths().ipDir).addresses))
                    return apiError(400, "section target '" + error->target + "': " + error->reason);
            }
        }
        // Only a literal true adds the checked rows; any other value is ignored without error.
        if (body.contains("checked") && body["checked"].is_boolean() && body["checked"].get<bool>())
            targets.addAddresses(core_.checkedAddresses());
    } catch (const json::exception&) {
        return apiError(400, "the targets do not read");
    }
    if (targets.empty()) return apiError(400, "no miner: give \"targets\", \"sections\" or \"checked\": true");

    auto job = std::make_shared<Jobs::Job>();
    job->kind = kind;
    job->parameter = parameter;
    job->actor = request.principal.actor();
    job->peer = request.peer;
    job->created = access_.now();
    job->principal = request.principal;
    // Each address outside the caller's sections is kept as refused rather than dropped, so it
    // shows in dry runs and counts as failed.
    for (const std::string& address : targets.addresses()) {
        if (access_.inScope(request.principal, address)) job->targets.push_back(address);
        else job->refused.emplace_back(address, "not in your sections");
    }
    // The count includes refused addresses, so confirm must match in-scope plus refused miners.
    const size_t count = targets.size();
    const bool dryRun = body.contains("dry_run") && body["dry_run"].is_boolean() && body["dry_run"].get<bool>();
    // A dry run returns before the confirm check and the dispatcher, starts nothing and writes no
    // audit line.
    if (dryRun) {
        json refused = json::array();
        for (const auto& [address, reason] : job->refused) refused.push_back({{"ip", address}, {"reason", reason}});
        return apiResponse(200, dump(json{{"dry_run", true},
                                          {"kind", kind},
                                          {"parameter", parameter},
                                          {"count", count},
                                          {"targets", job->targets},
                                          {"refused", refused}}));
    }
    // One miner needs no confirmation. Five need "confirm": 5 exactly, and any other number gets
    // 409 with the count to send.
    if (count > 1) {
        const bool confirmed = body.contains("confirm") && body["confirm"].is_number_integer() &&
                               body["confirm"].get<int64_t>() == static_cast<int64_t>(count);
        if (!confirmed) {
            access_.audit(request, "operation", kind, "miners=" + std::to_string(count), "refused: confirm");
            return apiResponse(409, dump(json{{"error", "this changes " + std::to_string(count) +
                                                            " miners: send \"confirm\": " + std::to_string(count)},
                                              {"count", count}}));
        }
    }

    // The job: the verb's per-miner work, each miner noted for the automation, each result kept.
    Operation operation = core_.remoteOperation(minerExchanges(), remoteRequest);
    if (AutomationService* automation = core_.automation())
        operation = automation->notingManualOperation(std::move(operation));
    // The closure holds Jobs only weakly. If the API is gone, results still return to the
    // dispatcher but are no longer recorded. The job itself is held strongly, so it outlives its
    // trimming from recent.
    std::weak_ptr<Jobs> weakJobs = jobs_;
    operation.job = [inner = std::move(operation.job), weakJobs, job](const std::string& address) {
        OperationResult result = inner(address);
        if (auto jobs = weakJobs.lock()) {
            std::lock_guard lock(jobs->mutex);
            job->results[address] = result;
        }
        return result;
    };
    // Kept so stop can name the kind to the dispatcher after the operation has been moved away.
    job->operationKind = operation.kind;
    {
        std::lock_guard lock(jobs_->mutex);
        // A current job that is not ended while the dispatcher is busy blocks a new one. One the
        // dispatcher has left but no GET has settled yet does not block it.
        if (jobs_->current && !jobs_->current->ended && core_.dispatcher().operationActive())
            return apiError(409, "another operation is running: try again when it has ended");
        job->id = jobs_->nextId++;
        // With no target in scope nothing is dispatched, and the job is recorded already ended as
        // "done", its refused addresses all failed.
        if (!job->targets.empty() &&
            core_.dispatcher().start(std::move(operation), job->targets) == OperationDispatcher::StartResult::Busy) {
            --jobs_->nextId;
            return apiError(409, "another operation is running: try again when it has ended");
        }
        if (job->targets.empty()) {
            job->ended = true;
            job->endState = "done";
        }
        jobs_->current = job;
        jobs_->recent.push_back(job);
        while (jobs_->recent.size() > Jobs::kKept) jobs_->recent.pop_front();
    }
    std::string detail = "id=" + std::to_string(job->id) + " miners=" + std::to_string(count);
    if (!parameter.empty()) detail += " parameter=" + parameter;
    detail += " targets=";
    // The audit line names at most 20 targets, then ",...".
    for (size_t i = 0; i < job->targets.size() && i < 20; ++i) detail += (i ? "," : "") + job->targets[i];
    if (job->targets.size() > 20) detail += ",...";
    access_.audit(request, "operation", kind, detail, "started");
    json answer;
    {
        // The lock is taken because the dispatcher may already be writing results.
        std::lock_guard lock(jobs_->mutex);
        answer = jobJson(*job, false);
    }
    // 202 with a Location header giving the job's address for polling.
    return apiResponse(202, dump(answer), "Location: /api/v1/operations/" + std::to_string(job->id) + "\r\n");
}

namespace {

// Ends the current job once the dispatcher let it go (under the jobs' mutex); the end's audit
// line is returned to be written outside it.
std::optional<access::AuditEntry> settle(OperationsApi::Jobs& jobs, const OperationDispatcher& dispatcher,
                                         int64_t now) {
    // Only the current job is settled, and only after the dispatcher reports no active operation.
    std::shared_ptr<OperationsApi::Jobs::Job> job = jobs.current;
    if (!job || job->ended || dispatcher.operationActive()) return std::nullopt;
    job->ended = true;
    // "stopped" when any target lacks a result, e.g. 2 results of 5 targets after a stop.
    job->endState = job->results.size() == job->targets.size() ? "done" : "stopped";
    const json summary = jobJson(*job, false);
    access::AuditEntry entry;
    entry.time = now;
    // The audit line carries the starter's actor and peer, not those of the request that happened
    // to settle it.
    entry.actor = job->actor;
    entry.address = job->peer;
    entry.action = "operation-end";
    entry.target = job->kind;
    entry.detail = "id=" + std::to_string(job->id) + " succeeded=" + summary["succeeded"].dump() +
                   " failed=" + summary["failed"].dump() + " of " + summary["count"].dump();
    entry.outcome = job->endState;
    return entry;
}

}  // namespace

std::string OperationsApi::get(const HttpRequest& request) {
    const std::string_view route = request.route();
    std::optional<access::AuditEntry> ended;
    json answer;
    {
        std::lock_guard lock(jobs_->mutex);
        // A job ends and its end is audited only when some GET (or a DELETE, which answers through
        // get) runs after the dispatcher has finished.
        ended = settle(*jobs_, core_.dispatcher(), access_.now());
        if (route == "/api/v1/operations") {
            json list = json::array();
            // Newest first. Only an admin sees every job; others see only the jobs they started.
            for (auto it = jobs_->recent.rbegin(); it != jobs_->recent.rend(); ++it)
                if (access::allows(request.principal, access::Permission::Administer) ||
                    (*it)->actor == request.principal.actor())
                    list.push_back(jobJson(**it, false));
            answer = json{{"operations", list}};
        } else {
            const std::string id(route.substr(std::string_view("/api/v1/operations/").size()));
            std::shared_ptr<Jobs::Job> job;
            for (const auto& j : jobs_->recent)
                if (std::to_string(j->id) == id) job = j;
            // Another caller's job answers 404 like a missing one, so its existence is not
            // revealed.
            if (!job || !(access::allows(request.principal, access::Permission::Administer) ||
                          job->actor == request.principal.actor()))
                return apiError(404, "no such operation");
            answer = jobJson(*job, true);
        }
    }
    // The audit line is written after the mutex is released, keeping the store's work out of the
    // lock.
    if (ended) access_.store().appendAudit(*ended);
    return apiResponse(200, dump(answer));
}

std::string OperationsApi::stop(const HttpRequest& request) {
    const std::string_view route = request.route();
    const std::string id(route.substr(std::string_view("/api/v1/operations/").size()));
    std::shared_ptr<Jobs::Job> job;
    {
        std::lock_guard lock(jobs_->mutex);
        for (const auto& j : jobs_->recent)
            if (std::to_string(j->id) == id) job = j;
        if (!job) return apiError(404, "no such operation");
        const auto needs = access::operationPermission(job->kind);
        // Stopping needs both the kind's own permission and being the starter or an admin.
        if (!needs || !access::allows(request.principal, *needs) ||
            !(job->actor == request.principal.actor() ||
              access::allows(request.principal, access::Permission::Administer)))
            return apiError(403, "only who started it (or an admin) may stop it");
        // Only the current, unfinished job reaches the dispatcher. For an ended or replaced job
        // the request is still audited as "ok" and simply answered.
        if (!job->ended && jobs_->current == job) {
            job->stopRequested = true;
            core_.dispatcher().stop(job->operationKind);
        }
    }
    access_.audit(request, "operation-stop", job->kind, "id=" + id, "ok");
    // get takes the lock again and may settle the job, so the answer can already show "stopped".
    return get(request);
}

void OperationsApi::addRoutes(HttpRoutes& routes) {
    auto handler = [this](const HttpRequest& r) {
        if (r.method == "POST" && r.route() == "/api/v1/operations") return post(r);
        // A DELETE on the collection itself, and a POST on one job's address, fall through to 405.
        if (r.method == "DELETE" && r.route() != "/api/v1/operations") return stop(r);
        if (r.method == "GET" || r.method == "HEAD") return get(r);
        return apiError(405, "GET, POST (a new operation) or DELETE (stop one)", "Allow: GET, POST, DELETE\r\n");
    };
    // The same handler serves the collection, the collection with a query, and each job's address.
    routes.add("/api/v1/operations", handler, HttpRoutes::Work::Own);
    routes.addPrefix("/api/v1/operations?", handler, HttpRoutes::Work::Own);
    routes.addPrefix("/api/v1/operations/", handler, HttpRoutes::Work::Own);
}

}  // namespace tarnix
