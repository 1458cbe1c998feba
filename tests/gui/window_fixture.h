#pragma once
// A window on a fake fleet answered in memory (no network): the program folder, the fleet, the
// recorded prompts and the window, and what the window tests do with them (show it, scan once,
// find a row, point at a cell).

#include <QPoint>
#include <QString>
#include <QTest>

#include <memory>
#include <string>

#include "fleet/ip_sections.h"
#include "gui_support.h"
#include "ui/main/miner_table_model.h"
#include "ui/main/miner_table_view.h"
#include "ui/main/monitor_button.h"
#include "ui/main/tarnix_tool_dlg.h"

namespace tarnix::guitest {

struct FakeFleetWindow {
    testing::TempDir home;
    FakeFleet fleet;
    RecordingPrompts prompts;
    std::unique_ptr<ui::CTarnixToolDlg> window;

    // setting/system.ini: "[SETTING]\nMinerConnections=8\n" and `settingLines`; the one IP section
    // first..last when given; then the window (not shown yet). `applyStartupOption`: whether
    // OnStartupSel acts as at a real start; `startMonitoring`: as --monitor.
    void openWindow(const std::string& settingLines, const std::string& first = {}, const std::string& last = {},
                    bool applyStartupOption = false, bool startMonitoring = false) {
        // The test's own lines first: the first value of a key counts.
        testing::writeFile(home.file("setting/system.ini"), "[SETTING]\n" + settingLines + "\nMinerConnections=8\n");
        if (!first.empty()) saveIpSections(home.file("setting/ip.ini"), {IpSection::range(first, last, "test")});
        ui::WindowOptions options;
        options.core.home = home.path();
        options.core.queriesFactory = [this](ToolCore&) { return std::make_unique<ForwardingQueries>(fleet); };
        options.withHttp = false;
        options.prompts = &prompts;
        options.applyStartupOption = applyStartupOption;
        options.startMonitoring = startMonitoring;
        window = std::make_unique<ui::CTarnixToolDlg>(options);
    }
    void show() {
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }
    // One scan cycle through the monitor button (on, a cycle more, off), then the table polled.
    void scanOnce() {
        const uint64_t before = window->cyclesFinished();
        window->monitorButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(window->cyclesFinished() > before, 20000);
        window->monitorButton()->click();
        window->pollTable();
    }
    ui::MinerTableModel& model() { return *window->tableModel(); }
    int rowOf(const QString& address) {
        for (int r = 0; r < model().rowCount(); ++r)
            if (model().address(r) == address) return r;
        return -1;
    }
    QPoint cellCentre(int row, int id) {
        return window->tableView()->visualRect(model().index(row, model().columnOf(id))).center();
    }
};

}  // namespace tarnix::guitest
