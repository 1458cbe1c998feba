/*
 * Reads one HTTP request from the bytes a client sends and answers questions about it.
 * HttpRequestReader::feed looks for "\r\n\r\n" byte by byte and keeps at most the first
 * kKeptBytes. Once the headers end, headersEnded checks Content-Length and may switch the reader
 * to collecting a body. request() then turns the kept bytes and the body into an HttpRequest. Its
 * header, route and query methods work on that copy alone, with no state shared with the reader.
 */
#include "export/http_request.h"

#include <algorithm>
#include <cctype>

#include "common/strings.h"

namespace tarnix {

namespace {

constexpr char kHeadersEnd[] = "\r\n\r\n";

// The casts to unsigned char keep std::tolower defined for bytes above 127, which a plain char may
// hold as negative values.
bool equalNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The search starts after the first CRLF, so the request line is never read as a header. It stops
// at the empty line, so body text is never matched. For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" and
// the name "host", it returns "a".
std::string headerIn(std::string_view head, std::string_view name) {
    size_t start = head.find("\r\n");
    while (start != std::string_view::npos) {
        start += 2;
        const size_t end = head.find("\r\n", start);
        const std::string_view line =
            head.substr(start, end == std::string_view::npos ? head.size() - start : end - start);
        if (line.empty()) break;
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && equalNoCase(trim(line.substr(0, colon)), name))
            return std::string(trim(line.substr(colon + 1)));
        // When the last line has no CRLF, end is npos and the loop ends after that line.
        start = end;
    }
    return {};
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A '%' without two hex digits after it is kept as it is: "%4" and "%zz" stay literal. "a+b%41"
// becomes "a bA".
std::string percentDecoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() + 0 && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string requestPath(std::string_view request) {
    // Received bytes end at the first NUL, as a C string would.
    request = request.substr(0, request.find('\0'));
    if (request.empty()) return {};
    const auto fields = split(request, ' ');
    return fields.size() > 1 ? std::string(fields[1]) : std::string();
}

std::string HttpRequest::header(std::string_view name) const { return headerIn(head, name); }

std::string_view HttpRequest::route() const {
    const std::string_view p(path);
    return p.substr(0, p.find('?'));
}

std::string HttpRequest::query(std::string_view name) const {
    const size_t mark = path.find('?');
    if (mark == std::string::npos) return {};
    // The first pair whose decoded name matches wins. For "?a=1&b", query("b") is empty and so is
    // query("c"). A name written as "%61" matches "a".
    for (std::string_view pair : split(std::string_view(path).substr(mark + 1), '&')) {
        const size_t eq = pair.find('=');
        if (percentDecoded(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string() : percentDecoded(pair.substr(eq + 1));
    }
    return {};
}

bool HttpRequest::fromLoopback() const { return peer.rfind("127.", 0) == 0; }

// Only the kept bytes are searched, so a Content-Length past the first kKeptBytes goes unseen and
// the request has no body.
void HttpRequestReader::headersEnded() {
    const std::string length = headerIn(kept_, "Content-Length");
    if (length.empty()) return;
    // At most 12 digits, so the number always fits std::stoull. A sign or blank inside the value
    // also marks the request too large.
    if (length.size() > 12 || length.find_first_not_of("0123456789") != std::string::npos) {
        bodyTooLarge_ = true;  // no length we can take
        return;
    }
    const size_t wanted = std::stoull(length);
    if (wanted > bodyLimit_) {
        bodyTooLarge_ = true;
        return;
    }
    if (wanted == 0) return;
    bodyWanted_ = wanted;
    inBody_ = true;
    // The reader was marked complete when the headers ended. Clearing that lets feed go on to read
    // the body, starting in the same call.
    complete_ = false;
}

size_t HttpRequestReader::feed(std::string_view bytes) {
    if (complete_) return 0;
    size_t used = 0;
    if (!inBody_) {
        const size_t take = std::min(bytes.size(), limit_ - received_);
        bool ended = false;
        while (used < take) {
            const char ch = bytes[used++];
            if (ch == kHeadersEnd[matched_]) {
                if (++matched_ == 4) {
                    ended = true;
                    break;
                }
            } else {
                // A '\r' that breaks a partial match may itself begin a new "\r\n\r\n", so
                // matching resumes at 1 instead of 0.
                matched_ = ch == '\r' ? 1 : 0;
            }
        }
        // Bytes past kKeptBytes still count toward the limit but are dropped.
        if (kept_.size() < kKeptBytes) kept_.append(bytes.substr(0, std::min(used, kKeptBytes - kept_.size())));
        received_ += used;
        if (ended || received_ >= limit_) {
            complete_ = true;
            if (ended) headersEnded();
        }
        bytes.remove_prefix(used);
    }
    if (inBody_ && !complete_) {
        // Bytes beyond the announced length are not taken and are left out of the returned count.
        const size_t take = std::min(bytes.size(), bodyWanted_ - body_.size());
        body_.append(bytes.substr(0, take));
        used += take;
        received_ += take;
        if (body_.size() == bodyWanted_) complete_ = true;
    }
    return used;
}

HttpRequest HttpRequestReader::request() const {
    HttpRequest r;
    r.path = requestPath(kept_);
    r.head = kept_;
    const std::string_view line(kept_);
    // The method ends at the first blank or CR, whichever comes first. A line with neither takes
    // the whole kept text, which the 16-byte cap then clears.
    r.method = std::string(line.substr(0, std::min(line.find(' '), line.find('\r'))));
    if (r.method.size() > 16) r.method.clear();
    r.body = body_;
    r.bodyTooLarge = bodyTooLarge_;
    // The kept bytes filled up before any newline, so the request line itself was cut.
    r.targetTooLong = kept_.size() >= kKeptBytes && kept_.find('\n') == std::string::npos;
    return r;
}

}  // namespace tarnix
