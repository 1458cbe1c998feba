// The HTTP service's request reader and path dispatch (no sockets).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "export/http_service.h"

namespace tarnix {
namespace {

// Feeds the text in pieces of `piece` bytes; gives the bytes taken and the reader.
HttpRequestReader readInPieces(const std::string& text, size_t piece, size_t limit, size_t* taken) {
    // The reader gets the byte cap under test. In the case with the 70000-byte Cookie header and a
    // cap of 65536, the reader takes exactly 65536 bytes and stops there.
    HttpRequestReader reader(limit);
    *taken = 0;
    // The loop stops as soon as the reader reports complete, so bytes after the blank line are
    // never offered. `feed` returns how much of each piece it accepted, which makes `taken` count
    // only request bytes. Example: "GET /datatable HTTP/1.1\r\n\r\nBODY" in one piece of 31 bytes
    // gives 27.
    for (size_t at = 0; at < text.size() && !reader.complete(); at += piece)
        *taken += reader.feed(std::string_view(text).substr(at, piece));
    // The reader is handed back so the caller can ask it for complete(), received() and request()
    // after feeding stops.
    return reader;
}

// Each case is fed in pieces of 1, 2, 3, 7 and 4096 bytes, and in one piece longer than the text.
// The end of the headers must be found even when "\r\n\r\n" is split across two or more feeds.
TEST(HttpRequestReader, EndsAtTheEndOfTheHeadersWhateverThePieces) {
    struct Case {
        std::string text;
        size_t limit;
        bool complete;
        size_t taken;  // bytes that belong to the request
        std::string path;
    };
    // 70000 bytes is larger than the 65536 cap. That request ends at the cap, counts as complete,
    // and still has its path read from the kept start.
    const std::string big(70000, 'c');
    // The cap-10 case shows that reaching the cap also completes a request, with "/a" read from
    // "GET /a HTT". A doubled space after the method gives an empty path. The NUL case needs its
    // explicit length 28, or the string would stop at the NUL.
    const std::vector<Case> cases = {
        {"GET /datatable HTTP/1.1\r\nHost: a\r\n\r\n", 65536, true, 36, "/datatable"},
        {"GET /datatable HTTP/1.1\r\n\r\nBODY", 65536, true, 27, "/datatable"},  // what follows is not taken
        {"POST /x HTTP/1.1\r\n\r\r\n\r\n", 65536, true, 23, "/x"},               // "\r\r\n\r\n" still ends it
        {"GET /datatable HTTP/1.1\r\nHost: a\r\n", 65536, false, 34, "/datatable"},
        {"GET /datatable HTTP/1.1\n\n", 65536, false, 25, "/datatable"},  // bare line feeds do not
        {"GET  /datatable HTTP/1.1\r\n\r\n", 65536, true, 28, ""},
        {std::string("GET /data\0table HTTP/1.1\r\n\r\n", 28), 65536, true, 28, "/data"},  // text ends at a NUL
        {"GET /datatable HTTP/1.1\r\nCookie: " + big + "\r\n\r\n", 65536, true, 65536, "/datatable"},
        {"GET /a HTTP/1.1\r\n\r\n", 10, true, 10, "/a"},
        {"", 65536, false, 0, ""},
    };
    for (const Case& c : cases) {
        // `c.text.size() + 1` feeds the whole text at once. For the empty text no feed happens at
        // all, so 0 is taken and nothing is complete.
        for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(4096), c.text.size() + 1}) {
            size_t taken = 0;
            const HttpRequestReader reader = readInPieces(c.text, piece, c.limit, &taken);
            const std::string name = c.text.substr(0, 40) + " / piece " + std::to_string(piece);
            EXPECT_EQ(reader.complete(), c.complete) << name;
            EXPECT_EQ(taken, c.taken) << name;
            // received() must equal the bytes accepted, not the bytes offered.
            EXPECT_EQ(reader.received(), c.taken) << name;
            EXPECT_EQ(reader.request().path, c.path) << name;
        }
    }
}

// The default reader accepts a request of more than 60000 bytes whole, yet the kept head holds
// only its first kKeptBytes.
TEST(HttpRequestReader, KeepsOnlyTheFirstBytes) {
    HttpRequestReader reader;
    const std::string text = "GET /datatable HTTP/1.1\r\nCookie: " + std::string(60000, 'c') + "\r\n\r\n";
    EXPECT_EQ(reader.feed(text), text.size());
    ASSERT_TRUE(reader.complete());
    const HttpRequest request = reader.request();
    EXPECT_EQ(request.path, "/datatable");
    EXPECT_EQ(request.head.size(), HttpRequestReader::kKeptBytes);
    EXPECT_EQ(request.head, text.substr(0, HttpRequestReader::kKeptBytes));
    // A complete reader accepts nothing more, so a second request on the same connection is not
    // mixed in.
    EXPECT_EQ(reader.feed("more"), 0u);
}

TEST(HttpRoutes, ExactPathThenLongestPrefixThenFallback) {
    HttpRoutes routes;
    // With no route and no fallback, find gives nullptr rather than a route with an empty handler.
    EXPECT_EQ(routes.find("/datatable"), nullptr);  // nothing to answer with
    // Each handler returns a fixed word, so the response tells which route was chosen.
    auto answer = [](const char* text) { return [text](const HttpRequest&) { return std::string(text); }; };
    routes.add("/datatable", answer("table"));
    // Only this route is marked Light. In the cases below, add and addPrefix without the flag give
    // Heavy.
    routes.add("/metrics", answer("metrics"), HttpRoutes::Work::Light);
    routes.addPrefix("/api/v1/", answer("api"));
    routes.addPrefix("/api/v1/miners/", answer("miners"));
    // The fallback answers every unmatched path, with Work::Light. This covers a trailing slash, a
    // query string, other letter case, "/api/v1" without its slash, and the empty path.
    routes.setFallback(answer("unsupported"));
    struct Case {
        const char* path;
        const char* response;
        HttpRoutes::Work work;
    };
    const Case cases[] = {
        {"/datatable", "table", HttpRoutes::Work::Heavy},
        {"/datatable/", "unsupported", HttpRoutes::Work::Light},
        {"/datatable?all", "unsupported", HttpRoutes::Work::Light},
        {"/DATATABLE", "unsupported", HttpRoutes::Work::Light},
        {"/metrics", "metrics", HttpRoutes::Work::Light},
        {"/api/v1/status", "api", HttpRoutes::Work::Heavy},
        {"/api/v1/miners/10.0.0.1", "miners", HttpRoutes::Work::Heavy},
        {"/api/v1", "unsupported", HttpRoutes::Work::Light},
        {"", "unsupported", HttpRoutes::Work::Light},
    };
    for (const Case& c : cases) {
        const HttpRoutes::Route* route = routes.find(c.path);
        ASSERT_NE(route, nullptr) << c.path;
        // The handler is called with a request that holds only the path, so the answer depends on
        // the route alone.
        EXPECT_EQ(route->handler(HttpRequest{c.path, {}}), c.response) << c.path;
        EXPECT_EQ(route->work, c.work) << c.path;
    }
}

}  // namespace
}  // namespace tarnix

namespace tarnix {
namespace {

// Content-Length is matched in any letter case and its spaces are trimmed. Bytes past the
// announced length are left out. A body still arriving keeps the request incomplete, with what has
// arrived so far. A length of 2000000 or a negative one completes the request with bodyTooLarge
// set and the body unread. A GET without the header takes no body.
TEST(HttpRequestReader, ReadsTheBodyItsLengthAnnouncesAndNoMore) {
    struct Case {
        std::string text;
        bool complete;
        std::string body;
        bool tooLarge;
        std::string method;
    };
    const std::vector<Case> cases = {
        {"POST /api/v1/login HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloEXTRA", true, "hello", false, "POST"},
        {"POST /x HTTP/1.1\r\ncontent-length:  3 \r\n\r\nabc", true, "abc", false, "POST"},
        {"POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", false, "abc", false, "POST"},  // still arriving
        {"POST /x HTTP/1.1\r\nContent-Length: 2000000\r\n\r\nabc", true, "", true, "POST"},  // over the cap: unread
        {"POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", true, "", true, "POST"},
        {"GET /datatable HTTP/1.1\r\n\r\nBODY", true, "", false, "GET"},
        {"DELETE /api/v1/login HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true, "", false, "DELETE"},
    };
    for (const Case& c : cases) {
        // Pieces of 1 and 5 bytes split the headers and the body at many points, and the last size
        // sends all at once.
        for (size_t piece : {size_t(1), size_t(5), c.text.size() + 1}) {
            size_t taken = 0;
            const HttpRequestReader reader = readInPieces(c.text, piece, 65536, &taken);
            const HttpRequest r = reader.request();
            const std::string name = c.text.substr(0, 50) + " / piece " + std::to_string(piece);
            EXPECT_EQ(reader.complete(), c.complete) << name;
            EXPECT_EQ(r.body, c.body) << name;
            EXPECT_EQ(r.bodyTooLarge, c.tooLarge) << name;
            EXPECT_EQ(r.method, c.method) << name;
        }
    }
}

// Header names match in any letter case, values are trimmed, and a missing header gives "".
// route() is the path before '?'. query() undoes percent escapes, so "al%69ce" reads "alice" and
// "%3A" reads ":". A missing parameter gives "".
TEST(HttpRequest, HeadersAndQueryParameters) {
    HttpRequest r;
    r.path = "/api/v1/audit?from=-7d&user=al%69ce&to=2026-12-13T10%3A00%3A00Z";
    r.head = "GET " + r.path + " HTTP/1.1\r\nHost: farm\r\nX-CSRF-Token:  abc \r\ncookie: a=b\r\n\r\n";
    EXPECT_EQ(r.header("x-csrf-token"), "abc");
    EXPECT_EQ(r.header("Cookie"), "a=b");
    EXPECT_EQ(r.header("Origin"), "");
    EXPECT_EQ(r.route(), "/api/v1/audit");
    EXPECT_EQ(r.query("user"), "alice");
    EXPECT_EQ(r.query("to"), "2026-12-13T10:00:00Z");
    EXPECT_EQ(r.query("limit"), "");
}

}  // namespace
}  // namespace tarnix
