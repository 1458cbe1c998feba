#pragma once
// The main window: the toolbar, the three panels, the miner table view with its status line and
// progress label, the caption, the language switch, tray minimising and the confirmed close.
// It owns one ToolCore and views it; the core's notices arrive on worker threads and only set
// flags that the window's timer picks up, so no widget is ever touched from another thread.

#include <QPointer>
#include <QWidget>

#include <array>
#include <atomic>
#include <map>
#include <memory>

#include "app/tool_core.h"
#include "common/text_table.h"
#include "vendor/notifications.h"

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QMenu;
class QSystemTrayIcon;
class QToolButton;
class QTimer;

namespace tarnix {
struct OperationExchanges;
}

namespace tarnix::ui {

class BatchFrontEnd;
class ElidedLabel;
class OperationDialogs;
class WindowThreadCalls;
class MinerTableModel;
class MinerTableView;
class MonitorButton;
class Prompts;

struct WindowOptions {
    ToolCore::Options core;
    bool withHttp = true;
    Prompts* prompts = nullptr;       // the desktop's message boxes when null
    bool applyStartupOption = true;   // OnStartupSel and the 300 ms re-read of SETTING
    bool startMonitoring = false;     // monitoring starts as the window opens (--monitor)
    int tablePollMilliseconds = 200;  // how often the view looks for table changes
    // The vendor's notices and release history (from the TOOL section's URLs); off unless asked
    // for, so a window under test never reaches the network.
    bool withDownloads = false;
    VendorDownloads::Options downloads;
    OperationDialogs* dialogs = nullptr;  // the real parameter dialogs when null
    // The per-miner exchanges of the operations (the protocol's when null).
    const OperationExchanges* exchanges = nullptr;
};

// Active pages: which panel or operation the window is on.
enum Page : int {
    PageNone = 0,
    PageMonitor = 2,
    PageUpgrade = 3,
    PagePools = 4,
    PagePassword = 5,
    PageRemote = 6,
    PagePermissions = 7
};

class CTarnixToolDlg : public QWidget, private ToolCore::Observer {
    Q_OBJECT
public:
    explicit CTarnixToolDlg(WindowOptions options, QWidget* parent = nullptr);
    ~CTarnixToolDlg() override;

    ToolCore& core() { return *core_; }
    Language language() const { return language_; }
    int activePage() const { return activePage_; }
    QString baseTitle() const { return baseTitle_; }
    // With OnStartupSel 2 the window starts hidden in the tray.
    bool startsHidden() const { return startsHidden_; }
    // Rebuilds of the table finished so far (filters, column builds).
    uint64_t rebuildsCompleted() const;

    // Toolbar actions.
    void pressStartMonitor();
    void togglePanel(int page);  // PageUpgrade, PagePools or PagePassword
    void openIpManager();
    void openSettings();
    void selectFirmwareFile();
    // Export: the table as shown into a CSV file chosen by the operator, written on a thread.
    void exportTable();

    // Language switch: fonts, columns, captions and suffix boxes in the current language.
    void switchLanguage();
    void refreshCaption();
    // The Contact Us and Firmware Download Link buttons, and the release-history window.
    void openContactUs();
    void openFirmwareDownloadPage();
    void openReleaseHistory();
    VendorDownloads* vendorDownloads() const { return downloads_.get(); }
    // Copies table changes into the view and refreshes the status line when anything changed.
    void pollTable();
    void refreshStatus();

    // Panel fields ↔ settings.
    void pullFields();
    void pushFields();

    // The window's own state (size and place, column widths by column, the sort) in
    // setting/window.ini, apart from the tool's settings: saved when the window closes, restored
    // when it opens.
    QString windowStateFile() const;
    void saveWindowState() const;
    void restoreWindowState();

    // Table gestures.
    void rowClicked(int row);
    void rowDoubleClicked(int row);
    void sortByColumn(int viewColumn);
    void setSelectedRowsChecked(bool checked);
    // Space in the table: the selected rows (or the current one) take the opposite of the
    // current row's check state.
    void toggleSelectedRowsChecked();
    // A right click on a cell: the filters of Miner Type and Status, elsewhere the menu of the
    // row's miner (its history).
    void cellContextRequested(int viewColumn, const QPoint& globalPos, int row = -1);
    // The history charts: the fleet's, or one miner's (from the row's address).
    void openFleetHistory();
    void openMinerHistory(int row);

    // Batch operations: the start buttons of the panels and the Permissions and Remote Ctrl
    // toolbar buttons. Start Upgrade hands over to the upgrade start thread; its questions come
    // back to this thread and its end is signalled by upgradeStartFinished.
    void pressStartUpgrade();
    void pressPoolsStart();
    void pressPasswordStart();
    void pressPermissions();
    void pressRemoteControl();
    // The start buttons' captions from the operation that runs.
    void refreshOperationCaptions();

    // Tray minimising.
    void hideToTray();
    void showFromTray();
    QSystemTrayIcon* trayIcon() const { return tray_; }

    // Widgets (tests look at them).
    MinerTableView* tableView() const { return table_; }
    MinerTableModel* tableModel() const { return model_; }
    MonitorButton* monitorButton() const { return monitor_; }
    ElidedLabel* statusLine() const { return statusLine_; }
    QLabel* progressLabel() const { return progress_; }
    QCheckBox* allBox() const { return allBox_; }
    QWidget* upgradePanel() const { return upgradePanel_; }
    QWidget* poolsPanel() const { return poolsPanel_; }
    QWidget* passwordPanel() const { return passwordPanel_; }
    QLineEdit* poolUrl(int i) const { return poolUrls_[static_cast<size_t>(i)]; }
    QLineEdit* poolWorker(int i) const { return workers_[static_cast<size_t>(i)]; }
    QCheckBox* poolCheck(int i) const { return poolChecks_[static_cast<size_t>(i)]; }
    QCheckBox* fixedPoolsBox() const { return fixedPools_; }
    QComboBox* coinBox() const { return coinBox_; }
    QLineEdit* firmwarePathEdit() const { return firmwarePath_; }
    QComboBox* suffixBox(int i) const { return suffixBoxes_[static_cast<size_t>(i)]; }
    QLineEdit* customSuffix(int i) const { return customSuffixes_[static_cast<size_t>(i)]; }
    QComboBox* accountBox() const { return accountBox_; }
    QLineEdit* oldPasswordEdit() const { return oldPassword_; }
    QLineEdit* newPasswordEdit() const { return newPassword_; }
    QLineEdit* retypeEdit() const { return retype_; }
    QPushButton* startUpgradeButton() const { return startUpgrade_; }
    QPushButton* poolsStartButton() const { return poolsStart_; }
    QPushButton* passwordStartButton() const { return passwordStart_; }
    QPushButton* permissionsButton() const { return permissions_; }
    QPushButton* remoteCtrlButton() const { return remoteCtrl_; }
    QPushButton* historyButton() const { return history_; }
    // The toolbar's overflow button (shown when some buttons find no room) and its menu.
    QToolButton* toolbarOverflowButton() const { return overflow_; }
    QMenu* toolbarOverflowMenu() const { return overflowMenu_; }
    // The table's top edge at 96 dpi units for the current panel (60, 103 or 173).
    int tableTopFor(int page) const;
    int scaled(int pixels96) const;

signals:
    // The operator confirmed the close; settings are saved. The application ends on it.
    void closeConfirmed();
    // The upgrade start thread of a Start Upgrade press ended (a UpgradeStartOutcome value).
    void upgradeStartFinished(int outcome);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // ToolCore::Observer (worker threads): only flags.
    void progressChanged() override { statusDirty_ = true; }
    void cycleFinished() override {
        statusDirty_ = true;
        ++cyclesFinished_;
    }
    // Shown by the next table poll on the window thread.
    void addressListCut(uint64_t wanted, uint64_t kept) override {
        cutKept_ = kept;
        cutWanted_ = wanted;
        cutPending_ = true;
    }
    void announceAddressListCut();
    void statusChanged() override { statusDirty_ = true; }
    void tableRebuilt() override { statusDirty_ = true; }
    void operationFinished(OperationKind kind) override;
    // The upgrade start thread's messages and questions, shown on the window's thread.
    void checkFailed(const std::string& message) override;
    bool confirm(const std::string& question) override;
    void upgradeStartEnded(UpgradeStartOutcome outcome) override;
    // Focus on the field a failed check names.
    void focusField(const CheckFailure& failure);
    void customSuffixEdited(size_t row, const QString& text);
    void highlightOnly(QAbstractButton* button);
    void fitToolbarButton(QPushButton* button);
    // Shows the toolbar buttons that fit the window's width; the others are offered by the
    // overflow button's menu.
    void fitToolbar();
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The table's rows were (or are about to be) emptied: the All box is cleared.
    void rowsEmptied();
    void showSortIndicator();
    int statusColumnWidth() const;

    void buildToolbar(QWidget* bar);
    void buildUpgradePanel();
    void buildPoolsPanel();
    void buildPasswordPanel();
    void setCaptions();
    void fillSuffixBoxes();
    void hidePanels();
    void highlight(QAbstractButton* button, bool on);
    void setMonitorState(bool monitoring);
    void applyColumnWidths();
    void ensureTray();
    void applyStartupOption();
    // Start Monitor half a second after the window opened, once, unless monitoring already runs.
    void startMonitoringSoon();
    bool monitorStartScheduled_ = false;

public:
    uint64_t cyclesFinished() const { return cyclesFinished_.load(); }

private:
    WindowOptions options_;
    Prompts* prompts_ = nullptr;
    std::unique_ptr<ToolCore> core_;
    std::unique_ptr<OperationExchanges> ownExchanges_;
    std::unique_ptr<OperationDialogs> ownDialogs_;
    std::unique_ptr<BatchFrontEnd> frontEnd_;
    std::unique_ptr<WindowThreadCalls> calls_;
    bool allCheckedSeen_ = false;      // the table's All state as the box last showed it
    std::map<int, int> columnWidths_;  // widths the operator gave columns, by column id
    bool settingWidths_ = false;       // the window itself is setting the widths
    uint64_t rebuildBaseline_ = 0;     // rebuilds done while the window was being set up
    Language language_ = Language::Chinese;
    QString baseTitle_;
    int activePage_ = PageNone;
    int dpi_ = 96;
    bool startsHidden_ = false;
    bool closing_ = false;
    std::atomic<bool> statusDirty_{true};
    std::atomic<uint64_t> cyclesFinished_{0};
    std::atomic<bool> cutPending_{false};
    std::atomic<uint64_t> cutWanted_{0};
    std::atomic<uint64_t> cutKept_{0};

    QPushButton* minerIp_ = nullptr;
    MonitorButton* monitor_ = nullptr;
    QPushButton* upgrade_ = nullptr;
    QPushButton* pools_ = nullptr;
    QPushButton* password_ = nullptr;
    QPushButton* permissions_ = nullptr;
    QPushButton* remoteCtrl_ = nullptr;
    QPushButton* export_ = nullptr;
    QPushButton* ipMonitor_ = nullptr;
    QPushButton* automation_ = nullptr;  // the automation window (hidden without the automation)
    QPushButton* setting_ = nullptr;
    QPushButton* contactUs_ = nullptr;
    QPushButton* history_ = nullptr;
    QWidget* toolbar_ = nullptr;
    QToolButton* overflow_ = nullptr;
    QMenu* overflowMenu_ = nullptr;
    bool automationShown_ = false;

    QWidget* upgradePanel_ = nullptr;
    QLabel* firmwareLabel_ = nullptr;
    QLineEdit* firmwarePath_ = nullptr;
    QPushButton* selectFile_ = nullptr;
    QPushButton* startUpgrade_ = nullptr;
    QPushButton* downloadLink_ = nullptr;

    QWidget* poolsPanel_ = nullptr;
    std::array<QCheckBox*, 3> poolChecks_{};
    std::array<QLineEdit*, 3> poolUrls_{};
    std::array<QLabel*, 3> workerLabels_{};
    std::array<QLineEdit*, 3> workers_{};
    std::array<QComboBox*, 3> suffixBoxes_{};
    std::array<QLineEdit*, 3> customSuffixes_{};
    std::array<QString, 3> acceptedSuffixes_{};  // the custom suffixes as last accepted
    QLabel* coinLabel_ = nullptr;
    QComboBox* coinBox_ = nullptr;
    QCheckBox* fixedPools_ = nullptr;
    QPushButton* poolsStart_ = nullptr;

    QWidget* passwordPanel_ = nullptr;
    QLabel* accountLabel_ = nullptr;
    QComboBox* accountBox_ = nullptr;
    QLabel* oldPasswordLabel_ = nullptr;
    QLineEdit* oldPassword_ = nullptr;
    QLabel* newPasswordLabel_ = nullptr;
    QLineEdit* newPassword_ = nullptr;
    QLabel* retypeLabel_ = nullptr;
    QLineEdit* retype_ = nullptr;
    QPushButton* passwordStart_ = nullptr;

    MinerTableView* table_ = nullptr;
    MinerTableModel* model_ = nullptr;
    QCheckBox* allBox_ = nullptr;
    ElidedLabel* statusLine_ = nullptr;
    QLabel* progress_ = nullptr;

    QTimer* captionTimer_ = nullptr;
    std::unique_ptr<VendorDownloads> downloads_;
    NotificationCaption notificationCaption_;
    QTimer* pollTimer_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QAction* trayExit_ = nullptr;
};

}  // namespace tarnix::ui
