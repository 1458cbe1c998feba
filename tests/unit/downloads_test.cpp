// CUtils::DownloadRemoteUrlToLocalFile against a local HTTP server, reading texts back and the
// valid-document rule. Address block: 127.76.1.0/24.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "vendor/downloads.h"

namespace tarnix {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::TestHttpServer;
using testing::writeFile;
using namespace std::chrono_literals;

constexpr const char* kServerAddress = "127.76.1.1";

// These limits keep each failing case short. Cases that must fail on time depend on the 700 ms
// total running out long before anything else ends them.
DownloadLimits shortLimits() {
    DownloadLimits limits;
    limits.connect = 2s;
    limits.total = 700ms;
    return limits;
}

// Files in `dir` other than `keep` (temporary files must not stay behind).
int strayFiles(const std::string& dir, const std::string& keep) {
    // Counts every directory entry other than `keep`, folders included, and compares by file name
    // only. Called with an empty `keep`, it counts everything in `dir`.
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename() != keep) ++n;
    return n;
}

// Each test gets its own server and temporary folder. SetUp stops at once if the server is not
// listening, so no route is added to a server that cannot answer. No route is added for
// /missing.txt, which the table below expects to fail as a 404.
class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.listening());
        server.route("/en.txt", TestHttpServer::respond(200, "Pools maintenance tonight\nSecond line\n"));
        server.route("/cn.txt", TestHttpServer::respond(200, "矿池今晚维护\n"));
        server.route("/error.txt", TestHttpServer::respond(500, "oops"));
        // The Location is relative, so the client must resolve it against the server's own URL to
        // reach /en.txt.
        server.route("/moved.txt", TestHttpServer::respond(302, "", "/en.txt"));
        // The route redirects to itself, so only a cap on the number of redirects can end the
        // request.
        server.route("/loop.txt", TestHttpServer::respond(302, "", "/loop.txt"));
        // The redirect target uses the file scheme, which the client must refuse instead of
        // following.
        server.route("/to-file.txt", TestHttpServer::respond(302, "", "file:///etc/hostname"));
        server.route("/doctype.txt", TestHttpServer::respond(200, "<!DOCTYPE HTML>\n<html><body>hi</body></html>\n"));
        // 5000 bytes exceeds the 1000-byte maxBytes that the table test sets.
        server.route("/big.txt", TestHttpServer::respond(200, std::string(5000, 'x')));
        server.route("/silent.txt", TestHttpServer::silent());
        server.route("/trickle.txt", TestHttpServer::trickle(std::string(200, 'y'), 20ms));
    }

    // Both members are rebuilt for each test, so request counts and files never carry over from
    // one test to the next.
    TestHttpServer server{kServerAddress};
    TempDir dir;
};

// Each case first writes `previous` to the target. A failed download must therefore leave those
// old bytes in place, and strayFiles shows that no temporary file was left behind.
TEST_F(DownloadTest, StatusesRedirectsAndLimitsDecideSuccessAndNeverLeaveAPartialFile) {
    struct Case {
        const char* path;
        bool succeeded;      // else the transfer failed (DownloadFailure::Transfer)
        std::string stored;  // the file afterwards ("previous" when a failure must keep it)
    };
    const std::string previous = "previous document\n";
    const Case cases[] = {
        {"/en.txt", true, "Pools maintenance tonight\nSecond line\n"},
        {"/cn.txt", true, "矿池今晚维护\n"},
        {"/doctype.txt", true, "<!DOCTYPE HTML>\n<html><body>hi</body></html>\n"},  // the callers check content
        {"/moved.txt", true, "Pools maintenance tonight\nSecond line\n"},
        {"/missing.txt", false, previous},  // 404: an error page is no document
        {"/error.txt", false, previous},    // 500
        {"/loop.txt", false, previous},     // endless redirects end
        {"/to-file.txt", false, previous},  // a redirect may not leave http(s)
        {"/big.txt", false, previous},      // larger than the limit
        {"/trickle.txt", false, previous},  // slower than the total time-out
    };
    // With maxBytes 1000, the 38-byte /en.txt fits and the 5000-byte /big.txt does not.
    DownloadLimits limits = shortLimits();
    limits.maxBytes = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string file = dir.file("doc.txt");
        writeFile(file, previous);
        const auto result = CUtils::DownloadRemoteUrlToLocalFile(server.url(c.path), file, limits);
        // The result is an expected-like type: a value on success, otherwise a DownloadFailure.
        EXPECT_EQ(result.has_value(), c.succeeded);
        if (!result) {
            EXPECT_EQ(result.error(), DownloadFailure::Transfer);
        }
        EXPECT_EQ(readFile(file), c.stored);
        EXPECT_EQ(strayFiles(dir.path(), "doc.txt"), 0);
    }
}

// `file` is never written before this test, so each failure must also avoid creating it.
TEST_F(DownloadTest, FailuresWithoutAnAnswerAreBoundedByTheTimeOuts) {
    const std::string file = dir.file("doc.txt");
    // Accepted and never answered: the total time-out ends it.
    const auto begin = std::chrono::steady_clock::now();
    const auto silent = CUtils::DownloadRemoteUrlToLocalFile(server.url("/silent.txt"), file, shortLimits());
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), DownloadFailure::Transfer);
    // 20 s is a loose upper bound against the 700 ms total. It only proves that the call returns.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);  // without a time-out it would never return
    EXPECT_FALSE(std::filesystem::exists(file));
    // Exactly one request reached the server, so the client did not retry after the time-out.
    EXPECT_EQ(server.requests("/silent.txt"), 1);

    // Nobody listening on the port: refused at once.
    std::string refusedUrl;
    {
        // The server is destroyed when this block ends. Its URL then names an address and port
        // that nobody listens on.
        TestHttpServer gone{"127.76.1.2"};
        refusedUrl = gone.url("/en.txt");
    }
    const auto refused = CUtils::DownloadRemoteUrlToLocalFile(refusedUrl, file, shortLimits());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), DownloadFailure::Transfer);

    // A folder that does not exist: no transfer at all.
    const auto noFolder =
        CUtils::DownloadRemoteUrlToLocalFile(server.url("/en.txt"), dir.file("none/doc.txt"), shortLimits());
    ASSERT_FALSE(noFolder);
    EXPECT_EQ(noFolder.error(), DownloadFailure::LocalFile);
    // No request reached /en.txt, so the missing destination folder is detected before any
    // connection is made.
    EXPECT_EQ(server.requests("/en.txt"), 0);
}

TEST_F(DownloadTest, StopCutsAWaitingTransferShort) {
    DownloadLimits limits;
    // The total is 120 s, so only the stop flag can end the call within the 60 s bound checked
    // below.
    limits.connect = 5s;
    limits.total = 120s;
    std::atomic<bool> stop{false};
    // The stopper sets the flag only after the server has seen the request. This way the stop
    // interrupts a transfer that is already waiting, not one that has not started yet.
    std::thread stopper([&] {
        server.waitForRequests("/silent.txt", 1);
        stop = true;
    });
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(CUtils::DownloadRemoteUrlToLocalFile(server.url("/silent.txt"), dir.file("doc.txt"), limits, &stop));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 60s);  // well before the two-minute time-out
    // The thread is joined before the folder is inspected. `keep` is empty, so any file at all,
    // doc.txt included, counts as left behind.
    stopper.join();
    EXPECT_EQ(strayFiles(dir.path(), ""), 0);
}

// Line ends come back as CRLF, a last line without an ending gets one, an empty file stays empty,
// and the GBK case must come back as the same UTF-8 text as the UTF-8 input.
TEST(ReadTextFile, LinesEndInCrLfAndOldFilesAreReadAsGbk) {
    TempDir dir;
    struct Case {
        std::string content;
        std::string text;
    };
    const Case cases[] = {
        {"one\ntwo\n", "one\r\ntwo\r\n"},
        {"one\r\ntwo", "one\r\ntwo\r\n"},
        {"", ""},
        {"\xC4\xE3\xBA\xC3\n", "你好\r\n"},  // GBK
        {"矿机\n", "矿机\r\n"},
    };
    for (const Case& c : cases) {
        writeFile(dir.file("t.txt"), c.content);
        EXPECT_EQ(CUtils::ReadTextFile(dir.file("t.txt")), c.text) << c.content;
    }
    // A missing file reads as an empty string, the same result as an empty file.
    EXPECT_EQ(CUtils::ReadTextFile(dir.file("missing.txt")), "");
}

// Markers count only when found after the first character. "Not Found" at the start passes, but a
// second one after it fails, and "DOCTYPE HTML" at position 0 passes. Lower-case "not found"
// passes, while both "<!DOCTYPE" and "<!doctype" fail.
TEST(ValidDocument, ErrorPagesAfterTheFirstCharacterAreRejected) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"New firmware released\r\n", true},
        {"<!DOCTYPE HTML PUBLIC>\r\n", false},
        {"<!doctype html>\r\n<html></html>\r\n", false},
        {"<html><title>404 Not Found</title></html>", false},
        {"Pool Not Found errors fixed\r\n", false},  // the rule does not know better
        {"Not Found\r\n", true},                     // only after the first character
        {"Not Found Not Found", false},
        {"DOCTYPE HTML", true},
        {"not found\r\n", true},
    };
    for (const Case& c : cases) EXPECT_EQ(isValidDocument(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace tarnix
