#pragma once
// The detect-and-bind window: the binding list (miners heard while the operator walks the rack,
// found by a scan, or imported), the position counter, the list file, and the operations Scan,
// Set Static IP and Reboot Miners. The list, the listener and the operations are core objects
// (src/bind); this window shows them and asks. Worker and listener threads never touch a widget:
// they tell the window, which refreshes on its own thread.

#include <QDialog>

#include <atomic>
#include <memory>
#include <string>

#include "bind/announcement_listener.h"
#include "bind/bind_operations.h"
#include "bind/binding_list.h"
#include "common/text_table.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace tarnix {
class ToolCore;
}

namespace tarnix::ui {

class Prompts;

class CDetectSetIp : public QDialog {
    Q_OBJECT
public:
    struct Options {
        // Where the announcements are heard (tests listen on a loopback address and a free port).
        std::string listenAddress = "0.0.0.0";
        uint16_t listenPort = kAnnouncementPort;
    };

    CDetectSetIp(ToolCore& core, Prompts& prompts, Options options, QWidget* parent = nullptr);
    ~CDetectSetIp() override;

    // The buttons' actions.
    void startDetection();
    void stopDetection();
    void skip();
    void clearList();
    void deleteSelected();
    void scan();
    void rebind();
    void save();
    void exportList();
    void importSourceAddresses();
    void importDestinationAddresses();
    void updateSourceAddress();
    void updateDestinationAddress();
    void setStaticIp();
    void rebootMiners();
    // A click on a row.
    void rowClicked(int row);
    // Close: a list changed since it was loaded or saved asks "Save the binding list before
    // closing?" (Save, Discard, Cancel), any other asks to confirm; then stores the network
    // fields and ends the listener.
    void reject() override;
    // The list differs from the one in the file.
    bool listChanged() const;

    BindingList& bindingList() { return list_; }
    bool busy() const { return operations_->busy(); }
    bool listening() const { return detection_.listening(); }
    uint16_t listenerPort() const { return detection_.port(); }
    // Waits (bounded) until no operation runs.
    bool waitForOperation(std::chrono::milliseconds limit) { return operations_->waitUntilIdle(limit); }

    QTreeWidget* list() const { return listView_; }
    QLineEdit* roomEdit() const { return counterEdits_[0]; }
    QLineEdit* shelfEdit() const { return counterEdits_[1]; }
    QLineEdit* layerEdit() const { return counterEdits_[2]; }
    QLineEdit* positionEdit() const { return counterEdits_[3]; }
    QLineEdit* stepEdit() const { return counterEdits_[4]; }
    QLineEdit* sipEdit() const { return sip_; }
    QLineEdit* dipEdit() const { return dip_; }
    QLineEdit* netmaskEdit() const { return netmask_; }
    QLineEdit* gatewayEdit() const { return gateway_; }
    QLineEdit* broadcastEdit() const { return broadcast_; }
    QLineEdit* dnsEdit() const { return dns_; }
    // The line below the list: datagrams dropped because they were not valid announcements.
    QLabel* statusLabel() const { return status_; }
    QPushButton* button(const char* objectName) const;

private:
    void build();
    void setCaptions();
    void load();
    // The list view from the list's rows (window thread).
    void refresh();
    void showStatus();
    // From any thread: a refresh soon, many notices making one.
    void scheduleRefresh();
    PositionCounter counterFromFields() const;
    void showCounter(const PositionCounter& counter);
    bool counterFieldsFilled(std::initializer_list<int> fields) const;
    void setDetectionControls(bool detecting);
    void setScanControls(bool scanning);
    void operationFinished(BindOperation kind);
    NetworkParameters networkFromFields() const;
    // The common checks of Set Static IP and Reboot Miners; false when refused (message shown).
    bool checkBeforeOperation(bool staticAddresses);
    void importAddresses(BindingColumn column);
    int selectedRow() const;
    // Writes the counter and the list; a failure is shown and answered false.
    bool writeList();
    QString t(TextId id) const;

    ToolCore& core_;
    Prompts& prompts_;
    Options options_;
    Language lang_;
    BindingList list_;
    Detection detection_;
    std::unique_ptr<BindOperations> operations_;
    std::atomic<bool> refreshPending_{false};
    int shownRows_ = 0;
    std::vector<BindingRow> savedRows_;  // the list as the file holds it

    QTreeWidget* listView_ = nullptr;
    QLineEdit* counterEdits_[5] = {};
    QLabel* counterLabels_[5] = {};
    QLineEdit* sip_ = nullptr;
    QLineEdit* dip_ = nullptr;
    QLineEdit* netmask_ = nullptr;
    QLineEdit* gateway_ = nullptr;
    QLineEdit* broadcast_ = nullptr;
    QLineEdit* dns_ = nullptr;
    QLabel* sipLabel_ = nullptr;
    QLabel* dipLabel_ = nullptr;
    QLabel* netmaskLabel_ = nullptr;
    QLabel* gatewayLabel_ = nullptr;
    QLabel* broadcastLabel_ = nullptr;
    QLabel* dnsLabel_ = nullptr;
    QLabel* status_ = nullptr;
};

}  // namespace tarnix::ui
