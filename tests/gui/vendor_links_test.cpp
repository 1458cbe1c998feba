// The window's links to the vendor: the scrolling notification in the caption, the
// release-history window, and the Contact Us and Firmware Download Link buttons. The documents
// come from a local HTTP server. Address block: 127.76.3.0/24.

#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <QTextCursor>
#include <QTextEdit>

#include <chrono>
#include <filesystem>

#include "gui_support.h"
#include "support/test_http_server.h"
#include "ui/dialogs/release_history_dlg.h"
#include "ui/main/tarnix_tool_dlg.h"

namespace tarnix::guitest {

using ui::CTarnixToolDlg;
using namespace std::chrono_literals;

namespace {

struct VendorWindow {
    testing::TempDir home;
    testing::TestHttpServer server{"127.76.3.1"};
    RecordingPrompts prompts;
    std::unique_ptr<CTarnixToolDlg> window;

    // `toolIni`: more lines of the TOOL section; the document URLs point at the local server.
    void open(int langTypeSel, const std::string& toolIni = {}, std::chrono::milliseconds total = 2s) {
        // With open(1) the SETTING section reads "LangTypeSel=1" and "AccountName=admin", and the
        // TOOL section holds the four document URLs on the local server, followed by any caller
        // lines in `toolIni`.
        const std::string ini = "[SETTING]\nLangTypeSel=" + std::to_string(langTypeSel) +
                                "\nAccountName=admin\n[TOOL]\n"
                                "NotificationMessageUrlCh=" +
                                server.url("/notice-cn.txt") +
                                "\nNotificationMessageUrlEn=" + server.url("/notice-en.txt") +
                                "\nReleaseHistoryUrlCh=" + server.url("/history-cn.txt") +
                                "\nReleaseHistoryUrlEn=" + server.url("/history-en.txt") + "\n" + toolIni;
        // The settings file is written before the window is constructed, so the window reads these
        // values when it is built.
        testing::writeFile(home.file("setting/system.ini"), ini);
        ui::WindowOptions options;
        options.core.home = home.path();
        // Only the vendor downloads are enabled: each transfer gets 2 s to connect and `total` to
        // finish, which is 2 s unless the caller passes more.
        options.withHttp = false;
        options.withDownloads = true;
        options.downloads.limits.connect = 2s;
        options.downloads.limits.total = total;
        options.prompts = &prompts;
        window = std::make_unique<CTarnixToolDlg>(options);
    }
    // This is the caption with nothing scrolled; the caption tests append the gap and the
    // notification to it.
    QString accountCaption() const { return window->baseTitle() + QStringLiteral(" [Current Account: admin]"); }
};

}  // namespace

class VendorLinksTest : public QObject {
    Q_OBJECT
private slots:
    void captionScrollsTheNotificationOfTheLanguage() {
        VendorWindow w;
        w.server.route("/notice-en.txt", testing::TestHttpServer::respond(200, "Farm notice\n"));
        w.server.route("/notice-cn.txt", testing::TestHttpServer::respond(200, "矿场通知\n"));
        w.open(1);
        QVERIFY(w.window->vendorDownloads() != nullptr);
        QVERIFY(w.window->vendorDownloads()->waitForNotificationRefreshes(1, 20s));
        // The caption timer needs the event loop, which does not run here: each call is one step.
        const QString gap(31, QLatin1Char(' '));
        w.window->refreshCaption();
        // The first step shows 100 blank columns and then the first letter, so the notice enters
        // from the right one character per step.
        QCOMPARE(w.window->windowTitle(),
                 w.accountCaption() + gap + QString(100, QLatin1Char(' ')) + QStringLiteral("F"));
        // After 100 more steps the 100 leading spaces are consumed, leaving "Farm notice" without
        // its trailing newline.
        for (int i = 0; i < 100; ++i) w.window->refreshCaption();
        QCOMPARE(w.window->windowTitle(), w.accountCaption() + gap + QStringLiteral("Farm notice"));
        QCOMPARE(w.server.requests("/notice-en.txt"), 1);
        QCOMPARE(w.server.requests("/notice-cn.txt"), 1);
        // The downloaded notice is not kept as a file at this path.
        QVERIFY(!std::filesystem::exists(w.home.file("data/NotificationMessageEnglish.txt")));
    }

    void errorPagesLeaveTheCaptionAlone() {
        // No routes are set, so every request gets the server's default 404 page.
        VendorWindow w;  // every path answers 404 with an HTML page
        w.open(1);
        QVERIFY(w.window->vendorDownloads()->waitForNotificationRefreshes(1, 30s));
        // Each URL is requested five times before the first refresh completes.
        QCOMPARE(w.server.requests("/notice-en.txt"), 5);
        QCOMPARE(w.server.requests("/notice-cn.txt"), 5);
        w.window->refreshCaption();
        // A failed download appends nothing, not even the gap.
        QCOMPARE(w.window->windowTitle(), w.accountCaption());
        QVERIFY(w.prompts.messages.isEmpty());  // nothing is shown to the operator
    }

    void rightClickShowsTheDownloadedReleaseHistory() {
        VendorWindow w;
        w.server.route("/history-en.txt",
                       testing::TestHttpServer::respond(200, "v1.2 <b>bold</b> stays text\nv1.1 faster scans\n"));
        w.open(1);
        QVERIFY(w.window->vendorDownloads()->waitForReleaseHistory(30s));
        w.window->resize(900, 600);
        w.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
        QString title;
        QString text;
        bool readOnly = false;
        int caret = -1;
        // The callback runs when the release-history dialog opens modally; it records what the
        // test checks and then rejects, so the modal call returns.
        auto ran = onNextModal<ui::CReleaseHistoryDlg>([&](ui::CReleaseHistoryDlg* dialog) {
            title = dialog->windowTitle();
            text = dialog->textBox()->toPlainText();
            readOnly = dialog->textBox()->isReadOnly();
            caret = dialog->textBox()->textCursor().position();
            dialog->reject();
        });
        // A free spot: the right end of the toolbar, beside the last button.
        const QPoint spot(w.window->width() - 3, 3);
        // The point must not be on a button, or the button would take the click instead of the
        // window.
        QVERIFY(qobject_cast<QAbstractButton*>(w.window->childAt(spot)) == nullptr);
        QContextMenuEvent click(QContextMenuEvent::Mouse, spot, w.window->mapToGlobal(spot));
        QApplication::sendEvent(w.window.get(), &click);
        QVERIFY(*ran);
        QCOMPARE(title, QStringLiteral("TarnixTool Release History"));
        QCOMPARE(text, QStringLiteral("v1.2 <b>bold</b> stays text\nv1.1 faster scans\n"));
        QVERIFY(readOnly);
        // The caret sits at the start, so the newest entry is the one in view.
        QCOMPARE(caret, 0);
    }

    void linksOpenThePagesOfTheLanguage() {
        struct Case {
            int langTypeSel;
            const char* contactUs;
            const char* firmwarePage;
        };
        // With language 1 the English Contact Us key is used exactly as configured; with language
        // 0 the Chinese key is used. The firmware page carries the matching locale.
        const Case cases[] = {
            {1, "https://en.example/edited-by-hand", "/server/firmware.html?locale=en"},
            {0, "https://cn.example/about", "/server/firmware.html?locale=cn"},
        };
        for (const Case& c : cases) {
            VendorWindow w;
            w.open(
                c.langTypeSel,
                "AboutUsServerUrlCn=https://cn.example/about\nAboutUsServerUrlEn=https://en.example/edited-by-hand\n");
            auto* contactUs = w.window->findChild<QPushButton*>(QStringLiteral("contactUsButton"));
            auto* firmwarePage = w.window->findChild<QPushButton*>(QStringLiteral("downloadLinkButton"));
            QVERIFY(contactUs->isEnabled());
            QVERIFY(firmwarePage->isEnabled());
            contactUs->click();
            firmwarePage->click();
            QCOMPARE(w.prompts.openedUrls.size(), size_t(2));
            QCOMPARE(w.prompts.openedUrls[0], QUrl(QString::fromLatin1(c.contactUs)));
            // Only the end of the firmware URL is compared; its leading part is not fixed here.
            QVERIFY(w.prompts.openedUrls[1].toString().endsWith(QLatin1String(c.firmwarePage)));
            QVERIFY(w.prompts.messages.isEmpty());
        }
    }

    // Every path is routed to a server that accepts the request and never answers.
    void closingDuringASilentDownloadIsQuick() {
        VendorWindow w;
        for (const char* path : {"/notice-cn.txt", "/notice-en.txt", "/history-cn.txt", "/history-en.txt"})
            w.server.route(path, testing::TestHttpServer::silent());
        // A 120-second total limit keeps the transfers from timing out on their own while the test
        // runs.
        w.open(1, {}, 120s);
        QVERIFY(w.server.waitForRequests("/notice-cn.txt", 1));
        QVERIFY(w.server.waitForRequests("/history-cn.txt", 1));
        const auto partialFiles = [&] {
            int n = 0;
            for (const char* dir : {"data", "ReleaseHistory"})
                for (const auto& entry : std::filesystem::directory_iterator(w.home.file(dir)))
                    n += entry.path().filename().string().find(".txt.") != std::string::npos ? 1 : 0;
            return n;
        };
        // The count is two because both silent transfers have created their partial files.
        QCOMPARE(partialFiles(), 2);  // both transfers are under way
        QElapsedTimer clock;
        clock.start();
        // The program ends right after a confirmed close: the transfers stop there, not only
        // when the window is destroyed.
        QVERIFY(w.window->close());
        // The close must return well under the 120-second limit, so it stops the transfers instead
        // of waiting for them.
        QVERIFY2(clock.elapsed() < 30000, "the close waited for the transfer time-out");
        // Closing also deletes the partial files.
        QCOMPARE(partialFiles(), 0);
        w.window.reset();
    }
};

TARNIX_GUI_TEST(VendorLinksTest);

}  // namespace tarnix::guitest

#include "vendor_links_test.moc"
