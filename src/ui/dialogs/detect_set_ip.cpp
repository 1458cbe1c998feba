/*
 * The binding window: detection fills a list of miners from their announcements while a room,
 * shelf, layer, position and step counter advances, and the list can then be scanned, edited,
 * saved to the binding ini, exported as CSV, or used to set static addresses or reboot miners. The
 * list is shared by the detection, the background operations and the tree view; their callbacks
 * reach the widgets only through queued calls on the window thread. Buttons are built from name
 * tables and found again by object name, so the tables and the action list in build must name the
 * same buttons. Closing asks about unsaved rows and stores the network fields in the settings.
 */
#include "ui/dialogs/detect_set_ip.h"

#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdint>

#include "app/tool_core.h"
#include "bind/binding_file.h"
#include "common/log.h"
#include "common/strings.h"
#include "fleet/ip_sections.h"
#include "settings/atomic_file.h"
#include "settings/ini_file.h"
#include "ui/common/grid_lines.h"
#include "ui/common/prompts.h"
#include "ui/common/ui_text.h"

namespace tarnix::ui {
namespace {

// The object name is the key button() finds the button by; the caption is set from the text table
// in setCaptions.
struct ButtonSpec {
    const char* name;
    TextId caption;
};
constexpr ButtonSpec kTopButtons[] = {
    {"startButton", TextId::BindStart},   {"stopButton", TextId::BindStop},     {"skipButton", TextId::BindSkip},
    {"clearButton", TextId::BindClear},   {"deleteButton", TextId::BindDelete}, {"scanButton", TextId::BindScan},
    {"rebindButton", TextId::BindRebind}, {"saveButton", TextId::BindSave},     {"exportButton", TextId::BindExport},
    {"closeButton", TextId::BindClose},
};
constexpr ButtonSpec kListButtons[] = {
    {"importSipButton", TextId::BindImportSip},
    {"importDipButton", TextId::BindImportDip},
    {"updateSipButton", TextId::BindUpdateSip},
    {"updateDipButton", TextId::BindUpdateDip},
};
constexpr ButtonSpec kOperationButtons[] = {
    {"setStaticIpButton", TextId::BindSetStaticIp},
    {"rebootButton", TextId::BindRebootMiners},
};
// Same order as counterEdits_ and as the room, shelf, layer, position and step fields, so index 0
// is room and 4 is step in counterFieldsFilled.
constexpr TextId kCounterCaptions[5] = {TextId::BindRoom, TextId::BindShelf, TextId::BindLayer, TextId::BindPosition,
                                        TextId::BindStep};
// What Start disables (with the five position fields) and Stop enables again.
constexpr const char* kDetectionLocked[] = {"deleteButton",    "scanButton",       "rebindButton",    "startButton",
                                            "clearButton",     "importSipButton",  "importDipButton", "updateSipButton",
                                            "updateDipButton", "setStaticIpButton"};
// What Scan disables until it ends.
constexpr const char* kScanLocked[] = {"scanButton", "rebindButton", "startButton",
                                       "skipButton", "clearButton",  "deleteButton"};

}  // namespace

CDetectSetIp::CDetectSetIp(ToolCore& core, Prompts& prompts, Options options, QWidget* parent)
    : QDialog(parent),
      core_(core),
      prompts_(prompts),
      options_(std::move(options)),
      lang_(core.language()),
      detection_(list_) {
    setObjectName(QStringLiteral("detectSetIpDialog"));
    setFont(windowFont(lang_));
    build();
    setCaptions();

    // The list may change many times in a burst and off the window thread; scheduleRefresh folds
    // the calls into one queued refresh.
    list_.setObserver([this] { scheduleRefresh(); });
    detection_.setHeard([this](const BindingList::HeardResult&) {
        // The counter is read when the row is heard and the copy is shown later on the window
        // thread.
        const PositionCounter counter = detection_.counter();
        QMetaObject::invokeMethod(
            this, [this, counter] { showCounter(counter); }, Qt::QueuedConnection);
    });
    detection_.setDropped([this](std::string_view, uint64_t) {
        QMetaObject::invokeMethod(
            this, [this] { showStatus(); }, Qt::QueuedConnection);
    });
    BindOperations::Options o;
    // Connections and language are read through lambdas each time they are needed, so later
    // changes reach later operations; the timeout is copied once here.
    o.minerConnections = [&core] { return core.settings().minerConnections; };
    o.language = [&core] { return core.language(); };
    o.connectTimeoutMs = core.settings().minerTimeout;
    // A miner the scan does not find leaves the main table too.
    o.notFound = [&core](const std::string& address) { core.removeRow(address); };
    // The finish is posted to the window thread, where the controls are unlocked.
    o.finished = [this](BindOperation kind) {
        QMetaObject::invokeMethod(
            this, [this, kind] { operationFinished(kind); }, Qt::QueuedConnection);
    };
    operations_ = core.bindOperations(list_, std::move(o));
    // Loaded last, once the observer and operations exist, so the loaded rows reach the view
    // through the observer like any other change.
    load();
}

// Detection is closed and the operations destroyed before the observer is cleared, so no thread
// changes the list once it can no longer call back.
CDetectSetIp::~CDetectSetIp() {
    detection_.close();
    operations_->stop();
    operations_.reset();  // waits for the workers
    list_.setObserver({});
}

QString CDetectSetIp::t(TextId id) const { return uiText(id, lang_); }

// Qt gives null for a name no child has; every name used here comes from the tables above.
QPushButton* CDetectSetIp::button(const char* objectName) const {
    return findChild<QPushButton*>(QString::fromLatin1(objectName));
}

void CDetectSetIp::build() {
    auto* layout = new QVBoxLayout(this);

    auto* counterRow = new QHBoxLayout;
    // Five fields, in the order of kCounterCaptions.
    for (int i = 0; i < 5; ++i) {
        counterLabels_[i] = new QLabel(this);
        counterEdits_[i] = new QLineEdit(this);
        counterEdits_[i]->setMaximumWidth(60);
        static const char* const kNames[] = {"roomEdit", "shelfEdit", "layerEdit", "positionEdit", "stepEdit"};
        counterEdits_[i]->setObjectName(QString::fromLatin1(kNames[i]));
        counterRow->addWidget(counterLabels_[i]);
        counterRow->addWidget(counterEdits_[i]);
    }
    counterRow->addStretch();
    layout->addLayout(counterRow);

    auto* topButtons = new QHBoxLayout;
    for (const ButtonSpec& b : kTopButtons) {
        auto* button = new QPushButton(this);
        button->setObjectName(QString::fromLatin1(b.name));
        // Not auto-default, so Enter in one of the fields does not press a button.
        button->setAutoDefault(false);
        topButtons->addWidget(button);
    }
    layout->addLayout(topButtons);

    listView_ = new QTreeWidget(this);
    listView_->setObjectName(QStringLiteral("bindingList"));
    listView_->setColumnCount(kBindingColumnCount);
    listView_->setRootIsDecorated(false);
    listView_->setUniformRowHeights(true);
    listView_->setSelectionMode(QAbstractItemView::SingleSelection);
    listView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    listView_->setAlternatingRowColors(true);
    showGridLines(listView_);
    listView_->header()->setDefaultAlignment(Qt::AlignCenter);
    // Each column gets the width the binding table defines for it.
    for (int c = 0; c < kBindingColumnCount; ++c) listView_->setColumnWidth(c, bindingColumnWidth(BindingColumn(c)));
    layout->addWidget(listView_, 1);

    auto* listRow = new QHBoxLayout;
    sip_ = new QLineEdit(this);
    sip_->setObjectName(QStringLiteral("sipEdit"));
    dip_ = new QLineEdit(this);
    dip_->setObjectName(QStringLiteral("dipEdit"));
    sipLabel_ = new QLabel(this);
    dipLabel_ = new QLabel(this);
    auto addButton = [this](QHBoxLayout* row, const ButtonSpec& b) {
        auto* button = new QPushButton(this);
        button->setObjectName(QString::fromLatin1(b.name));
        button->setAutoDefault(false);
        row->addWidget(button);
    };
    addButton(listRow, kListButtons[0]);
    addButton(listRow, kListButtons[1]);
    listRow->addWidget(sipLabel_);
    listRow->addWidget(sip_);
    addButton(listRow, kListButtons[2]);
    listRow->addWidget(dipLabel_);
    listRow->addWidget(dip_);
    addButton(listRow, kListButtons[3]);
    layout->addLayout(listRow);

    auto* networkRow = new QHBoxLayout;
    auto field = [this, networkRow](QLabel*& label, QLineEdit*& edit, const char* name) {
        label = new QLabel(this);
        edit = new QLineEdit(this);
        edit->setObjectName(QString::fromLatin1(name));
        networkRow->addWidget(label);
        networkRow->addWidget(edit);
    };
    field(netmaskLabel_, netmask_, "netmaskEdit");
    field(gatewayLabel_, gateway_, "gatewayEdit");
    field(broadcastLabel_, broadcast_, "broadcastEdit");
    field(dnsLabel_, dns_, "dnsEdit");
    for (const ButtonSpec& b : kOperationButtons) addButton(networkRow, b);
    layout->addLayout(networkRow);

    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("bindStatus"));
    layout->addWidget(status_);

    // Close maps to reject, so it goes through the same unsaved-list question as Escape.
    const std::pair<const char*, void (CDetectSetIp::*)()> actions[] = {
        {"startButton", &CDetectSetIp::startDetection},
        {"stopButton", &CDetectSetIp::stopDetection},
        {"skipButton", &CDetectSetIp::skip},
        {"clearButton", &CDetectSetIp::clearList},
        {"deleteButton", &CDetectSetIp::deleteSelected},
        {"scanButton", &CDetectSetIp::scan},
        {"rebindButton", &CDetectSetIp::rebind},
        {"saveButton", &CDetectSetIp::save},
        {"exportButton", &CDetectSetIp::exportList},
        {"closeButton", &CDetectSetIp::reject},
        {"importSipButton", &CDetectSetIp::importSourceAddresses},
        {"importDipButton", &CDetectSetIp::importDestinationAddresses},
        {"updateSipButton", &CDetectSetIp::updateSourceAddress},
        {"updateDipButton", &CDetectSetIp::updateDestinationAddress},
        {"setStaticIpButton", &CDetectSetIp::setStaticIp},
        {"rebootButton", &CDetectSetIp::rebootMiners},
    };
    for (const auto& [name, action] : actions)
        connect(button(name), &QPushButton::clicked, this, [this, action = action] { (this->*action)(); });
    connect(listView_, &QTreeWidget::itemClicked, this,
            [this](QTreeWidgetItem* item, int) { rowClicked(listView_->indexOfTopLevelItem(item)); });
    resize(1060, 600);
}

// All texts come from lang_ here; showStatus is called too because its text is in the language as
// well.
void CDetectSetIp::setCaptions() {
    setWindowTitle(t(TextId::BindCaption));
    QStringList headers;
    for (int c = 0; c < kBindingColumnCount; ++c) headers << fromStd(bindingColumnTitle(BindingColumn(c), lang_));
    listView_->setHeaderLabels(headers);
    for (int i = 0; i < 5; ++i) counterLabels_[i]->setText(t(kCounterCaptions[i]));
    for (const ButtonSpec& b : kTopButtons) button(b.name)->setText(t(b.caption));
    for (const ButtonSpec& b : kListButtons) button(b.name)->setText(t(b.caption));
    for (const ButtonSpec& b : kOperationButtons) button(b.name)->setText(t(b.caption));
    sipLabel_->setText(t(TextId::BindSipField));
    dipLabel_->setText(t(TextId::BindDipField));
    netmaskLabel_->setText(t(TextId::BindNetmask));
    gatewayLabel_->setText(t(TextId::BindGateway));
    broadcastLabel_->setText(t(TextId::BindBroadcast));
    dnsLabel_->setText(t(TextId::BindDns));
    showStatus();
}

void CDetectSetIp::showStatus() {
    const uint64_t dropped = detection_.droppedCount();
    // Empty while nothing was dropped; the count is capped at INT32_MAX because the format takes
    // an int.
    status_->setText(dropped == 0 ? QString()
                                  : formatText(TextId::BindDroppedAnnouncements, lang_,
                                               int(std::min<uint64_t>(dropped, uint64_t(INT32_MAX)))));
}

void CDetectSetIp::load() {
    // Stop and Skip stay off until a detection starts.
    button("stopButton")->setEnabled(false);
    button("skipButton")->setEnabled(false);
    BindingFileContents saved = loadBindingFile(IniFile(core_.paths().ipBindingIni));
    showCounter(saved.counter);
    // The saved rows are copied before they move into the list; the copy is the baseline
    // listChanged compares against.
    savedRows_ = saved.rows;
    list_.assign(std::move(saved.rows));
    const ToolSettings settings = core_.settings();
    netmask_->setText(fromStd(settings.netMask));
    gateway_->setText(fromStd(settings.gateWay));
    broadcast_->setText(fromStd(settings.broadCast));
    dns_->setText(fromStd(settings.dns));
    refresh();
}

void CDetectSetIp::scheduleRefresh() {
    // Only the first change of a burst posts a refresh; the flag drops when the refresh starts, so
    // a change during it posts another.
    if (refreshPending_.exchange(true)) return;
    QMetaObject::invokeMethod(
        this, [this] { refresh(); }, Qt::QueuedConnection);
}

void CDetectSetIp::refresh() {
    refreshPending_ = false;
    const std::vector<BindingRow> rows = list_.rows();
    const int count = int(rows.size());
    // Items are reused: extras go from the end, missing ones are appended, and a text is set only
    // where it differs.
    while (listView_->topLevelItemCount() > count)
        delete listView_->takeTopLevelItem(listView_->topLevelItemCount() - 1);
    while (listView_->topLevelItemCount() < count) {
        auto* item = new QTreeWidgetItem;
        for (int c = 0; c < kBindingColumnCount; ++c) item->setTextAlignment(c, Qt::AlignCenter);
        listView_->addTopLevelItem(item);
    }
    for (int r = 0; r < count; ++r) {
        QTreeWidgetItem* item = listView_->topLevelItem(r);
        for (int c = 0; c < kBindingColumnCount; ++c) {
            const QString text = fromStd(rows[size_t(r)].fields[size_t(c)]);
            if (item->text(c) != text) item->setText(c, text);
        }
    }
    // A new row is scrolled into view.
    if (count > shownRows_ && count > 0) listView_->scrollToItem(listView_->topLevelItem(count - 1));
    // Remembered so that only growth scrolls; edits and deletions leave the scroll position alone.
    shownRows_ = count;
}

PositionCounter CDetectSetIp::counterFromFields() const {
    PositionCounter c;
    int* values[] = {&c.room, &c.shelf, &c.layer, &c.position, &c.step};
    for (int i = 0; i < 5; ++i) *values[i] = PositionCounter::fieldValue(toStd(counterEdits_[i]->text()));
    return c;
}

void CDetectSetIp::showCounter(const PositionCounter& counter) {
    const int values[] = {counter.room, counter.shelf, counter.layer, counter.position, counter.step};
    for (int i = 0; i < 5; ++i) counterEdits_[i]->setText(QString::number(values[i]));
}

bool CDetectSetIp::counterFieldsFilled(std::initializer_list<int> fields) const {
    for (int i : fields)
        if (counterEdits_[i]->text().isEmpty()) return false;
    return true;
}

void CDetectSetIp::setDetectionControls(bool detecting) {
    for (QLineEdit* e : counterEdits_) e->setEnabled(!detecting);
    for (const char* name : kDetectionLocked) button(name)->setEnabled(!detecting);
    button("stopButton")->setEnabled(detecting);
    button("skipButton")->setEnabled(detecting);
}

void CDetectSetIp::setScanControls(bool scanning) {
    for (const char* name : kScanLocked) button(name)->setEnabled(!scanning);
    // Skip places a row at the detection's position: only while detecting.
    button("skipButton")->setEnabled(!scanning && detection_.detecting());
}

void CDetectSetIp::startDetection() {
    if (operations_->busy()) return;
    // Start needs shelf, position and step filled; room and layer may be empty. Skip needs all
    // five.
    if (!counterFieldsFilled({1, 3, 4})) {
        prompts_.message(this, t(TextId::BindInvalidInput));
        return;
    }
    // Detection counts on from the position typed in the fields.
    detection_.setCounter(counterFromFields());
    setDetectionControls(true);
    AnnouncementListener::Options where;
    where.address = options_.listenAddress;
    where.port = options_.listenPort;
    // A port another program holds: detection records nothing (the log says why).
    if (const auto started = detection_.start(where); !started && !started.error().empty())
        Log(1, "%s",
            format(std::string(text(TextId::BindListenerUnavailable, Language::English)).c_str(), int(where.port),
                   started.error().c_str())
                .c_str());
}

void CDetectSetIp::stopDetection() {
    detection_.stop();
    setDetectionControls(false);
    // The fields show where detection stopped, so a later Start carries on from there.
    showCounter(detection_.counter());
}

void CDetectSetIp::skip() {
    if (!counterFieldsFilled({0, 1, 2, 3, 4})) {
        prompts_.message(this, t(TextId::BindInvalidInput));
        return;
    }
    // While detecting the fields are locked and the detection's counter is the one in use.
    if (!detection_.detecting()) detection_.setCounter(counterFromFields());
    detection_.skip();
    // The fields show the position after the skip.
    showCounter(detection_.counter());
}

void CDetectSetIp::clearList() {
    if (!prompts_.confirm(this, t(TextId::BindConfirmClear))) return;
    // The list's observer refreshes the view, as it does for every change below.
    list_.clear();
}

int CDetectSetIp::selectedRow() const {
    const QList<QTreeWidgetItem*> selected = listView_->selectedItems();
    if (selected.isEmpty()) return -1;
    // Single selection, so the first selected item is the only one.
    return listView_->indexOfTopLevelItem(selected.front());
}

void CDetectSetIp::deleteSelected() {
    const int row = selectedRow();
    if (row < 0) {
        prompts_.message(this, t(TextId::BindSelectLine));
        return;
    }
    if (!prompts_.confirm(this, t(TextId::BindConfirmDelete))) return;
    list_.remove(size_t(row));
}

void CDetectSetIp::scan() {
    if (operations_->busy()) return;
    // The addresses of the ip ini's sections, expanded against the ip folder.
    const Expansion expansion = expandSections(loadIpSections(core_.paths().ipIni), core_.paths().ipDir);
    // Locked before starting, because the finish arrives later as a queued call.
    setScanControls(true);
    if (operations_->startScan(expansion.addresses) != BindOperations::Start::Started) {
        // Nothing to scan: the list is emptied all the same, and the scan is over at once.
        list_.clear();
        setScanControls(false);
    }
}

void CDetectSetIp::rebind() {
    if (!prompts_.confirm(this, t(TextId::BindConfirmRebind))) return;
    // Rebind starts the walk over: counter reset, list and binding file emptied, and the empty
    // list recorded as saved.
    showCounter(PositionCounter{});
    list_.clear();
    IniFile file(core_.paths().ipBindingIni);
    clearBindingFile(file);
    savedRows_.clear();
}

void CDetectSetIp::save() {
    if (writeList()) prompts_.message(this, t(TextId::BindDataSaved));
}

bool CDetectSetIp::writeList() {
    IniFile file(core_.paths().ipBindingIni);
    // While detecting, the locked fields may be stale, so the detection's own counter is saved.
    const PositionCounter counter = detection_.detecting() ? detection_.counter() : counterFromFields();
    std::vector<BindingRow> rows = list_.rows();
    if (!saveBindingFile(file, counter, rows)) {
        // A success message over a file that was not written would lose the operator's rack walk.
        prompts_.message(this, formatText(TextId::BindSaveFailed, lang_, fromStd(file.path())));
        return false;
    }
    // The baseline moves only after the file was written.
    savedRows_ = std::move(rows);
    return true;
}

bool CDetectSetIp::listChanged() const { return list_.rows() != savedRows_; }

void CDetectSetIp::exportList() {
    // A name typed without an extension gets ".csv".
    const QString path = prompts_.saveFileName(this, t(TextId::BindExport), QDir::currentPath(),
                                               t(TextId::BindCsvFilter), QStringLiteral("csv"));
    if (path.isEmpty()) return;
    // A relative answer is made absolute against the current directory, and that full path is
    // shown to the operator.
    const QString full = QDir(QDir::currentPath()).absoluteFilePath(path);
    const FileWriteResult written = exportBindingCsv(toStd(full), list_.rows(), lang_);
    if (!written) {
        // A path that is a link gets its own refusal message; other failures get the generic one.
        prompts_.message(this, written.refusedLink
                                   ? formatText(TextId::ExportRefusedLink, lang_, QDir::toNativeSeparators(full))
                                   : t(TextId::BindOpenFileFailure));
        return;
    }
    prompts_.message(this, formatText(TextId::BindDataExported, lang_, QDir::toNativeSeparators(full)));
}

void CDetectSetIp::importAddresses(BindingColumn column) {
    const QString file = prompts_.openFileName(
        this, t(column == BindingColumn::SourceIp ? TextId::BindImportSip : TextId::BindImportDip),
        t(TextId::BindTextFilesFilter));
    if (file.isEmpty()) return;
    // The lines read from the file go into the chosen column of the list.
    list_.importAddresses(readImportFile(toStd(file)), column);
}

void CDetectSetIp::importSourceAddresses() { importAddresses(BindingColumn::SourceIp); }
void CDetectSetIp::importDestinationAddresses() { importAddresses(BindingColumn::DestIp); }

void CDetectSetIp::updateSourceAddress() {
    const int row = selectedRow();
    if (row < 0) {
        prompts_.message(this, t(TextId::BindSelectRecord));
        return;
    }
    // Written into the selected row of the list; the view follows through the observer.
    list_.setField(size_t(row), BindingColumn::SourceIp, toStd(sip_->text()));
}

void CDetectSetIp::updateDestinationAddress() {
    const int row = selectedRow();
    if (row < 0) {
        prompts_.message(this, t(TextId::BindSelectRecord));
        return;
    }
    list_.setField(size_t(row), BindingColumn::DestIp, toStd(dip_->text()));
}

void CDetectSetIp::rowClicked(int row) {
    // Guards against an index outside the current items.
    if (row < 0 || row >= listView_->topLevelItemCount()) return;
    QTreeWidgetItem* item = listView_->topLevelItem(row);
    listView_->setCurrentItem(item);
    // The edit fields take the clicked row's addresses, so Update starts from the values in place.
    sip_->setText(item->text(int(BindingColumn::SourceIp)));
    dip_->setText(item->text(int(BindingColumn::DestIp)));
}

NetworkParameters CDetectSetIp::networkFromFields() const {
    // Netmask, broadcast, gateway, dns: the order of NetworkParameters' fields.
    return NetworkParameters{toStd(netmask_->text()), toStd(broadcast_->text()), toStd(gateway_->text()),
                             toStd(dns_->text())};
}

bool CDetectSetIp::checkBeforeOperation(bool staticAddresses) {
    // Refused while a scan, address change or reboot still runs.
    if (operations_->busy()) {
        prompts_.message(this, t(TextId::BindBusy));
        return false;
    }
    const std::vector<BindingRow> rows = list_.rows();
    if (rows.empty()) {
        prompts_.message(this, t(TextId::BindImportFirst));
        return false;
    }
    if (staticAddresses) {
        // Indexed by the NetworkField value; slot 0 is None, which returns before the lookup.
        QLineEdit* fields[] = {nullptr, netmask_, broadcast_, gateway_, dns_};
        const NetworkField bad = checkNetworkParameters(networkFromFields());
        if (bad != NetworkField::None) {
            prompts_.message(this, t(TextId::BindInvalidParameters));
            fields[int(bad)]->setFocus();
            return false;
        }
    }
    // The addresses of every row are checked before anything is sent.
    if (!listAddressesValid(rows)) {
        prompts_.message(this, t(TextId::BindListInvalid));
        return false;
    }
    if (staticAddresses) {
        // The plain frame holds at most 2042 text bytes: a list it cannot carry is refused whole.
        const NetworkParameters network = networkFromFields();
        for (const BindingRow& row : rows) {
            // Each row's text is built from its destination address and the shared network fields.
            if (staticAddressText(row[BindingColumn::DestIp], network).size() > kStaticFrameMaxText) {
                prompts_.message(
                    this, formatText(TextId::BindStaticTextTooLong, lang_, fromStd(row[BindingColumn::SourceIp])));
                dns_->setFocus();
                return false;
            }
        }
    }
    return true;
}

void CDetectSetIp::setStaticIp() {
    if (!checkBeforeOperation(true)) return;
    if (!prompts_.confirm(this, t(TextId::BindConfirmSetStaticIp))) return;
    // The notice follows the confirmation and comes before the operation starts.
    prompts_.message(this, t(TextId::BindRebootNotice));
    operations_->startSetStaticIp(networkFromFields());
}

void CDetectSetIp::rebootMiners() {
    if (!checkBeforeOperation(false)) return;
    if (!prompts_.confirm(this, t(TextId::BindConfirmReboot))) return;
    operations_->startReboot();
}

void CDetectSetIp::operationFinished(BindOperation kind) {
    // Only a scan locked the scan controls, so only its end unlocks them.
    if (kind == BindOperation::Scan) setScanControls(false);
    // Start may have happened meanwhile (Reboot runs beside detection): keep its locks.
    if (detection_.detecting()) setDetectionControls(true);
    // Operations may have changed rows, so the view is brought up to date.
    refresh();
}

void CDetectSetIp::reject() {
    if (listChanged()) {
        // A rack walk's list that was never saved is asked about, in both languages, with Cancel
        // (keep the window) as the default.
        switch (prompts_.askSave(this, t(TextId::BindSaveBeforeClose), lang_)) {
            case SaveChoice::Cancel:
                return;
            case SaveChoice::Save:
                // A failed write has already shown its message in writeList.
                if (!writeList()) return;  // not written: the window stays with the list
                break;
            case SaveChoice::Discard:
                break;
        }
    } else if (!prompts_.confirm(this, t(TextId::BindConfirmClose))) {
        return;
    }
    // The network fields are stored on every close that gets past the questions, whether or not
    // the list was saved: in the running settings and in the system ini.
    const NetworkParameters network = networkFromFields();
    core_.updateSettings([&network](ToolSettings& s) {
        s.netMask = network.netmask;
        s.broadCast = network.broadcast;
        s.gateWay = network.gateway;
        s.dns = network.dns;
    });
    core_.systemIni().apply({{"NETWORK", "NetMask", network.netmask, false},
                             {"NETWORK", "BoradCast", network.broadcast, false},
                             {"NETWORK", "GateWay", network.gateway, false},
                             {"NETWORK", "Dns", network.dns, false}});
    // Stopped here without waiting; the destructor waits for the workers.
    detection_.close();
    operations_->stop();
    QDialog::reject();
}

}  // namespace tarnix::ui
