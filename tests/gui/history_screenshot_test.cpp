// Pictures of the history charts for the documentation, from a run against the simulated fleet:
// one real cycle gives the miners (addresses, MACs, states, readings), and four days of cycles are
// written through the fake clock from them, with the day's rhythm laid over the readings (the
// simulator's own figures do not change with time), a faulty spell and a miner switched off for a
// while. Runs only when TARNIX_GUI_SCREENSHOT_DIR names a folder (block 127.126.20.x):
//   TZ=UTC TARNIX_GUI_SCREENSHOT_DIR=docs build/tests/gui_tests HistoryScreenshotTest

#include <QComboBox>
#include <QDir>
#include <QTest>

#include <cmath>

#include "app/history_feed.h"
#include "app/tool_core.h"
#include "gui_support.h"
#include "history/history_store.h"
#include "support/minersim_harness.h"
#include "support/tool_core_internals.h"
#include "ui/charts/history_view.h"

namespace tarnix::guitest {

// initTestCase writes one history file from the simulated fleet and keeps a reader and source over
// it. fleet and miner then each show a view in English and in Chinese and save a grab of each.
class HistoryScreenshotTest : public QObject {
    Q_OBJECT
private:
    // End of the written history; clock_ is fixed here so each view's spans line up with what was
    // written.
    static constexpr int64_t kNow = 1765620000;  // 2025-12-13 10:00 UTC
    // Length of the written history, and also of the span each picture shows.
    static constexpr int64_t kDays = 4;

    testing::MinerSim sim_;
    std::unique_ptr<testing::ToolHome> home_;
    std::unique_ptr<history::HistoryReader> reader_;
    std::unique_ptr<history::LocalHistorySource> source_;
    history::FakeClock clock_{kNow};
    // The miner given the faulty spell, and the one the miner pictures show.
    std::string faulty_;

    // The span box is switched to Custom with its signals blocked, so the switch starts no query
    // of its own. showSpan then asks for the whole kDays span, and the grab waits until the answer
    // count rises past its earlier value.
    void shoot(ui::HistoryView& view, const char* fileName) {
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.spanBox()->blockSignals(true);
        view.spanBox()->setCurrentIndex(ui::HistoryView::Custom);
        view.spanBox()->blockSignals(false);
        const int answered = view.answered();
        view.showSpan(kNow - kDays * 86400, kNow);
        QVERIFY(QTest::qWaitFor([&] { return view.answered() > answered; }, 20000));
        // Events keep being processed for 200 ms after the answer, before the grab.
        QTest::qWait(200);
        const QString folder = qEnvironmentVariable("TARNIX_GUI_SCREENSHOT_DIR");
        QVERIFY(view.grab().save(QDir(folder).filePath(QString::fromLatin1(fileName))));
    }

private slots:
    void initTestCase() {
        // A skip in initTestCase skips every slot of the class.
        if (qEnvironmentVariable("TARNIX_GUI_SCREENSHOT_DIR").isEmpty()) QSKIP("TARNIX_GUI_SCREENSHOT_DIR not set");
        QVERIFY2(sim_.start(R"({"generate": {"count": 12, "first": "127.126.20.1", "mix": {"type22": 3, "type19": 1},
                                              "states": {"running": 10, "fault": 1, "off": 1}}})"),
                 sim_.output().c_str());
        home_ = std::make_unique<testing::ToolHome>(
            std::vector<std::pair<std::string, std::string>>{{"127.126.20.1", "127.126.20.12"}},
            "MinerTimeout=1000\nMinerConnections=12\nLangTypeSel=1");
        std::vector<MinerRecord> records;
        {
            ToolCore::Options options;
            options.home = home_->path();
            ToolCore core(options);
            QVERIFY(core.runOnce());
            records = ToolCoreInternals::scanner(core).records();
        }
        QCOMPARE(records.size(), size_t{12});
        const std::string path = history::historyFilePath(home_->path());
        // The store's own clock, moved to each cycle's time before that cycle is appended.
        history::FakeClock clock(kNow - kDays * 86400);
        history::HistoryStore store(path, history::HistorySettings{}, clock);
        QVERIFY(store.open());
        // The faulty spell and the switched-off miner: two that run in the simulated fleet.
        std::vector<std::string> running;
        // Only miners that report Running are picked, so the fault and shutdown spells change a
        // working miner.
        for (const MinerRecord& r : records)
            if (historyReadingOf(r).status == history::MinerStatus::Running)
                running.push_back(std::string(r.get(column::Ip)));
        QVERIFY(running.size() >= 2);
        faulty_ = running[0];
        const std::string switchedOff = running[1];
        // Seeded noise: every run writes the same figures, so the pictures repeat.
        uint32_t noise = 7;
        // One cycle every 120 s with both ends included: 4 × 86400 / 120 + 1 = 2881 cycles.
        for (int64_t t = kNow - kDays * 86400; t <= kNow; t += 120) {
            clock.set(t);
            history::CycleReading cycle = historyCycleOf(records, t);
            // The sine peaks where its phase is π/2, at (π/2 + 2) / 2π ≈ 0.57 of the day.
            const double day = std::sin((t % 86400) / 86400.0 * 2 * M_PI - 2.0);  // warmest in the afternoon
            for (size_t i = 0; i < cycle.miners.size(); ++i) {
                history::MinerReading& m = cycle.miners[i];
                noise = noise * 1103515245u + 12345u;
                // Bits 16 to 25 of the noise (>> binds tighter than &) give 0 to 1023, scaled to
                // the range -0.5 to 0.5.
                const double jitter = static_cast<double>(noise >> 16 & 1023) / 1023.0 - 0.5;
                // Hours counted back from kNow: the fault covers hours 30 to 32 before the end,
                // and the shutdown covers hours 60 to 63.
                const int64_t hour = (kNow - t) / 3600;
                if (m.address == faulty_ && hour >= 30 && hour < 33) m.status = history::MinerStatus::Fault;
                if (m.address == switchedOff && hour >= 60 && hour < 64) m.status = history::MinerStatus::Shutdown;
                const bool working = m.status == history::MinerStatus::Running;
                // Absent figures stay absent; a miner that is not Running gets 0.
                auto scale = [&](history::Figure f, double factor) {
                    if (m.figures[f]) m.figures[f] = working ? *m.figures[f] * factor : 0.0;
                };
                // With day = 1 and jitter = 0, the real-time rate becomes 0.98 of the scanned
                // value.
                scale(history::HashRateRt, 1 - 0.02 * day + 0.03 * jitter);
                scale(history::HashRateAvg, 1 - 0.02 * day + 0.005 * jitter);
                scale(history::Power, 1 + 0.015 * day);
                // The board temperature is shifted rather than scaled: ±5 over the day, plus
                // jitter.
                if (m.figures[history::HottestBoard])
                    m.figures[history::HottestBoard] = *m.figures[history::HottestBoard] + 5 * day + jitter;
                if (m.figures[history::FanSpeed])
                    m.figures[history::FanSpeed] = *m.figures[history::FanSpeed] * (1 + 0.06 * day);
            }
            QVERIFY(store.append(cycle));
        }
        // The reader and source outlive initTestCase; both slots read through source_.
        reader_ = std::make_unique<history::HistoryReader>(path);
        source_ = std::make_unique<history::LocalHistorySource>(*reader_);
    }

    void fleet() {
        // An empty address gives the fleet view.
        ui::HistoryView en(source_.get(), Language::English, {}, clock_);
        shoot(en, "history-fleet.png");
        ui::HistoryView zh(source_.get(), Language::Chinese, {}, clock_);
        shoot(zh, "history-fleet-zh.png");
    }

    void miner() {
        ui::HistoryView en(source_.get(), Language::English, faulty_, clock_);
        shoot(en, "history-miner.png");
        ui::HistoryView zh(source_.get(), Language::Chinese, faulty_, clock_);
        shoot(zh, "history-miner-zh.png");
    }
};

TARNIX_GUI_TEST(HistoryScreenshotTest);

}  // namespace tarnix::guitest

#include "history_screenshot_test.moc"
