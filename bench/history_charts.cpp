// The window's history charts over 30 days: how long the window thread is held at once while a
// chart window reads and draws a month (the target: no wait over 50 ms). A store of 30 days at a
// 60 s cycle (20 miners: the charts' work depends on the points drawn, about 720 per line, not on
// the fleet's size; the reading runs on the view's own thread) is written through the fake clock;
// then a fleet view and a miner view switch to 30 days while a 1 ms timer measures the longest gap
// between its ticks on the window thread. Offscreen.
//   build-bench/bench/history_charts (scripts/bench.sh history runs it after history_bench)

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "history/history_store.h"
#include "ui/charts/history_view.h"

using namespace tarnix;

namespace {

constexpr int64_t kStart = 1767225600;  // 2026-01-01 00:00:00 UTC
constexpr int64_t kEnd = kStart + 30 * 86400;

std::string writeMonth() {
    const std::string folder = (std::filesystem::temp_directory_path() / "tarnix-history-chart-bench").string();
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/month.sqlite";
    if (std::filesystem::exists(path)) return path;
    history::FakeClock clock(kStart);
    history::HistoryStore store(path, history::HistorySettings{}, clock);
    if (!store.open()) return path;
    for (int64_t t = kStart; t < kEnd; t += 60) {
        clock.set(t);
        history::CycleReading c;
        c.time = t;
        for (int m = 0; m < 20; ++m) {
            history::MinerReading r;
            r.address = "10.0.0." + std::to_string(m + 1);
            r.status = (t / 3600 + m) % 97 == 0 ? history::MinerStatus::Fault : history::MinerStatus::Running;
            const double day = std::sin(static_cast<double>(t % 86400) / 86400.0 * 6.283);
            r.figures = {
                110 + 3 * day + (t % 7) * 0.1, 110 + 2 * day, 70 + 5 * day, 6000 + 200 * day, 3300 + 30 * day, 0.3};
            r.ratedHashRate = 112;
            c.miners.push_back(r);
        }
        store.append(c);
    }
    store.upkeep(kEnd);
    return path;
}

// Opens a view, switches it to 30 days and returns the longest window-thread gap (ms) until the
// month is drawn.
double longestGap(history::HistorySource& source, const std::string& address, history::FakeClock& clock) {
    ui::HistoryView view(&source, Language::English, address, clock);
    view.show();
    QElapsedTimer wait;
    wait.start();
    while (view.answered() < 1 && wait.elapsed() < 20000) QApplication::processEvents(QEventLoop::AllEvents, 5);
    QElapsedTimer tick;
    double longest = 0;
    QTimer timer;
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        longest = std::max(longest, static_cast<double>(tick.nsecsElapsed()) / 1e6);
        tick.restart();
    });
    tick.start();
    timer.start();
    view.spanBox()->setCurrentIndex(ui::HistoryView::Month);
    wait.restart();
    while (view.answered() < 2 && wait.elapsed() < 20000) QApplication::processEvents(QEventLoop::AllEvents, 5);
    // The repaint of the new points.
    QElapsedTimer after;
    after.start();
    while (after.elapsed() < 300) QApplication::processEvents(QEventLoop::AllEvents, 5);
    view.grab();
    timer.stop();
    return longest;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const std::string path = writeMonth();
    history::HistoryReader reader(path);
    history::LocalHistorySource source(reader);
    history::FakeClock clock(kEnd);
    const double fleet = longestGap(source, {}, clock);
    const double miner = longestGap(source, "10.0.0.7", clock);
    std::printf("history charts, 30 days: longest window-thread gap %.1f ms (fleet view), %.1f ms (miner view)\n",
                fleet, miner);
    return fleet <= 50 && miner <= 50 ? 0 : 1;
}
