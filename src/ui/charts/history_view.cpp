/*
 * Shows a miner's or the whole fleet's history as Qt charts, with the database query run off the
 * window thread. An empty address builds the fleet layout: hash rate, power in kW and miners by
 * status, each with a shaded band for spells without samples. A non-empty address builds the miner
 * layout: hash rate with average, rated line and status-change marks, plus hottest board, fan and
 * power. A span choice or the Show button sets from_/to_ and calls query(). query() posts a job to
 * QueryRunner; the job cuts the samples into pieces at gaps (breaksIn), then queues present() back
 * on the window thread. present() drops answers whose generation is stale, then fills the series,
 * the extra piece series and the axes.
 */
#include "ui/charts/history_view.h"

#include <QAreaSeries>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QCursor>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QDateTimeEdit>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QPushButton>
#include <QScatterSeries>
#include <QToolTip>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "diagnostics/crash_handler.h"
#include "ui/common/ui_text.h"

namespace tarnix::ui {

// --- QueryRunner ---

QueryRunner::QueryRunner() : shared_(std::make_shared<Shared>()) {
    // The thread holds the shared state, never the runner: it may run on after the runner is gone.
    std::thread thread = tarnix::startThread([shared = shared_] {
        // The lock is held while waiting and released only while a job runs. post can therefore
        // replace the pending job at any moment, and only the last job posted before the thread
        // wakes is run.
        std::unique_lock lock(shared->mutex);
        for (;;) {
            // The predicate guards against spurious wake-ups; stopping is checked first, so a job
            // still pending at destruction never starts.
            shared->wake.wait(lock, [&] { return shared->stopping || shared->pending; });
            if (shared->stopping) return;
            // Clearing pending keeps the wait predicate from firing again for the job now taken.
            std::function<void()> job = std::move(shared->pending);
            shared->pending = nullptr;
            lock.unlock();
            // Points history::currentQueryStop at this runner's stop flag for the length of the
            // job and clears it afterwards. The destructor sets that flag while a job may still be
            // running.
            history::currentQueryStop = &shared->stop;
            try {
                job();
            } catch (const std::exception& e) {
                // Never out of the thread: the chart shows no answer for this query.
                Log(2, "History chart query failed: %s", e.what());
            } catch (...) {
                Log(2, "History chart query failed");
            }
            history::currentQueryStop = nullptr;
            job = nullptr;  // what the job holds goes on this thread
            lock.lock();
        }
    });
    // Detached, not joined: the destructor does not wait for a running query, and the thread ends
    // when it next sees stopping.
    thread.detach();
}

// stopping and the dropped pending job are set under the mutex, so the woken thread returns
// instead of taking another job. stop is set for a job already in progress.
QueryRunner::~QueryRunner() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        shared_->pending = nullptr;
    }
    shared_->stop = true;
    shared_->wake.notify_all();
}

// Replaces any job not yet started; a job already running is not interrupted and finishes first.
void QueryRunner::post(std::function<void()> job) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->pending = std::move(job);
    }
    shared_->wake.notify_one();
}

// --- HistoryView ---

namespace {

using history::Figure;
using history::MinerStatus;

const QColor kRunning(0x2e, 0x9e, 0x44), kFault(0xd6, 0x27, 0x28), kShutdown(0x7f, 0x7f, 0x7f),
    kOther(0xff, 0x9f, 0x1c), kFirst(0x1f, 0x77, 0xb4), kSecond(0xff, 0x7f, 0x0e);

// Chart x values are epoch milliseconds, while the store's times are seconds: 60 s becomes 60000.
qreal msOf(int64_t t) { return static_cast<qreal>(t) * 1000.0; }

// Other, and any value outside the four cases, falls through to the "other" text.
QString statusText(MinerStatus s, Language lang) {
    switch (s) {
        case MinerStatus::Running:
            return uiText(TextId::WordRunning, lang);
        case MinerStatus::Fault:
            return uiText(TextId::WordFault, lang);
        case MinerStatus::Shutdown:
            return uiText(TextId::WordShutdown, lang);
        case MinerStatus::Other:
            break;
    }
    return uiText(TextId::UiHistoryOther, lang);
}

}  // namespace

// What the query thread hands to the window thread: plain points, no widget.
struct HistoryView::Result {
    // Compared with generation_ in present(); a mismatch means a newer query was started after
    // this one.
    uint64_t generation = 0;
    bool ok = false;
    QString error;
    // In the order of lines_: each line in pieces, broken where the store holds no sample.
    std::vector<std::vector<QList<QPointF>>> lines;
    std::vector<std::pair<qreal, qreal>> gaps;  // the fleet's spells without samples
    std::vector<QList<QPointF>> marks;          // per status: where the miner changed to it
    std::optional<double> rated;
    // Sample count of the answer, used only for the state line.
    size_t points = 0;
};

// Returns each index i where the spell from times[i] to times[i+1] is a gap, i.e. longer than
// twice the local sampling step. Example with step 60 and times 0, 60, 120, 600, 660: spell 2
// lasts 480. Its neighbours are spells 0, 1 and 3 (60 each), so local is 60 and sampling is 60.
// Since 480 > 120, index 2 is returned.
std::vector<size_t> HistoryView::breaksIn(const std::vector<int64_t>& times, int64_t step) {
    const size_t n = times.size();
    // One flag per spell between neighbouring times; none for zero or one sample.
    std::vector<char> broken(n > 0 ? n - 1 : 0, 0);
    // The sampling step at spell i: the usual spacing of the neighbouring spells (up to two on
    // each side; older data is kept as coarser means, and a change of resolution is no gap), never
    // less than the query's step. The upper middle value, so that a coarser neighbourhood does not
    // break every point; a second look leaves out the spells found to be gaps, so that a lone
    // point after a gap is not joined to the line across it.
    const auto isGap = [&](size_t i, bool skipGaps) {
        // At most two spells before and two after i.
        int64_t around[4];
        size_t count = 0;
        const auto take = [&](size_t j) {
            if (!(skipGaps && broken[j])) around[count++] = times[j + 1] - times[j];
        };
        for (size_t j = i >= 2 ? i - 2 : 0; j < i; ++j) take(j);
        // j + 1 < n keeps times[j + 1] inside the vector near the end.
        for (size_t j = i + 1; j <= i + 2 && j + 1 < n; ++j) take(j);
        // At most four values: an insertion sort.
        for (size_t a = 1; a < count; ++a)
            for (size_t b = a; b > 0 && around[b - 1] > around[b]; --b) std::swap(around[b - 1], around[b]);
        // count / 2 picks the upper of the two middle values when count is even: with four values,
        // index 2.
        const int64_t local = count > 0 ? around[count / 2] : 0;
        // A step of zero or less is raised to 1, so a sampling of 0 cannot turn every spell into a
        // gap.
        const int64_t sampling = std::max<int64_t>(std::max<int64_t>(step, 1), local);
        return times[i + 1] - times[i] > 2 * sampling;
    };
    // First pass: every spell judged with all its neighbours.
    for (size_t i = 0; i + 1 < n; ++i) broken[i] = isGap(i, false);
    std::vector<size_t> out;
    for (size_t i = 0; i + 1 < n; ++i)
        if (broken[i] || isGap(i, true)) out.push_back(i);
    return out;
}

namespace {

// Points into pieces: a new piece after each break, and (for a miner's figures) where a point has
// no value.
struct PieceBuilder {
    std::vector<QList<QPointF>> pieces;
    bool open = false;
    // After cut(), the next point opens a new piece; consecutive adds without a cut extend the
    // same piece.
    void add(qreal x, double y) {
        if (!open) pieces.emplace_back();
        pieces.back().append({x, y});
        open = true;
    }
    void cut() { open = false; }
};

}  // namespace

// Picks the smallest step giving at most 720 points over the span. For 24 h (86400 s), 60 × 720 =
// 43200 is too short and 120 × 720 = 86400 fits, so 120. For 30 days, 3600. Anything longer than
// 720 days still gets 86400.
int64_t HistoryView::stepFor(int64_t seconds) {
    static const int64_t steps[] = {60, 120, 300, 600, 900, 1800, 3600, 7200, 21600, 43200, 86400};
    for (const int64_t s : steps)
        if (s * 720 >= seconds) return s;
    return 86400;
}

// Which layout is built depends only on whether address is empty, and the order of addLine calls
// fixes the line indices the query job fills. Fleet: hash rate, power, running, fault, shutdown,
// other, matching its values array. Miner: real-time, average, rated, hottest board, fan, power,
// matching lineFigures and index 2 for the rated line.
HistoryView::HistoryView(history::HistorySource* source, Language lang, std::string address,
                         const history::Clock& clock, QWidget* parent)
    : QWidget(parent), source_(source), lang_(lang), address_(std::move(address)), clock_(clock) {
    setFont(windowFont(lang));
    setWindowTitle(address_.empty() ? uiText(TextId::UiHistoryFleetTitle, lang)
                                    : formatText(TextId::UiHistoryMinerTitle, lang, fromStd(address_)));
    auto* layout = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    spanBox_ = new QComboBox(this);
    spanBox_->setObjectName(QStringLiteral("historySpan"));
    for (TextId id : {TextId::UiHistorySpan6h, TextId::UiHistorySpan24h, TextId::UiHistorySpan7d,
                      TextId::UiHistorySpan30d, TextId::UiHistorySpanCustom})
        spanBox_->addItem(uiText(id, lang));
    fromEdit_ = new QDateTimeEdit(this);
    toEdit_ = new QDateTimeEdit(this);
    for (QDateTimeEdit* edit : {fromEdit_, toEdit_}) {
        edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm"));
        edit->setCalendarPopup(true);
        edit->setEnabled(false);
    }
    showButton_ = new QPushButton(uiText(TextId::UiHistoryShow, lang), this);
    showButton_->setEnabled(false);
    state_ = new QLabel(this);
    bar->addWidget(spanBox_);
    bar->addWidget(new QLabel(uiText(TextId::UiHistoryFrom, lang), this));
    bar->addWidget(fromEdit_);
    bar->addWidget(new QLabel(uiText(TextId::UiHistoryTo, lang), this));
    bar->addWidget(toEdit_);
    bar->addWidget(showButton_);
    bar->addWidget(state_, 1);
    layout->addLayout(bar);

    auto* grid = new QGridLayout;
    layout->addLayout(grid, 1);
    if (address_.empty()) {
        QChartView* rate = addChart(uiText(TextId::UiHistoryHashRate, lang), QStringLiteral("TH/s"));
        addLine(rate, uiText(TextId::UiHistoryHashRate, lang), kFirst);
        QChartView* power = addChart(uiText(TextId::UiHistoryPowerKw, lang), QStringLiteral("kW"));
        addLine(power, uiText(TextId::UiHistoryPowerKw, lang), kSecond);
        QChartView* status = addChart(uiText(TextId::UiHistoryMinersByStatus, lang), QString());
        addLine(status, uiText(TextId::WordRunning, lang), kRunning);
        addLine(status, uiText(TextId::WordFault, lang), kFault);
        addLine(status, uiText(TextId::WordShutdown, lang), kShutdown);
        addLine(status, uiText(TextId::UiHistoryOther, lang), kOther);
        grid->addWidget(rate, 0, 0, 1, 2);
        grid->addWidget(power, 1, 0);
        grid->addWidget(status, 1, 1);
        // The tool's own downtime: fleet samples exist only while it monitors.
        for (QChartView* view : {rate, power, status}) {
            // The edge series gets its outline from present(), once the value axis range is known;
            // the base series stays a flat line at the bottom.
            auto* edge = new QLineSeries(this);
            auto* base = new QLineSeries(this);
            auto* area = new QAreaSeries(edge, base);
            area->setName(uiText(TextId::UiHistoryNoSamples, lang));
            area->setPen(Qt::NoPen);
            area->setBrush(QColor(0x9e, 0x9e, 0x9e, 60));
            view->chart()->addSeries(area);
            for (QAbstractAxis* axis : view->chart()->axes()) area->attachAxis(axis);
            downtimeAreas_.push_back(area);
        }
    } else {
        QChartView* rate = addChart(uiText(TextId::UiHistoryHashRate, lang), QStringLiteral("TH/s"));
        addLine(rate, uiText(TextId::UiHistoryRealTime, lang), kFirst);
        addLine(rate, uiText(TextId::UiHistoryAverage, lang), kSecond);
        rated_ = addLine(rate, uiText(TextId::UiHistoryRated, lang), kShutdown, Qt::DashLine);
        // One series per status a change can lead to, in the order of MinerStatus (marks_[status]).
        for (MinerStatus s : {MinerStatus::Other, MinerStatus::Running, MinerStatus::Fault, MinerStatus::Shutdown}) {
            auto* mark = new QScatterSeries(this);
            // The legend names the status a change led to: "→ Fault".
            mark->setName(QStringLiteral("\u2192 ") + statusText(s, lang));
            mark->setColor(s == MinerStatus::Running    ? kRunning
                           : s == MinerStatus::Fault    ? kFault
                           : s == MinerStatus::Shutdown ? kShutdown
                                                        : kOther);
            mark->setMarkerSize(10);
            rate->chart()->addSeries(mark);
            for (QAbstractAxis* axis : rate->chart()->axes()) mark->attachAxis(axis);
            // Hovering a mark shows the status it changed to and the time, using lang_ since the
            // lambda outlives the constructor's argument.
            connect(mark, &QScatterSeries::hovered, this, [this, s](const QPointF& point, bool on) {
                if (!on) return QToolTip::hideText();
                QToolTip::showText(QCursor::pos(), uiText(TextId::UiHistoryStatusChange, lang_) + QStringLiteral(": ") +
                                                       statusText(s, lang_) + QLatin1Char('\n') +
                                                       QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(point.x()))
                                                           .toString(QStringLiteral("yyyy-MM-dd HH:mm")));
            });
            marks_.push_back(mark);
        }
        // Four time ticks on the narrower charts of the lower row.
        QChartView* board = addChart(uiText(TextId::UiHistoryHottestBoard, lang), QStringLiteral("°C"), 4);
        addLine(board, uiText(TextId::UiHistoryHottestBoard, lang), kFault);
        QChartView* fan = addChart(uiText(TextId::UiHistoryFan, lang), QStringLiteral("RPM"), 4);
        addLine(fan, uiText(TextId::UiHistoryFan, lang), kFirst);
        QChartView* power = addChart(uiText(TextId::UiHistoryPowerW, lang), QStringLiteral("W"), 4);
        addLine(power, uiText(TextId::UiHistoryPowerW, lang), kSecond);
        // The hash rate across the top (its legend names the status changes), the rest below.
        grid->addWidget(rate, 0, 0, 1, 3);
        grid->addWidget(board, 1, 0);
        grid->addWidget(fan, 1, 1);
        grid->addWidget(power, 1, 2);
    }

    // Every index change of the span box goes through setSpan, which queries for the preset spans.
    connect(spanBox_, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int i) { setSpan(i); });
    connect(showButton_, &QPushButton::clicked, this,
            [this] { showSpan(fromEdit_->dateTime().toSecsSinceEpoch(), toEdit_->dateTime().toSecsSinceEpoch()); });
    // Readable at 1366 × 768: the charts share what is left below the span bar.
    resize(1280, 720);
    // setSpan(Day) fills the span and starts the first query. The index is then set with signals
    // blocked; otherwise currentIndexChanged would call setSpan again and run a second query.
    setSpan(Day);
    spanBox_->blockSignals(true);
    spanBox_->setCurrentIndex(Day);
    spanBox_->blockSignals(false);
}

// The job checks alive under this same mutex before queueing present(), so once this returns no
// running job queues a new call into the destroyed view.
HistoryView::~HistoryView() {
    // A job that is still running hands nothing over from now on.
    std::lock_guard lock(presence_->mutex);
    presence_->alive = false;
}

// Every chart is recorded in views_. updateAxes and present walk views_, and present assumes
// views_.front() is the hash-rate chart created first.
QChartView* HistoryView::addChart(const QString& title, const QString& axisTitle, int ticks) {
    auto* chart = new QChart;
    chart->setTitle(title);
    chart->setTitleFont(windowFont(lang_));
    chart->legend()->setAlignment(Qt::AlignBottom);
    chart->legend()->setMarkerShape(QLegend::MarkerShapeFromSeries);
    QFont legendFont = windowFont(lang_);
    legendFont.setPointSizeF(legendFont.pointSizeF() * 0.9);
    chart->legend()->setFont(legendFont);
    chart->setMargins(QMargins(4, 4, 4, 4));
    auto* x = new QDateTimeAxis(chart);
    x->setTickCount(ticks);
    auto* y = new QValueAxis(chart);
    y->setTitleText(axisTitle);
    y->setLabelFormat(QStringLiteral("%g"));
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);
    auto* view = new QChartView(chart, this);
    view->setRenderHint(QPainter::Antialiasing);
    view->setMinimumSize(380, 220);
    views_.push_back(view);
    return view;
}

// lines_ and pieces_ grow together, so pieces_[i] always holds the extra piece series of
// lines_[i], and r.lines uses the same index.
QLineSeries* HistoryView::addLine(QChartView* view, const QString& name, const QColor& color, Qt::PenStyle style) {
    auto* line = new QLineSeries(this);
    line->setName(name);
    QPen pen(color);
    pen.setWidthF(1.6);
    pen.setStyle(style);
    line->setPen(pen);
    view->chart()->addSeries(line);
    for (QAbstractAxis* axis : view->chart()->axes()) line->attachAxis(axis);
    connect(line, &QLineSeries::hovered, this, [this, line](const QPointF& point, bool on) {
        if (!on) return QToolTip::hideText();
        QToolTip::showText(QCursor::pos(), hoverText(line, point));
    });
    lines_.push_back(line);
    pieces_.emplace_back();
    return line;
}

// Counts the drawn runs of the named line: its main series plus each extra piece series that has
// points. Example: main with points, two extras, one cleared: 2. Returns 0 for an unknown name.
int HistoryView::runs(const QString& name) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i]->name() != name) continue;
        int n = lines_[i]->count() > 0 ? 1 : 0;
        for (const QLineSeries* piece : pieces_[i]) n += piece->count() > 0 ? 1 : 0;
        return n;
    }
    return 0;
}

// The first line with that name, or null; piece series are not in lines_, so they are never
// returned.
QLineSeries* HistoryView::series(const QString& name) const {
    for (QLineSeries* line : lines_)
        if (line->name() == name) return line;
    return nullptr;
}

// The unit is the vertical axis title of the chart that holds the series. Decimals depend on
// magnitude: 1000 and up none, 100 and up one, below that two; 150.26 is shown as "150.3".
QString HistoryView::hoverText(const QLineSeries* series, const QPointF& point) const {
    QString unit;
    for (const QChartView* view : views_) {
        // QList::contains takes the non-const pointer type, hence the cast; nothing is modified.
        if (!view->chart()->series().contains(const_cast<QLineSeries*>(series))) continue;
        for (const QAbstractAxis* axis : view->chart()->axes(Qt::Vertical)) unit = axis->titleText();
    }
    const double value = point.y();
    const int decimals = std::fabs(value) >= 1000 ? 0 : std::fabs(value) >= 100 ? 1 : 2;
    // The unit once: "Hash rate: 33846 TH/s", not "Hash rate (TH/s): 33846 TH/s".
    QString name = series->name();
    const QString inName = QStringLiteral(" (") + unit + QLatin1Char(')');
    if (!unit.isEmpty() && name.endsWith(inName)) name.chop(inName.size());
    return name + QStringLiteral(": ") + QString::number(value, 'f', decimals) +
           (unit.isEmpty() ? QString() : QStringLiteral(" ") + unit) + QLatin1Char('\n') +
           QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(point.x())).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// A custom choice only unlocks the edits and shows the current span, with no query until Show is
// pressed. The preset choices take their span back from the clock's now. The clamp keeps an index
// outside 0…3 inside the table.
void HistoryView::setSpan(int choice) {
    const bool custom = choice == Custom;
    fromEdit_->setEnabled(custom);
    toEdit_->setEnabled(custom);
    showButton_->setEnabled(custom);
    if (custom) {
        fromEdit_->setDateTime(QDateTime::fromSecsSinceEpoch(from_));
        toEdit_->setDateTime(QDateTime::fromSecsSinceEpoch(to_));
        return;
    }
    static const int64_t seconds[] = {6 * 3600, 86400, 7 * 86400, 30 * 86400};
    const int64_t now = clock_.now();
    from_ = now - seconds[std::clamp(choice, 0, 3)];
    to_ = now;
    // From and To show the span of the choice (a starting point for a custom one).
    fromEdit_->setDateTime(QDateTime::fromSecsSinceEpoch(from_));
    toEdit_->setDateTime(QDateTime::fromSecsSinceEpoch(to_));
    query();
}

// Reversed bounds are swapped. The box moves to Custom with signals blocked so setSpan does not
// run and overwrite from_/to_; the edits are enabled directly instead.
void HistoryView::showSpan(int64_t from, int64_t to) {
    if (from > to) std::swap(from, to);
    from_ = from;
    to_ = to;
    spanBox_->blockSignals(true);
    spanBox_->setCurrentIndex(Custom);
    spanBox_->blockSignals(false);
    for (QWidget* w : std::initializer_list<QWidget*>{fromEdit_, toEdit_, showButton_}) w->setEnabled(true);
    fromEdit_->setDateTime(QDateTime::fromSecsSinceEpoch(from_));
    toEdit_->setDateTime(QDateTime::fromSecsSinceEpoch(to_));
    query();
}

// The time axes change at once, before the answer arrives. Each call takes a new generation, so
// present() ignores any earlier query's answer. Without a source, nothing is posted, but answered_
// and shown() still signal a finished query.
void HistoryView::query() {
    step_ = stepFor(to_ - from_);
    updateAxes();
    const uint64_t generation = ++generation_;
    if (source_ == nullptr) {
        state_->setText(uiText(TextId::UiHistoryNone, lang_));
        ++answered_;
        emit shown();
        return;
    }
    state_->setText(uiText(TextId::UiHistoryLoading, lang_));
    // The job gets copies of the span, step, address and line count, so a later query changing the
    // members cannot alter a job already posted.
    const int64_t from = from_, to = to_, step = step_;
    const std::string address = address_;
    const size_t lineCount = lines_.size();
    history::HistorySource* source = source_;
    runner_.post([this, presence = presence_, generation, from, to, step, address, lineCount, source] {
        Result r;
        r.generation = generation;
        r.lines.resize(lineCount);
        std::string error;
        // The fleet branch and the miner branch both cut all lines at each break. Only the fleet
        // branch records gaps for the shaded bands.
        if (address.empty()) {
            auto fleet = source->fleet(from, to, step);
            r.ok = fleet.has_value();
            if (!fleet) error = std::move(fleet).error();
            const std::vector<history::FleetPoint> points =
                std::move(fleet).value_or(std::vector<history::FleetPoint>{});
            std::vector<int64_t> times;
            times.reserve(points.size());
            for (const history::FleetPoint& p : points) times.push_back(p.time);
            // The breaks come in ascending order, so one index (nextBreak) walks them alongside
            // the points.
            const std::vector<size_t> breaks = breaksIn(times, step);
            std::vector<PieceBuilder> lines(r.lines.size());
            size_t nextBreak = 0;
            for (size_t i = 0; i < points.size(); ++i) {
                const history::FleetPoint& p = points[i];
                const qreal x = msOf(p.time);
                const double values[] = {p.totals.hashRate, p.totals.power / 1000.0, p.totals.running,
                                         p.totals.fault,    p.totals.shutdown,       p.totals.other};
                // Lines beyond the six values are left empty.
                for (size_t line = 0; line < lines.size() && line < std::size(values); ++line)
                    lines[line].add(x, values[line]);
                // A break after point i cuts every line, so point i + 1 starts new pieces, and the
                // spell up to point i + 1 becomes a gap. i + 1 exists because breaksIn only
                // returns indices below the last point.
                if (nextBreak < breaks.size() && breaks[nextBreak] == i) {
                    ++nextBreak;
                    for (PieceBuilder& b : lines) b.cut();
                    r.gaps.emplace_back(x, msOf(points[i + 1].time));
                }
            }
            for (size_t line = 0; line < lines.size(); ++line) r.lines[line] = std::move(lines[line].pieces);
            r.points = points.size();
        } else {
            auto miner = source->miner(address, from, to, step);
            r.ok = miner.has_value();
            if (!miner) error = std::move(miner).error();
            const history::MinerHistory found = std::move(miner).value_or(history::MinerHistory{});
            const std::vector<history::MinerPoint>& points = found.points;
            r.rated = found.info.ratedHashRate;
            // One list per status, indexed by the status value, matching the order in which marks_
            // was filled.
            r.marks.resize(4);
            std::optional<MinerStatus> previous;
            // Lines: real-time, average, rated, hottest board, fan, power.
            const std::pair<size_t, Figure> lineFigures[] = {{0, history::HashRateRt},
                                                             {1, history::HashRateAvg},
                                                             {3, history::HottestBoard},
                                                             {4, history::FanSpeed},
                                                             {5, history::Power}};
            std::vector<int64_t> times;
            times.reserve(points.size());
            for (const history::MinerPoint& p : points) times.push_back(p.time);
            const std::vector<size_t> breaks = breaksIn(times, step);
            std::vector<PieceBuilder> lines(r.lines.size());
            size_t nextBreak = 0;
            for (size_t i = 0; i < points.size(); ++i) {
                const history::MinerPoint& p = points[i];
                const qreal x = msOf(p.time);
                // A figure the miner did not report (its power while shut down) is no value: the
                // line stops there rather than run across.
                for (const auto& [line, figure] : lineFigures) {
                    // Missing figures also cut the line, so each figure breaks on its own while
                    // the status loop carries on.
                    if (p.figures[figure]) {
                        lines[line].add(x, *p.figures[figure]);
                    } else {
                        lines[line].cut();
                    }
                }
                // A mark lies at the first point that has the new status, at that point's average
                // hash rate (0 when missing). The first point never makes a mark because there is
                // no earlier status.
                if (previous && *previous != p.status) {
                    const double y = p.figures[history::HashRateAvg].value_or(0);
                    r.marks[static_cast<size_t>(p.status)].append({x, y});
                }
                previous = p.status;
                if (nextBreak < breaks.size() && breaks[nextBreak] == i) {
                    ++nextBreak;
                    for (PieceBuilder& b : lines) b.cut();
                }
            }
            // The rated rate over the span the miner has data for.
            if (r.rated && !points.empty()) {
                lines[2].add(msOf(points.front().time), *r.rated);
                lines[2].add(msOf(points.back().time), *r.rated);
            }
            for (size_t line = 0; line < lines.size(); ++line) r.lines[line] = std::move(lines[line].pieces);
            r.points = points.size();
        }
        if (history::queryStopped()) return;  // nobody waits for it
        r.error = fromStd(error);
        // Checking alive and queueing happen under the lock the destructor takes, so the view
        // cannot start its destruction between the two.
        std::lock_guard lock(presence->mutex);
        if (!presence->alive) return;
        // The queued call runs present() on the view's own thread, where touching widgets is
        // allowed; r is moved into the call.
        QMetaObject::invokeMethod(
            this, [this, r = std::move(r)] { present(r); }, Qt::QueuedConnection);
    });
}

// Example: a 24 h span gets "MM-dd HH:mm", and a 30-day span gets "MM-dd". The static_cast relies
// on addChart giving every chart a QDateTimeAxis as its only horizontal axis.
void HistoryView::updateAxes() {
    const int64_t span = to_ - from_;
    // Spans longer than 6 hours cross midnight: their ticks carry the date.
    const QString format = span <= 6 * 3600    ? QStringLiteral("HH:mm")
                           : span <= 8 * 86400 ? QStringLiteral("MM-dd HH:mm")
                                               : QStringLiteral("MM-dd");
    for (QChartView* view : views_) {
        for (QAbstractAxis* axis : view->chart()->axes(Qt::Horizontal)) {
            auto* time = static_cast<QDateTimeAxis*>(axis);
            time->setFormat(format);
            time->setRange(QDateTime::fromSecsSinceEpoch(from_), QDateTime::fromSecsSinceEpoch(to_));
        }
    }
}

void HistoryView::present(const Result& r) {
    if (r.generation != generation_) return;  // an older query's answer
    ++answered_;
    if (!r.ok) {
        state_->setText(formatText(TextId::UiHistoryFailed, lang_, r.error));
        emit shown();
        return;
    }
    for (size_t i = 0; i < lines_.size() && i < r.lines.size(); ++i) {
        const std::vector<QList<QPointF>>& pieces = r.lines[i];
        QLineSeries* line = lines_[i];
        // The first piece goes into the main series, which owns the legend entry; further pieces
        // go into extra series created on first need and reused by later answers.
        line->replace(pieces.empty() ? QList<QPointF>{} : pieces.front());
        // A piece of one point has no line to draw: it shows as a dot.
        line->setPointsVisible(!pieces.empty() && pieces.front().size() == 1);
        std::vector<QLineSeries*>& more = pieces_[i];
        for (size_t k = 1; k < pieces.size(); ++k) {
            // more holds the pieces after the first, so piece k lives in more[k - 1]; a missing
            // one is created here.
            if (more.size() < k) {
                QChart* chart = nullptr;
                for (QChartView* view : views_)
                    if (view->chart()->series().contains(line)) chart = view->chart();
                // A line not shown in any chart gets no extra pieces.
                if (chart == nullptr) break;
                auto* piece = new QLineSeries(this);
                piece->setName(line->name());
                piece->setPen(line->pen());
                chart->addSeries(piece);
                for (QAbstractAxis* axis : chart->axes()) piece->attachAxis(axis);
                for (QLegendMarker* marker : chart->legend()->markers(piece)) marker->setVisible(false);
                // The hover text is computed for the main line, so the piece shows the same name
                // and unit.
                connect(piece, &QLineSeries::hovered, this, [this, line](const QPointF& point, bool on) {
                    if (!on) return QToolTip::hideText();
                    QToolTip::showText(QCursor::pos(), hoverText(line, point));
                });
                more.push_back(piece);
            }
            more[k - 1]->replace(pieces[k]);
            more[k - 1]->setPointsVisible(pieces[k].size() == 1);
            // A piece follows its main line's visibility, for instance when the rated line is
            // hidden.
            more[k - 1]->setVisible(line->isVisible());
        }
        // Clears extra series left over from an earlier answer with more pieces. Example: 4 pieces
        // before (3 extras), 2 now: more[1] and more[2] are cleared.
        for (size_t k = pieces.empty() ? 0 : pieces.size() - 1; k < more.size(); ++k) more[k]->clear();
    }
    downtime_ = r.gaps;
    for (size_t i = 0; i < marks_.size() && i < r.marks.size(); ++i) {
        marks_[i]->replace(r.marks[i]);
        // Only the kinds of change that happened are in the legend.
        for (QLegendMarker* marker : views_.front()->chart()->legend()->markers(marks_[i]))
            marker->setVisible(!r.marks[i].isEmpty());
    }
    if (rated_) rated_->setVisible(r.rated.has_value());
    // Each chart's value axis from 0 (or its lowest value) to a round number above its highest, set
    // once (each change of a range makes the chart lay its series out again).
    for (QChartView* view : views_) {
        double low = 0, high = 0;
        bool any = false;
        for (QAbstractSeries* s : view->chart()->series()) {
            const auto* xy = qobject_cast<QXYSeries*>(s);
            if (!xy || !xy->isVisible()) continue;
            for (int i = 0; i < xy->count(); ++i) {
                const double y = xy->at(i).y();
                // low starts at 0, so the axis begins at 0 unless some value is negative.
                low = std::min(low, y);
                high = any ? std::max(high, y) : y;
                any = true;
            }
        }
        // No visible points, or all equal to low: a range of one unit, so the logarithm below gets
        // a positive number.
        if (!any || high <= low) high = low + 1;
        // A step of 1, 2 or 5 times a power of ten giving four to eight intervals.
        const double raw = (high - low) / 5;
        const double power = std::pow(10.0, std::floor(std::log10(raw)));
        const double step = raw / power <= 1   ? power
                            : raw / power <= 2 ? 2 * power
                            : raw / power <= 5 ? 5 * power
                                               : 10 * power;
        // A little room above the highest line, so that it never runs along the frame.
        const double top = std::ceil((high + (high - low) * 0.04) / step) * step,
                     bottom = std::floor(low / step) * step;
        // Labels with the decimals the step needs ("%g" wrote 1000000 as "1e+06").
        const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
        for (QAbstractAxis* axis : view->chart()->axes(Qt::Vertical)) {
            auto* values = static_cast<QValueAxis*>(axis);
            values->setLabelFormat(QStringLiteral("%.") + QString::number(decimals) + QStringLiteral("f"));
            values->setTickCount(static_cast<int>(std::lround((top - bottom) / step)) + 1);
            values->setRange(bottom, top);
        }
        // The spells without fleet samples, shaded over the whole height.
        for (QAreaSeries* area : downtimeAreas_) {
            if (!view->chart()->series().contains(area)) continue;
            // The upper outline runs along the bottom and rises to the top over each gap, so the
            // fill between it and the flat base covers exactly the gaps. In the miner layout
            // downtimeAreas_ is empty.
            QList<QPointF> edge{{msOf(from_), bottom}};
            for (const auto& [start, end] : r.gaps)
                edge << QPointF(start, bottom) << QPointF(start, top) << QPointF(end, top) << QPointF(end, bottom);
            edge << QPointF(msOf(to_), bottom);
            area->upperSeries()->replace(edge);
            area->lowerSeries()->replace({{msOf(from_), bottom}, {msOf(to_), bottom}});
            for (QLegendMarker* marker : view->chart()->legend()->markers(area)) marker->setVisible(!r.gaps.empty());
        }
    }
    // The store's own description text is swapped for the translated name; any other description
    // is shown as given.
    const QString source = source_->description() == "local history" ? uiText(TextId::UiHistoryLocalSource, lang_)
                                                                     : fromStd(source_->description());
    // One point draws no line: the window says so instead of showing empty axes.
    state_->setText(r.points == 1 ? formatText(TextId::UiHistoryOnePoint, lang_, source)
                                  : formatText(TextId::UiHistoryPoints, lang_,
                                               QString::number(static_cast<qulonglong>(r.points)), source));
    emit shown();
}

// A top-level window that deletes itself when closed; the returned pointer is valid only until
// then.
HistoryView* openHistoryWindow(history::HistorySource* source, Language lang, const std::string& address,
                               QWidget* parent, const history::Clock& clock) {
    auto* view = new HistoryView(source, lang, address, clock, parent);
    view->setWindowFlag(Qt::Window, true);
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->show();
    return view;
}

}  // namespace tarnix::ui
