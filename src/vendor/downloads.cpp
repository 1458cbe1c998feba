/*
 * Fetches one URL into a local file with libcurl and reads text files back.
 * DownloadRemoteUrlToLocalFile writes the body through appendBlock into a Sink over a temporary
 * file beside the target, and lets checkStop poll the caller's stop flag. It renames the temporary
 * over the target only after a successful transfer and a clean close, and unlinks the temporary on
 * every failure after it was made. isValidDocument is the separate check callers run on the text
 * ReadTextFile returns.
 */
#include "vendor/downloads.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/log.h"
#include "common/strings.h"
#include "common/unique_fd.h"

namespace tarnix {

namespace {

constexpr const char* kDownloadName = "CUtils::DownloadRemoteUrlToLocalFile";

// libcurl's global state is set up once, before the first transfer of any thread.
void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Write target of one transfer: written counts the bytes stored so far, limit is the cap taken
// from DownloadLimits::maxBytes.
struct Sink {
    FILE* file = nullptr;
    size_t written = 0;
    size_t limit = 0;
};

size_t appendBlock(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t bytes = size * count;
    // Returning less than the block's size makes libcurl abort with a write error. Example: limit
    // 4194304 and written 4194000, so a 1000-byte block would reach 4195000 and nothing is
    // written.
    if (sink->written + bytes > sink->limit) return 0;  // too large: the transfer fails
    const size_t put = std::fwrite(data, 1, bytes, sink->file);
    sink->written += put;
    // A short fwrite also returns less than bytes, which fails the transfer the same way.
    return put;
}

int checkStop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* stop = static_cast<const std::atomic<bool>*>(user);
    // A nonzero return aborts the transfer; with no flag given, nothing is stopped here.
    return stop != nullptr && stop->load() ? 1 : 0;
}

// Hosts reached without a proxy: loopback always (whatever the environment says), then the
// environment's own list.
std::string hostsWithoutProxy() {
    std::string hosts = "localhost,127.0.0.0/8,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            hosts += ',';
            hosts += value;
            break;
        }
    }
    return hosts;
}

struct EasyHandle {
    CURL* handle = curl_easy_init();
    ~EasyHandle() {
        if (handle != nullptr) curl_easy_cleanup(handle);
    }
};

// A temporary file beside `target` (same folder, so the rename cannot cross file systems).
FILE* openTemporaryBeside(const std::string& target, std::string& temporaryPath) {
    temporaryPath = target + ".XXXXXX";
    // mkostemp fills in the XXXXXX of temporaryPath itself, so the caller gets the real name back
    // for the later rename or unlink.
    UniqueFd fd(::mkostemp(temporaryPath.data(), O_CLOEXEC));
    if (!fd) return nullptr;
    FILE* file = ::fdopen(fd.get(), "wb");
    if (file == nullptr) {
        fd.reset();
        ::unlink(temporaryPath.c_str());
        return nullptr;
    }
    (void)fd.release();  // the stream owns it now
    return file;
}

}  // namespace

Result<void, DownloadFailure> CUtils::DownloadRemoteUrlToLocalFile(const std::string& url, const std::string& localFile,
                                                                   const DownloadLimits& limits,
                                                                   const std::atomic<bool>* stop) {
    initialiseCurl();
    EasyHandle easy;
    if (easy.handle == nullptr) {
        Log(2, "[%s]curl_easy_init failure", kDownloadName);
        return Unexpected(DownloadFailure::Setup);
    }
    std::string temporaryPath;
    Sink sink;
    sink.limit = limits.maxBytes;
    sink.file = openTemporaryBeside(localFile, temporaryPath);
    if (sink.file == nullptr) {
        Log(2, "[%s]fopen failure", kDownloadName);
        return Unexpected(DownloadFailure::LocalFile);
    }

    CURL* h = easy.handle;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBlock);
    const std::string noProxy = hostsWithoutProxy();
    curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time-outs without signals: other threads run
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);  // an error page is not the document
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, limits.maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, limits.maxRedirects);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Refuses early a document whose announced size passes the cap; appendBlock enforces the same
    // cap when no size is announced.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
    // Progress callbacks, and so checkStop, are called only with progress turned on.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, checkStop);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, stop);

    const CURLcode code = curl_easy_perform(h);
    // The stream is flushed and closed whatever the outcome, before anything is checked, so no
    // path leaves it open.
    const bool flushed = std::fflush(sink.file) == 0;
    const bool closed = std::fclose(sink.file) == 0;
    if (code != CURLE_OK) {
        Log(2, "[%s]curl_easy_perform ret:%d", kDownloadName, static_cast<int>(code));
        ::unlink(temporaryPath.c_str());
        return Unexpected(DownloadFailure::Transfer);
    }
    // The target is replaced only here; a failed flush, close or rename leaves the previous file
    // as it was.
    if (!flushed || !closed || std::rename(temporaryPath.c_str(), localFile.c_str()) != 0) {
        Log(2, "[%s]fopen failure", kDownloadName);
        ::unlink(temporaryPath.c_str());
        return Unexpected(DownloadFailure::LocalFile);
    }
    return {};
}

std::string CUtils::ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text;
    std::string line;
    while (std::getline(in, line)) {
        // A trailing CR is dropped so CR LF and LF files read alike; every line, the last
        // included, then ends with CR LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        text += line;
        text += "\r\n";
    }
    return toUtf8(text);
}

bool isValidDocument(std::string_view text) {
    // An empty or one-character text passes. The first character is skipped, so "Not Found" at
    // offset 0 is not matched.
    if (text.size() <= 1) return true;
    const std::string_view rest = text.substr(1);
    if (rest.find("Not Found") != std::string_view::npos) return false;
    constexpr std::string_view kDoctype = "DOCTYPE HTML";
    const auto same = [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
    };
    return std::search(rest.begin(), rest.end(), kDoctype.begin(), kDoctype.end(), same) == rest.end();
}

}  // namespace tarnix
