// The main window: captions in both languages, panels, start-up, close, and the miner table
// view on a fleet (rows, status line, filters, sorting, check boxes, row clicks), the export.

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include "fleet/ip_sections.h"
#include "gui_support.h"
#include "settings/ini_file.h"
#include "settings/startup.h"
#include "support/csv_reader.h"
#include "support/tool_core_internals.h"
#include "ui/dialogs/list_filter_dialogs.h"
#include "ui/dialogs/setting_dlg.h"
#include "ui/main/elided_label.h"
#include "ui/main/miner_table_model.h"
#include "ui/main/miner_table_view.h"
#include "ui/main/monitor_button.h"
#include "ui/main/run_window.h"
#include "ui/main/tarnix_tool_dlg.h"
#include "window_fixture.h"

namespace tarnix::guitest {

using ui::CTarnixToolDlg;

namespace {

// Extends the fake-fleet window with helpers that read and drive the miner table. Each helper
// reads the model only after the core's pending changes are polled into it, so assertions see what
// the view would draw.
struct WindowFixture : FakeFleetWindow {
    // `systemIni`: text of setting/system.ini; `range`: the one IP section, when any. The start-up
    // option acts as at a real start.
    void open(const std::string& systemIni, const std::string& rangeStart = {}, const std::string& rangeEnd = {}) {
        openWindow(systemIni, rangeStart, rangeEnd, true);
    }
    // Rows by address, with one column's texts.
    QStringList columnTexts(int id) {
        // Pulls what the core has queued into the model first. Without this, texts of records just
        // put in with showRow, or rows reordered by a header click, could still be missing.
        window->pollTable();
        QStringList out;
        // Rows come out in model order, so the list shows the current sort or filter result. The
        // header-sort test compares these lists against the descending and ascending orders it
        // expects.
        for (int r = 0; r < model().rowCount(); ++r) out << model().cell(r, id);
        return out;
    }
    // Clicks the middle of a header section, 5 px down in the header viewport. The column id is
    // mapped to its view position with columnOf, because that position depends on the list mode:
    // 27 columns in compact mode, 65 in complete mode.
    void clickHeader(int id) {
        QHeaderView* header = window->tableView()->horizontalHeader();
        const int column = model().columnOf(id);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, 5));
    }
    int tableTop() {
        // Activating the layout first makes the table's geometry reflect a panel that was just
        // shown or hidden; otherwise the old position could be read.
        window->layout()->activate();
        // The table's top edge in window coordinates. panelsPressedTwice expects scaled(60) with
        // no panel, scaled(173) with the pools panel and scaled(103) with the password panel.
        return window->tableView()->mapTo(window.get(), QPoint(0, 0)).y();
    }
    // Puts a record straight into the core's table without any scan, then polls it into the model.
    // The address and a Running status are set first.
    void showRow(const std::string& address, std::initializer_list<std::pair<int, std::string>> cells) {
        MinerRecord r;
        r.set(column::Ip, address);
        r.set(column::Status, "Running");
        // Applied after the defaults, so passing column::Status or column::Ip in `cells` replaces
        // "Running" or the address.
        for (const auto& [id, text] : cells) r.set(id, text);
        ToolCoreInternals::table(window->core()).showRecord(r);
        window->pollTable();
    }
};

// Every caption of the window by object name: English, Chinese.
struct Caption {
    // Object name used with findChild; each of the three fields is matched exactly, with no
    // trimming.
    const char* object;
    const char* english;
    const char* chinese;
};
// Read by languageSwitchChangesEveryCaptionAndTitle in both directions. The Chinese texts go
// through QString::fromUtf8, so this file has to stay UTF-8 encoded.
const Caption kCaptions[] = {
    {"minerIpButton", "Miner IP", "矿机IP"},
    {"monitorButton", "Start", "启动监控"},
    {"upgradeButton", "Upgrade", "升级固件"},
    {"poolsButton", "Pools", "配置矿池"},
    {"passwordButton", "Password", "修改密码"},
    {"permissionsButton", "Permissions", "配置权限"},
    {"remoteCtrlButton", "Remote Ctrl", "远程控制"},
    {"exportButton", "Export", "导出数据"},
    {"ipMonitorButton", "IP Monitor", "探测和绑定IP"},
    {"settingButton", "Setting", "设置(&S)"},
    {"contactUsButton", "Contact Us", "联系我们"},
    {"poolCheck1", "Pool 1:", "矿池1:"},
    {"poolCheck2", "Pool 2:", "矿池2:"},
    {"poolCheck3", "Pool 3:", "矿池3:"},
    {"workerLabel1", "Worker:", "矿工:"},
    {"workerLabel2", "Worker:", "矿工:"},
    {"workerLabel3", "Worker:", "矿工:"},
    {"accountLabel", "Account:", "账号:"},
    {"oldPasswordLabel", "Old Password:", "旧密码:"},
    {"fixedPoolsBox", "Fixed Pools Input", "锁定矿池输入框"},
    {"coinLabel", "Coin Type", "选择币种"},
    {"poolsStartButton", "Start Update", "开始配置"},
    {"firmwareLabel", "Firmware File:", "固件文件:"},
    {"selectFileButton", "Select File", "选择固件"},
    {"startUpgradeButton", "Start Upgrade", "开始升级"},
    {"downloadLinkButton", "Firmware Download Link", "固件下载链接"},
    {"newPasswordLabel", "New Password:", "新密码:"},
    {"retypeLabel", "Retype Password:", "确认新密码:"},
    {"passwordStartButton", "Start Update", "开始修改"},
    {"allBox", "All", "全选"},
};

// Looks the child up by object name and reads it as a button or a label. Any other widget type, or
// no child at all, gives a "<missing name>" string, so a failed QCOMPARE names the object instead
// of dereferencing null.
QString captionOf(QWidget* window, const char* object) {
    QWidget* w = window->findChild<QWidget*>(QString::fromLatin1(object));
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    return QStringLiteral("<missing %1>").arg(QString::fromLatin1(object));
}

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    // Starts in Chinese and switches to English through the settings dialog. onNextModal answers
    // the dialog when it opens, so openSettings returns with the choice saved.
    void languageSwitchChangesEveryCaptionAndTitle() {
        WindowFixture f;
        f.open("");  // no language set: Chinese
        for (const Caption& c : kCaptions) QCOMPARE(captionOf(f.window.get(), c.object), QString::fromUtf8(c.chinese));
        QCOMPARE(f.model().headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("状态"));
        QVERIFY(f.window->windowTitle().endsWith(QStringLiteral(" [当前工作账号: super]")));

        // Settings: English, saved.
        auto answered = onNextModal<ui::CSettingDlg>([](ui::CSettingDlg* d) {
            // Index 1 of the language box is saved as LangTypeSel=1, which is read back from
            // system.ini right after.
            d->languageBox()->setCurrentIndex(1);
            d->saveButton()->click();
        });
        f.window->openSettings();
        QVERIFY(*answered);
        QCOMPARE(IniFile(f.home.file("setting/system.ini")).readInt("SETTING", "LangTypeSel", -1), 1);

        // Captions change as soon as openSettings returns, but the table's columns are rebuilt
        // asynchronously. That is why the header checks first wait for a completed rebuild and
        // then poll the table.
        for (const Caption& c : kCaptions) QCOMPARE(captionOf(f.window.get(), c.object), QString::fromUtf8(c.english));
        QTRY_VERIFY_WITH_TIMEOUT(f.window->rebuildsCompleted() >= 1, 10000);
        f.window->pollTable();
        QCOMPARE(f.model().columnCount(), 27);  // compact mode
        const char* const compactEnglish[] = {"Status",   "Miner Type", "Power Version",
                                              "MAC Addr", "Error Code", "UpTime"};
        // Column 0 is left out here. The loop below checks every header, column 0 included,
        // against the English name in columnInfo.
        for (int c = 0; c < 6; ++c)
            QCOMPARE(f.model().headerData(c + 1, Qt::Horizontal, Qt::DisplayRole).toString(),
                     QString::fromLatin1(compactEnglish[c]));
        for (int c = 0; c < f.model().columnCount(); ++c)
            QCOMPARE(f.model().headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(),
                     QString::fromUtf8(columnInfo(f.model().idAt(c)).english));
        QVERIFY(f.window->windowTitle().endsWith(QStringLiteral(" [Current Account: super]")));
        QVERIFY(f.window->windowTitle().startsWith(QStringLiteral("TarnixTool 0.1.0 (")));
    }

    // Index 1 of the list-mode box selects complete mode, which raises the column count from the
    // compact 27 to 65.
    void completeModeFromSettingsRebuildsColumns() {
        WindowFixture f;
        f.open("LangTypeSel=1\n");
        auto answered = onNextModal<ui::CSettingDlg>([](ui::CSettingDlg* d) {
            d->listModeBox()->setCurrentIndex(1);
            d->saveButton()->click();
        });
        f.window->openSettings();
        QVERIFY(*answered);
        // The comma operator runs pollTable on every retry before the count is compared, so a
        // rebuild that finishes late is still picked up.
        QTRY_COMPARE_WITH_TIMEOUT((f.window->pollTable(), f.model().columnCount()), 65, 10000);
        // The ChipType1 section width is checked in scaled units, so the test holds at any display
        // scale.
        QCOMPARE(f.window->tableView()->horizontalHeader()->sectionSize(f.model().columnOf(column::ChipType1)),
                 f.window->scaled(100));
    }

    // Each panel button toggles its own panel, and opening one hides the other. A second press on
    // the open panel's button returns to PageNone and the table top goes back to scaled(60). Only
    // the open panel's button is bold.
    void poolsPressedTwice() {
        WindowFixture f;
        f.open("LangTypeSel=1\n");
        f.show();
        QCOMPARE(f.tableTop(), f.window->scaled(60));
        QPushButton* pools = f.window->findChild<QPushButton*>("poolsButton");
        QPushButton* password = f.window->findChild<QPushButton*>("passwordButton");
        pools->click();
        QVERIFY(f.window->poolsPanel()->isVisible());
        QCOMPARE(f.window->activePage(), int(ui::PagePools));
        QCOMPARE(f.tableTop(), f.window->scaled(173));
        QVERIFY(pools->font().bold());
        password->click();  // one panel at a time
        QVERIFY(!f.window->poolsPanel()->isVisible());
        QVERIFY(f.window->passwordPanel()->isVisible());
        QCOMPARE(f.tableTop(), f.window->scaled(103));
        QVERIFY(!pools->font().bold());
        pools->click();
        pools->click();
        QVERIFY(!f.window->poolsPanel()->isVisible());
        QVERIFY(!f.window->passwordPanel()->isVisible());
        QCOMPARE(f.window->activePage(), int(ui::PageNone));
        QCOMPARE(f.tableTop(), f.window->scaled(60));
    }

    // No LangTypeSel means Chinese. With no IP section, pressing Start only shows the empty-list
    // message: the scanner stays off, and the button keeps its Chinese Start caption in black.
    void emptyIpListRefusesMonitoring() {
        WindowFixture f;
        f.open("");
        f.window->monitorButton()->click();
        QCOMPARE(f.prompts.messages, QStringList{QStringLiteral("IP 列表为空")});
        QVERIFY(!ToolCoreInternals::scanner(f.window->core()).monitoring());
        QCOMPARE(f.window->monitorButton()->text(), QStringLiteral("启动监控"));
        QCOMPARE(f.window->monitorButton()->textColor(), QColor(0, 0, 0));
    }

    void cutAddressListIsAnnounced() {
        // 10 addresses more than one scan holds (the fake fleet answers: nothing goes out).
        WindowFixture f;
        f.open("LangTypeSel=1\n", "10.0.0.0", "10.16.0.9");
        f.window->monitorButton()->click();
        QCOMPARE(f.prompts.messages,
                 QStringList{QStringLiteral(
                     "The checked IP sections hold 1048586 addresses; only the first 1048576 are scanned")});
        // The cut is announced with a message, but monitoring still starts. The second click only
        // stops it and adds no further message.
        QVERIFY(ToolCoreInternals::scanner(f.window->core()).monitoring());
        f.window->monitorButton()->click();
        QVERIFY(!ToolCoreInternals::scanner(f.window->core()).monitoring());
        QCOMPARE(f.prompts.messages.size(), 1);
    }

    // Every toolbar and panel button acts.
    void buttonsEnabledWhereTheyAct() {
        WindowFixture f;
        f.open("LangTypeSel=1\n");
        // Each name is looked up by object name, so the list has to match the names the window
        // gives its buttons.
        for (const char* name :
             {"minerIpButton", "monitorButton", "upgradeButton", "poolsButton", "passwordButton", "permissionsButton",
              "remoteCtrlButton", "settingButton", "selectFileButton", "startUpgradeButton", "poolsStartButton",
              "passwordStartButton", "exportButton", "contactUsButton", "downloadLinkButton", "ipMonitorButton"})
            QVERIFY2(f.window->findChild<QPushButton*>(name)->isEnabled(), name);
    }

    void exportWritesTheTableAsShown() {
        WindowFixture f;
        f.open("LangTypeSel=0\n");
        f.show();
        // The Pool1 value holds a comma and the second row's type holds quotes. Both must survive
        // CSV quoting unchanged when read back.
        f.showRow("10.0.0.2",
                  {{column::MinerType, "T1"}, {column::Pool1, "stratum+tcp://a:3333,stratum+tcp://b:3333"}});
        f.showRow("10.0.0.1", {{column::MinerType, "矿机\"甲\""}});
        QPushButton* button = f.window->findChild<QPushButton*>(QStringLiteral("exportButton"));

        // Cancelled: nothing written, no message. The proposed name is the time in the working folder.
        button->click();
        QVERIFY(
            QRegularExpression(QStringLiteral("^.*/20[0-9]{12}\\.csv$")).match(f.prompts.proposedSavePath).hasMatch());
        QCOMPARE(QFileInfo(f.prompts.proposedSavePath).absolutePath(), QDir::currentPath());
        // The export runs on the exporter in the background. Waiting for it to go idle and then
        // processing events lets any message from the cancelled run arrive before the test asserts
        // that there is none.
        QVERIFY(f.window->core().tableExporter().waitUntilIdle(std::chrono::seconds(10)));
        QCoreApplication::processEvents();
        QVERIFY(f.prompts.messages.isEmpty());

        const QString path = QString::fromStdString(f.home.file("exported.csv"));
        f.prompts.fileToSave = path;
        button->click();
        // The success message is posted after the background write, so it is awaited rather than
        // checked at once.
        QTRY_COMPARE_WITH_TIMEOUT(f.prompts.messages.size(), 1, 10000);
        QCOMPARE(f.prompts.messages.last(), QStringLiteral("数据成功导出到文件 ") + path);
        testing::CsvRecords csv;
        QVERIFY(testing::readCsv(testing::readFile(f.home.file("exported.csv")), csv));
        // One header line plus the two rows, with all 27 compact columns. Column 2 is Miner Type,
        // whose Chinese header is checked next.
        QCOMPARE(csv.size(), size_t(3));
        QCOMPARE(csv[0].size(), size_t(27));
        QCOMPARE(QString::fromStdString(csv[0][2]), QStringLiteral("矿机型号"));
        QCOMPARE(QString::fromStdString(csv[1][0]), QStringLiteral("10.0.0.2"));
        // The CSV column of Pool1 is taken from the model, because export columns are laid out as
        // the table shows them.
        const size_t pool1 = size_t(f.model().columnOf(column::Pool1));
        QCOMPARE(QString::fromStdString(csv[1][pool1]), QStringLiteral("stratum+tcp://a:3333,stratum+tcp://b:3333"));
        QCOMPARE(QString::fromStdString(csv[2][2]), QStringLiteral("矿机\"甲\""));

        // A file that cannot be written: the message, no file.
        f.prompts.fileToSave = QString::fromStdString(f.home.file("no-such-folder/exported.csv"));
        button->click();
        QTRY_COMPARE_WITH_TIMEOUT(f.prompts.messages.size(), 2, 10000);
        QCOMPARE(f.prompts.messages.last(), QStringLiteral("打开文件失败（检查文件是否已被打开）！"));
        QVERIFY(!QFileInfo::exists(f.prompts.fileToSave));
    }

    // Panel edits are written only when a close is confirmed. After a refused close, PoolUrl1 is
    // still absent from system.ini.
    void closeAsksAndSavesPanels() {
        WindowFixture f;
        f.open("LangTypeSel=1\n");
        f.show();
        const std::string ini = f.home.file("setting/system.ini");
        // The accessors are zero-based while the ini keys are one-based: poolUrl(0) is saved as
        // PoolUrl1, poolWorker(1) as Worker2 and poolCheck(2) as PoolCheck3.
        f.window->poolUrl(0)->setText("stratum+tcp://mine.example:3333");
        f.window->poolWorker(1)->setText("rig7");
        f.window->poolCheck(2)->setChecked(false);
        f.window->coinBox()->setCurrentIndex(2);
        f.window->fixedPoolsBox()->setChecked(false);
        f.window->firmwarePathEdit()->setText("/srv/fw/image.bin");

        f.prompts.answer = false;
        QVERIFY(!f.window->close());
        QVERIFY(f.window->isVisible());
        QCOMPARE(f.prompts.questions, QStringList{"Confirm to close the TarnixTool?"});
        QVERIFY(!IniFile(ini).hasKey("POOLS", "PoolUrl1"));

        // Meanwhile the file is edited by hand: what the window did not change stays as edited.
        IniFile(ini).writeString("POOLS", "Worker3", "edited by hand");
        f.prompts.answer = true;
        // The signal has to fire exactly once, and only for the close the user confirms.
        QSignalSpy closed(f.window.get(), &CTarnixToolDlg::closeConfirmed);
        QVERIFY(f.window->close());
        QCOMPARE(closed.count(), 1);
        IniFile saved(ini);
        QCOMPARE(saved.readString("POOLS", "PoolUrl1", ""), std::string("stratum+tcp://mine.example:3333"));
        QCOMPARE(saved.readString("POOLS", "Worker2", ""), std::string("rig7"));
        QCOMPARE(saved.readInt("POOLS", "PoolCheck3", -1), 0);
        QCOMPARE(saved.readInt("POOLS", "CoinType", -1), 2);
        QCOMPARE(saved.readInt("POOLS", "FixedPools", -1), 0);
        QCOMPARE(saved.readString("FIRMWARE", "FirmwareName", ""), std::string("/srv/fw/image.bin"));
        QCOMPARE(saved.readString("POOLS", "Worker3", ""), std::string("edited by hand"));
        // Only the values the window changed are written.
        for (const char* untouched : {"PoolCheck1", "PoolUrl3", "Worker1", "Pwd1", "IPCheck1"})
            QVERIFY2(!saved.hasKey("POOLS", untouched), untouched);
        // Settings the window never touched, such as TOOL/DebugLogLevel, are not added to the file
        // either.
        QVERIFY(!saved.hasKey("TOOL", "DebugLogLevel"));
    }

    // Covers startupAllowsWindow's four outcomes with recording prompts. An unreadable file is
    // shown as a message and stops start-up. A folder in use is asked as a question, where OK
    // quits and Cancel lets the window open.
    void startupProblemsAreShownBeforeTheWindow() {
        StartupResult startup;
        startup.paths = ProgramPaths::forHome("/srv/farm");
        startup.settings.langTypeSel = 1;
        struct Case {
            const char* name;
            std::optional<StartupProblem> problem;
            bool answer;  // OK to the question
            bool runs;
            QStringList messages;
            QStringList questions;
        };
        // Built with the same helper the start-up path uses, so the cases compare the exact
        // question text without hard-coding it.
        const QString inUse = QString::fromStdString(folderInUseMessage("/srv/farm", Language::English, true));
        const std::vector<Case> cases = {
            {"no problem", std::nullopt, true, true, {}, {}},
            {"unreadable file",
             StartupProblem{StartupProblem::Kind::UnreadableFile, "Cannot read x"},
             true,
             false,
             {"Cannot read x"},
             {}},
            {"folder in use, OK quits",
             StartupProblem{StartupProblem::Kind::FolderInUse, "in use"},
             true,
             false,
             {},
             {inUse}},
            {"folder in use, Cancel goes on",
             StartupProblem{StartupProblem::Kind::FolderInUse, "in use"},
             false,
             true,
             {},
             {inUse}},
        };
        for (const Case& c : cases) {
            RecordingPrompts prompts;
            prompts.answer = c.answer;
            startup.problem = c.problem;
            QVERIFY2(ui::startupAllowsWindow(startup, prompts) == c.runs, c.name);
            QVERIFY2(prompts.messages == c.messages, c.name);
            QVERIFY2(prompts.questions == c.questions, c.name);
        }
        QVERIFY(inUse.contains(QStringLiteral("Quit this one?")));
    }

    // Escape leaves the main window open and does not raise the close question.
    void escapeDoesNotClose() {
        WindowFixture f;
        f.open("");
        f.show();
        QTest::keyClick(f.window.get(), Qt::Key_Escape);
        QVERIFY(f.window->isVisible());
        QVERIFY(f.prompts.questions.isEmpty());
    }

    // With OnStartupSel=1 monitoring is not running yet when open returns, but it turns on shortly
    // after, so the start happens later from the event loop. The test waits for one full cycle
    // before stopping.
    void startupOptionStartsMonitoring() {
        WindowFixture f;
        f.fleet.set("127.8.5.1", {});
        f.open("LangTypeSel=1\nOnStartupSel=1\n", "127.8.5.1", "127.8.5.2");
        QVERIFY(!ToolCoreInternals::scanner(f.window->core()).monitoring());
        QTRY_VERIFY_WITH_TIMEOUT(f.window->monitorButton()->monitoring(), 10000);
        QCOMPARE(f.window->monitorButton()->text(), QStringLiteral("Monitoring"));
        QCOMPARE(f.window->monitorButton()->textColor(), QColor(255, 0, 0));
        QTRY_VERIFY_WITH_TIMEOUT(f.window->cyclesFinished() >= 1, 20000);
        f.window->monitorButton()->click();
        QVERIFY(!ToolCoreInternals::scanner(f.window->core()).monitoring());
        QCOMPARE(f.window->monitorButton()->text(), QStringLiteral("Start"));
    }
};

class WindowFleetTest : public QObject {
    Q_OBJECT
private slots:
    // The range holds eight addresses and six answer. The status line then reads Total 8, Scanned
    // 8, Online 6 and Running 3, with a hash rate of 10.50 + 12.00 + 9.50 = 32.00. That gives
    // Average 32.00 / 3 = 10.67, Max 12.00 and Min 9.50; Fault and Shutdown are 1 each.
    void monitorShowsTheFleetAndFiltersIt() {
        WindowFixture f;
        // Builds a fake miner with status, type and rate set; every other field keeps its
        // FakeMinerState default.
        auto miner = [](std::string status, std::string type, std::string rate) {
            FakeMinerState m;
            m.status = std::move(status);
            m.type = std::move(type);
            m.rate = std::move(rate);
            return m;
        };
        f.fleet.set("127.8.6.1", miner("Running", "T1", "10.50"));
        f.fleet.set("127.8.6.2", miner("Running", "T1", "12.00"));
        f.fleet.set("127.8.6.3", miner("Running", "T2", "9.50"));
        f.fleet.set("127.8.6.4", miner("Fault", "T2", ""));
        f.fleet.set("127.8.6.6", miner("Shutdown", "T1", ""));
        FakeMinerState tooNew;
        // A miner reporting version 15 is listed with the status "Version Err". It counts as
        // online but as neither Running, Fault nor Shutdown: 3 + 1 + 1 is 5 of the 6 online.
        tooNew.version = 15;
        f.fleet.set("127.8.6.5", tooNew);
        // One scan worker: the records, and so the types offered "latest first", come in address
        // order.
        f.open("LangTypeSel=1\nMinerConnections=1\n", "127.8.6.1", "127.8.6.8");
        f.show();

        f.window->monitorButton()->click();
        QVERIFY(f.window->monitorButton()->monitoring());
        QTRY_VERIFY_WITH_TIMEOUT(f.window->cyclesFinished() >= 1, 20000);
        f.window->monitorButton()->click();  // off again: the rows stay
        f.window->pollTable();

        QCOMPARE(f.model().rowCount(), 6);
        QCOMPARE(f.model().cell(f.rowOf("127.8.6.2"), column::Status), QStringLiteral("Running"));
        QCOMPARE(f.model().cell(f.rowOf("127.8.6.2"), column::ThsAvg), QStringLiteral("12.00"));
        QCOMPARE(f.model().cell(f.rowOf("127.8.6.3"), column::MinerType), QStringLiteral("T2"));
        QCOMPARE(f.model().cell(f.rowOf("127.8.6.4"), column::Status), QStringLiteral("Fault"));
        QCOMPARE(f.model().cell(f.rowOf("127.8.6.5"), column::Status), QStringLiteral("Version Err"));
        QCOMPARE(f.rowOf("127.8.6.7"), -1);
        QTRY_VERIFY_WITH_TIMEOUT(f.window->statusLine()->fullText().startsWith(
                                     "Total:8  Scanned:8  Online:6  Running:3  Fault:1  Shutdown:1  "
                                     "Total Hash Rate:32.00  Average:10.67  Max:12.00  Min:9.50  Checked:0  "
                                     "Time of last scan:2"),
                                 5000);
        QCOMPARE(f.window->progressLabel()->text(), QStringLiteral("Progress: 100%"));

        // Right click in the Status column: Fault off. The fault row and the Version Err row go.
        const uint64_t rebuilds = f.window->rebuildsCompleted();
        // Unticks flag 1 and confirms. The rebuild counter read beforehand lets the test wait for
        // exactly the rebuild this filter starts.
        auto answered = onNextModal<ui::CListCheck>([](ui::CListCheck* d) {
            d->flagBox(1)->click();
            d->okButton()->click();
        });
        const QPoint at = f.cellCentre(0, column::Status);
        // Sent straight to the viewport at the centre of row 0's Status cell, with the global
        // position mapped from it. This is how a right click in that column opens the status
        // filter.
        QContextMenuEvent rightClick(QContextMenuEvent::Mouse, at, f.window->tableView()->viewport()->mapToGlobal(at));
        QApplication::sendEvent(f.window->tableView()->viewport(), &rightClick);
        QVERIFY(*answered);
        QTRY_VERIFY_WITH_TIMEOUT(f.window->rebuildsCompleted() > rebuilds, 10000);
        // Rows arrive in the order the scan workers finish: compare as a set.
        QStringList statuses = f.columnTexts(column::Status);
        statuses.sort();
        QCOMPARE(statuses, (QStringList{"Running", "Running", "Running", "Shutdown"}));
        QVERIFY(f.window->statusLine()->fullText().contains("Fault:0  Shutdown:1"));

        // Right click in the Miner Type column: the types offered, latest first; choose T2.
        QStringList offered;
        answered = onNextModal<ui::CSelectMinerTypeDlg>([&offered](ui::CSelectMinerTypeDlg* d) {
            for (int i = 0; i < d->list()->count(); ++i) offered << d->list()->item(i)->text();
            d->list()->setCurrentRow(1);
            d->okButton()->click();
        });
        // Calls the context handler directly with the view column of Miner Type; the point only
        // places the pop-up.
        f.window->cellContextRequested(f.model().columnOf(column::MinerType), QPoint(20, 20));
        QVERIFY(*answered);
        QCOMPARE(offered, (QStringList{"All", "T2", "T1"}));
        QTRY_VERIFY_WITH_TIMEOUT((f.window->pollTable(), f.model().rowCount() == 1), 10000);
        QCOMPARE(f.model().address(0), QStringLiteral("127.8.6.3"));

        // A language switch rebuilds the columns; the rows come back from the record list.
        auto saved = onNextModal<ui::CSettingDlg>([](ui::CSettingDlg* d) {
            d->languageBox()->setCurrentIndex(0);
            d->saveButton()->click();
        });
        f.window->openSettings();
        QVERIFY(*saved);
        QTRY_VERIFY_WITH_TIMEOUT((f.window->pollTable(), f.model().rowCount() == 1), 10000);
        QCOMPARE(
            f.model().headerData(f.model().columnOf(column::MinerType), Qt::Horizontal, Qt::DisplayRole).toString(),
            QStringLiteral("矿机型号"));
        // After the switch, Total, Scanned and Online keep the scan's 8, 8 and 6. Running drops to
        // 1, the single row the two filters leave.
        QTRY_VERIFY_WITH_TIMEOUT(
            f.window->statusLine()->fullText().startsWith(QStringLiteral("总数:8 扫描:8 在线:6 正常:1 ")), 5000);
    }

    void headerClicksSortByColumnClass_data() {
        QTest::addColumn<int>("id");
        QTest::addColumn<QStringList>("values");      // one per row, rows 10.0.0.1, 10.0.0.2, ...
        QTest::addColumn<QStringList>("descending");  // first click
        QTest::addColumn<QStringList>("ascending");   // second click
        QTest::newRow("address") << int(column::Ip) << QStringList{"10.0.0.9", "10.0.0.10", "10.0.0.8"}
                                 << QStringList{"10.0.0.10", "10.0.0.9", "10.0.0.8"}
                                 << QStringList{"10.0.0.8", "10.0.0.9", "10.0.0.10"};
        QTest::newRow("real") << int(column::Temp1) << QStringList{"8", "70.5", "9"} << QStringList{"70.5", "9", "8"}
                              << QStringList{"8", "9", "70.5"};
        QTest::newRow("integer") << int(column::SpdIn) << QStringList{"950", "9000", "1000"}
                                 << QStringList{"9000", "1000", "950"} << QStringList{"950", "1000", "9000"};
        QTest::newRow("text, any case") << int(column::MinerType) << QStringList{"b1", "A2", "a1"}
                                        << QStringList{"b1", "A2", "a1"} << QStringList{"a1", "A2", "b1"};
        QTest::newRow("duration") << int(column::UpTime) << QStringList{"59s", "1d 00:01", "02:00"}
                                  << QStringList{"1d 00:01", "02:00", "59s"} << QStringList{"59s", "02:00", "1d 00:01"};
    }
    void headerClicksSortByColumnClass() {
        QFETCH(int, id);
        QFETCH(QStringList, values);
        QFETCH(QStringList, descending);
        QFETCH(QStringList, ascending);
        WindowFixture f;
        f.open("LangTypeSel=1\n");
        f.show();
        for (int i = 0; i < values.size(); ++i) {
            const std::string address = id == column::Ip ? values[i].toStdString() : "10.0.0." + std::to_string(i + 1);
            f.showRow(address, {{id, values[i].toStdString()}});
        }
        f.clickHeader(id);
        QCOMPARE(f.columnTexts(id), descending);
        f.clickHeader(id);
        QCOMPARE(f.columnTexts(id), ascending);
    }

    void checkBoxesAndShiftClicks() {
        WindowFixture f;
        f.open("LangTypeSel=1\n");
        f.show();
        for (int i = 1; i <= 4; ++i) f.showRow("10.0.0." + std::to_string(i), {});
        QWidget* viewport = f.window->tableView()->viewport();

        // Setting the check state in the model writes through to the core's table, which is
        // checked directly next.
        f.model().setData(f.model().index(3, 0), Qt::Checked, Qt::CheckStateRole);
        QVERIFY(ToolCoreInternals::table(f.window->core()).isChecked(3));
        QTRY_VERIFY_WITH_TIMEOUT(f.window->statusLine()->fullText().contains("Checked:1  "), 5000);

        QTest::mouseClick(viewport, Qt::LeftButton, {}, f.cellCentre(0, column::Status));
        // Clicking row 0 and then shift-clicking row 2 checks rows 0 to 2. Together with row 3,
        // checked before, all four addresses end up checked.
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::ShiftModifier, f.cellCentre(2, column::Status));
        QCOMPARE(ToolCoreInternals::table(f.window->core()).checkedAddresses(),
                 (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}));
        QVERIFY(f.window->statusLine()->fullText().contains("Checked:4  "));
        // Shift with Control over the same range unchecks rows 0 to 2, leaving only the earlier
        // check on 10.0.0.4.
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::ShiftModifier | Qt::ControlModifier,
                          f.cellCentre(2, column::Status));
        QCOMPARE(ToolCoreInternals::table(f.window->core()).checkedAddresses(), std::vector<std::string>{"10.0.0.4"});

        // The All box checks every row, and a second click clears them all.
        f.window->allBox()->click();
        QCOMPARE(ToolCoreInternals::table(f.window->core()).checkedAddresses().size(), size_t(4));
        QVERIFY(f.window->statusLine()->fullText().contains("Checked:4  "));
        f.window->allBox()->click();
        QVERIFY(ToolCoreInternals::table(f.window->core()).checkedAddresses().empty());
    }

    void rowClicksCopyPoolsAndOpenTheMiner() {
        WindowFixture f;
        f.open("LangTypeSel=1\n");
        f.show();
        f.showRow("10.0.0.9", {{column::Pool1, "stratum+tcp://a.example:3333"}, {column::Worker1, "farm.9"}});
        QWidget* viewport = f.window->tableView()->viewport();
        const QString before = f.window->poolUrl(0)->text();

        QTest::mouseClick(viewport, Qt::LeftButton, {}, f.cellCentre(0, column::MinerType));
        // The pools panel is closed here, so the click leaves the URL field as it was.
        QCOMPARE(f.window->poolUrl(0)->text(), before);  // pools panel not shown

        f.window->togglePanel(ui::PagePools);
        QVERIFY(f.window->fixedPoolsBox()->isChecked());  // locked by default
        QTest::mouseClick(viewport, Qt::LeftButton, {}, f.cellCentre(0, column::MinerType));
        QCOMPARE(f.window->poolUrl(0)->text(), before);

        f.window->fixedPoolsBox()->setChecked(false);
        QTest::mouseClick(viewport, Qt::LeftButton, {}, f.cellCentre(0, column::MinerType));
        QCOMPARE(f.window->poolUrl(0)->text(), QStringLiteral("stratum+tcp://a.example:3333"));
        QCOMPARE(f.window->poolWorker(0)->text(), QStringLiteral("farm.9"));
        // This row has no Pool2 value, so the copy empties the second URL field rather than
        // keeping what it held before.
        QCOMPARE(f.window->poolUrl(1)->text(), QString());  // a row without a record: its cells

        QTest::mouseDClick(viewport, Qt::LeftButton, {}, f.cellCentre(0, column::MinerType));
        QCOMPARE(f.prompts.openedUrls.size(), size_t(1));
        QCOMPARE(f.prompts.openedUrls[0], QUrl("http://10.0.0.9"));
    }
};

TARNIX_GUI_TEST(MainWindowTest);
TARNIX_GUI_TEST(WindowFleetTest);

}  // namespace tarnix::guitest

#include "window_test.moc"
