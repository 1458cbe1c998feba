// The window against the simulated fleet (addresses 127.73.1.x and 127.73.2.x only): a scan,
// rows checked in the table, a pool configuration, a reboot and a firmware upgrade started from
// the window's buttons, every Status cell reaching its final word and the simulated miners
// judging what arrived with their own reading of the protocol.
//
// With TARNIX_GUI_SCREENSHOT_DIR set it also saves the README's pictures of an upgrade in
// progress, in English and Chinese:
//   TARNIX_GUI_SCREENSHOT_DIR=docs build/tests/gui_tests WindowOperationsFleetTest

#include "operations_support.h"
#include "support/firmware_builder.h"
#include "support/minersim_harness.h"
#include "support/tool_core_internals.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "gui_support.h"
#include "ui/main/miner_table_model.h"
#include "ui/main/monitor_button.h"
#include "ui/main/tarnix_tool_dlg.h"

namespace tarnix::guitest {

using ui::CTarnixToolDlg;

namespace {

namespace fw = testing::firmware;

// One file every generation takes: an outer package (legacy miners) with an embedded image.
std::string upgradeFile() {
    fw::OuterFields outer;
    outer.bodyLength = 4096;
    outer.buildTime = fw::localNoon(2021, 3, 4);
    fw::ImageFields embedded;
    embedded.payloadLength = 200000;
    embedded.buildTime = fw::localNoon(2022, 5, 6);
    return fw::kind2(outer, embedded);
}

struct Words {
    const char* success;
    const char* upgraded;
    const char* upgrading;
    const char* transferring;
    const char* running;
};

// Effects the simulated miner journaled, in order.
QStringList effects(const testing::MinerSim& sim, const std::string& address) {
    QStringList out;
    for (auto& line : sim.journal(address)) {
        const std::string effect = line["effect"].asString();
        if (!effect.empty()) out << QString::fromStdString(effect);
    }
    return out;
}

// The miner took a firmware image and installed it.
bool installedFirmware(const testing::MinerSim& sim, const std::string& address) {
    for (auto& line : sim.journal(address))
        if (line["kind"].asString() == "firmware" && line["installed"].asBool()) return true;
    return false;
}

bool anyRowShows(CTarnixToolDlg& window, const QStringList& words) {
    window.pollTable();
    ui::MinerTableModel& model = *window.tableModel();
    for (int r = 0; r < model.rowCount(); ++r)
        if (words.contains(model.cell(r, column::Status))) return true;
    return false;
}

void saveShot(QWidget& widget, const QString& name) {
    const QString folder = qEnvironmentVariable("TARNIX_GUI_SCREENSHOT_DIR");
    if (folder.isEmpty()) return;
    QVERIFY(widget.grab().save(QDir(folder).filePath(name)));
}

}  // namespace

class WindowOperationsFleetTest : public QObject {
    Q_OBJECT
private:
    void fromTheWindow(bool english, int block, const Words& words) {
        const auto address = [block](int host) {
            return "127.73." + std::to_string(block) + "." + std::to_string(host);
        };
        testing::MinerSim sim;
        std::string fleet = "{\"defaults\": {\"installMs\": 1500, \"firmwareDate\": 20190801}, \"miners\": [";
        const char* const versions[] = {"12", "8", "3", "12", "10", "12"};
        for (int host = 1; host <= 6; ++host)
            fleet += std::string(host > 1 ? ", " : "") + "{\"address\": \"" + address(host) +
                     "\", \"version\": " + versions[host - 1] + "}";
        QVERIFY2(sim.start(fleet + "]}"), sim.output().c_str());

        testing::ToolHome home({{address(1), address(6)}},
                               std::string("LangTypeSel=") + (english ? "1" : "0") +
                                   "\nMinerTimeout=1000\nMinerConnections=8\nUpgradeThreadsSel=3\n");
        testing::writeFile(home.file("firmware.bin"), upgradeFile());
        RecordingPrompts prompts;
        ScriptedDialogs dialogs;
        ui::WindowOptions options;
        options.core.home = home.path();
        options.core.replyPollMilliseconds = 100;
        options.core.upgradePollPause = std::chrono::milliseconds(100);
        options.core.upgradeIdlePause = std::chrono::milliseconds(100);
        options.withHttp = false;
        options.prompts = &prompts;
        options.dialogs = &dialogs;  // the protocol's own exchanges
        options.applyStartupOption = false;
        CTarnixToolDlg window(options);
        window.resize(1280, 640);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        ui::MinerTableModel& model = *window.tableModel();
        const auto rowOf = [&](int host) {
            window.pollTable();
            for (int r = 0; r < model.rowCount(); ++r)
                if (model.address(r) == QString::fromStdString(address(host))) return r;
            return -1;
        };
        const auto status = [&](int host) { return model.cell(rowOf(host), column::Status); };
        // Later scans run one cycle at once (the monitoring loop would first wait its interval).
        const auto scan = [&] {
            QVERIFY(window.core().runOnce());
            window.pollTable();
        };

        window.monitorButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(window.cyclesFinished() >= 1, 30000);
        window.monitorButton()->click();
        window.pollTable();
        QCOMPARE(model.rowCount(), 6);
        for (int host = 1; host <= 6; ++host) QCOMPARE(status(host), QString::fromUtf8(words.running));
        // The operator checks rows 1 to 5 in the table; row 6 stays out of every operation.
        for (int host = 1; host <= 5; ++host)
            QVERIFY(model.setData(model.index(rowOf(host), 0), Qt::Checked, Qt::CheckStateRole));

        // Pools: the panel's rows as typed, IP suffix on worker 1.
        window.togglePanel(ui::PagePools);
        window.poolCheck(0)->setChecked(true);
        window.poolUrl(0)->setText(QStringLiteral("stratum+tcp://window.example.net:3333"));
        window.poolWorker(0)->setText(QStringLiteral("win"));
        window.suffixBox(0)->setCurrentIndex(0);
        window.poolCheck(1)->setChecked(false);
        window.poolCheck(2)->setChecked(false);
        window.poolsStartButton()->click();
        QCOMPARE(prompts.questions.last(), english ? QStringLiteral("Confirm to update pools of the selected miners?")
                                                   : QStringLiteral("确定要更新选中矿机的矿池配置吗？"));
        for (int host = 1; host <= 5; ++host)
            QTRY_COMPARE_WITH_TIMEOUT(status(host), QString::fromUtf8(words.success), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(window.poolsStartButton()->text(),
                                  english ? QStringLiteral("Start Update") : QStringLiteral("开始配置"), 10000);
        QCOMPARE(status(6), QString::fromUtf8(words.running));
        for (int host = 1; host <= 5; ++host)
            QVERIFY2(effects(sim, address(host)).join(';').contains(QStringLiteral("window.example.net")),
                     qPrintable(effects(sim, address(host)).join(';')));
        QVERIFY(!effects(sim, address(6)).join(';').contains(QStringLiteral("window.example.net")));
        // The next scan shows the miners' new pool.
        scan();
        QCOMPARE(model.cell(rowOf(1), column::Pool1), QStringLiteral("stratum+tcp://window.example.net:3333"));
        QVERIFY(model.cell(rowOf(6), column::Pool1) != QStringLiteral("stratum+tcp://window.example.net:3333"));

        // Remote control: reboot the checked miners.
        window.pollTable();
        QCOMPARE(ToolCoreInternals::table(window.core()).checkedAddresses().size(), size_t(5));
        dialogs.command = ui::RemoteCommand::Reboot;
        window.remoteCtrlButton()->click();
        QCOMPARE(prompts.questions.last(),
                 english ? QStringLiteral("Confirm to reboot the miners?") : QStringLiteral("确定要重启矿机吗？"));
        for (int host = 1; host <= 5; ++host)
            QTRY_COMPARE_WITH_TIMEOUT(status(host), QString::fromUtf8(words.success), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(window.remoteCtrlButton()->text(),
                                  english ? QStringLiteral("Remote Ctrl") : QStringLiteral("远程控制"), 10000);
        for (int host = 1; host <= 5; ++host) QVERIFY(effects(sim, address(host)).contains(QStringLiteral("reboot")));
        QVERIFY(!effects(sim, address(6)).contains(QStringLiteral("reboot")));

        // Upgrade: the question on the window's thread, "Upgrading" on the button, the words in
        // the rows until the follow-up reports the final one.
        scan();
        window.togglePanel(ui::PageUpgrade);
        window.firmwarePathEdit()->setText(QString::fromStdString(home.file("firmware.bin")));
        QSignalSpy started(&window, &CTarnixToolDlg::upgradeStartFinished);
        window.startUpgradeButton()->click();
        QVERIFY(started.wait(30000));
        QCOMPARE(started.last().at(0).toInt(), int(UpgradeStartOutcome::Started));
        QCOMPARE(prompts.questions.last(),
                 english ? QStringLiteral("Are you sure to upgrade firmware of the selected miners? (the miner will "
                                          "reboot automatically after the upgrade is successful)")
                         : QStringLiteral("确定要升级列表中选定矿机的固件吗？(升级成功后将自动重启矿机)"));
        QTRY_VERIFY_WITH_TIMEOUT(
            anyRowShows(window, {QString::fromUtf8(words.upgrading), QString::fromUtf8(words.transferring)}), 30000);
        if (window.startUpgradeButton()->text() !=
            (english ? QStringLiteral("Start Upgrade") : QStringLiteral("开始升级")))
            QCOMPARE(window.startUpgradeButton()->text(),
                     english ? QStringLiteral("Upgrading") : QStringLiteral("正在升级中"));
        if (!qEnvironmentVariable("TARNIX_GUI_SCREENSHOT_DIR").isEmpty()) {
            // For the picture: most rows on their way (not a check of the test).
            const auto inProgress = [&] {
                window.pollTable();
                int n = 0;
                for (int r = 0; r < model.rowCount(); ++r) {
                    const QString w = model.cell(r, column::Status);
                    n += w == QString::fromUtf8(words.upgrading) || w == QString::fromUtf8(words.transferring);
                }
                return n;
            };
            if (!QTest::qWaitFor([&] { return inProgress() >= 4; }, 5000)) qInfo("fewer rows in progress than hoped");
        }
        saveShot(window, english ? QStringLiteral("window-upgrade.png") : QStringLiteral("window-upgrade-zh.png"));
        // The legacy miner (host 3) cannot report how its upgrade ends: the transfer's end is its word.
        const QString transferred = english ? QStringLiteral("Transferred") : QStringLiteral("已传输");
        for (int host = 1; host <= 5; ++host)
            QTRY_COMPARE_WITH_TIMEOUT(status(host), host == 3 ? transferred : QString::fromUtf8(words.upgraded), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(window.startUpgradeButton()->text(),
                                  english ? QStringLiteral("Start Upgrade") : QStringLiteral("开始升级"), 10000);
        QCOMPARE(status(6), QString::fromUtf8(words.running));
        for (int host = 1; host <= 5; ++host) QVERIFY(installedFirmware(sim, address(host)));
        QVERIFY(!installedFirmware(sim, address(6)));
        QVERIFY(prompts.messages.isEmpty());
        sim.stop();
    }

private slots:
    void english() { fromTheWindow(true, 1, {"Success", "Success", "Upgrading", "Transferring", "Running"}); }
    void chinese() { fromTheWindow(false, 2, {"成功", "升级成功", "正在升级", "传输固件", "正常运行"}); }
};

TARNIX_GUI_TEST(WindowOperationsFleetTest);

}  // namespace tarnix::guitest

#include "window_operations_fleet_test.moc"
