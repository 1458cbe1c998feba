/*
 * Maps request paths to the functions that answer them and builds the data table's route sets.
 * Lookup tries exact paths first, then the longest matching prefix, then the fallback. The
 * data-table helpers add the caller's routes first and their own after them.
 */
#include "export/http_routes.h"

#include <utility>

namespace tarnix {

void HttpRoutes::add(std::string path, Handler handler, Work work) {
    // A second add of the same path replaces the first route.
    exact_[std::move(path)] = Route{std::move(handler), work};
}

void HttpRoutes::addStream(std::string path, StreamHandler handler) {
    // A streamed route has no handler. The service uses its stream function and ignores the work
    // kind.
    Route route;
    route.work = Work::Light;
    route.stream = std::move(handler);
    exact_[std::move(path)] = std::move(route);
}

void HttpRoutes::addPrefix(std::string prefix, Handler handler, Work work) {
    prefixes_[std::move(prefix)] = Route{std::move(handler), work};
}

void HttpRoutes::setFallback(Handler handler, Work work) { fallback_ = Route{std::move(handler), work}; }

const HttpRoutes::Route* HttpRoutes::find(std::string_view path) const {
    if (const auto it = exact_.find(path); it != exact_.end()) return &it->second;
    const Route* best = nullptr;
    size_t bestLength = 0;
    for (const auto& [prefix, route] : prefixes_) {
        // Every prefix is checked, so the longest match wins wherever it sits in the map. For
        // "/api/v1/x" with "/api" and "/api/v1", the result is "/api/v1".
        if (path.substr(0, prefix.size()) == prefix && (best == nullptr || prefix.size() > bestLength)) {
            best = &route;
            bestLength = prefix.size();
        }
    }
    if (best) return best;
    // A fallback that was never set has no handler, so a path matching nothing gets null.
    return fallback_.handler ? &fallback_ : nullptr;
}

// ---------------------------------------------------------------------------------------------
// The data table

namespace {

// The data table's document in pieces of about kDataTablePieceBytes.
class DataTableResponseStream : public HttpResponseStream {
public:
    explicit DataTableResponseStream(DataTableStream stream) : stream_(std::move(stream)) {}
    // Each piece is about kDataTablePieceBytes long, or one record when a record is larger.
    bool next(std::string& out) override { return stream_.next(out, kDataTablePieceBytes); }

private:
    DataTableStream stream_;
};

}  // namespace

std::unique_ptr<HttpResponseStream> dataTableResponseStream(DataTableStream stream) {
    return std::make_unique<DataTableResponseStream>(std::move(stream));
}

HttpRoutes dataTableRoutes(std::function<std::string()> builder, const std::function<void(HttpRoutes&)>& moreRoutes) {
    HttpRoutes routes;
    // Caller routes go in first, so the "/datatable" route and the fallback added below replace
    // any of the same name that moreRoutes set.
    if (moreRoutes) moreRoutes(routes);
    routes.add(
        "/datatable", [builder = std::move(builder)](const HttpRequest&) { return builder(); },
        HttpRoutes::Work::Heavy);
    routes.setFallback([](const HttpRequest&) { return std::string(kUnsupportedPage); }, HttpRoutes::Work::Light);
    return routes;
}

HttpRoutes streamedDataTableRoutes(std::function<std::unique_ptr<HttpResponseStream>()> builder,
                                   const std::function<void(HttpRoutes&)>& moreRoutes) {
    HttpRoutes routes;
    if (moreRoutes) moreRoutes(routes);
    routes.addStream("/datatable", [builder = std::move(builder)](const HttpRequest&) { return builder(); });
    routes.setFallback([](const HttpRequest&) { return std::string(kUnsupportedPage); }, HttpRoutes::Work::Light);
    return routes;
}

}  // namespace tarnix
