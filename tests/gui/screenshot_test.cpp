// Pictures of the window on a fleet for the documentation. Runs only when
// TARNIX_GUI_SCREENSHOT_DIR names a folder:
//   TARNIX_GUI_SCREENSHOT_DIR=docs build/tests/gui_tests ScreenshotTest

#include <QDir>
#include <QPushButton>
#include <QTest>

#include <cstdio>

#include "fleet/ip_sections.h"
#include "gui_support.h"
#include "ui/main/miner_table_model.h"
#include "ui/main/monitor_button.h"
#include "ui/main/tarnix_tool_dlg.h"

namespace tarnix::guitest {

namespace {

// A farm of 24 miners with plausible readings.
void fillFarm(FakeFleet& fleet, bool chinese) {
    for (int i = 1; i <= 24; ++i) {
        FakeMinerState m;
        const bool fault = i % 11 == 0;
        const bool off = i % 13 == 0;
        m.status = fault ? (chinese ? "故障" : "Fault")
                   : off ? (chinese ? "关机" : "Shutdown")
                         : (chinese ? "正常运行" : "Running");
        // Every third miner is a T3S.
        m.type = i % 3 == 0 ? "T3S" : "T3";
        // The division is integer, so for i = 5, 185 / 10 gives 18 and the rate is 108.00; miners
        // that are off read 0.
        const double rate = off ? 0.0 : 90.0 + (i * 37 % 200) / 10.0;
        m.rate = QString::number(rate, 'f', 2).toStdString();
        m.temp1 = std::to_string(58 + i % 9);
        m.spdIn = std::to_string(off ? 0 : 4800 + i * 17 % 400);
        m.pool1 = "stratum+tcp://pool.example.net:3333";
        m.worker1 = "farm1." + std::to_string(i);
        char mac[32];
        // The last two bytes are i / 10 and i * 7 % 256 in hex, so i = 24 gives 02 and A8.
        std::snprintf(mac, sizeof mac, "02:1A:7C:3C:%02X:%02X", i / 10, i * 7 % 256);
        m.extra = {
            {column::MacAddr, mac},
            {column::PowerVersion, "PS3-12V"},
            {column::ErrorCode, fault ? "E0212" : ""},
            {column::UpTime, std::to_string(i % 5) + "d 0" + std::to_string(i % 10) + ":1" + std::to_string(i % 6)},
            {column::Elapsed, std::to_string(i % 5) + "d 0" + std::to_string(i % 9) + ":0" + std::to_string(i % 7)},
            {column::ThsRt, QString::number(off ? 0.0 : rate + 0.8, 'f', 2).toStdString()},
            {column::Efficiency, off ? "0" : "17.9"},
            {column::Power, off ? "0" : std::to_string(1600 + i * 13 % 120)},
            {column::VersionInfo, "2024.03.18-1120"},
            {column::ChipType0, "TC2201"},
            {column::FreqAvg, std::to_string(off ? 0 : 490 + i % 20)},
            {column::Temp2, std::to_string(64 + i % 7)},
            {column::Volt, "1320"},
            {column::SpdOut, std::to_string(off ? 0 : 4700 + i * 29 % 400)},
            {column::TaggedHashRate, "95.00"},
            {column::Performance, "Normal"},
            {column::ActivePool, "stratum+tcp://pool.example.net:3333"},
            {column::RejectRate, "0.12%"},
            {column::LastValidWork, "2024-05-02 10:41:0" + std::to_string(i % 10)},
        };
        // Each miner is keyed by its address, and the ip section written below spans .1 to .30, so
        // all 24 addresses fall inside it.
        fleet.set("127.8.20." + std::to_string(i), m);
    }
}

}  // namespace

class ScreenshotTest : public QObject {
    Q_OBJECT
private:
    // The window is built over a private home folder and the fake fleet. It waits for one
    // monitoring cycle, checks two rows, opens the pools panel and saves a grab.
    void shoot(bool chinese, const char* fileName) {
        const QString folder = qEnvironmentVariable("TARNIX_GUI_SCREENSHOT_DIR");
        // The test skips rather than fails when no folder is named, so ordinary test runs pass
        // over it.
        if (folder.isEmpty()) QSKIP("TARNIX_GUI_SCREENSHOT_DIR not set");
        testing::TempDir home;
        FakeFleet fleet;
        fillFarm(fleet, chinese);
        // LangTypeSel is written as 0 for the Chinese picture and 1 for English, alongside the
        // status language that fillFarm used.
        testing::writeFile(home.file("setting/system.ini"),
                           std::string("[SETTING]\nMinerConnections=8\nLangTypeSel=") + (chinese ? "0" : "1") + "\n");
        saveIpSections(home.file("setting/ip.ini"), {IpSection::range("127.8.20.1", "127.8.20.30", "Farm 1")});
        RecordingPrompts prompts;
        ui::WindowOptions options;
        options.core.home = home.path();
        // Queries go to the fleet captured by reference; fleet is declared before window, so it is
        // destroyed after it.
        options.core.queriesFactory = [&fleet](ToolCore&) { return std::make_unique<ForwardingQueries>(fleet); };
        options.withHttp = false;
        options.prompts = &prompts;
        ui::CTarnixToolDlg window(options);
        window.resize(1280, 640);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.monitorButton()->click();
        // Waits up to 20 seconds for the first cycle, so the farm's readings are in the table
        // before the grab.
        QTRY_VERIFY_WITH_TIMEOUT(window.cyclesFinished() >= 1, 20000);
        window.pollTable();
        // Rows 1 and 2 are checked so that selection shows in the picture.
        window.tableModel()->setData(window.tableModel()->index(1, 0), Qt::Checked, Qt::CheckStateRole);
        window.tableModel()->setData(window.tableModel()->index(2, 0), Qt::Checked, Qt::CheckStateRole);
        window.togglePanel(ui::PagePools);
        window.pollTable();
        window.refreshStatus();
        // All 24 miners must appear as rows, so a picture of a partial farm fails the test.
        QCOMPARE(window.tableModel()->rowCount(), 24);
        QVERIFY(window.grab().save(QDir(folder).filePath(QString::fromLatin1(fileName))));
        window.monitorButton()->click();
    }

private slots:
    void english() { shoot(false, "window.png"); }
    void chinese() { shoot(true, "window-zh.png"); }
};

TARNIX_GUI_TEST(ScreenshotTest);

}  // namespace tarnix::guitest

#include "screenshot_test.moc"
