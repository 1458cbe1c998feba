// The window through an operator's working day, offscreen: the status filter, the sort and the
// All box last across scan cycles; the window's size, column widths and sort come back after a
// restart; the keyboard leaves the table with Tab and checks rows with Space. Fake fleet
// 127.147.1.x (answered in memory: no network).

#include <QCheckBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QLayout>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "app/tool_core.h"
#include "gui_support.h"
#include "record/columns.h"
#include "support/temp_dir.h"
#include "support/tool_core_internals.h"
#include "ui/dialogs/list_filter_dialogs.h"
#include "ui/main/elided_label.h"
#include "ui/main/miner_table_model.h"
#include "ui/main/miner_table_view.h"
#include "ui/main/monitor_button.h"
#include "ui/main/tarnix_tool_dlg.h"
#include "window_fixture.h"

namespace tarnix::guitest {

namespace {

std::string address(int last) { return "127.147.1." + std::to_string(last); }

struct WorkdayFixture : FakeFleetWindow {
    // Miners .1 to .4 answer (.3 in fault) in a section .1–.8, English.
    void open() {
        for (int i = 1; i <= 4; ++i) {
            FakeMinerState state;
            if (i == 3) state.status = "Fault";
            fleet.set(address(i), state);
        }
        openWindow("LangTypeSel=1\nAutoScanInterval=1\n", address(1), address(8));
        show();
    }
    QStringList shownAddresses() {
        QStringList out;
        for (int r = 0; r < model().rowCount(); ++r) out << model().address(r);
        return out;
    }
    bool checked(const std::string& a) {
        const int row = rowOf(QString::fromStdString(a));
        return row >= 0 && model().data(model().index(row, 0), Qt::CheckStateRole).toInt() == Qt::Checked;
    }
};

}  // namespace

class WindowWorkdayTest : public QObject {
    Q_OBJECT
private slots:
    // Fault off in the status filter, the IP column sorted, All ticked: a cycle keeps the fault row
    // hidden, puts a miner found again in its sorted place and checks it, as All says.
    void filtersSortAndAllLastAcrossCycles() {
        WorkdayFixture f;
        f.open();
        f.scanOnce();
        QTRY_COMPARE_WITH_TIMEOUT(f.model().rowCount(), 4, 10000);

        auto filtered = onNextModal<ui::CListCheck>([](ui::CListCheck* d) {
            d->flagBox(1)->click();  // Fault off
            d->accept();
        });
        const uint64_t rebuilds = f.window->rebuildsCompleted();
        f.window->cellContextRequested(f.model().columnOf(column::Status), QPoint(10, 10), 0);
        QVERIFY(*filtered);
        QTRY_VERIFY_WITH_TIMEOUT(f.window->rebuildsCompleted() > rebuilds, 10000);
        f.window->pollTable();
        QCOMPARE(f.model().rowCount(), 3);
        f.window->sortByColumn(f.model().columnOf(column::Ip));  // descending
        f.window->allBox()->click();
        QCOMPARE(f.shownAddresses(), (QStringList{"127.147.1.4", "127.147.1.2", "127.147.1.1"}));

        // Two miners more answer, one of them in fault; a cycle later the filter, the order and All
        // still hold.
        f.fleet.set(address(6), FakeMinerState{});
        FakeMinerState fault;
        fault.status = "Fault";
        f.fleet.set(address(5), fault);
        f.scanOnce();
        QTRY_COMPARE_WITH_TIMEOUT(f.model().rowCount(), 4, 10000);
        QCOMPARE(f.shownAddresses(), (QStringList{"127.147.1.6", "127.147.1.4", "127.147.1.2", "127.147.1.1"}));
        QVERIFY(!ui::CListCheck::flagsOf(f.window->core().tableFilters())[1]);
        QVERIFY(f.window->allBox()->isChecked());
        QVERIFY(f.checked(address(6)));
        QCOMPARE(ToolCoreInternals::table(f.window->core()).checkedAddresses().size(), size_t(4));
        QVERIFY2(f.window->statusLine()->fullText().contains(QStringLiteral("Checked:4 ")),
                 qPrintable(f.window->statusLine()->fullText()));
        const QHeaderView* header = f.window->tableView()->horizontalHeader();
        QCOMPARE(header->sortIndicatorSection(), f.model().columnOf(column::Ip));
        QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);

        // Unchecking one row clears All; a miner found later is not checked then.
        f.window->tableView()->selectRow(f.rowOf(QString::fromStdString(address(1))));
        f.window->setSelectedRowsChecked(false);
        QVERIFY(!f.window->allBox()->isChecked());
        f.fleet.set(address(7), FakeMinerState{});
        f.scanOnce();
        QTRY_VERIFY_WITH_TIMEOUT(f.rowOf(QString::fromStdString(address(7))) >= 0, 10000);
        QCOMPARE(f.rowOf(QString::fromStdString(address(7))), 0);
        QVERIFY(!f.checked(address(7)));
    }

    // Size, column widths and the sort are kept in setting/window.ini (not in system.ini) when the
    // window closes, and the next window opens with them.
    void windowStateIsRestored() {
        WorkdayFixture f;
        f.open();
        f.scanOnce();
        QTRY_COMPARE_WITH_TIMEOUT(f.model().rowCount(), 4, 10000);
        f.window->resize(1410, 650);
        QHeaderView* header = f.window->tableView()->horizontalHeader();
        const int minerTypeColumn = f.model().columnOf(column::MinerType);
        header->resizeSection(minerTypeColumn, 173);
        f.window->sortByColumn(f.model().columnOf(column::Ip));
        f.window->sortByColumn(f.model().columnOf(column::Ip));  // ascending
        QVERIFY(f.window->close());
        QVERIFY(QFileInfo::exists(QString::fromStdString(f.home.file("setting/window.ini"))));
        QVERIFY(testing::readFile(f.home.file("setting/system.ini")).find("Geometry") == std::string::npos);
        f.window.reset();

        f.openWindow("LangTypeSel=1\n", address(1), address(8));
        f.show();
        QCOMPARE(f.window->size(), QSize(1410, 650));
        header = f.window->tableView()->horizontalHeader();
        QCOMPARE(header->sectionSize(f.model().columnOf(column::MinerType)), 173);
        QCOMPARE(f.window->core().tableSortColumnId(), column::Ip);
        QVERIFY(!f.window->core().tableSortDescending());
        f.scanOnce();
        QTRY_COMPARE_WITH_TIMEOUT(f.model().rowCount(), 4, 10000);
        QCOMPARE(f.shownAddresses(), (QStringList{"127.147.1.1", "127.147.1.2", "127.147.1.3", "127.147.1.4"}));
        QCOMPARE(header->sortIndicatorSection(), f.model().columnOf(column::Ip));
        QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
        // The operator's width outlives the cycles' row changes.
        QCOMPARE(header->sectionSize(f.model().columnOf(column::MinerType)), 173);
    }

    // Tab moves from the table to the next control instead of from cell to cell; arrows move inside
    // it; Space checks the current row, and after Ctrl+A every row.
    void keyboardLeavesTheTableAndChecksRows() {
        WorkdayFixture f;
        f.open();
        f.scanOnce();
        QTRY_COMPARE_WITH_TIMEOUT(f.model().rowCount(), 4, 10000);
        ui::MinerTableView* table = f.window->tableView();
        f.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
        table->setFocus();
        QTRY_VERIFY(table->hasFocus());
        table->setCurrentIndex(f.model().index(0, 2));
        QTest::keyClick(table, Qt::Key_Down);
        QCOMPARE(table->currentIndex().row(), 1);
        QTest::keyClick(table, Qt::Key_Space);
        QVERIFY(f.checked(f.model().address(1).toStdString()));
        QVERIFY(!f.checked(f.model().address(0).toStdString()));
        QTest::keyClick(table, Qt::Key_Space);
        QVERIFY(!f.checked(f.model().address(1).toStdString()));
        QTest::keyClick(table, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(table, Qt::Key_Space);
        QCOMPARE(ToolCoreInternals::table(f.window->core()).checkedAddresses().size(), size_t(4));

        QTest::keyClick(table, Qt::Key_Tab);
        QVERIFY(!table->hasFocus());
        QVERIFY(f.window->allBox()->hasFocus());
        QTest::keyClick(f.window->allBox(), Qt::Key_Backtab);
        QVERIFY(table->hasFocus());
    }

    // --monitor: a farm PC that starts the tool shows the fleet without a click; with
    // OnStartupSel=1 as well, monitoring is started once (not switched on and off again).
    void monitorOptionStartsMonitoring() {
        WorkdayFixture f;
        for (int i = 1; i <= 2; ++i) f.fleet.set(address(i), FakeMinerState{});
        f.openWindow("LangTypeSel=1\nOnStartupSel=1\n", address(1), address(2), true, true);
        f.show();
        QTRY_VERIFY_WITH_TIMEOUT(f.window->cyclesFinished() >= 1, 20000);
        QTest::qWait(700);  // both starts were due by now
        QVERIFY(f.window->core().monitoring());
        QVERIFY(f.window->monitorButton()->monitoring());
        QTRY_COMPARE_WITH_TIMEOUT(f.model().rowCount(), 2, 10000);
        QVERIFY(f.prompts.messages.isEmpty());
    }

    // The window fits a 1280-px screen in both languages, with any panel, also after a language
    // switch at run time: the toolbar buttons without room are offered by the overflow button's
    // menu, and a window wide enough shows them all again.
    void fitsA1280PixelScreenInBothLanguages() {
        WorkdayFixture f;
        f.open();
        const QStringList names = {"minerIpButton",   "monitorButton",     "upgradeButton",    "poolsButton",
                                   "passwordButton",  "permissionsButton", "remoteCtrlButton", "exportButton",
                                   "ipMonitorButton", "historyButton",     "settingButton",    "contactUsButton"};
        for (const bool english : {true, false, true}) {
            f.window->core().updateSettings([english](ToolSettings& s) { s.langTypeSel = english ? 1 : 0; });
            f.window->switchLanguage();
            for (int page : {ui::PageNone, ui::PagePools, ui::PageUpgrade, ui::PagePassword}) {
                if (page != ui::PageNone) f.window->togglePanel(page);
                QCoreApplication::sendPostedEvents();
                f.window->layout()->activate();
                QVERIFY2(f.window->minimumSizeHint().width() <= 1280,
                         qPrintable(QStringLiteral("%1 page %2: %3")
                                        .arg(english ? "English" : "Chinese")
                                        .arg(page)
                                        .arg(f.window->minimumSizeHint().width())));
                if (page != ui::PageNone) f.window->togglePanel(page);
            }
            for (const int width : {1280, 1000}) {
                f.window->resize(width, 720);
                QTRY_COMPARE_WITH_TIMEOUT(f.window->width(), width, 5000);
                QCoreApplication::sendPostedEvents();
                // Every button is on the toolbar, inside the window, or in the overflow menu.
                QStringList inMenu;
                for (QAction* a : f.window->toolbarOverflowMenu()->actions()) inMenu << a->text();
                for (const QString& name : names) {
                    const auto* b = f.window->findChild<QPushButton*>(name);
                    QVERIFY2(b, qPrintable(name));
                    if (b->isVisible()) {
                        QVERIFY2(b->mapTo(f.window.get(), QPoint(b->width(), 0)).x() <= width, qPrintable(name));
                    } else {
                        QVERIFY2(inMenu.contains(b->text()), qPrintable(name));
                    }
                }
                QCOMPARE(f.window->toolbarOverflowButton()->isVisible(), !inMenu.isEmpty());
            }
            // The menu's entry does what the button does.
            if (!f.window->toolbarOverflowMenu()->actions().isEmpty()) {
                QAction* last = f.window->toolbarOverflowMenu()->actions().last();
                auto* contactUs = f.window->findChild<QPushButton*>(QStringLiteral("contactUsButton"));
                QCOMPARE(last->text(), contactUs->text());
                const size_t opened = f.prompts.openedUrls.size();
                last->trigger();
                QCOMPARE(f.prompts.openedUrls.size(), opened + 1);
            }
            f.window->resize(1900, 720);
            QTRY_COMPARE_WITH_TIMEOUT(f.window->width(), 1900, 5000);
            QVERIFY(!f.window->toolbarOverflowButton()->isVisible());
        }
    }
};

TARNIX_GUI_TEST(WindowWorkdayTest);

}  // namespace tarnix::guitest

#include "window_workday_test.moc"
