// The window on a farm operator's screen: it narrows to a 1366-px screen, shows the Status words
// and toolbar captions whole, keeps the last sorted column across column builds, copies a row's
// pools from the miner's record and unchecks exactly the selected rows on Shift-Ctrl-click.

#include <QCheckBox>
#include <QHeaderView>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "fleet/ip_sections.h"
#include "gui_support.h"
#include "support/tool_core_internals.h"
#include "ui/main/elided_label.h"
#include "ui/main/miner_table_model.h"
#include "ui/main/miner_table_view.h"
#include "ui/main/monitor_button.h"
#include "ui/main/tarnix_tool_dlg.h"
#include "window_fixture.h"

namespace tarnix::guitest {

using ui::CTarnixToolDlg;

namespace {

// A window on a fake fleet (127.73.20.x, answered in memory: no network).
struct LayoutFixture : FakeFleetWindow {
    void open(const std::string& settingLines, int miners = 0) {
        if (miners > 0) {
            openWindow(settingLines, "127.73.20.1", "127.73.20." + std::to_string(miners));
        } else {
            openWindow(settingLines);
        }
    }
};

// Sets the language through the settings values and rebuilds the columns and captions.
void switchTo(LayoutFixture& f, bool english) {
    f.window->core().updateSettings([english](ToolSettings& s) { s.langTypeSel = english ? 1 : 0; });
    f.window->switchLanguage();
    QTRY_VERIFY_WITH_TIMEOUT(f.window->tableModel()->rowCount() > 0, 10000);
}

}  // namespace

class WindowLayoutTest : public QObject {
    Q_OBJECT
private slots:
    // A long status line never sets the window's minimum width: the window fits a 1366-px
    // screen in both languages and with the widest panel, and the line is elided there.
    void narrowsToA1366PixelScreen() {
        for (const bool english : {true, false}) {
            LayoutFixture f;
            f.open(english ? "LangTypeSel=1\n" : "LangTypeSel=0\n");
            f.show();
            f.window->togglePanel(ui::PagePools);
            const QString longLine =
                QString(english ? "Total:10000 Scanned:10000 Online:9990 " : "总数:10000 扫描:10000 ").repeated(12);
            f.window->statusLine()->setFullText(longLine);
            f.window->layout()->activate();
            QVERIFY2(f.window->minimumSizeHint().width() <= 1366,
                     qPrintable(QString::number(f.window->minimumSizeHint().width())));
            QVERIFY(f.window->minimumWidth() <= 1366);
            f.window->resize(1366, 700);
            QTRY_COMPARE_WITH_TIMEOUT(f.window->width(), 1366, 5000);
            QVERIFY(f.window->statusLine()->width() < f.window->width());
            // Whole fields give way to "…" in the middle; the last ones stay.
            QVERIFY(f.window->statusLine()->text().contains(QChar(0x2026)));
            QVERIFY(
                f.window->statusLine()->text().trimmed().endsWith(longLine.trimmed().section(QLatin1Char(' '), -1)));
            QCOMPARE(f.window->statusLine()->toolTip(), longLine);
            QCOMPARE(f.window->statusLine()->fullText(), longLine);
        }
    }

    // "Version Err" and every status word fit the Status column, and every toolbar caption fits
    // its button, in both languages (bold when the button is highlighted).
    void statusWordsAndToolbarCaptionsAreWhole() {
        for (const bool english : {true, false}) {
            LayoutFixture f;
            FakeMinerState tooNew;
            tooNew.version = 15;
            f.fleet.set("127.73.20.1", tooNew);
            f.open(english ? "LangTypeSel=1\n" : "LangTypeSel=0\n", 1);
            f.show();
            f.scanOnce();
            const int row = f.rowOf(QStringLiteral("127.73.20.1"));
            QVERIFY(row >= 0);
            const QString word = f.model().cell(row, column::Status);
            QCOMPARE(word, english ? QStringLiteral("Version Err") : QStringLiteral("版本过高"));
            ui::MinerTableView* view = f.window->tableView();
            const int statusColumn = f.model().columnOf(column::Status);
            const int room = view->columnWidth(statusColumn);
            for (const QString& w : {word, english ? QStringLiteral("Transferring") : QStringLiteral("传输固件"),
                                     english ? QStringLiteral("Shutdown") : QStringLiteral("正在升级")})
                QVERIFY2(view->fontMetrics().horizontalAdvance(w) + 8 <= room, qPrintable(w));

            // On a 1366-px screen, with a status line longer than the window.
            f.window->statusLine()->setFullText(
                QString(english ? "Total:10000 Online:9990 " : "总数:10000 在线:9990 ").repeated(20));
            f.window->resize(1366, 700);
            QTRY_COMPARE_WITH_TIMEOUT(f.window->width(), 1366, 5000);
            for (const bool bold : {false, true}) {
                for (QPushButton* b : f.window->findChildren<QPushButton*>()) {
                    if (b->parentWidget() != f.window->monitorButton()->parentWidget() || !b->isVisible()) continue;
                    QFont font = b->font();
                    font.setBold(bold);
                    b->setFont(font);
                    QCoreApplication::sendPostedEvents();  // the layouts take the new size hints
                    f.window->layout()->activate();
                    const int needed = QFontMetrics(font).horizontalAdvance(b->text());
                    QVERIFY2(b->width() >= needed + 16,
                             qPrintable(QStringLiteral("%1 width %2 needs %3 hint %4 window %5 min %6")
                                            .arg(b->text())
                                            .arg(b->width())
                                            .arg(needed)
                                            .arg(b->sizeHint().width())
                                            .arg(f.window->width())
                                            .arg(f.window->minimumSizeHint().width())));
                }
            }
            QVERIFY(f.window->minimumSizeHint().width() <= 1366);
        }
    }

    // The last sorted column and its direction stay for the program's lifetime: a language
    // switch (a column build) keeps the header's indicator and a second click reverses.
    void lastSortedColumnOutlivesAColumnBuild() {
        LayoutFixture f;
        for (int host = 1; host <= 3; ++host) {
            FakeMinerState m;
            m.temp1 = std::to_string(50 + host);
            f.fleet.set("127.73.20." + std::to_string(host), m);
        }
        f.open("LangTypeSel=1\n", 3);
        f.show();
        f.scanOnce();
        const int temp = f.model().columnOf(column::Temp1);
        f.window->sortByColumn(temp);  // descending
        QCOMPARE(f.model().address(0), QStringLiteral("127.73.20.3"));
        QHeaderView* header = f.window->tableView()->horizontalHeader();
        QVERIFY(header->isSortIndicatorShown());

        switchTo(f, false);
        f.window->pollTable();
        QVERIFY(header->isSortIndicatorShown());
        QCOMPARE(header->sortIndicatorSection(), temp);
        QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
        f.window->sortByColumn(temp);  // the same column again: ascending
        QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
        QCOMPARE(f.model().address(0), QStringLiteral("127.73.20.1"));
    }

    // A row click copies Pool 1-3 and Worker 1-3 from the miner's record, also those the
    // compact columns do not show.
    void rowClickCopiesPoolsFromTheRecord() {
        LayoutFixture f;
        FakeMinerState m;
        m.pool1 = "stratum+tcp://one.example:3333";
        m.worker1 = "farm.1";
        m.extra = {{column::Pool2, "stratum+tcp://two.example:3333"},
                   {column::Worker2, "farm.2"},
                   {column::Pool3, "stratum+tcp://three.example:3333"},
                   {column::Worker3, "farm.3"}};
        f.fleet.set("127.73.20.1", m);
        f.open("LangTypeSel=1\n", 1);
        f.show();
        f.scanOnce();
        QCOMPARE(f.model().columnOf(column::Pool2), -1);  // compact mode: not shown
        f.window->togglePanel(ui::PagePools);
        f.window->fixedPoolsBox()->setChecked(false);
        QTest::mouseClick(f.window->tableView()->viewport(), Qt::LeftButton, {}, f.cellCentre(0, column::Status));
        QCOMPARE(f.window->poolUrl(0)->text(), QStringLiteral("stratum+tcp://one.example:3333"));
        QCOMPARE(f.window->poolWorker(0)->text(), QStringLiteral("farm.1"));
        QCOMPARE(f.window->poolUrl(1)->text(), QStringLiteral("stratum+tcp://two.example:3333"));
        QCOMPARE(f.window->poolWorker(1)->text(), QStringLiteral("farm.2"));
        QCOMPARE(f.window->poolUrl(2)->text(), QStringLiteral("stratum+tcp://three.example:3333"));
        QCOMPARE(f.window->poolWorker(2)->text(), QStringLiteral("farm.3"));
    }

    // Shift-click checks the selected rows; Shift-Ctrl-click on one of them unchecks exactly the
    // selected rows, without changing the selection.
    void shiftCtrlClickUnchecksExactlyTheSelection() {
        LayoutFixture f;
        f.open("LangTypeSel=1\n");
        f.show();
        for (int host = 1; host <= 6; ++host) {
            MinerRecord r;
            r.set(column::Ip, "127.73.20." + std::to_string(host));
            r.set(column::Status, "Running");
            ToolCoreInternals::table(f.window->core()).showRecord(r);
        }
        f.window->pollTable();
        QWidget* viewport = f.window->tableView()->viewport();
        QTest::mouseClick(viewport, Qt::LeftButton, {}, f.cellCentre(1, column::Status));
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::ShiftModifier, f.cellCentre(4, column::Status));
        QCOMPARE(ToolCoreInternals::table(f.window->core()).checkedAddresses(),
                 (std::vector<std::string>{"127.73.20.2", "127.73.20.3", "127.73.20.4", "127.73.20.5"}));
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::ShiftModifier | Qt::ControlModifier,
                          f.cellCentre(2, column::Status));
        QVERIFY(ToolCoreInternals::table(f.window->core()).checkedAddresses().empty());
        QCOMPARE(f.window->tableView()->selectionModel()->selectedRows().size(), 4);
    }
};

TARNIX_GUI_TEST(WindowLayoutTest);

}  // namespace tarnix::guitest

#include "window_layout_test.moc"
