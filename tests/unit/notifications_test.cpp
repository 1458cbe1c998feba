// The notification refresh, the release-history download, the scrolling caption text and the
// download threads, against a local HTTP server. Address block: 127.76.2.0/24.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "vendor/notifications.h"

namespace tarnix {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::TestHttpServer;
using testing::writeFile;
using namespace std::chrono_literals;

// Used both with status 404 and with status 200. With 200 it shows that a page reading Not Found
// is rejected even when the transfer succeeds.
constexpr const char* kNotFoundPage = "<!DOCTYPE HTML>\n<html><head><title>Not Found</title></head></html>\n";

// Two seconds per attempt keeps the five-attempt failure cases short.
DownloadLimits shortLimits() {
    DownloadLimits limits;
    limits.connect = 2s;
    limits.total = 2s;
    return limits;
}

class VendorDocumentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An ASSERT in SetUp stops the test when the server could not listen.
        ASSERT_TRUE(server.listening());
        paths.createFolders();
        sources.notificationChinese = server.url("/notice-cn.txt");
        sources.notificationEnglish = server.url("/notice-en.txt");
        sources.releaseHistoryChinese = server.url("/history-cn.txt");
        sources.releaseHistoryEnglish = server.url("/history-en.txt");
    }
    // Both refresh tests expect the downloaded notification files to be deleted once read.
    bool notificationFilesGone() const {
        return !std::filesystem::exists(notificationFile(paths, Language::Chinese)) &&
               !std::filesystem::exists(notificationFile(paths, Language::English));
    }

    TestHttpServer server{"127.76.2.1"};
    TempDir home;
    // paths is built from home.path(), so home must be declared, and thus built, before it.
    ProgramPaths paths = ProgramPaths::forHome(home.path());
    DownloadSources sources;
};

TEST_F(VendorDocumentsTest, NotificationRefreshTriesUpToFiveTimesPerLanguageAndDeletesItsFiles) {
    struct Case {
        const char* name;
        TestHttpServer::Route chinese;
        TestHttpServer::Route english;
        std::string chineseText;
        std::string englishText;
        int chineseRequests;
        int englishRequests;
    };
    // With failFirst = 2 the first two requests fail and the third returns the document. The case
    // therefore expects three English requests.
    TestHttpServer::Route busyTwice = TestHttpServer::respond(200, "Maintenance at 22:00\n");
    busyTwice.failFirst = 2;
    // A good document takes one request and comes back with LF turned into CR LF. A failing
    // language uses all five attempts and yields an empty text.
    const Case cases[] = {
        {"both documents", TestHttpServer::respond(200, "矿池维护\n"),
         TestHttpServer::respond(200, "Pool maintenance\n"), "矿池维护\r\n", "Pool maintenance\r\n", 1, 1},
        {"404 everywhere", TestHttpServer::respond(404, kNotFoundPage), TestHttpServer::respond(404, kNotFoundPage), "",
         "", 5, 5},
        {"Not Found pages with status 200", TestHttpServer::respond(200, kNotFoundPage),
         TestHttpServer::respond(200, "<html>404 Not Found</html>\n"), "", "", 5, 5},
        {"server busy twice, then the document", TestHttpServer::respond(500, "x"), busyTwice, "",
         "Maintenance at 22:00\r\n", 5, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer fresh{"127.76.2.2"};  // fresh request counts per case
        fresh.route("/notice-cn.txt", c.chinese);
        fresh.route("/notice-en.txt", c.english);
        DownloadSources s = sources;
        s.notificationChinese = fresh.url("/notice-cn.txt");
        s.notificationEnglish = fresh.url("/notice-en.txt");
        const NotificationTexts texts = refreshNotifications(paths, s, 5, shortLimits(), nullptr);
        EXPECT_EQ(texts.chinese, c.chineseText);
        EXPECT_EQ(texts.english, c.englishText);
        EXPECT_EQ(fresh.requests("/notice-cn.txt"), c.chineseRequests);
        EXPECT_EQ(fresh.requests("/notice-en.txt"), c.englishRequests);
        EXPECT_TRUE(notificationFilesGone());
    }
}

// The Chinese route never answers. The English route trickles its body with 50 ms pauses, so the
// test expects the 300 ms total limit, not the 1 s connect limit, to end each attempt. Each route
// gets exactly the two attempts asked for.
TEST_F(VendorDocumentsTest, ASilentServerCostsTheTimeOutPerAttemptAndNothingIsShown) {
    server.route("/notice-cn.txt", TestHttpServer::silent());
    server.route("/notice-en.txt", TestHttpServer::trickle(std::string(500, 'z'), 50ms));
    DownloadLimits limits;
    limits.connect = 1s;
    limits.total = 300ms;
    const NotificationTexts texts = refreshNotifications(paths, sources, 2, limits, nullptr);
    EXPECT_EQ(texts.chinese, "");
    EXPECT_EQ(texts.english, "");
    EXPECT_EQ(server.requests("/notice-cn.txt"), 2);
    EXPECT_EQ(server.requests("/notice-en.txt"), 2);
    EXPECT_TRUE(notificationFilesGone());
}

TEST_F(VendorDocumentsTest, ReleaseHistoryKeepsValidDocumentsAndDropsOnlyWhatTheServerDisowns) {
    struct Case {
        const char* name;
        TestHttpServer::Route route;
        bool hadFile;
        std::string kept;  // empty: no file afterwards
        int requests;
    };
    const std::string previous = "v1.0 first release\r\n";
    // The 301 points at /real-history.txt. The case expects one request to the first URL and the
    // target's text kept.
    TestHttpServer::Route redirected = TestHttpServer::respond(301, "", "/real-history.txt");
    // A valid document is stored with its LF line ends unchanged. Five Not Found pages served with
    // status 200 delete an earlier file, while five 404 or 503 answers leave whatever was there.
    const Case cases[] = {
        {"new document replaces the old", TestHttpServer::respond(200, "v1.1 faster scans\nv1.0 first release\n"), true,
         "v1.1 faster scans\nv1.0 first release\n", 1},
        {"redirect followed", redirected, false, "v2.0 moved\n", 1},
        {"five invalid documents delete the file", TestHttpServer::respond(200, kNotFoundPage), true, "", 5},
        {"transfer failures keep the previous file", TestHttpServer::respond(404, kNotFoundPage), true, previous, 5},
        {"nothing before, nothing after", TestHttpServer::respond(503, "busy"), false, "", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer fresh{"127.76.2.3"};
        fresh.route("/history-cn.txt", c.route);
        fresh.route("/history-en.txt", TestHttpServer::respond(200, "English history\n"));
        fresh.route("/real-history.txt", TestHttpServer::respond(200, "v2.0 moved\n"));
        const std::string chinese = releaseHistoryFile(paths, Language::Chinese);
        // Each case starts from a known state: no Chinese file, or the previous text when hadFile
        // is set.
        std::filesystem::remove(chinese);
        if (c.hadFile) writeFile(chinese, previous);
        DownloadSources s = sources;
        s.releaseHistoryChinese = fresh.url("/history-cn.txt");
        s.releaseHistoryEnglish = fresh.url("/history-en.txt");
        downloadReleaseHistory(paths, s, 5, shortLimits(), nullptr);
        EXPECT_EQ(fresh.requests("/history-cn.txt"), c.requests);
        if (c.kept.empty()) {
            EXPECT_FALSE(std::filesystem::exists(chinese));
        } else {
            EXPECT_EQ(readFile(chinese), c.kept);
        }
        EXPECT_EQ(readFile(releaseHistoryFile(paths, Language::English)), "English history\n");
        // Nothing but the two kept files in the folder.
        int files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(paths.releaseHistoryDir)) {
            (void)entry;
            ++files;
        }
        // The English file is always present and the Chinese one only when kept. The count also
        // shows that no partial or temporary file remains.
        EXPECT_EQ(files, c.kept.empty() ? 1 : 2);
    }
}

TEST_F(VendorDocumentsTest, PartialDownloadsOfAnEarlierRunAreRemovedAtStart) {
    const std::string leftovers[] = {
        notificationFile(paths, Language::Chinese) + ".Ab12Cd",
        releaseHistoryFile(paths, Language::English) + ".download",
        releaseHistoryFile(paths, Language::English) + ".download.x1Y2z3",
    };
    // These files must survive: the English history itself and two other files in the data folder.
    // The cleanup may remove only the partial names listed above.
    const std::string kept[] = {releaseHistoryFile(paths, Language::English), paths.dataDir + "/T21.csv",
                                paths.dataDir + "/NotificationMessageChinese.txt-notes"};
    for (const std::string& f : leftovers) writeFile(f, "partial");
    for (const std::string& f : kept) writeFile(f, "keep");
    removeDownloadLeftovers(paths);
    for (const std::string& f : leftovers) EXPECT_FALSE(std::filesystem::exists(f)) << f;
    for (const std::string& f : kept) EXPECT_EQ(readFile(f), "keep") << f;
}

TEST(Marquee, ScrollsOneCharacterPerStepBehindItsLeadingBlanks) {
    Marquee m;
    m.rebuild("abc", Marquee::kNormalWidth);
    // The count is in characters. It is 100 blanks plus the three letters.
    ASSERT_EQ(m.count(), 103u);  // 100 leading blanks and the text
    const std::string gap(Marquee::kCaptionGap, ' ');
    // Characters are added until their width exceeds 100.
    EXPECT_EQ(m.step(), gap + std::string(100, ' ') + "a");
    EXPECT_EQ(m.step(), gap + std::string(99, ' ') + "ab");
    EXPECT_EQ(m.start(), 2u);
    // These 98 steps move start from 2 to 100.
    for (int i = 2; i < 100; ++i) m.step();
    EXPECT_EQ(m.step(), gap + "abc");  // start 100: the last characters
    EXPECT_EQ(m.step(), gap + "bc");
    EXPECT_EQ(m.step(), gap + "c");
    // After the window at index 102 ("c"), start wraps to 0.
    EXPECT_EQ(m.start(), 0u);  // back to the beginning after the last character
    EXPECT_EQ(m.step(), gap + std::string(100, ' ') + "a");
}

TEST(Marquee, WideCharactersCountTwoColumnsAndEmptyTextsShowNothing) {
    struct Case {
        std::string text;
        int width;
        size_t count;
        std::string firstStep;  // without the caption gap; "" when nothing is shown
    };
    // Texts of only blanks and line ends count as empty: count 0, and step returns "" without the
    // caption gap. Widths count CJK characters as two columns but count them once in count():
    // "矿池维护" gives 4 blanks + 4 characters = 8.
    const Case cases[] = {
        {"", 100, 0, ""},
        {"\r\n \t", 100, 0, ""},
        {"矿池维护", 4, 8, "    矿"},  // 4 blanks, then 2 columns: 6 > 4
        {"ab\r\ncd", 3, 8, "   a"},    // CR LF becomes one blank: "ab cd"
        {"x", Marquee::kMaximisedWidth, 151, std::string(150, ' ') + "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Marquee m;
        m.rebuild(c.text, c.width);
        EXPECT_EQ(m.count(), c.count);
        const std::string step = m.step();
        EXPECT_EQ(step, c.firstStep.empty() ? "" : std::string(Marquee::kCaptionGap, ' ') + c.firstStep);
    }
}

TEST(NotificationCaption, RebuildsForNewTextsLanguageAndWindowSize) {
    NotificationCaption caption;
    NotificationTexts texts;
    EXPECT_EQ(caption.step(texts, Language::English, false), "");  // nothing fetched yet
    texts.english = "Hello";
    texts.chinese = "你好";
    texts.generation = 1;
    caption.step(texts, Language::English, false);
    // The new generation makes the caption rebuild: "Hello" at width 100 gives 105, and the first
    // step leaves start at 1.
    EXPECT_EQ(caption.marquee().count(), 105u);
    EXPECT_EQ(caption.marquee().start(), 1u);
    caption.step(texts, Language::English, false);
    EXPECT_EQ(caption.marquee().start(), 2u);  // same texts: keeps scrolling
    caption.step(texts, Language::English, true);
    // Toggling maximised rebuilds at width 150 and restarts scrolling: 150 + 5 = 155.
    EXPECT_EQ(caption.marquee().count(), 155u);  // maximised: 150 wide
    EXPECT_EQ(caption.marquee().start(), 1u);
    caption.step(texts, Language::Chinese, true);
    // Switching language rebuilds from the Chinese text: 150 blanks + 2 characters.
    EXPECT_EQ(caption.marquee().count(), 152u);
    texts = {};
    texts.generation = 2;  // a failed refresh: the marquee goes
    // A new generation with empty texts clears the caption.
    EXPECT_EQ(caption.step(texts, Language::Chinese, true), "");
}

TEST_F(VendorDocumentsTest, ThreadsRefreshPeriodicallyDownloadHistoryOnceAndStopPromptly) {
    server.route("/notice-cn.txt", TestHttpServer::respond(200, "通知\n"));
    server.route("/notice-en.txt", TestHttpServer::respond(200, "Notice\n"));
    server.route("/history-cn.txt", TestHttpServer::respond(200, "历史\n"));
    server.route("/history-en.txt", TestHttpServer::silent());  // still waiting when stopped
    VendorDownloads::Options options;
    options.limits.connect = 5s;
    options.limits.total = 120s;
    // A 50 ms interval lets three refreshes finish well inside the 20 s wait.
    options.refreshInterval = 50ms;
    VendorDownloads downloads(paths, sources, options);
    EXPECT_EQ(downloads.notificationTexts().generation, 0u);
    downloads.start();
    ASSERT_TRUE(downloads.waitForNotificationRefreshes(3, 20s));
    const NotificationTexts texts = downloads.notificationTexts();
    // generation counts completed refreshes, so it is at least the three waited for.
    EXPECT_GE(texts.generation, 3u);
    EXPECT_EQ(texts.chinese, "通知\r\n");
    EXPECT_EQ(texts.english, "Notice\r\n");
    // Waiting for the English history request ensures the download is under way before stop is
    // called.
    ASSERT_TRUE(server.waitForRequests("/history-en.txt", 1));
    // The silent English route keeps the history download unfinished.
    EXPECT_FALSE(downloads.waitForReleaseHistory(10ms));
    const auto begin = std::chrono::steady_clock::now();
    downloads.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);  // not the two-minute time-out
    EXPECT_EQ(readFile(releaseHistoryFile(paths, Language::Chinese)), "历史\n");
    // The Chinese history is fetched once, not on each refresh interval.
    EXPECT_EQ(server.requests("/history-cn.txt"), 1);
    EXPECT_EQ(server.requests("/history-en.txt"), 1);  // no further attempt after the stop
}

TEST(WebLinks, ContactUsFollowsTheLanguageAndTheFirmwarePageHasTheLocale) {
    ToolSettings s;
    s.aboutUsServerUrlCn = "https://cn.example/about";
    s.aboutUsServerUrlEn = "https://en.example/edited-by-hand";
    // The contact URL comes from the settings for each language, including a hand-edited value.
    EXPECT_EQ(contactUsUrl(s, Language::Chinese), "https://cn.example/about");
    EXPECT_EQ(contactUsUrl(s, Language::English), "https://en.example/edited-by-hand");
    // Only the path and locale suffix of the firmware page are checked.
    EXPECT_TRUE(firmwareDownloadPageUrl(Language::Chinese).ends_with("/server/firmware.html?locale=cn"));
    EXPECT_TRUE(firmwareDownloadPageUrl(Language::English).ends_with("/server/firmware.html?locale=en"));
}

}  // namespace
}  // namespace tarnix
