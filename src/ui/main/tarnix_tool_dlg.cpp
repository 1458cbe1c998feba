// The operations' headers come before the toolkit's (its keyword macros collide with them).
#include "app/automation_service.h"
#include "app/operation_exchanges.h"
#include "operations/operation_checks.h"

#include "ui/main/tarnix_tool_dlg.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <cstring>
#include <ctime>

#include "common/log.h"
#include "common/version.h"
#include "export/csv_export.h"
#include "record/columns.h"
#include "record/status_words.h"
#include "ui/charts/history_view.h"
#include "ui/common/prompts.h"
#include "ui/common/toolkit_translations.h"
#include "ui/common/ui_text.h"
#include "ui/dialogs/automation_dlg.h"
#include "ui/dialogs/detect_set_ip.h"
#include "ui/dialogs/filter_lists.h"
#include "ui/dialogs/list_filter_dialogs.h"
#include "ui/dialogs/list_header_mgmt.h"
#include "ui/dialogs/miner_ip_manager.h"
#include "ui/dialogs/operation_dialogs.h"
#include "ui/dialogs/release_history_dlg.h"
#include "ui/dialogs/setting_dlg.h"
#include "ui/main/batch_front_end.h"
#include "ui/main/elided_label.h"
#include "ui/main/miner_table_model.h"
#include "ui/main/miner_table_view.h"
#include "ui/main/monitor_button.h"

namespace tarnix::ui {

namespace {

// The build date as yyyymmdd.
QString buildDateText() {
    // Month abbreviations as they start __DATE__; the loop below finds the matching index, and
    // month stays 1 when none matches.
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char* date = __DATE__;  // "Mmm dd yyyy"
    int month = 1;
    for (int i = 0; i < 12; ++i)
        if (std::strncmp(date, kMonths[i], 3) == 0) month = i + 1;
    // The day starts at offset 4 and the year at offset 7; atoi skips the space that pads a
    // one-digit day.
    const int day = std::atoi(date + 4);
    const int year = std::atoi(date + 7);
    // Zero-padded to eight digits, year first.
    return QString::asprintf("%04d%02d%02d", year, month, day);
}

// The program's icon, drawn so that it needs no resource file.
QIcon toolIcon() {
    // A 32×32 pixmap with a rounded square and a bold white letter, so no image file is needed.
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x1f, 0x5f, 0xa8));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(1, 1, 30, 30, 6, 6);
    p.setPen(Qt::white);
    QFont f;
    f.setBold(true);
    f.setPixelSize(22);
    p.setFont(f);
    p.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, QStringLiteral("T"));
    return QIcon(pixmap);
}

// All sizes here are 96-dpi pixels, converted by scaled(). Each panel height is the table's top
// with that panel open minus the toolbar: 103 - 60 = 43 for upgrade and password, 173 - 60 = 113
// for pools, matching tableTopFor.
constexpr int kToolbarHeight = 60;
constexpr int kSmallPanelHeight = 103 - kToolbarHeight;
constexpr int kPoolsPanelHeight = 173 - kToolbarHeight;
constexpr int kBottomHeight = 36;

}  // namespace

CTarnixToolDlg::CTarnixToolDlg(WindowOptions options, QWidget* parent) : QWidget(parent), options_(std::move(options)) {
    // Prompts given in the options are used as they are, otherwise the desktop ones; every
    // message, question and file dialog of the window goes through prompts_.
    prompts_ = options_.prompts != nullptr ? options_.prompts : &desktopPrompts();
    // The primary screen's logical dpi, rounded. Without a screen, or with a value of zero or
    // less, 96 is used, so scaled() returns sizes unchanged.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        dpi_ = static_cast<int>(std::lround(screen->logicalDotsPerInch()));
    if (dpi_ <= 0) dpi_ = 96;

    // Folders, locks, protocol client, column-set signature and settings.
    core_ = std::make_unique<ToolCore>(options_.core);
    // Registers the window for the core's notices (operationFinished, checkFailed, confirm,
    // upgradeStartEnded at the end of this file); the destructor removes it only after shutdown.
    core_->setObserver(this);
    language_ = core_->language();
    // calls_ carries work onto the window thread; it exists before the core is started further
    // down.
    calls_ = std::make_unique<WindowThreadCalls>(this);

    // Kept apart from the account part and the scrolling notices that refreshCaption appends on
    // every tick.
    baseTitle_ = QStringLiteral("%1 %2 (%3)")
                     .arg(QString::fromLatin1(kToolName), QString::fromLatin1(kToolVersion), buildDateText());
    setWindowIcon(toolIcon());
    // Every window of the program (Setting, List Columns, the dialogs) carries the icon.
    QApplication::setWindowIcon(windowIcon());

    auto* layout = new QVBoxLayout(this);
    // No margins or spacing here: the toolbar, panels, table box and bottom bar set their own.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* bar = new QWidget(this);
    bar->setFixedHeight(scaled(kToolbarHeight));
    buildToolbar(bar);
    layout->addWidget(bar);

    // The three panels sit between the toolbar and the table in this order; hidePanels hides them
    // all, and togglePanel shows at most one.
    buildUpgradePanel();
    buildPoolsPanel();
    buildPasswordPanel();
    layout->addWidget(upgradePanel_);
    layout->addWidget(poolsPanel_);
    layout->addWidget(passwordPanel_);

    auto* tableBox = new QWidget(this);
    auto* tableLayout = new QHBoxLayout(tableBox);
    tableLayout->setContentsMargins(scaled(10), 0, scaled(10), 0);
    table_ = new MinerTableView(tableBox);
    table_->setObjectName(QStringLiteral("minerTable"));
    // The model reads the core's table view, in the language taken from the core above.
    model_ = new MinerTableModel(core_->tableView(), language_, this);
    table_->setModel(model_);
    tableLayout->addWidget(table_);
    // Stretch 1 gives the table all the height that the fixed-height toolbar, panels and bottom
    // bar leave.
    layout->addWidget(tableBox, 1);

    auto* bottom = new QWidget(this);
    bottom->setFixedHeight(scaled(kBottomHeight));
    auto* bottomLayout = new QHBoxLayout(bottom);
    bottomLayout->setContentsMargins(scaled(13), 0, scaled(10), 0);
    allBox_ = new QCheckBox(bottom);
    allBox_->setObjectName(QStringLiteral("allBox"));
    allBox_->setMinimumWidth(scaled(60));
    // The status line gives way when the window is narrowed (a 1366-px screen): it is elided.
    statusLine_ = new ElidedLabel(bottom);
    statusLine_->setObjectName(QStringLiteral("statusLine"));
    statusLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Too long for the window: the checked count and the time of the last scan stay in view.
    statusLine_->setKeptLastFields(2);
    progress_ = new QLabel(bottom);
    progress_->setObjectName(QStringLiteral("progressLabel"));
    progress_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    progress_->setMinimumWidth(scaled(140));
    bottomLayout->addWidget(allBox_);
    bottomLayout->addSpacing(scaled(27));
    bottomLayout->addWidget(statusLine_, 1);
    bottomLayout->addWidget(progress_);
    layout->addWidget(bottom);

    // The batch operations' front end with the parameter dialogs (kept for the window's life:
    // they remember their last choice).
    const OperationExchanges* exchanges = options_.exchanges;
    // With no exchanges in the options, the window makes its own and keeps it in ownExchanges_;
    // given ones are only pointed to. The dialogs below follow the same rule.
    if (exchanges == nullptr) {
        ownExchanges_ = std::make_unique<OperationExchanges>(minerExchanges());
        exchanges = ownExchanges_.get();
    }
    OperationDialogs* dialogs = options_.dialogs;
    if (dialogs == nullptr) {
        ownDialogs_ = makeOperationDialogs(*core_, *prompts_, this);
        dialogs = ownDialogs_.get();
    }
    // The front end exists only from here on; refreshOperationCaptions does nothing while
    // frontEnd_ is still null.
    frontEnd_ = std::make_unique<BatchFrontEnd>(*core_, *prompts_, *dialogs, *exchanges, this);

    // After each column build the widths are applied again and the sort indicator placed.
    connect(model_, &MinerTableModel::columnsRebuilt, this, &CTarnixToolDlg::applyColumnWidths);
    // A check change only marks the status stale; pollTable redraws it on its next run.
    connect(model_, &MinerTableModel::checkChanged, this, [this] { statusDirty_ = true; });
    connect(table_, &QTableView::clicked, this, [this](const QModelIndex& i) { rowClicked(i.row()); });
    connect(table_, &QTableView::doubleClicked, this, [this](const QModelIndex& i) { rowDoubleClicked(i.row()); });
    // The flag is true with Ctrl held: Shift-click checks the selected rows, and with Ctrl it
    // unchecks them.
    connect(table_, &MinerTableView::shiftClicked, this, [this](bool ctrl) { setSelectedRowsChecked(!ctrl); });
    connect(table_, &MinerTableView::checkKeyPressed, this, &CTarnixToolDlg::toggleSelectedRowsChecked);
    connect(table_, &MinerTableView::cellContextRequested, this,
            [this](const QModelIndex& i, const QPoint& pos) { cellContextRequested(i.column(), pos, i.row()); });
    connect(table_->horizontalHeader(), &QHeaderView::sectionClicked, this, &CTarnixToolDlg::sortByColumn);
    // Only widths the operator drags are remembered: while applyColumnWidths sets widths,
    // settingWidths_ is true and this handler returns. Widths are keyed by column id, not
    // position, so they follow a column across column modes.
    connect(table_->horizontalHeader(), &QHeaderView::sectionResized, this, [this](int section, int, int width) {
        if (settingWidths_) return;
        if (const int id = model_->idAt(section); id >= 0) columnWidths_[id] = width;
    });
    // allCheckedSeen_ is set here, so the next pollTable finds no difference and does not set the
    // box again.
    connect(allBox_, &QCheckBox::clicked, this, [this](bool checked) {
        core_->setAllChecked(checked);
        allCheckedSeen_ = checked;
        pollTable();
        refreshStatus();
    });

    // Caption, suffix boxes and the first account; then the language (columns, captions) and
    // the values into the controls.
    refreshCaption();
    switchLanguage();
    // Selects the first account name in the box.
    accountBox_->setCurrentIndex(0);
    model_->reload();
    pushFields();

    // Table without a panel, no highlights, page 0, monitor idle, progress.
    hidePanels();
    activePage_ = PageNone;
    setMonitorState(false);
    refreshStatus();

    // The core's threads: table rebuilds, HTTP data table and monitoring loop; the caption
    // refresher and the table view's coalescing poll are timers of this thread.
    rebuildBaseline_ = core_->tableRebuildsCompleted();
    core_->start(options_.withHttp);
    // Vendor downloads run only when the options ask for them, which runWindow turns off for a
    // screenshot; refreshCaption and the destructor both test downloads_ for that reason.
    if (options_.withDownloads) {
        downloads_ = std::make_unique<VendorDownloads>(core_->paths(), DownloadSources::from(core_->settings()),
                                                       options_.downloads);
        downloads_->start();
    }
    captionTimer_ = new QTimer(this);
    connect(captionTimer_, &QTimer::timeout, this, &CTarnixToolDlg::refreshCaption);
    // Every 350 ms refreshCaption moves the notices along.
    captionTimer_->start(350);
    pollTimer_ = new QTimer(this);
    connect(pollTimer_, &QTimer::timeout, this, &CTarnixToolDlg::pollTable);
    // The poll interval comes from the options; each tick updates the model, the All box, the
    // monitor button, the status and the operation captions.
    pollTimer_->start(options_.tablePollMilliseconds);

    resize(scaled(1200), scaled(700));
    // A saved geometry replaces the default size just set; saved column widths and the sort are
    // restored too.
    restoreWindowState();
    if (options_.applyStartupOption) applyStartupOption();
    // startMonitoringSoon schedules at most one start, so --monitor together with a startup option
    // that also monitors gives a single press.
    if (options_.startMonitoring) startMonitoringSoon();
}

// Teardown order: downloads stop, pending questions are answered, the history windows that read
// the core are deleted, then the core shuts down, and only after that is the window removed as its
// observer.
CTarnixToolDlg::~CTarnixToolDlg() {
    // No notice may arrive once the window is gone: stop the threads first. A question of the
    // upgrade start thread is answered "no" so that the thread never waits for this window.
    if (downloads_) downloads_->stop();
    calls_->close();
    // The history windows read the core's history on their query threads: they go first.
    qDeleteAll(findChildren<HistoryView*>(QString(), Qt::FindDirectChildrenOnly));
    core_->shutdown();
    // Cleared only after shutdown, when no notice can still reach this window.
    core_->setObserver(nullptr);
    if (tray_ != nullptr) tray_->hide();
}

// Counts only rebuilds since the constructor's baseline: 5 completed in the core with a baseline
// of 1 gives 4.
uint64_t CTarnixToolDlg::rebuildsCompleted() const { return core_->tableRebuildsCompleted() - rebuildBaseline_; }

// Scales a 96-dpi size to the screen, rounding up: at 120 dpi, 10 gives (1200 + 95) / 96 = 13
// where the exact value is 12.5. At 96 dpi every size is returned as it is.
int CTarnixToolDlg::scaled(int pixels96) const { return (pixels96 * dpi_ + 95) / 96; }

// The table's top edge for a page, in unscaled pixels: the 60-pixel toolbar plus the open panel.
// Any other page, including none, leaves the toolbar only.
int CTarnixToolDlg::tableTopFor(int page) const {
    switch (page) {
        case PageUpgrade:
        case PagePassword:
            return 103;
        case PagePools:
            return 173;
        default:
            return 60;
    }
}

void CTarnixToolDlg::buildToolbar(QWidget* bar) {
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(scaled(10), scaled(10), scaled(10), scaled(10));
    layout->setSpacing(scaled(4));
    // Every plain toolbar button gets the same naming, minimum size and place in the row; the
    // order of the calls below is the order on screen and in fitToolbar.
    auto make = [&](const char* name) {
        auto* b = new QPushButton(bar);
        b->setObjectName(QString::fromLatin1(name));
        b->setMinimumHeight(scaled(36));
        b->setMinimumWidth(scaled(56));
        b->setAutoDefault(false);
        layout->addWidget(b);
        return b;
    };
    minerIp_ = make("minerIpButton");
    // Made apart from the other buttons because it is a MonitorButton; setCaptions later widens it
    // to fit both of its captions.
    monitor_ = new MonitorButton(bar);
    monitor_->setObjectName(QStringLiteral("monitorButton"));
    monitor_->setMinimumHeight(scaled(36));
    monitor_->setMinimumWidth(scaled(100));
    layout->addWidget(monitor_);
    upgrade_ = make("upgradeButton");
    pools_ = make("poolsButton");
    password_ = make("passwordButton");
    permissions_ = make("permissionsButton");
    remoteCtrl_ = make("remoteCtrlButton");
    export_ = make("exportButton");
    ipMonitor_ = make("ipMonitorButton");
    automation_ = make("automationButton");
    // Only a window whose core runs the automation has it to show.
    automation_->setVisible(core_->automation() != nullptr);
    // Remembered apart from visibility, because fitToolbar shows and hides every button by room,
    // and isVisible would then no longer tell whether the core has automation.
    automationShown_ = core_->automation() != nullptr;
    history_ = make("historyButton");
    setting_ = make("settingButton");
    contactUs_ = make("contactUsButton");
    // Buttons that find no room in a narrow window (a 1280-px screen, the longer English
    // captions) go into the menu of the last button instead of pushing the window wider.
    overflow_ = new QToolButton(bar);
    overflow_->setObjectName(QStringLiteral("toolbarOverflowButton"));
    overflow_->setText(QStringLiteral("\u00bb"));
    overflow_->setMinimumHeight(scaled(36));
    overflow_->setPopupMode(QToolButton::InstantPopup);
    // The menu is filled by fitToolbar each time the toolbar is refitted.
    overflowMenu_ = new QMenu(overflow_);
    overflow_->setMenu(overflowMenu_);
    overflow_->hide();
    layout->addWidget(overflow_);
    layout->addStretch();
    toolbar_ = bar;
    // A floor for the bar's width; below what the buttons need, the overflow menu takes the rest.
    bar->setMinimumWidth(scaled(240));
    // Resizes of the bar reach eventFilter, which lays the buttons out again.
    bar->installEventFilter(this);

    connect(minerIp_, &QPushButton::clicked, this, &CTarnixToolDlg::openIpManager);
    connect(ipMonitor_, &QPushButton::clicked, this, [this] {
        CDetectSetIp dialog(*core_, *prompts_, {}, this);
        dialog.exec();
    });
    connect(automation_, &QPushButton::clicked, this, [this] {
        // Looked up on each press; without automation nothing opens.
        if (AutomationService* service = core_->automation()) {
            CAutomationDlg dialog(service->automation(), language_, this);
            dialog.exec();
        }
    });
    connect(monitor_, &QPushButton::clicked, this, &CTarnixToolDlg::pressStartMonitor);
    connect(upgrade_, &QPushButton::clicked, this, [this] { togglePanel(PageUpgrade); });
    connect(pools_, &QPushButton::clicked, this, [this] { togglePanel(PagePools); });
    connect(password_, &QPushButton::clicked, this, [this] { togglePanel(PagePassword); });
    connect(setting_, &QPushButton::clicked, this, &CTarnixToolDlg::openSettings);
    connect(export_, &QPushButton::clicked, this, &CTarnixToolDlg::exportTable);
    connect(history_, &QPushButton::clicked, this, &CTarnixToolDlg::openFleetHistory);
    connect(contactUs_, &QPushButton::clicked, this, &CTarnixToolDlg::openContactUs);
    connect(permissions_, &QPushButton::clicked, this, &CTarnixToolDlg::pressPermissions);
    connect(remoteCtrl_, &QPushButton::clicked, this, &CTarnixToolDlg::pressRemoteControl);
}

bool CTarnixToolDlg::eventFilter(QObject* watched, QEvent* event) {
    // Every event is passed on; a resize of the toolbar also refits it first.
    if (watched == toolbar_ && event->type() == QEvent::Resize) fitToolbar();
    return QWidget::eventFilter(watched, event);
}

// Lays the buttons out by width: all of them when they fit, otherwise in order until the room
// beside the overflow button is used up, with the rest going into its menu. Example with three
// 100-px buttons, spacing 4, 300 px available and a 28-px overflow button: all needs 308, so room
// is 300 - 28 - 4 = 268, and the third button ends at 308 > 268 and moves to the menu.
void CTarnixToolDlg::fitToolbar() {
    if (toolbar_ == nullptr || overflow_ == nullptr) return;
    auto* layout = static_cast<QHBoxLayout*>(toolbar_->layout());
    const QMargins margins = layout->contentsMargins();
    const int spacing = layout->spacing();
    const int available = toolbar_->width() - margins.left() - margins.right();
    std::vector<QPushButton*> buttons;
    for (QPushButton* b : {minerIp_, static_cast<QPushButton*>(monitor_), upgrade_, pools_, password_, permissions_,
                           remoteCtrl_, export_, ipMonitor_, automation_, history_, setting_, contactUs_})
        if (b != automation_ || automationShown_) buttons.push_back(b);
    // A button's width is its minimum width (set from the caption by fitToolbarButton) or its size
    // hint, whichever is larger.
    const auto widthOf = [](QPushButton* b) { return std::max(b->minimumWidth(), b->minimumSizeHint().width()); };
    int all = 0;
    // Each button counts one spacing; the last one is taken off again in the test below.
    for (QPushButton* b : buttons) all += widthOf(b) + spacing;
    // Everything fits, or as many as fit beside the overflow button (Miner IP and Start always).
    const int room = all - spacing <= available
                         ? available
                         : available - std::max(overflow_->sizeHint().width(), scaled(28)) - spacing;
    // The menu is rebuilt from scratch on every fit, so it never holds a button that has room
    // again.
    overflowMenu_->clear();
    int used = 0;
    bool full = false;
    for (QPushButton* b : buttons) {
        used += widthOf(b) + (used > 0 ? spacing : 0);
        // Once one button overflows, every later one does too, which keeps the menu in toolbar
        // order. Miner IP and Start never set the flag, so they stay in the bar even when it is
        // too narrow for them.
        full = full || (used > room && b != minerIp_ && b != monitor_);
        b->setVisible(!full);
        if (full) {
            QAction* action = overflowMenu_->addAction(b->text());
            // The menu entry clicks the hidden button, so the same slot runs as from the toolbar.
            connect(action, &QAction::triggered, b, &QPushButton::click);
        }
    }
    overflow_->setVisible(full);
}

void CTarnixToolDlg::exportTable() {
    // Proposes a file in the current folder, named from the current time.
    const QString proposed = QDir::current().absoluteFilePath(fromStd(defaultCsvFileName(std::time(nullptr))));
    const QString path = prompts_->saveFileName(this, uiText(TextId::UiExport, language_), proposed,
                                                QStringLiteral("CSV Documents(*.csv)"), QStringLiteral("csv"));
    // An empty path means the file dialog was cancelled.
    if (path.isEmpty()) return;
    // The message comes back to the window thread; the window outlives the export (the core waits).
    core_->tableExporter().start(toStd(path), language_, [this](const TableExportResult& result) {
        // The message is copied into the queued call as a QString, so the result need not live
        // until that call runs.
        QMetaObject::invokeMethod(
            this, [this, message = fromStd(result.message)] { prompts_->message(this, message); },
            Qt::QueuedConnection);
    });
}

void CTarnixToolDlg::buildUpgradePanel() {
    upgradePanel_ = new QWidget(this);
    upgradePanel_->setObjectName(QStringLiteral("upgradePanel"));
    // The fixed height is the 43 px (scaled) that tableTopFor counts on for this panel.
    upgradePanel_->setFixedHeight(scaled(kSmallPanelHeight));
    auto* layout = new QHBoxLayout(upgradePanel_);
    layout->setContentsMargins(scaled(10), scaled(4), scaled(10), scaled(4));
    firmwareLabel_ = new QLabel(upgradePanel_);
    firmwareLabel_->setObjectName(QStringLiteral("firmwareLabel"));
    firmwarePath_ = new QLineEdit(upgradePanel_);
    firmwarePath_->setObjectName(QStringLiteral("firmwarePath"));
    selectFile_ = new QPushButton(upgradePanel_);
    selectFile_->setObjectName(QStringLiteral("selectFileButton"));
    startUpgrade_ = new QPushButton(upgradePanel_);
    startUpgrade_->setObjectName(QStringLiteral("startUpgradeButton"));
    downloadLink_ = new QPushButton(upgradePanel_);
    downloadLink_->setObjectName(QStringLiteral("downloadLinkButton"));
    layout->addWidget(firmwareLabel_);
    layout->addWidget(firmwarePath_, 1);
    layout->addWidget(selectFile_);
    layout->addWidget(startUpgrade_);
    layout->addWidget(downloadLink_);
    connect(selectFile_, &QPushButton::clicked, this, &CTarnixToolDlg::selectFirmwareFile);
    connect(startUpgrade_, &QPushButton::clicked, this, &CTarnixToolDlg::pressStartUpgrade);
    connect(downloadLink_, &QPushButton::clicked, this, &CTarnixToolDlg::openFirmwareDownloadPage);
}

// Three pool rows in a six-column grid (check, URL, worker label, worker, suffix rule, custom
// suffix), then a fourth row with coin, fixed pools and the start button.
void CTarnixToolDlg::buildPoolsPanel() {
    poolsPanel_ = new QWidget(this);
    poolsPanel_->setObjectName(QStringLiteral("poolsPanel"));
    poolsPanel_->setFixedHeight(scaled(kPoolsPanelHeight));
    auto* layout = new QGridLayout(poolsPanel_);
    layout->setContentsMargins(scaled(10), scaled(2), scaled(10), scaled(2));
    layout->setVerticalSpacing(scaled(2));
    // size_t indexes the std::array members; row is the same number as an int, for the grid and
    // for object names that count from 1.
    for (size_t i = 0; i < 3; ++i) {
        const int row = static_cast<int>(i);
        poolChecks_[i] = new QCheckBox(poolsPanel_);
        poolChecks_[i]->setObjectName(QStringLiteral("poolCheck%1").arg(row + 1));
        poolUrls_[i] = new QLineEdit(poolsPanel_);
        poolUrls_[i]->setObjectName(QStringLiteral("poolUrl%1").arg(row + 1));
        workerLabels_[i] = new QLabel(poolsPanel_);
        workerLabels_[i]->setObjectName(QStringLiteral("workerLabel%1").arg(row + 1));
        workers_[i] = new QLineEdit(poolsPanel_);
        workers_[i]->setObjectName(QStringLiteral("worker%1").arg(row + 1));
        suffixBoxes_[i] = new QComboBox(poolsPanel_);
        suffixBoxes_[i]->setObjectName(QStringLiteral("suffixBox%1").arg(row + 1));
        customSuffixes_[i] = new QLineEdit(poolsPanel_);
        customSuffixes_[i]->setObjectName(QStringLiteral("customSuffix%1").arg(row + 1));
        // Disabled until the suffix rule asks for custom text.
        customSuffixes_[i]->setEnabled(false);
        layout->addWidget(poolChecks_[i], row, 0);
        layout->addWidget(poolUrls_[i], row, 1);
        layout->addWidget(workerLabels_[i], row, 2);
        layout->addWidget(workers_[i], row, 3);
        layout->addWidget(suffixBoxes_[i], row, 4);
        layout->addWidget(customSuffixes_[i], row, 5);
        QComboBox* box = suffixBoxes_[i];
        QLineEdit* custom = customSuffixes_[i];
        // Indexes 2 and 3 are the two custom rules, in the order fillSuffixBoxes adds them;
        // choosing one enables the field and puts the cursor there.
        connect(box, &QComboBox::currentIndexChanged, this, [custom](int index) {
            const bool on = index == 2 || index == 3;
            custom->setEnabled(on);
            if (on) custom->setFocus();
        });
        // textEdited fires only for the operator's typing, so only typed text is checked and
        // turned back by customSuffixEdited.
        connect(custom, &QLineEdit::textEdited, this, [this, i](const QString& text) { customSuffixEdited(i, text); });
        // Any text the box takes that passes (also one set by the program) is the one to return to.
        connect(custom, &QLineEdit::textChanged, this, [this, i](const QString& text) {
            // An empty result from the check means the text passes; the suffix number given is 1
            // to 3.
            if (!checkCustomSuffixText(toStd(text), static_cast<int>(i) + 1)) acceptedSuffixes_[i] = text;
        });
    }
    // The URL column takes three parts of the spare width, the worker column one.
    layout->setColumnStretch(1, 3);
    layout->setColumnStretch(3, 1);
    auto* last = new QHBoxLayout;
    coinLabel_ = new QLabel(poolsPanel_);
    coinLabel_->setObjectName(QStringLiteral("coinLabel"));
    coinBox_ = new QComboBox(poolsPanel_);
    coinBox_->setObjectName(QStringLiteral("coinBox"));
    // The box index is what the settings keep as coinType and what coinName converts, so this
    // order is part of the saved settings.
    coinBox_->addItems({QStringLiteral("BTC"), QStringLiteral("DCR"), QStringLiteral("HC")});
    fixedPools_ = new QCheckBox(poolsPanel_);
    fixedPools_->setObjectName(QStringLiteral("fixedPoolsBox"));
    poolsStart_ = new QPushButton(poolsPanel_);
    poolsStart_->setObjectName(QStringLiteral("poolsStartButton"));
    connect(poolsStart_, &QPushButton::clicked, this, &CTarnixToolDlg::pressPoolsStart);
    last->addWidget(coinLabel_);
    last->addWidget(coinBox_);
    last->addSpacing(scaled(20));
    last->addWidget(fixedPools_);
    last->addStretch();
    last->addWidget(poolsStart_);
    // Row 3, spanning all six columns.
    layout->addLayout(last, 3, 0, 1, 6);
}

void CTarnixToolDlg::buildPasswordPanel() {
    passwordPanel_ = new QWidget(this);
    passwordPanel_->setObjectName(QStringLiteral("passwordPanel"));
    // The fixed height is the 43 px (scaled) that tableTopFor counts on for this panel.
    passwordPanel_->setFixedHeight(scaled(kSmallPanelHeight));
    auto* layout = new QHBoxLayout(passwordPanel_);
    layout->setContentsMargins(scaled(10), scaled(4), scaled(10), scaled(4));
    auto label = [this](const char* name) {
        auto* l = new QLabel(passwordPanel_);
        l->setObjectName(QString::fromLatin1(name));
        return l;
    };
    auto secret = [this](const char* name) {
        auto* e = new QLineEdit(passwordPanel_);
        e->setObjectName(QString::fromLatin1(name));
        // The three password fields show masked characters.
        e->setEchoMode(QLineEdit::Password);
        return e;
    };
    accountLabel_ = label("accountLabel");
    accountBox_ = new QComboBox(passwordPanel_);
    accountBox_->setObjectName(QStringLiteral("accountBox"));
    accountBox_->addItems({QStringLiteral("admin"), QStringLiteral("super"), QStringLiteral("user1"),
                           QStringLiteral("user2"), QStringLiteral("user3")});
    oldPasswordLabel_ = label("oldPasswordLabel");
    oldPassword_ = secret("oldPassword");
    newPasswordLabel_ = label("newPasswordLabel");
    newPassword_ = secret("newPassword");
    retypeLabel_ = label("retypeLabel");
    retype_ = secret("retypePassword");
    passwordStart_ = new QPushButton(passwordPanel_);
    passwordStart_->setObjectName(QStringLiteral("passwordStartButton"));
    connect(passwordStart_, &QPushButton::clicked, this, &CTarnixToolDlg::pressPasswordStart);
    for (QWidget* w : std::initializer_list<QWidget*>{accountLabel_, accountBox_, oldPasswordLabel_, oldPassword_,
                                                      newPasswordLabel_, newPassword_, retypeLabel_, retype_})
        layout->addWidget(w);
    layout->addStretch();
    layout->addWidget(passwordStart_);
}

// Sets every caption in the current language, then recomputes what depends on captions: each
// toolbar button's minimum width, the monitor button's width and the overflow split.
void CTarnixToolDlg::setCaptions() {
    const Language l = language_;
    const std::pair<QAbstractButton*, TextId> buttons[] = {
        {minerIp_, TextId::UiMinerIp},
        {upgrade_, TextId::UiUpgrade},
        {pools_, TextId::UiPools},
        {password_, TextId::UiPassword},
        {remoteCtrl_, TextId::UiRemoteCtrl},
        {permissions_, TextId::UiPermissions},
        {export_, TextId::UiExport},
        {ipMonitor_, TextId::UiIpMonitor},
        {automation_, TextId::UiAutomation},
        {history_, TextId::UiHistory},
        {setting_, TextId::UiSetting},
        {contactUs_, TextId::UiContactUs},
        {poolChecks_[0], TextId::UiPool1},
        {poolChecks_[1], TextId::UiPool2},
        {poolChecks_[2], TextId::UiPool3},
        {fixedPools_, TextId::UiFixedPoolsInput},
        {poolsStart_, TextId::UiPoolsStartUpdate},
        {selectFile_, TextId::UiSelectFile},
        {startUpgrade_, TextId::UiStartUpgrade},
        {downloadLink_, TextId::UiFirmwareDownloadLink},
        {passwordStart_, TextId::UiPasswordStartUpdate},
        {allBox_, TextId::UiAll},
    };
    for (const auto& [button, id] : buttons) button->setText(uiText(id, l));
    // Widths follow the captions, so this runs after the texts are set; the monitor button is
    // measured separately below.
    for (QPushButton* b : {minerIp_, upgrade_, pools_, password_, permissions_, remoteCtrl_, export_, ipMonitor_,
                           automation_, history_, setting_, contactUs_})
        fitToolbarButton(b);
    // The monitor button keeps its width when its caption turns to the (bold, red) running one.
    const QFontMetrics bold(toolbarFont(l, true, dpi_));
    int widest = 0;
    for (const QString& caption : MonitorButton::captions(l))
        widest = std::max(widest, bold.horizontalAdvance(caption));
    // At 96 dpi, with a widest bold caption of 90 px: max(100, 90 + 24) = 114.
    monitor_->setMinimumWidth(std::max(scaled(100), widest + scaled(24)));
    // Refits with the new widths; buttons may move into or out of the overflow menu.
    fitToolbar();
    const std::pair<QLabel*, TextId> labels[] = {
        {workerLabels_[0], TextId::UiWorker},       {workerLabels_[1], TextId::UiWorker},
        {workerLabels_[2], TextId::UiWorker},       {accountLabel_, TextId::UiAccount},
        {oldPasswordLabel_, TextId::UiOldPassword}, {coinLabel_, TextId::UiCoinType},
        {firmwareLabel_, TextId::UiFirmwareFile},   {newPasswordLabel_, TextId::UiNewPassword},
        {retypeLabel_, TextId::UiRetypePassword},
    };
    for (const auto& [label, id] : labels) label->setText(uiText(id, l));
    // The tray menu exists only once ensureTray has run.
    if (trayExit_ != nullptr) trayExit_->setText(uiText(TextId::UiTrayExit, l));
    // The four operation buttons get their running caption instead of the idle one just set, where
    // that applies.
    refreshOperationCaptions();
}

// Refills the four suffix rules in the current language and keeps each box's choice. Signals are
// blocked, so the refill neither enables nor focuses the custom field, whose state already fits
// the kept index. An empty box (index -1 on the first fill) gets rule 0.
void CTarnixToolDlg::fillSuffixBoxes() {
    for (QComboBox* box : suffixBoxes_) {
        const int current = std::max(0, box->currentIndex());
        box->blockSignals(true);
        box->clear();
        box->addItems({uiText(TextId::UiNoSuffix, language_), uiText(TextId::UiIpSuffix, language_),
                       uiText(TextId::UiCustomSuffix, language_), uiText(TextId::UiCustomWithIp, language_)});
        box->setCurrentIndex(current);
        box->blockSignals(false);
    }
}

// Applies the core's language to toolkit texts, font, model, columns, highlights, monitor button,
// captions, suffix boxes and title; used at start and when Settings change the language or the
// columns.
void CTarnixToolDlg::switchLanguage() {
    language_ = core_->language();
    applyToolkitLanguage(language_);
    setFont(windowFont(language_));
    model_->setLanguage(language_);
    // A column build deletes every row; the rows come back from the record list, unchecked. At
    // initialisation, before the core runs, it happens at once.
    core_->requestTableRebuild(true);
    rowsEmptied();
    // Each button keeps its highlight: the bold state of its current font is set again in the new
    // language's font.
    for (QAbstractButton* b :
         std::initializer_list<QAbstractButton*>{minerIp_, upgrade_, pools_, password_, permissions_, remoteCtrl_,
                                                 export_, ipMonitor_, automation_, history_, setting_, contactUs_})
        highlight(b, b->font().bold());
    // The monitor caption follows the language, in the monitor's current state.
    setMonitorState(core_->monitoring());
    setCaptions();
    fillSuffixBoxes();
    refreshCaption();
    // The status line is redrawn on the next poll.
    statusDirty_ = true;
}

void CTarnixToolDlg::refreshCaption() {
    QString title =
        baseTitle_ + uiText(TextId::UiCaptionAccount, language_) + fromStd(core_->accountName()) + QStringLiteral("]");
    // The notices scroll by one character per refresh; texts arrive from the download thread.
    if (downloads_)
        title += fromStd(notificationCaption_.step(downloads_->notificationTexts(), language_, isMaximized()));
    // Only a changed title is set, so a tick with nothing to scroll changes nothing.
    if (windowTitle() != title) setWindowTitle(title);
}

void CTarnixToolDlg::openContactUs() {
    const QUrl url(fromStd(contactUsUrl(core_->settings(), language_)));
    // When the URL cannot be handed on, the operator sees it in the message instead.
    if (!prompts_->openUrl(url))
        prompts_->message(this, formatText(TextId::UiOpenUrlFailed, language_, url.toString()));
}

void CTarnixToolDlg::openFirmwareDownloadPage() {
    const QUrl url(fromStd(firmwareDownloadPageUrl(language_)));
    if (!prompts_->openUrl(url))
        prompts_->message(this, formatText(TextId::UiOpenUrlFailed, language_, url.toString()));
}

void CTarnixToolDlg::openReleaseHistory() {
    // Modal; the release history file is picked by language.
    CReleaseHistoryDlg dialog(releaseHistoryFile(core_->paths(), language_), language_, this);
    dialog.exec();
}

void CTarnixToolDlg::rowsEmptied() {
    // No row is checked any more: the All box says so.
    allBox_->setChecked(false);
}

void CTarnixToolDlg::pollTable() {
    // Runs on the poll timer and after actions that change the table; changed tells whether the
    // model changed.
    const bool changed = model_->refresh();
    // The All box follows the table: a row unchecked, the rows emptied or the columns built turn
    // it off.
    if (const bool all = core_->allChecked(); all != allCheckedSeen_) {
        allCheckedSeen_ = all;
        allBox_->setChecked(all);
    }
    // The button follows the core, so a monitor started or stopped elsewhere shows here within one
    // poll.
    if (monitor_->monitoring() != core_->monitoring()) setMonitorState(core_->monitoring());
    // exchange(false) reads and clears the flag in one step; notices and check changes set it.
    if (changed || statusDirty_.exchange(false)) refreshStatus();
    // Runs on every poll, so the operation buttons show running or idle soon after a change.
    refreshOperationCaptions();
    // Read and cleared at once, so each setting of the flag gives one message, with the counts
    // from cutWanted_ and cutKept_.
    if (cutPending_.exchange(false)) announceAddressListCut();
}

void CTarnixToolDlg::announceAddressListCut() {
    prompts_->message(this, fromStd(addressListCutText(cutWanted_.load(), cutKept_.load(), language_)));
}

void CTarnixToolDlg::refreshStatus() {
    // setFullText lets the elided label shorten the text to its width while keeping the last two
    // fields.
    statusLine_->setFullText(fromStd(core_->statusLine()));
    progress_->setText(fromStd(core_->progressText()));
}

// Applies widths by column id in the current column order: the column's default scaled to dpi,
// Status widened to fit its words, and a width the operator dragged overriding both.
void CTarnixToolDlg::applyColumnWidths() {
    QHeaderView* header = table_->horizontalHeader();
    // Keeps the sectionResized handler from recording these widths as the operator's.
    settingWidths_ = true;
    for (int c = 0; c < model_->columnCount(); ++c) {
        const int id = model_->idAt(c);
        // A column without an id keeps its width.
        if (id < 0) continue;
        int width = scaledColumnWidth(columnInfo(id).width, dpi_);
        // The Status column shows its longest words whole in the window's font.
        if (id == column::Status) width = std::max(width, statusColumnWidth());
        // A width the operator chose lasts (in any column mode, across restarts).
        if (const auto chosen = columnWidths_.find(id); chosen != columnWidths_.end()) width = chosen->second;
        header->resizeSection(c, width);
    }
    settingWidths_ = false;
    // The last sorted column is kept for the program's lifetime, across column builds.
    showSortIndicator();
}

// The width of the widest status text in the table's font, plus the width of two 'M' characters.
int CTarnixToolDlg::statusColumnWidth() const {
    const QFontMetrics metrics(table_->font());
    int widest = 0;
    const auto measure = [&](std::string_view word) {
        widest = std::max(widest, metrics.horizontalAdvance(fromStd(word)));
    };
    for (StatusWord word :
         {StatusWord::Success, StatusWord::Failed, StatusWord::Running, StatusWord::Fault, StatusWord::Shutdown,
          StatusWord::Transferring, StatusWord::Upgrading, StatusWord::UpgradeSuccess, StatusWord::UpgradeFailed})
        measure(displayWord(word, language_));
    measure(text(TextId::VersionErr, language_));
    measure(text(TextId::OpExportStarting, language_));
    // Cell margins, the grid line and room for the sort indicator.
    return widest + metrics.horizontalAdvance(QLatin1Char('M')) * 2;
}

// Copies the settings' pool rows, fixed-pools flag, coin and firmware file into the controls; a
// coin index outside the box falls back to 0.
void CTarnixToolDlg::pushFields() {
    const ToolSettings s = core_->settings();
    for (size_t i = 0; i < 3; ++i) {
        poolChecks_[i]->setChecked(s.pools[i].check != 0);
        poolUrls_[i]->setText(fromStd(s.pools[i].url));
        workers_[i]->setText(fromStd(s.pools[i].worker));
    }
    fixedPools_->setChecked(s.fixedPools != 0);
    coinBox_->setCurrentIndex(s.coinType >= 0 && s.coinType < coinBox_->count() ? s.coinType : 0);
    firmwarePath_->setText(fromStd(s.firmwareName));
}

// The reverse of pushFields: every value is read from the widgets first, so the updateSettings
// callback only copies plain data.
void CTarnixToolDlg::pullFields() {
    std::array<std::pair<std::string, std::string>, 3> rows;
    std::array<int, 3> checks{};
    for (size_t i = 0; i < 3; ++i) {
        rows[i] = {toStd(poolUrls_[i]->text()), toStd(workers_[i]->text())};
        checks[i] = poolChecks_[i]->isChecked() ? 1 : 0;
    }
    const int fixed = fixedPools_->isChecked() ? 1 : 0;
    const int coin = coinBox_->currentIndex();
    const std::string firmware = toStd(firmwarePath_->text());
    core_->updateSettings([&](ToolSettings& s) {
        for (size_t i = 0; i < 3; ++i) {
            s.pools[i].check = checks[i];
            s.pools[i].url = rows[i].first;
            s.pools[i].worker = rows[i].second;
        }
        s.fixedPools = fixed;
        s.coinType = coin;
        s.firmwareName = firmware;
    });
}

QString CTarnixToolDlg::windowStateFile() const {
    // window.ini in the settings folder holds the window's own state, apart from the tool
    // settings.
    return QDir(fromStd(core_->paths().settingDir)).filePath(QStringLiteral("window.ini"));
}

// Writes the geometry, the operator's column widths as "id:width" pairs joined by ';' (for example
// "3:120;7:80"), and the sort column with its direction; a failed write is only logged.
void CTarnixToolDlg::saveWindowState() const {
    QSettings state(windowStateFile(), QSettings::IniFormat);
    state.beginGroup(QStringLiteral("MainWindow"));
    state.setValue(QStringLiteral("Geometry"), saveGeometry());
    QStringList widths;
    for (const auto& [id, width] : columnWidths_) widths << QStringLiteral("%1:%2").arg(id).arg(width);
    state.setValue(QStringLiteral("ColumnWidths"), widths.join(QLatin1Char(';')));
    state.setValue(QStringLiteral("SortColumn"), core_->tableSortColumnId());
    state.setValue(QStringLiteral("SortDescending"), core_->tableSortDescending());
    state.endGroup();
    // sync writes at once, so status() reports the result of this write.
    state.sync();
    if (state.status() != QSettings::NoError)
        logInfo("The window's state could not be written to " + toStd(windowStateFile()));
}

void CTarnixToolDlg::restoreWindowState() {
    const QString file = windowStateFile();
    // Without a saved file, the defaults set before stay.
    if (!QFileInfo::exists(file)) return;
    QSettings state(file, QSettings::IniFormat);
    state.beginGroup(QStringLiteral("MainWindow"));
    // Qt moves a window whose saved place is off every screen back onto one.
    restoreGeometry(state.value(QStringLiteral("Geometry")).toByteArray());
    // "id:width;..." with ids of the column table and widths a screen can show.
    for (const QString& entry : state.value(QStringLiteral("ColumnWidths")).toString().split(QLatin1Char(';'))) {
        const QStringList parts = entry.split(QLatin1Char(':'));
        bool idOk = false, widthOk = false;
        const int id = parts.size() == 2 ? parts[0].toInt(&idOk) : -1;
        const int width = parts.size() == 2 ? parts[1].toInt(&widthOk) : 0;
        // Entries that are not two numbers, with an id outside the column table, or with a width
        // under 8 or over 4000 are skipped: "5:4000" is kept, while "5:2" and "5:x" are not.
        if (idOk && widthOk && id >= 0 && id < kColumnCount && width >= 8 && width <= 4000) columnWidths_[id] = width;
    }
    bool sortOk = false;
    const int sortId = state.value(QStringLiteral("SortColumn"), -1).toInt(&sortOk);
    // A bad or missing sort column leaves the core's sort unchanged; a missing direction means
    // descending.
    if (sortOk && sortId >= 0 && sortId < kColumnCount)
        core_->restoreTableSort(sortId, state.value(QStringLiteral("SortDescending"), true).toBool());
    state.endGroup();
    // The restored widths take effect at once for the columns shown now.
    applyColumnWidths();
}

// At 96 dpi, a caption 70 px wide in bold needs max(56, 70 + 24) = 94.
void CTarnixToolDlg::fitToolbarButton(QPushButton* button) {
    // Room for the caption in the bold font of a highlighted button, so that neither the
    // highlight nor the style's padding clips it.
    const QFontMetrics bold(toolbarFont(language_, true, dpi_));
    // No wider than that: the toolbar of either language fits a 1280-px screen.
    button->setMinimumWidth(std::max(scaled(56), bold.horizontalAdvance(button->text()) + scaled(24)));
}

// A highlighted button shows its caption bold; the font also carries the language and dpi.
void CTarnixToolDlg::highlight(QAbstractButton* button, bool on) { button->setFont(toolbarFont(language_, on, dpi_)); }

void CTarnixToolDlg::setMonitorState(bool monitoring) {
    // Caption, colour and boldness of the monitor button all follow this one flag.
    monitor_->setState(monitoring, language_);
    highlight(monitor_, monitoring);
}

void CTarnixToolDlg::hidePanels() {
    upgradePanel_->hide();
    poolsPanel_->hide();
    passwordPanel_->hide();
}

// Shows the page's panel alone, or hides it when it is already open for that page. The fields are
// pulled into the settings first, so nothing typed in a closing panel is lost.
void CTarnixToolDlg::togglePanel(int page) {
    pullFields();
    QWidget* panel = page == PageUpgrade ? upgradePanel_ : page == PagePools ? poolsPanel_ : passwordPanel_;
    QPushButton* button = page == PageUpgrade ? upgrade_ : page == PagePools ? pools_ : password_;
    // isVisibleTo(this) still tells the panel's state while the window itself is hidden or in the
    // tray.
    if (activePage_ == page && panel->isVisibleTo(this)) {
        panel->hide();
        highlight(button, false);
        activePage_ = PageNone;
        return;
    }
    hidePanels();
    panel->show();
    highlightOnly(button);
    activePage_ = page;
}

// Saves the fields, closes the panels and clears the panel and operation highlights, then lets the
// core toggle monitoring; the outcome sets the button and, for an empty address list, tells the
// operator.
void CTarnixToolDlg::pressStartMonitor() {
    pullFields();
    hidePanels();
    for (QAbstractButton* b :
         std::initializer_list<QAbstractButton*>{upgrade_, pools_, password_, permissions_, remoteCtrl_})
        highlight(b, false);
    activePage_ = PageMonitor;
    switch (core_->startMonitor()) {
        case Monitor::Toggle::Stopped:
            setMonitorState(false);
            break;
        case Monitor::Toggle::EmptyList:
            setMonitorState(false);
            prompts_->message(this, uiText(TextId::IpListEmpty, language_));
            break;
        case Monitor::Toggle::Started:
            setMonitorState(true);
            break;
    }
    // Refreshes the table at once instead of waiting for the poll timer.
    pollTable();
}

void CTarnixToolDlg::openIpManager() {
    CMinerIpManager dialog(language_, core_->paths(), *prompts_, this);
    // Only an accepted dialog reloads the list; a cancel leaves the table as it is.
    if (dialog.exec() == QDialog::Accepted) {
        // The next cycle (or Start) empties the table and scans the new list.
        core_->reloadAddressList();
        rowsEmptied();
    }
}

void CTarnixToolDlg::selectFirmwareFile() {
    // Every file: images, containers and bundles come with any name (the check reads their content).
    const QString file = prompts_->openFileName(this, uiText(TextId::UiSelectFile, language_),
                                                uiText(TextId::UiFirmwareFileFilter, language_));
    // An empty name means the dialog was cancelled, and the path stays.
    if (!file.isEmpty()) firmwarePath_->setText(file);
}

void CTarnixToolDlg::openSettings() {
    // Re-reads the settings file first, so the dialog starts from what is saved.
    core_->updateSettings([this](ToolSettings& s) { loadToolSettings(core_->systemIni(), s); });
    const ToolSettings before = core_->settings();
    const Language lang = core_->language();
    // The column dialog opens from inside Settings through this callback, which reports whether
    // the columns were accepted and changed.
    CSettingDlg dialog(SettingValues::from(before, core_->accountPassword()), lang, *prompts_, [this, lang, &dialog]() {
        CListHaderMgmnt columns(lang, core_->paths().listHeadersIni, *prompts_, &dialog);
        return columns.exec() == QDialog::Accepted && columns.changed();
    });
    const bool saved = dialog.exec() == QDialog::Accepted;
    const SettingValues v = dialog.values();
    if (!saved) {
        // The password of an account change and the chosen column mode stay in effect.
        if (v.accountName != before.accountName) core_->setWorkingPassword(v.accountName);
        core_->updateSettings([&](ToolSettings& s) { s.listColumnDisplaySel = v.listColumnDisplaySel; });
        return;
    }
    // Accepted: the values go into the settings, the password becomes the working one and the file
    // is written; a failed write is reported, but the values stay in effect.
    core_->updateSettings([&](ToolSettings& s) { v.applyTo(s); });
    core_->setWorkingPassword(v.password);
    if (!saveToolSettings(core_->systemIni(), core_->settings()))
        prompts_->message(this, uiText(TextId::SettingsWriteFailed, core_->language()));
    refreshCaption();
    // A changed language or column mode rebuilds; in column mode 2, a changed column layout does
    // too.
    const bool rebuild = v.langTypeSel != before.langTypeSel || v.listColumnDisplaySel != before.listColumnDisplaySel ||
                         (v.listColumnDisplaySel == 2 && dialog.columnLayoutChanged());
    if (rebuild) switchLanguage();
    // With minimise mode 0 a tray icon left showing has no use, so it is hidden.
    if (v.minimizeTypeSel == 0 && tray_ != nullptr) tray_->hide();
}

// On the pools page, unless fixed pools is on, a clicked row fills the three pool rows with that
// miner's pools and workers.
void CTarnixToolDlg::rowClicked(int row) {
    if (activePage_ != PagePools || fixedPools_->isChecked() || row < 0) return;
    const int pools[] = {column::Pool1, column::Pool2, column::Pool3};
    const int workers[] = {column::Worker1, column::Worker2, column::Worker3};
    // From the miner's record: the shown columns may leave out pools 2 and 3 (compact mode).
    const std::optional<MinerRecord> record = core_->lookupRecord(toStd(model_->address(row)));
    for (size_t i = 0; i < 3; ++i) {
        // Falls back to the shown cells when no record is found for the address.
        poolUrls_[i]->setText(record ? fromStd(record->get(pools[i])) : model_->cell(row, pools[i]));
        workers_[i]->setText(record ? fromStd(record->get(workers[i])) : model_->cell(row, workers[i]));
    }
}

// Opens the miner's address over HTTP in the browser; a row without an address does nothing.
void CTarnixToolDlg::rowDoubleClicked(int row) {
    const QString address = model_->address(row).trimmed();
    if (address.isEmpty()) return;
    const QUrl url(QStringLiteral("http://") + address);
    if (!prompts_->openUrl(url))
        prompts_->message(this, formatText(TextId::UiOpenUrlFailed, language_, url.toString()));
}

void CTarnixToolDlg::sortByColumn(int viewColumn) {
    if (!core_->sortTable(viewColumn)) return;  // refused while an operation runs
    pollTable();
    showSortIndicator();
}

void CTarnixToolDlg::showSortIndicator() {
    QHeaderView* header = table_->horizontalHeader();
    // The table keeps its sort by column across column builds and cycles; the indicator is on
    // that column wherever the column is now.
    const int sorted = model_->columnOf(core_->tableSortColumnId());
    // The sorted column is not among the columns shown now.
    if (sorted < 0) {
        header->setSortIndicatorShown(false);
        return;
    }
    header->setSortIndicatorShown(true);
    header->setSortIndicator(sorted, core_->tableSortDescending() ? Qt::DescendingOrder : Qt::AscendingOrder);
}

// Example: a checked current row gives checked = false, so every selected row, or the current row
// alone when none is selected, is unchecked.
void CTarnixToolDlg::toggleSelectedRowsChecked() {
    // The current row decides: checked rows are unchecked, else the rows are checked.
    const QModelIndex current = table_->currentIndex();
    if (!current.isValid()) return;
    const bool checked = model_->data(model_->index(current.row(), 0), Qt::CheckStateRole).toInt() != Qt::Checked;
    // With nothing selected, only the current row changes.
    if (table_->selectionModel()->selectedRows().isEmpty()) {
        core_->setRowChecked(toStd(model_->address(current.row())), checked);
        pollTable();
        refreshStatus();
        return;
    }
    setSelectedRowsChecked(checked);
}

void CTarnixToolDlg::setSelectedRowsChecked(bool checked) {
    // Each row is set in the core by its address; the view catches up in pollTable.
    for (const QModelIndex& index : table_->selectionModel()->selectedRows())
        core_->setRowChecked(toStd(model_->address(index.row())), checked);
    pollTable();
    refreshStatus();
}

// No address: the history of the whole fleet.
void CTarnixToolDlg::openFleetHistory() { openHistoryWindow(core_->historySource(), language_, {}, this); }

void CTarnixToolDlg::openMinerHistory(int row) {
    const QString address = model_->address(row).trimmed();
    if (address.isEmpty()) return;
    openHistoryWindow(core_->historySource(), language_, toStd(address), this);
}

// Miner Type cells open the type filter, Status cells the status-flag filter, and other cells a
// menu with the miner's history. The filters are copied, changed, and set on the core only when a
// dialog was accepted with a different choice.
void CTarnixToolDlg::cellContextRequested(int viewColumn, const QPoint& globalPos, int row) {
    const int id = model_->idAt(viewColumn);
    TableFilters filters = core_->tableFilters();
    if (id == column::MinerType) {
        const std::string types = minerTypeList(core_->minerTypes());
        CSelectMinerTypeDlg dialog(language_, types, filters.minerTypeIndex, globalPos, this);
        // Cancel, or the same type chosen again, sets no filter.
        if (dialog.exec() != QDialog::Accepted || dialog.index() == filters.minerTypeIndex) return;
        filters.minerTypeIndex = dialog.index();
        filters.minerType = dialog.typeText();
    } else if (id == column::Status) {
        const CListCheck::Flags before = CListCheck::flagsOf(filters);
        CListCheck dialog(language_, before, globalPos, this);
        if (dialog.exec() != QDialog::Accepted || dialog.flags() == before) return;
        CListCheck::applyFlags(dialog.flags(), filters);
    } else {
        // A row without an address has no history to show.
        if (row < 0 || model_->address(row).trimmed().isEmpty()) return;
        QMenu menu(this);
        QAction* history = menu.addAction(uiText(TextId::UiHistoryOfMiner, language_));
        if (menu.exec(globalPos) == history) openMinerHistory(row);
        return;
    }
    core_->setTableFilters(filters);
}

void CTarnixToolDlg::ensureTray() {
    // Creates the tray icon and its menu once; later calls return at once.
    if (tray_ != nullptr) return;
    tray_ = new QSystemTrayIcon(windowIcon(), this);
    tray_->setToolTip(QString::fromLatin1(kToolName));
    auto* menu = new QMenu(this);
    trayExit_ = menu->addAction(uiText(TextId::UiTrayExit, language_));
    // The window is shown first, so the close question appears over it rather than from the tray.
    connect(trayExit_, &QAction::triggered, this, [this] {
        showFromTray();
        close();
    });
    tray_->setContextMenu(menu);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Trigger is the plain click on the icon.
        if (reason == QSystemTrayIcon::Trigger) showFromTray();
    });
}

void CTarnixToolDlg::hideToTray() {
    ensureTray();
    // The icon is made even without a tray, but hiding happens only where one exists, since the
    // icon is the way back.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // No tray on this desktop: an ordinary minimised window is the only way back.
        showMinimized();
        return;
    }
    tray_->show();
    hide();
}

void CTarnixToolDlg::showFromTray() {
    if (tray_ != nullptr) tray_->hide();
    // Brings a minimised or hidden window back and to the front.
    showNormal();
    raise();
    activateWindow();
}

// Applies OnStartupSel: 1 starts monitoring, and 2 also starts the window in the tray when one
// exists.
void CTarnixToolDlg::applyStartupOption() {
    const int option = core_->settings().onStartupSel;
    if (option == 2) {
        // Minimising to the tray is forced on for this start; the re-read below restores it.
        core_->updateSettings([](ToolSettings& s) { s.minimizeTypeSel = 1; });
        // Without a tray the window opens normally; startsHidden() tells runWindow whether to show
        // it.
        startsHidden_ = QSystemTrayIcon::isSystemTrayAvailable();
        if (startsHidden_) {
            ensureTray();
            tray_->show();
        }
    }
    if (option == 1 || option == 2) startMonitoringSoon();
    QTimer::singleShot(300, this, [this] {
        core_->updateSettings([this](ToolSettings& s) { loadToolSettings(core_->systemIni(), s); });
    });
}

void CTarnixToolDlg::startMonitoringSoon() {
    // Schedules one press of Start 500 ms later. The flag keeps a second call from scheduling
    // another, and the check in the lambda keeps the press from stopping monitoring that is
    // already running.
    if (monitorStartScheduled_) return;
    monitorStartScheduled_ = true;
    QTimer::singleShot(500, this, [this] {
        if (!core_->monitoring()) pressStartMonitor();
    });
}

void CTarnixToolDlg::closeEvent(QCloseEvent* event) {
    // The first close asks. After a yes, fields and settings are saved, the window state is
    // written and closeConfirmed is sent, which runWindow connects to a queued quit; closing_ then
    // lets any later close pass without asking.
    if (closing_) {
        event->accept();
        return;
    }
    if (!prompts_->confirm(this, uiText(TextId::ConfirmClose, language_))) {
        event->ignore();
        return;
    }
    pullFields();
    // A failed save is reported, and the close still goes on.
    if (!core_->saveOnClose()) prompts_->message(this, uiText(TextId::SettingsWriteFailed, language_));
    saveWindowState();
    closing_ = true;
    if (downloads_) downloads_->stop();  // the process may end without destroying the window
    if (tray_ != nullptr) tray_->hide();
    event->accept();
    emit closeConfirmed();
}

void CTarnixToolDlg::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    if (isMinimized()) {
        // Only with minimise-to-tray chosen and a tray present; the zero timer defers the hide
        // until this state change has been handled.
        if (core_->settings().minimizeTypeSel == 1 && QSystemTrayIcon::isSystemTrayAvailable())
            QTimer::singleShot(0, this, &CTarnixToolDlg::hideToTray);
    } else if (tray_ != nullptr) {
        tray_->hide();
    }
}

void CTarnixToolDlg::contextMenuEvent(QContextMenuEvent* event) {
    // A right click on a free area (not on a control) opens the release history.
    if (qobject_cast<QAbstractButton*>(childAt(event->pos())) != nullptr) return;
    event->accept();
    openReleaseHistory();
}

void CTarnixToolDlg::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();  // Escape never closes the window
        return;
    }
    if (event->key() == Qt::Key_F5 && event->modifiers() == Qt::NoModifier) {
        // F5 starts monitoring (its cycles); it never stops it.
        event->accept();
        // While monitoring, F5 does nothing.
        if (!core_->monitoring()) pressStartMonitor();
        return;
    }
    QWidget::keyPressEvent(event);
}

// --- Batch operations ---

void CTarnixToolDlg::refreshOperationCaptions() {
    if (frontEnd_ == nullptr) return;
    // Each button shows its running caption while the front end reports its kind as running, else
    // its idle one.
    const struct {
        QPushButton* button;
        OperationKind kind;
        TextId idle;
        TextId running;
    } buttons[] = {
        {startUpgrade_, OperationKind::Upgrade, TextId::UiStartUpgrade, TextId::UiUpgrading},
        {poolsStart_, OperationKind::Pools, TextId::UiPoolsStartUpdate, TextId::UiPoolsStopUpdate},
        {passwordStart_, OperationKind::Password, TextId::UiPasswordStartUpdate, TextId::UiPasswordStopUpdate},
        {remoteCtrl_, OperationKind::RemoteControl, TextId::UiRemoteCtrl, TextId::UiStop},
    };
    for (const auto& b : buttons) {
        const QString caption = uiText(frontEnd_->showsRunning(b.kind) ? b.running : b.idle, language_);
        // The text is set only on a change, since this runs on every poll.
        if (b.button->text() != caption) {
            b.button->setText(caption);
            // Of the four, only Remote Control sits in the toolbar; its new caption may need
            // another width and another overflow split.
            if (b.button == remoteCtrl_) {
                fitToolbarButton(remoteCtrl_);
                fitToolbar();
            }
        }
    }
}

void CTarnixToolDlg::highlightOnly(QAbstractButton* button) {
    // Highlights one button and clears the rest; nullptr clears them all.
    for (QAbstractButton* b : std::initializer_list<QAbstractButton*>{minerIp_, monitor_, upgrade_, pools_, password_,
                                                                      permissions_, remoteCtrl_, export_, ipMonitor_,
                                                                      automation_, history_, setting_, contactUs_})
        highlight(b, b == button);
}

void CTarnixToolDlg::focusField(const CheckFailure& failure) {
    // Slot 1 to 3 picks the pool row, and any other slot row 0; a field the switch does not name
    // gets no focus.
    const size_t row = failure.slot >= 1 && failure.slot <= 3 ? static_cast<size_t>(failure.slot - 1) : 0;
    QWidget* field = nullptr;
    switch (failure.field) {
        case CheckField::Pool1Check:
            field = poolChecks_[0];
            break;
        case CheckField::PoolUrl:
            field = poolUrls_[row];
            break;
        case CheckField::PoolWorker:
            field = workers_[row];
            break;
        case CheckField::CustomSuffix:
            field = customSuffixes_[row];
            break;
        case CheckField::OldPassword:
            field = oldPassword_;
            break;
        case CheckField::NewPassword:
            field = newPassword_;
            break;
        case CheckField::ConfirmPassword:
            field = retype_;
            break;
        case CheckField::Account:
            field = accountBox_;
            break;
        default:
            break;
    }
    if (field != nullptr) field->setFocus();
}

void CTarnixToolDlg::customSuffixEdited(size_t row, const QString& edited) {
    // A rejected edit is turned back to the last accepted text and the reason is shown; an
    // accepted one becomes the new text to return to.
    if (auto failure = checkCustomSuffixText(toStd(edited), static_cast<int>(row) + 1)) {
        customSuffixes_[row]->setText(acceptedSuffixes_[row]);
        prompts_->message(this, fromStd(failure->message(language_)));
        return;
    }
    acceptedSuffixes_[row] = edited;
}

void CTarnixToolDlg::pressStartUpgrade() {
    // Fields are saved first, so the firmware path is kept in the settings.
    pullFields();
    // The file is read and the questions asked on the upgrade start thread; a press while the
    // previous one is still being handled does nothing.
    core_->startUpgrade(toStd(firmwarePath_->text()));
}

void CTarnixToolDlg::pressPoolsStart() {
    // Builds the pools request from the fields as they are now. The passwords and the IP suffix
    // choice come from the settings, and a suffix index outside 0 to 3 becomes no suffix. A failed
    // check puts the cursor on the field it names.
    pullFields();
    const ToolSettings s = core_->settings();
    PoolSnapshot pools;
    for (size_t i = 0; i < 3; ++i) {
        PoolSlot& slot = pools.pools[i];
        slot.enabled = poolChecks_[i]->isChecked();
        slot.url = toStd(poolUrls_[i]->text());
        slot.worker = toStd(workers_[i]->text());
        slot.password = s.pools[i].password;
        const int rule = suffixBoxes_[i]->currentIndex();
        slot.suffix = rule >= 0 && rule <= 3 ? static_cast<SuffixRule>(rule) : SuffixRule::None;
        slot.customSuffix = toStd(customSuffixes_[i]->text());
    }
    pools.ipSuffixSel = s.ipSuffixSel;
    pools.coin = coinName(coinBox_->currentIndex());
    const BatchFrontEnd::Outcome out = frontEnd_->pressPools(pools);
    if (out.failure) focusField(*out.failure);
    refreshOperationCaptions();
}

void CTarnixToolDlg::pressPasswordStart() {
    pullFields();
    PasswordChange change;
    change.account = toStd(accountBox_->currentText());
    change.oldPassword = toStd(oldPassword_->text());
    change.newPassword = toStd(newPassword_->text());
    // The retyped password is passed separately, for the front end to compare.
    const BatchFrontEnd::Outcome out = frontEnd_->pressPassword(change, toStd(retype_->text()));
    if (out.failure) focusField(*out.failure);
    refreshOperationCaptions();
}

void CTarnixToolDlg::pressPermissions() {
    // Permissions has no panel: the button is highlighted as the active page, and the front end
    // does the work.
    pullFields();
    highlightOnly(permissions_);
    activePage_ = PagePermissions;
    frontEnd_->pressPermissions();
    refreshStatus();
}

void CTarnixToolDlg::pressRemoteControl() {
    pullFields();
    highlightOnly(remoteCtrl_);
    activePage_ = PageRemote;
    const BatchFrontEnd::Outcome out = frontEnd_->pressRemoteControl();
    if (out.exportLog && out.press == BatchFrontEnd::Press::Started) {
        // The log export closes the panels and clears the highlights.
        hidePanels();
        highlightOnly(nullptr);
    }
    refreshOperationCaptions();
    refreshStatus();
}

void CTarnixToolDlg::operationFinished(OperationKind) {
    // The flag is atomic and set here directly; the refresh of captions and table is posted
    // through calls_.
    statusDirty_ = true;
    calls_->post([this] {
        refreshOperationCaptions();
        pollTable();
    });
}

void CTarnixToolDlg::checkFailed(const std::string& message) {
    // The message is copied into the posted call and shown on the window thread.
    calls_->post([this, text = fromStd(message)] { prompts_->message(this, text); });
}

bool CTarnixToolDlg::confirm(const std::string& question) {
    // ask waits for the answer from the window thread; once the destructor has closed calls_, the
    // answer is no.
    return calls_->ask([this, text = fromStd(question)] { return prompts_->confirm(this, text); });
}

void CTarnixToolDlg::upgradeStartEnded(UpgradeStartOutcome outcome) {
    // The outcome reaches the signal as an int.
    calls_->post([this, outcome] {
        refreshOperationCaptions();
        refreshStatus();
        emit upgradeStartFinished(static_cast<int>(outcome));
    });
}

}  // namespace tarnix::ui
