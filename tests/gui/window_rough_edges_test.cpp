// The window's rough edges, offscreen: the All box follows the rows when they are emptied,
// message boxes carry the program's name, the firmware chooser shows every file, dialogs and
// filter pop-ups are wide enough for their captions, the status line keeps its last fields and the
// monitor button its margin at the default size and on a 1366-px screen, and the lists draw grid
// lines. Fake fleet 127.80.20.x (answered in memory: no network).

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "app/tool_core.h"
#include "fleet/ip_sections.h"
#include "gui_support.h"
#include "support/tool_core_internals.h"
#include "ui/common/grid_lines.h"
#include "ui/common/prompts.h"
#include "ui/common/ui_text.h"
#include "ui/dialogs/detect_set_ip.h"
#include "ui/dialogs/list_filter_dialogs.h"
#include "ui/dialogs/list_header_mgmt.h"
#include "ui/dialogs/miner_ip_manager.h"
#include "ui/dialogs/remote_ctrl_dialogs.h"
#include "ui/main/elided_label.h"
#include "ui/main/miner_table_model.h"
#include "ui/main/monitor_button.h"
#include "ui/main/tarnix_tool_dlg.h"
#include "window_fixture.h"

namespace tarnix::guitest {

using ui::CTarnixToolDlg;

namespace {

struct EdgesFixture : FakeFleetWindow {
    // Shown, in English or Chinese, with `miners` fake miners at 127.80.20.1.. in the one IP section.
    void open(bool english, int miners) {
        for (int i = 1; i <= miners; ++i) fleet.set("127.80.20." + std::to_string(i), FakeMinerState{});
        const std::string language = std::string("LangTypeSel=") + (english ? "1" : "0") + "\n";
        if (miners > 0) {
            openWindow(language, "127.80.20.1", "127.80.20." + std::to_string(miners));
        } else {
            openWindow(language);
        }
        show();
    }
    size_t checkedRows() { return ToolCoreInternals::table(window->core()).checkedAddresses().size(); }
};

// The width a title bar needs for `caption` in `font` (bold, as title bars draw it), with room
// for an icon and three buttons.
int titleNeeds(const QFont& font, const QString& caption) {
    QFont bold = font;
    bold.setBold(true);
    return QFontMetrics(bold).horizontalAdvance(caption) + 100;
}

// Saves a picture of a widget when TARNIX_GUI_SCREENSHOT_DIR names a folder.
void picture(QWidget* widget, const QString& name) {
    const QString folder = qEnvironmentVariable("TARNIX_GUI_SCREENSHOT_DIR");
    if (!folder.isEmpty()) widget->grab().save(QDir(folder).filePath(name));
}

}  // namespace

class WindowRoughEdgesTest : public QObject {
    Q_OBJECT
private slots:
    // Every row checked through All; a language switch and an IP-range OK empty the rows, and the
    // All box is cleared with them.
    void allBoxIsClearedWhenTheRowsAreEmptied() {
        EdgesFixture f;
        f.open(true, 3);
        f.scanOnce();
        QTRY_COMPARE_WITH_TIMEOUT(f.window->tableModel()->rowCount(), 3, 10000);
        f.window->allBox()->click();
        QVERIFY(f.window->allBox()->isChecked());
        QCOMPARE(f.checkedRows(), size_t(3));

        f.window->core().updateSettings([](ToolSettings& s) { s.langTypeSel = 0; });
        const uint64_t rebuilds = f.window->rebuildsCompleted();
        f.window->switchLanguage();
        QTRY_VERIFY_WITH_TIMEOUT(f.window->rebuildsCompleted() > rebuilds, 10000);
        f.window->pollTable();
        QTRY_COMPARE_WITH_TIMEOUT(f.window->tableModel()->rowCount(), 3, 10000);
        QCOMPARE(f.checkedRows(), size_t(0));
        QVERIFY(!f.window->allBox()->isChecked());

        f.window->allBox()->click();
        QCOMPARE(f.checkedRows(), size_t(3));
        auto accepted = onNextModal<ui::CMinerIpManager>([](ui::CMinerIpManager* d) { d->accept(); });
        f.window->openIpManager();
        QVERIFY(*accepted);
        QVERIFY(!f.window->allBox()->isChecked());
        // Ticked again before the next Start empties the table (as it does after an IP-range OK):
        // the view finds no row and clears it.
        f.window->allBox()->click();
        QVERIFY(f.window->allBox()->isChecked());
        ToolCoreInternals::scanner(f.window->core()).reloadNow();
        f.window->pollTable();
        QCOMPARE(f.window->tableModel()->rowCount(), 0);
        QVERIFY(!f.window->allBox()->isChecked());
    }

    // A message box and a question are titled with the program's name, not with the window's
    // caption (account and scrolling notices).
    void messageBoxesCarryTheProgramsName() {
        QWidget parent;
        parent.setWindowTitle(QStringLiteral("TarnixTool 1.0 (20260101) [Current Account: root]") +
                              QString(QStringLiteral(" notice")).repeated(100));
        QStringList titles;
        auto readTitle = [&titles](QMessageBox* box) {
            titles << box->windowTitle();
            box->accept();
        };
        auto shown = onNextModal<QMessageBox>(readTitle);
        ui::desktopPrompts().message(&parent, QStringLiteral("Please select Pool 1."));
        QVERIFY(*shown);
        shown = onNextModal<QMessageBox>(readTitle);
        ui::desktopPrompts().confirm(&parent, QStringLiteral("Confirm?"));
        QVERIFY(*shown);
        QCOMPARE(titles, (QStringList{QStringLiteral("TarnixTool"), QStringLiteral("TarnixTool")}));
        QCOMPARE(ui::messageBoxTitle(), QStringLiteral("TarnixTool"));
    }

    // Select Firmware offers every file ("All Files (*.*)"), which the file dialog shows as every
    // name, with or without a dot.
    void firmwareChooserShowsEveryFile() {
        for (const bool english : {true, false}) {
            EdgesFixture f;
            f.open(english, 0);
            f.window->selectFirmwareFile();
            QCOMPARE(f.prompts.openFilters, QStringLiteral("All Files (*.*)"));
        }
        QStringList filters;
        auto shown = onNextModal<QFileDialog>([&filters](QFileDialog* d) {
            filters = d->nameFilters();
            d->reject();
        });
        ui::desktopPrompts().openFileName(nullptr, QStringLiteral("Select File"), QStringLiteral("All Files (*.*)"));
        QVERIFY(*shown);
        QCOMPARE(filters, QStringList{QStringLiteral("All Files (*)")});
    }

    // The frequency dialog shows its whole caption in both languages.
    void frequencyDialogFitsItsCaption() {
        RecordingPrompts prompts;
        for (const Language lang : {Language::English, Language::Chinese}) {
            ui::CAdjustFreq dialog(prompts);
            dialog.prepare(lang, FrequencyBounds{-10, 100});
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            QVERIFY(dialog.windowTitle().contains(lang == Language::English ? QStringLiteral("Liquid Cooling")
                                                                            : QStringLiteral("液冷")));
            QVERIFY2(dialog.width() >= titleNeeds(dialog.font(), dialog.windowTitle()),
                     qPrintable(QStringLiteral("%1 < %2")
                                    .arg(dialog.width())
                                    .arg(titleNeeds(dialog.font(), dialog.windowTitle()))));
            picture(&dialog, lang == Language::English ? QStringLiteral("adjust-freq.png")
                                                       : QStringLiteral("adjust-freq-zh.png"));
        }
    }

    // The two filter pop-ups keep their listed height and are wide enough for their captions.
    void filterPopUpsShowTheirCaptions() {
        for (const Language lang : {Language::English, Language::Chinese}) {
            ui::CListCheck status(lang, ui::CListCheck::Flags{true, true, true, true, true}, QPoint(10, 10));
            status.show();
            QVERIFY(QTest::qWaitForWindowExposed(&status));
            QCOMPARE(status.height(), 285);
            QVERIFY2(status.width() >= titleNeeds(status.font(), status.windowTitle()),
                     qPrintable(status.windowTitle()));
            ui::CSelectMinerTypeDlg types(lang, "T1,T2,", 0, QPoint(10, 10));
            types.show();
            QVERIFY(QTest::qWaitForWindowExposed(&types));
            QVERIFY2(types.width() >= titleNeeds(types.font(), types.windowTitle()), qPrintable(types.windowTitle()));
        }
    }

    // At the default size and on a 1366-px screen the English status line keeps "Checked" and
    // "Time of last scan", and the red "Monitoring" keeps a margin inside its button.
    void statusLineAndMonitorButtonAtTheDefaultSize() {
        EdgesFixture f;
        f.open(true, 2);
        f.scanOnce();
        const QString line = QStringLiteral(
            "Total:10000  Scanned:10000  Online:9990  Running:9900  Fault:50  Shutdown:40  Total Hash Rate:1234567.89  "
            "Average:123.45  Max:140.00  Min:0.00  Checked:120  Time of last scan:2026-12-13 10:00:00");
        for (const int width : {0, 1366}) {
            if (width > 0) {
                f.window->resize(width, 700);
                QTRY_COMPARE_WITH_TIMEOUT(f.window->width(), width, 5000);
            }
            f.window->statusLine()->setFullText(line);
            f.window->layout()->activate();
            const QString shown = f.window->statusLine()->text();
            QVERIFY2(
                shown.endsWith(QStringLiteral("Checked:120 Time of last scan:2026-12-13 10:00:00")) || shown == line,
                qPrintable(shown));
            QVERIFY2(shown.startsWith(QStringLiteral("Total:10000")), qPrintable(shown));
            QVERIFY(f.window->statusLine()->fontMetrics().horizontalAdvance(shown) <=
                    f.window->statusLine()->contentsRect().width());
            QCOMPARE(f.window->statusLine()->toolTip(), line);
            picture(f.window.get(),
                    QStringLiteral("window-%1.png").arg(width > 0 ? QString::number(width) : "default"));
        }

        f.window->monitorButton()->click();  // monitoring: red, bold "Monitoring"
        QVERIFY(f.window->monitorButton()->monitoring());
        QCoreApplication::sendPostedEvents();
        f.window->layout()->activate();
        ui::MonitorButton* button = f.window->monitorButton();
        const int needed = QFontMetrics(button->font()).horizontalAdvance(button->text());
        QVERIFY2(button->width() >= needed + 16,
                 qPrintable(QStringLiteral("%1 < %2 + 16").arg(button->width()).arg(needed)));
        picture(f.window.get(), QStringLiteral("window-monitoring.png"));
        f.window->resize(f.window->sizeHint());
        f.window->monitorButton()->click();
    }

    // The detect-and-bind list and the column list draw grid lines.
    void listsDrawGridLines() {
        testing::TempDir home;
        testing::writeFile(home.file("setting/system.ini"), "[SETTING]\nLangTypeSel=1\n");
        ToolCore::Options options;
        options.home = home.path();
        ToolCore core(options);
        RecordingPrompts prompts;
        ui::CDetectSetIp::Options o;
        o.listenAddress = "127.80.1.1";
        o.listenPort = 0;
        ui::CDetectSetIp bind(core, prompts, o);
        QVERIFY(ui::hasGridLines(bind.list()));
        bind.bindingList().appendFound("127.80.1.2", "AA:BB:CC:DD:EE:FF");
        bind.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bind));
        QTRY_COMPARE(bind.list()->topLevelItemCount(), 1);
        // The line under the first row is drawn in the grid colour across the row.
        QTreeWidget* list = bind.list();
        const QRect row = list->visualItemRect(list->topLevelItem(0));
        const QImage image = list->viewport()->grab().toImage();
        const QColor grid = list->palette().color(QPalette::Mid);
        int gridPixels = 0;
        for (int x = row.left() + 2; x < row.right() - 2; ++x)
            if (image.pixelColor(x, row.bottom()).rgb() == grid.rgb()) ++gridPixels;
        QVERIFY2(gridPixels > (row.width() - 4) * 9 / 10,
                 qPrintable(QStringLiteral("%1 of %2 at y %3; grid %4, found %5 %6 %7")
                                .arg(gridPixels)
                                .arg(row.width() - 4)
                                .arg(row.bottom())
                                .arg(grid.name(), image.pixelColor(row.left() + 20, row.bottom()).name(),
                                     image.pixelColor(row.left() + 20, row.bottom() - 1).name(),
                                     image.pixelColor(row.left() + 20, row.bottom() + 1).name())));
        picture(&bind, QStringLiteral("detect-bind.png"));

        ui::CListHaderMgmnt columns(Language::English, home.file("setting/listheaders.ini"), prompts);
        QTreeWidget* columnList = columns.findChild<QTreeWidget*>();
        QVERIFY(columnList != nullptr);
        QVERIFY(ui::hasGridLines(columnList));
    }
};

TARNIX_GUI_TEST(WindowRoughEdgesTest);

}  // namespace tarnix::guitest

#include "window_rough_edges_test.moc"
