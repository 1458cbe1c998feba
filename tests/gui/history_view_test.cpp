// The history charts: the fleet's and a miner's points as the store gives them, over each span,
// read on a thread that is not the window's; status changes marked, the rated rate drawn, hovering
// showing value and time, both languages, a size that fits 1366 × 768; the main window opens them.

#include <QChartView>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QLabel>
#include <QLineSeries>
#include <QPushButton>
#include <QScatterSeries>
#include <QSignalSpy>
#include <QTest>
#include <QValueAxis>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fleet/ip_sections.h"
#include "gui_support.h"
#include "history/history_source.h"
#include "history/history_store.h"
#include "ui/charts/history_view.h"
#include "ui/main/miner_table_model.h"
#include "ui/main/monitor_button.h"
#include "ui/main/tarnix_tool_dlg.h"

namespace tarnix::guitest {

namespace {

using namespace history;

constexpr int64_t kStart = 1765584000;  // 2025-12-13 00:00:00 UTC
constexpr int64_t kEnd = kStart + 8 * 86400;
constexpr int64_t kNow = kEnd - 300;

MinerStatus statusAt(int m, int64_t t) {
    return m == 0 && (t - kStart) / 3600 % 24 == 5 ? MinerStatus::Fault : MinerStatus::Running;
}

// Eight days of three miners at a 5-minute cycle.
void writeHistory(const std::string& path) {
    FakeClock clock(kStart);
    HistoryStore store(path, HistorySettings{}, clock);
    QVERIFY(store.open());
    for (int64_t t = kStart; t < kEnd; t += 300) {
        clock.set(t);
        CycleReading c;
        c.time = t;
        for (int m = 0; m < 3; ++m) {
            MinerReading r;
            r.address = "10.26.7." + std::to_string(m + 1);
            r.status = statusAt(m, t);
            r.ratedHashRate = 120;
            const double wave = (t - kStart) / 3600 % 24;
            r.figures = {100 + wave + m, 101 + wave + m, 70 + wave / 2, 6000 + m * 10, 3200 + m, 0.3};
            c.miners.push_back(r);
        }
        QVERIFY(store.append(c));
    }
}

// Answers on the query thread only when released, and says on which thread it ran.
class GatedSource : public HistorySource {
public:
    Result<std::vector<FleetPoint>, std::string> fleet(int64_t, int64_t, int64_t) override {
        std::unique_lock lock(mutex_);
        thread = std::this_thread::get_id();
        released_.wait(lock, [this] { return open_; });
        return std::vector<FleetPoint>{FleetPoint{kNow, 1, FleetTotals{10, 1000, 1, 1, 0, 0, 0}}};
    }
    Result<MinerHistory, std::string> miner(const std::string&, int64_t, int64_t, int64_t) override {
        return Unexpected(std::string("not here"));
    }
    std::string description() const override { return "gated"; }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        released_.notify_all();
    }
    std::thread::id thread;

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool open_ = false;
};

// Holds its query until the test lets it go (at most 20 s), whether told to stop or not, and says
// whether it was told.
class SlowSource : public HistorySource {
public:
    Result<std::vector<FleetPoint>, std::string> fleet(int64_t, int64_t, int64_t) override {
        std::unique_lock lock(mutex_);
        entered = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
        toldToStop = queryStopped();
        finished = true;
        changed_.notify_all();
        return std::vector<FleetPoint>{};
    }
    Result<MinerHistory, std::string> miner(const std::string&, int64_t, int64_t, int64_t) override {
        return Unexpected(std::string("not here"));
    }
    std::string description() const override { return "slow"; }
    bool waitFor(const bool& flag) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return flag; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool isFinished() {
        std::lock_guard lock(mutex_);
        return finished;
    }
    bool entered = false, finished = false, toldToStop = false;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
};

}  // namespace

class HistoryViewTest : public QObject {
    Q_OBJECT
private:
    testing::TempDir dir_;
    std::unique_ptr<HistoryReader> reader_;
    std::unique_ptr<LocalHistorySource> source_;
    FakeClock clock_{kNow};

    static bool waitShown(ui::HistoryView& view, int answered) {
        return QTest::qWaitFor([&] { return view.answered() >= answered; }, 10000);
    }

private slots:
    void initTestCase() {
        writeHistory(dir_.file("history.sqlite"));
        reader_ = std::make_unique<HistoryReader>(dir_.file("history.sqlite"));
        source_ = std::make_unique<LocalHistorySource>(*reader_);
    }

    void fleetSpansShowTheStoresPoints() {
        ui::HistoryView view(source_.get(), Language::English, {}, clock_);
        QCOMPARE(view.windowTitle(), QStringLiteral("Fleet history"));
        QVERIFY(waitShown(view, 1));
        const struct {
            int choice;
            int64_t seconds, step;
        } spans[] = {{ui::HistoryView::Day, 86400, 120},
                     {ui::HistoryView::SixHours, 6 * 3600, 60},
                     {ui::HistoryView::Week, 7 * 86400, 900},
                     {ui::HistoryView::Month, 30 * 86400, 3600}};
        int answered = view.answered();
        for (const auto& span : spans) {
            if (span.choice != ui::HistoryView::Day) {
                view.spanBox()->setCurrentIndex(span.choice);
                QVERIFY(waitShown(view, ++answered));
            }
            QCOMPARE(view.from(), kNow - span.seconds);
            QCOMPARE(view.step(), span.step);
            // From and To show the chosen span.
            QCOMPARE(view.fromEdit()->dateTime().toSecsSinceEpoch() / 60, (kNow - span.seconds) / 60);
            QCOMPARE(view.toEdit()->dateTime().toSecsSinceEpoch() / 60, kNow / 60);
            const std::vector<FleetPoint> want = reader_->fleet(view.from(), view.to(), view.step());
            QLineSeries* rate = view.series(QStringLiteral("Hash rate (TH/s)"));
            QLineSeries* fault = view.series(QStringLiteral("Fault"));
            QVERIFY(rate && fault);
            QCOMPARE(static_cast<size_t>(rate->count()), want.size());
            for (size_t i = 0; i < want.size(); i += 17) {
                QCOMPARE(rate->at(static_cast<int>(i)).x(), static_cast<qreal>(want[i].time) * 1000.0);
                QCOMPARE(rate->at(static_cast<int>(i)).y(), want[i].totals.hashRate);
                QCOMPARE(fault->at(static_cast<int>(i)).y(), want[i].totals.fault);
            }
            QVERIFY(view.stateLabel()->text().startsWith(QString::number(want.size()) + QStringLiteral(" points")));
        }
        // A custom span.
        view.showSpan(kStart + 86400, kStart + 2 * 86400);
        QVERIFY(waitShown(view, ++answered));
        QCOMPARE(static_cast<size_t>(view.series(QStringLiteral("Hash rate (TH/s)"))->count()),
                 reader_->fleet(kStart + 86400, kStart + 2 * 86400, 120).size());
    }

    void minerViewMarksStatusChangesAndTheRatedRate() {
        ui::HistoryView view(source_.get(), Language::Chinese, "10.26.7.1", clock_);
        QCOMPARE(view.windowTitle(), QStringLiteral("10.26.7.1 的历史曲线"));
        QVERIFY(waitShown(view, 1));
        view.spanBox()->setCurrentIndex(ui::HistoryView::Week);
        QVERIFY(waitShown(view, 2));
        const auto points = *reader_->miner("10.26.7.1", view.from(), view.to(), view.step());
        int intoFault = 0, intoRunning = 0;
        for (size_t i = 1; i < points.size(); ++i) {
            if (points[i].status == points[i - 1].status) continue;
            (points[i].status == MinerStatus::Fault ? intoFault : intoRunning) += 1;
        }
        QVERIFY(intoFault >= 6);
        const auto marks = view.statusMarks();
        QCOMPARE(marks.size(), size_t{4});
        QCOMPARE(marks[static_cast<size_t>(MinerStatus::Fault)]->count(), intoFault);
        QCOMPARE(marks[static_cast<size_t>(MinerStatus::Running)]->count(), intoRunning);
        // Each series is named and coloured for the status the change led to.
        QCOMPARE(marks[static_cast<size_t>(MinerStatus::Fault)]->name(), QStringLiteral("\u2192 故障"));
        QCOMPARE(marks[static_cast<size_t>(MinerStatus::Running)]->name(), QStringLiteral("\u2192 正常运行"));
        QCOMPARE(marks[static_cast<size_t>(MinerStatus::Shutdown)]->count(), 0);
        QLineSeries* rated = view.series(QStringLiteral("标称算力"));
        QVERIFY(rated && rated->isVisible());
        QCOMPARE(rated->count(), 2);
        QCOMPARE(rated->at(0).y(), 120.0);
        QCOMPARE(view.series(QStringLiteral("实时算力"))->count(), static_cast<int>(points.size()));
        QCOMPARE(view.chartViews().size(), size_t{4});
        // Hovering a point: its value with the unit, and its time.
        const QString hover = view.hoverText(view.series(QStringLiteral("实时算力")), QPointF(kNow * 1000.0, 123.456));
        QVERIFY2(hover.contains(QStringLiteral("123.5 TH/s")), qPrintable(hover));
        // The fleet's "Hash rate (TH/s)" says its unit once.
        ui::HistoryView fleet(source_.get(), Language::English, {}, clock_);
        const QString fleetHover =
            fleet.hoverText(fleet.series(QStringLiteral("Hash rate (TH/s)")), QPointF(kNow * 1000.0, 33846));
        QVERIFY2(fleetHover.startsWith(QStringLiteral("Hash rate: 33846 TH/s")), qPrintable(fleetHover));
        QVERIFY2(hover.contains(QDateTime::fromSecsSinceEpoch(kNow).toString(QStringLiteral("yyyy-MM-dd HH:mm"))),
                 qPrintable(hover));
        // Readable at 1366 × 768.
        QVERIFY(view.minimumSizeHint().width() <= 1366);
        QVERIFY(view.minimumSizeHint().height() <= 700);
        QVERIFY(view.width() <= 1366);
    }

    void queriesRunOffTheWindowThread() {
        GatedSource gated;
        ui::HistoryView view(&gated, Language::English, {}, clock_);
        // The window thread goes on while the source has not answered.
        QTest::qWait(100);
        QCOMPARE(view.answered(), 0);
        QVERIFY(view.stateLabel()->text().contains(QStringLiteral("Reading")));
        gated.release();
        QVERIFY(waitShown(view, 1));
        QVERIFY(gated.thread != std::thread::id());
        QVERIFY(gated.thread != std::this_thread::get_id());
        QCOMPARE(view.series(QStringLiteral("Hash rate (TH/s)"))->count(), 1);
        // A failure is shown, not thrown.
        ui::HistoryView miner(&gated, Language::English, "10.26.7.9", clock_);
        QVERIFY(waitShown(miner, 1));
        QVERIFY2(miner.stateLabel()->text().contains(QStringLiteral("not here")),
                 qPrintable(miner.stateLabel()->text()));
    }

    void closingAChartDuringASlowQueryReturnsAtOnce() {
        // The source outlives the test function: its query ends on the view's thread after it.
        static SlowSource slow;
        auto* view = ui::openHistoryWindow(&slow, Language::English, {}, nullptr, clock_);
        QVERIFY(slow.waitFor(slow.entered));
        // Closing the window while the source still holds the query: the window goes at once.
        QSignalSpy gone(view, &QObject::destroyed);
        QVERIFY(view->close());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(gone.count(), 1);
        QVERIFY(!slow.isFinished());  // nobody waited for it
        slow.release();
        QVERIFY(slow.waitFor(slow.finished));
        QVERIFY(slow.toldToStop);
    }

    void withoutHistoryTheViewSaysSo() {
        ui::HistoryView view(nullptr, Language::English, {}, clock_);
        QVERIFY(waitShown(view, 1));
        QVERIFY(view.stateLabel()->text().contains(QStringLiteral("No history is kept")));
    }

    // Where a line breaks: spells longer than twice the sampling step, where the sampling step is
    // the query's or the neighbours' (coarser means are no gap), and a lone point after a gap.
    void breaksAtSpellsWithoutSamples() {
        const struct {
            std::vector<int64_t> times;
            int64_t step;
            std::vector<size_t> breaks;
        } cases[] = {
            {{0, 60, 120, 180}, 60, {}},
            {{0, 60, 120, 7320, 7380, 7440}, 60, {2}},
            {{0, 60, 120, 7320, 14520, 14580}, 60, {2, 3}},  // one point between two gaps
            {{0, 60, 120, 7320}, 60, {2}},                   // a lone point after a gap, at the end
            {{0, 300, 600, 900, 960, 1020, 1080}, 60, {}},   // 5-minute means, then full resolution
            {{0, 3600, 7200, 10800, 11700, 12600}, 900, {}},
            {{0, 100}, 60, {}},
            {{0, 200}, 60, {0}},
            {{0}, 60, {}},
            {{}, 60, {}},
        };
        for (const auto& c : cases) QCOMPARE(ui::HistoryView::breaksIn(c.times, c.step), c.breaks);
    }

    // A seeded store with gaps: the tool off for 2 hours (no cycle at all), a miner not answering
    // for 1 hour, a miner's power unknown while it was shut down. The lines break there instead of
    // running straight across, and the fleet's charts shade the tool's downtime.
    void linesBreakWhereTheStoreHoldsNoSample() {
        testing::TempDir dir;
        constexpr int64_t kFrom = kStart, kOffFrom = kStart + 2 * 3600, kOffTo = kStart + 4 * 3600,
                          kTo = kStart + 6 * 3600;
        {
            FakeClock clock(kFrom);
            HistoryStore store(dir.file("history.sqlite"), HistorySettings{}, clock);
            QVERIFY(store.open());
            for (int64_t t = kFrom; t < kTo; t += 60) {
                if (t >= kOffFrom && t < kOffTo) continue;  // the tool was off
                clock.set(t);
                CycleReading c;
                c.time = t;
                for (int m = 0; m < 2; ++m) {
                    // Miner .2 does not answer from 4:30 to 5:30.
                    if (m == 1 && t >= kStart + 4 * 3600 + 1800 && t < kStart + 5 * 3600 + 1800) continue;
                    MinerReading r;
                    r.address = "10.26.8." + std::to_string(m + 1);
                    r.status = MinerStatus::Running;
                    r.figures = {100.0, 100.0, 70.0, 6000.0, 3200.0, 0.1};
                    // Miner .1 is shut down from 1:00 to 1:30: no power known.
                    if (m == 0 && t >= kStart + 3600 && t < kStart + 3600 + 1800) {
                        r.status = MinerStatus::Shutdown;
                        r.figures = {0.0, 0.0, 30.0, 0.0, std::nullopt, std::nullopt};
                    }
                    c.miners.push_back(r);
                }
                QVERIFY(store.append(c));
            }
        }
        HistoryReader reader(dir.file("history.sqlite"));
        LocalHistorySource source(reader);
        FakeClock now(kTo);

        ui::HistoryView fleet(&source, Language::English, {}, now);
        QVERIFY(waitShown(fleet, 1));
        fleet.showSpan(kFrom, kTo);
        QVERIFY(waitShown(fleet, 2));
        QCOMPARE(fleet.step(), int64_t(60));
        for (const char* name : {"Hash rate (TH/s)", "Running", "Fault"})
            QCOMPARE(fleet.runs(QString::fromLatin1(name)), 2);
        QCOMPARE(fleet.downtime().size(), size_t(1));
        QCOMPARE(fleet.downtime()[0].first, (kOffFrom - 60) * 1000.0);
        QCOMPARE(fleet.downtime()[0].second, kOffTo * 1000.0);
        // No point of any line lies inside the downtime.
        QLineSeries* rate = fleet.series(QStringLiteral("Hash rate (TH/s)"));
        for (int i = 0; i < rate->count(); ++i)
            QVERIFY(rate->at(i).x() <= (kOffFrom - 60) * 1000.0 || rate->at(i).x() >= kOffTo * 1000.0);
        // The picture for the documentation, at 1366 × 768.
        const QString folder = qEnvironmentVariable("TARNIX_GUI_SCREENSHOT_DIR");
        if (!folder.isEmpty()) {
            fleet.resize(1366, 740);
            fleet.show();
            QVERIFY(QTest::qWaitForWindowExposed(&fleet));
            fleet.grab().save(QDir(folder).filePath(QStringLiteral("history-gap.png")));
        }

        ui::HistoryView absent(&source, Language::English, "10.26.8.2", now);
        QVERIFY(waitShown(absent, 1));
        absent.showSpan(kFrom, kTo);
        QVERIFY(waitShown(absent, 2));
        QCOMPARE(absent.runs(QStringLiteral("Real-time")), 3);
        QCOMPARE(absent.runs(QStringLiteral("Power (W)")), 3);

        ui::HistoryView shutDown(&source, Language::English, "10.26.8.1", now);
        QVERIFY(waitShown(shutDown, 1));
        shutDown.showSpan(kFrom, kTo);
        QVERIFY(waitShown(shutDown, 2));
        QCOMPARE(shutDown.runs(QStringLiteral("Real-time")), 2);  // the tool's downtime only
        QCOMPARE(shutDown.runs(QStringLiteral("Power (W)")), 3);  // and the unknown power
        QCOMPARE(shutDown.statusMarks()[static_cast<size_t>(MinerStatus::Shutdown)]->count(), 1);
    }

    // A history of one point says so, and shows the point (no line can be drawn from it).
    void onePointIsSaidSo() {
        testing::TempDir dir;
        {
            FakeClock clock(kNow - 600);
            HistoryStore store(dir.file("history.sqlite"), HistorySettings{}, clock);
            QVERIFY(store.open());
            CycleReading c;
            c.time = kNow - 600;
            MinerReading r;
            r.address = "10.26.9.1";
            r.status = MinerStatus::Running;
            r.figures = {1200000.0, 1200000.0, 70.0, 6000.0, 3200.0, 0.1};
            c.miners.push_back(r);
            QVERIFY(store.append(c));
        }
        HistoryReader reader(dir.file("history.sqlite"));
        LocalHistorySource source(reader);
        ui::HistoryView view(&source, Language::English, {}, clock_);
        QVERIFY(waitShown(view, 1));
        QVERIFY2(view.stateLabel()->text().startsWith(QStringLiteral("One point so far")),
                 qPrintable(view.stateLabel()->text()));
        QLineSeries* rate = view.series(QStringLiteral("Hash rate (TH/s)"));
        QCOMPARE(rate->count(), 1);
        QVERIFY(rate->pointsVisible());
        for (QChartView* chart : view.chartViews())
            for (QAbstractAxis* axis : chart->chart()->axes(Qt::Vertical))
                QVERIFY(!static_cast<QValueAxis*>(axis)->labelFormat().contains(QLatin1Char('g')));
    }

    void theMainWindowOpensTheFleetAndAMinersHistory() {
        testing::TempDir home;
        FakeFleet fleet;
        FakeMinerState m;
        m.extra = {{column::MacAddr, "02:1A:7C:00:00:01"}};
        fleet.set("127.8.26.1", m);
        testing::writeFile(home.file("setting/system.ini"),
                           "[SETTING]\nMinerConnections=2\nLangTypeSel=1\nAutoScanInterval=1\n");
        saveIpSections(home.file("setting/ip.ini"), {IpSection::range("127.8.26.1", "127.8.26.2", "Farm")});
        RecordingPrompts prompts;
        ui::WindowOptions options;
        options.core.home = home.path();
        options.core.queriesFactory = [&fleet](ToolCore&) { return std::make_unique<ForwardingQueries>(fleet); };
        options.withHttp = false;
        options.prompts = &prompts;
        options.applyStartupOption = false;
        ui::CTarnixToolDlg window(options);
        window.resize(1366, 700);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.historyButton()->text(), QStringLiteral("History"));
        // The toolbar with its History button still fits a 1366-pixel screen.
        QVERIFY(window.historyButton()->geometry().right() <= 1366);
        window.monitorButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(window.cyclesFinished() >= 2, 20000);
        window.monitorButton()->click();
        window.pollTable();
        QCOMPARE(window.tableModel()->rowCount(), 1);
        window.historyButton()->click();
        window.openMinerHistory(0);
        const auto views = window.findChildren<ui::HistoryView*>();
        QCOMPARE(views.size(), 2);
        ui::HistoryView* miner = views[0]->address().empty() ? views[1] : views[0];
        QCOMPARE(miner->address(), std::string("127.8.26.1"));
        QVERIFY(miner->isWindow());
        // The monitoring window's own cycles are in its history.
        QVERIFY(QTest::qWaitFor([&] { return miner->answered() >= 1; }, 10000));
        QTRY_VERIFY_WITH_TIMEOUT(window.core().historyWriter()->written() >= 2, 10000);
        miner->setSpan(ui::HistoryView::Day);
        QVERIFY(QTest::qWaitFor([&] { return miner->answered() >= 2; }, 10000));
        // Both cycles are stored; the chart's 2-minute buckets put them in one point.
        const auto stored = window.core().historyReader()->miner("127.8.26.1", 0, INT64_MAX / 2, 0);
        QVERIFY(stored && stored->size() >= 2);
        QVERIFY(miner->series(QStringLiteral("Average"))->count() >= 1);
    }
};

TARNIX_GUI_TEST(HistoryViewTest);

}  // namespace tarnix::guitest

#include "history_view_test.moc"
