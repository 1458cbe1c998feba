#pragma once
// The route table of the HTTP service: which response function answers which path (exact paths,
// then the longest prefix, then the fallback), whether it is built at once, on the builder thread
// or streamed, and the data table's routes ("/datatable" and the unsupported page).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "export/data_table.h"
#include "export/http_request.h"

namespace tarnix {

// A response produced piece by piece while it is sent.
class HttpResponseStream {
public:
    virtual ~HttpResponseStream() = default;
    // Appends the next piece to `out`; false when the response is complete (nothing appended).
    virtual bool next(std::string& out) = 0;
};

// The data table's page (head, document, tail) as a response stream.
std::unique_ptr<HttpResponseStream> dataTableResponseStream(DataTableStream stream);

// Paths and their response functions. A response is the complete bytes sent (status line,
// headers, body); the connection is closed after it.
class HttpRoutes {
public:
    using Handler = std::function<std::string(const HttpRequest&)>;
    // Takes what the response needs (quickly: it runs on the service thread) and returns the stream
    // that produces it.
    using StreamHandler = std::function<std::unique_ptr<HttpResponseStream>(const HttpRequest&)>;
    // Light: answered on the service thread at once (fixed or tiny texts). Heavy: built on the
    // builder thread; requests of the same path waiting when a build starts share its result.
    // Own: built on the builder thread for its request alone (answers that depend on who asks or
    // on the request's body, such as a login).
    // Apart: built like Heavy on a thread of its own, so that slow reads (the history file) never
    // hold up the Heavy ones (/metrics, the table).
    enum class Work { Light, Heavy, Own, Apart };
    struct Route {
        Handler handler;
        Work work = Work::Heavy;
        StreamHandler stream;  // when set, the response is streamed (handler and work unused)
    };

    void add(std::string path, Handler handler, Work work = Work::Heavy);
    void addStream(std::string path, StreamHandler handler);
    // Every path that starts with `prefix` and has no exact route (the longest prefix wins).
    void addPrefix(std::string prefix, Handler handler, Work work = Work::Heavy);
    // Every other path.
    void setFallback(Handler handler, Work work = Work::Light);
    // The route of a path; null when nothing matches and there is no fallback.
    const Route* find(std::string_view path) const;

    // The access check run before every route (on the service thread, so it must be quick): it
    // may fill the request's principal, and returns the complete refusal to send instead of the
    // route's response, or nothing to let the route answer.
    using Guard = std::function<std::optional<std::string>(HttpRequest&, bool fallback)>;
    void setGuard(Guard guard) { guard_ = std::move(guard); }
    const Guard& guard() const { return guard_; }
    bool isFallback(const Route* route) const { return route == &fallback_; }

private:
    std::map<std::string, Route, std::less<>> exact_;
    std::map<std::string, Route, std::less<>> prefixes_;
    Route fallback_;
    Guard guard_;
};

// The data table's routes: what `moreRoutes` adds, "/datatable" answered by `builder` (built on
// the builder thread, or streamed), every other path with the unsupported page.
HttpRoutes dataTableRoutes(std::function<std::string()> builder, const std::function<void(HttpRoutes&)>& moreRoutes);
HttpRoutes streamedDataTableRoutes(std::function<std::unique_ptr<HttpResponseStream>()> builder,
                                   const std::function<void(HttpRoutes&)>& moreRoutes);

}  // namespace tarnix
