#pragma once
// The history in charts: the fleet (hash rate, power, miners by status) or one miner (hash rate
// against its rated rate with its status changes marked, hottest board, fan, power) over 6 h,
// 24 h, 7 d, 30 d or a chosen span. The source is read on a query thread of the view's own; the
// window thread only puts the points into the series. Hovering a line shows its value and time.
// A line breaks where the store holds no sample (a spell longer than twice the sampling step, or a
// figure the miner did not report) instead of being drawn straight across; on the fleet's charts
// those spells are the tool's own downtime and are shaded.

#include <QPointF>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/text_table.h"
#include "history/clock.h"
#include "history/history_source.h"

class QAreaSeries;
class QChart;
class QChartView;
class QComboBox;
class QDateTimeAxis;
class QDateTimeEdit;
class QLabel;
class QLineSeries;
class QPushButton;
class QScatterSeries;
class QValueAxis;

namespace tarnix::ui {

// One job at a time on a thread of its own; a job posted while another waits replaces it (only the
// latest query matters). The destructor never waits: it stops the job that runs (its queries see
// history::queryStopped()) and leaves the thread to end by itself, so closing a chart never holds
// up the window thread behind a slow server.
class QueryRunner {
public:
    QueryRunner();
    ~QueryRunner();
    QueryRunner(const QueryRunner&) = delete;
    QueryRunner& operator=(const QueryRunner&) = delete;
    // The job runs on the thread; it may be stopped half-way (it then hands nothing back).
    void post(std::function<void()> job);

    // What the thread shares with its owner (it outlives the owner when a job still runs).
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::function<void()> pending;
        bool stopping = false;
        std::atomic<bool> stop{false};  // the running job's stop flag
    };

private:
    std::shared_ptr<Shared> shared_;
};

class HistoryView : public QWidget {
    Q_OBJECT
public:
    enum SpanChoice : int { SixHours = 0, Day, Week, Month, Custom };

    // The fleet when `address` is empty, else that miner. `source` may be null (no history kept)
    // and must outlive the view.
    HistoryView(history::HistorySource* source, Language lang, std::string address,
                const history::Clock& clock = history::systemClock(), QWidget* parent = nullptr);
    ~HistoryView() override;

    void setSpan(int choice);
    // A custom span (seconds since 1970).
    void showSpan(int64_t from, int64_t to);
    int64_t from() const { return from_; }
    int64_t to() const { return to_; }
    int64_t step() const { return step_; }
    // A step that gives at most about 720 points over `seconds`, at least a minute.
    static int64_t stepFor(int64_t seconds);
    // Where a line breaks among points at `times` (ascending) read at `step`: the indices i with no
    // line from point i to i + 1, because the spell between them is longer than twice the sampling
    // step there (the query's step, or the spacing of the neighbouring points where the store keeps
    // coarser means).
    static std::vector<size_t> breaksIn(const std::vector<int64_t>& times, int64_t step);

    // What a hover shows for a point of a series: its value with the series' unit and its time.
    QString hoverText(const QLineSeries* series, const QPointF& point) const;

    // Tests look at these.
    QComboBox* spanBox() const { return spanBox_; }
    QDateTimeEdit* fromEdit() const { return fromEdit_; }
    QDateTimeEdit* toEdit() const { return toEdit_; }
    QLabel* stateLabel() const { return state_; }
    const std::vector<QChartView*>& chartViews() const { return views_; }
    QLineSeries* series(const QString& name) const;
    // The pieces a line is drawn in (0 when it has no point).
    int runs(const QString& name) const;
    // The spells without fleet data, shaded on the fleet's charts (milliseconds since 1970).
    const std::vector<std::pair<qreal, qreal>>& downtime() const { return downtime_; }
    std::vector<QScatterSeries*> statusMarks() const { return marks_; }
    int answered() const { return answered_; }
    const std::string& address() const { return address_; }

signals:
    // A query's points are in the charts (or its failure is shown).
    void shown();

private:
    struct Result;
    void query();
    void present(const Result& result);
    QChartView* addChart(const QString& title, const QString& axisTitle, int ticks = 7);
    QLineSeries* addLine(QChartView* view, const QString& name, const QColor& color,
                         Qt::PenStyle style = Qt::SolidLine);
    void updateAxes();

    history::HistorySource* source_;
    Language lang_;
    std::string address_;
    const history::Clock& clock_;
    int64_t from_ = 0, to_ = 0, step_ = 0;
    uint64_t generation_ = 0;  // the query whose answer is wanted
    int answered_ = 0;

    QComboBox* spanBox_ = nullptr;
    QDateTimeEdit* fromEdit_ = nullptr;
    QDateTimeEdit* toEdit_ = nullptr;
    QPushButton* showButton_ = nullptr;
    QLabel* state_ = nullptr;
    std::vector<QChartView*> views_;
    std::vector<QLineSeries*> lines_;
    // Per line the series of its second and later pieces (same pen, no legend entry).
    std::vector<std::vector<QLineSeries*>> pieces_;
    std::vector<QAreaSeries*> downtimeAreas_;  // one per fleet chart
    std::vector<std::pair<qreal, qreal>> downtime_;
    std::vector<QScatterSeries*> marks_;
    QLineSeries* rated_ = nullptr;
    // Whether the view still takes answers: a job hands its result over under the mutex, and the
    // view says it is gone under it (a result posted before that is dropped with the view).
    struct Presence {
        std::mutex mutex;
        bool alive = true;
    };
    std::shared_ptr<Presence> presence_ = std::make_shared<Presence>();
    QueryRunner runner_;  // last: its job is stopped before the widgets go
};

// The view in a window of its own (Qt::Window), deleted when closed.
HistoryView* openHistoryWindow(history::HistorySource* source, Language lang, const std::string& address,
                               QWidget* parent, const history::Clock& clock = history::systemClock());

}  // namespace tarnix::ui
