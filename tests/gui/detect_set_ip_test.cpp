// The detect-and-bind window, offscreen: rows appear as announcements arrive, the checks and
// their messages, buttons refused while an operation runs, the list file, and closing ends the
// listener. Loopback block 127.87.1.0/24.

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "app/tool_core.h"
#include "bind/binding_file.h"
#include "fleet/ip_sections.h"
#include "gui_support.h"
#include "record/columns.h"
#include "record/miner_record.h"
#include "settings/ini_file.h"
#include "support/temp_dir.h"
#include "support/tool_core_internals.h"
#include "ui/common/prompts.h"
#include "ui/dialogs/detect_set_ip.h"

namespace tarnix::guitest {
namespace {

constexpr const char* kListenAddress = "127.87.1.1";

void sendDatagram(uint16_t port, const std::string& text) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, kListenAddress, &to.sin_addr);
    ::sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(s);
}

// True when a UDP socket can take the address and port (nobody holds it).
bool udpPortFree(uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, kListenAddress, &local.sin_addr);
    const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    ::close(s);
    return free;
}

// A management port that takes connections and never answers, until closed: an operation on
// the miner behind it stays in hand.
class SilentMiner {
public:
    explicit SilentMiner(const char* address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(8889);
        ::inet_pton(AF_INET, address, &local.sin_addr);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 && ::listen(fd_, 16) == 0;
    }
    ~SilentMiner() { close(); }
    bool ok() const { return ok_; }
    // Pending connections are reset; new ones are refused.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

struct BindFixture {
    testing::TempDir home;
    RecordingPrompts prompts;
    std::unique_ptr<ToolCore> core;
    std::unique_ptr<ui::CDetectSetIp> window;
    std::string exportPath;  // the file the save dialog answers (prompts.fileToSave)

    void open(const std::string& systemIni = "LangTypeSel=1\n") {
        testing::writeFile(home.file("setting/system.ini"),
                           "[SETTING]\nMinerConnections=8\nMinerTimeout=500\n" + systemIni);
        ToolCore::Options options;
        options.home = home.path();
        options.replyPollMilliseconds = 50;
        core = std::make_unique<ToolCore>(options);
        ui::CDetectSetIp::Options o;
        o.listenAddress = kListenAddress;
        o.listenPort = 0;
        window = std::make_unique<ui::CDetectSetIp>(*core, prompts, o);
    }
    QPushButton* button(const char* name) { return window->button(name); }
    QString cell(int row, BindingColumn column) {
        QTreeWidgetItem* item = window->list()->topLevelItem(row);
        return item != nullptr ? item->text(int(column)) : QStringLiteral("<no row>");
    }
};

class DetectSetIpTest : public QObject {
    Q_OBJECT
private slots:
    void fillsAsAnnouncementsArrive() {
        BindFixture f;
        f.open();
        QCOMPARE(f.window->windowTitle(), QStringLiteral("Detect and Bind IP"));
        QVERIFY(!f.button("stopButton")->isEnabled());
        QVERIFY(!f.button("skipButton")->isEnabled());
        QCOMPARE(f.window->positionEdit()->text(), QStringLiteral("1"));  // nothing saved: 1 each

        // Start needs Shelf, Place and Step.
        f.window->shelfEdit()->clear();
        f.button("startButton")->click();
        QCOMPARE(f.prompts.messages, QStringList{QStringLiteral("Invalid input parameter,please check!")});
        QVERIFY(!f.window->listening());

        const QString values[] = {"2", "3", "1", "5", "2"};
        QLineEdit* edits[] = {f.window->roomEdit(), f.window->shelfEdit(), f.window->layerEdit(),
                              f.window->positionEdit(), f.window->stepEdit()};
        for (int i = 0; i < 5; ++i) edits[i]->setText(values[i]);
        f.button("startButton")->click();
        QVERIFY(f.window->listening());
        for (const char* locked : {"startButton", "scanButton", "deleteButton", "setStaticIpButton", "clearButton"})
            QVERIFY2(!f.button(locked)->isEnabled(), locked);
        QVERIFY(f.button("rebootButton")->isEnabled());
        QVERIFY(f.button("stopButton")->isEnabled());
        QVERIFY(!f.window->roomEdit()->isEnabled());

        const uint16_t port = f.window->listenerPort();
        sendDatagram(port, "IP:127.87.1.20MAC:a4:bf:00:00:00:14");
        QTRY_COMPARE_WITH_TIMEOUT(f.window->list()->topLevelItemCount(), 1, 10000);
        sendDatagram(port, "garbage without markers");
        sendDatagram(port, "IP:127.87.1.21MAC:a4:bf:00:00:00:15");
        sendDatagram(port, "IP:127.87.1.20MAC:a4:bf:00:00:00:14");  // heard again: no new row
        sendDatagram(port, "IP:127.87.1.22MAC:a4:bf:00:00:00:16");
        QTRY_COMPARE_WITH_TIMEOUT(f.window->list()->topLevelItemCount(), 3, 10000);
        // Datagrams that are not announcements make no row; the status line counts them.
        sendDatagram(port, "IP:999.999.999.999MAC:zz");
        sendDatagram(port, "IP:127.87.1.24,evil,MAC:a4:bf:00:00:00:18");
        QTRY_COMPARE_WITH_TIMEOUT(f.window->statusLabel()->text(), QStringLiteral("Invalid announcements dropped: 3"),
                                  10000);
        QCOMPARE(f.window->list()->topLevelItemCount(), 3);
        QCOMPARE(f.cell(0, BindingColumn::Place), QStringLiteral("2-3-1-5"));
        QCOMPARE(f.cell(1, BindingColumn::Place), QStringLiteral("2-3-1-7"));
        QCOMPARE(f.cell(2, BindingColumn::Place), QStringLiteral("2-3-1-9"));
        QCOMPARE(f.cell(2, BindingColumn::SourceIp), QStringLiteral("127.87.1.22"));
        QCOMPARE(f.cell(2, BindingColumn::DestIp), QStringLiteral("127.87.1.22"));
        QTRY_COMPARE(f.window->positionEdit()->text(), QStringLiteral("11"));

        // Stopped: announcements are heard but not recorded.
        f.button("stopButton")->click();
        QVERIFY(f.button("scanButton")->isEnabled());
        QVERIFY(f.window->roomEdit()->isEnabled());
        sendDatagram(port, "IP:127.87.1.23MAC:a4:bf:00:00:00:17");
        QTest::qWait(300);
        QCOMPARE(f.window->list()->topLevelItemCount(), 3);

        // Save: the file holds the rows, the MAC normalised, and the counter.
        f.button("saveButton")->click();
        QCOMPARE(f.prompts.messages.last(), QStringLiteral("Data saved successfully."));
        const BindingFileContents saved = loadBindingFile(IniFile(f.home.file("setting/ip-binding.ini")));
        QCOMPARE(saved.rows.size(), size_t(3));
        QCOMPARE(saved.rows[0][BindingColumn::Mac], std::string("A4:BF:00:00:00:14"));
        QCOMPARE(saved.counter.position, 11);

        // Export: cancelled changes nothing; otherwise the CSV file and its full path.
        f.button("exportButton")->click();
        QCOMPARE(f.prompts.messages.last(), QStringLiteral("Data saved successfully."));
        f.exportPath = f.home.file("rack.csv");
        f.prompts.fileToSave = QString::fromStdString(f.exportPath);
        f.button("exportButton")->click();
        QCOMPARE(f.prompts.messages.last(),
                 QStringLiteral("Data exported to %1.").arg(QString::fromStdString(f.exportPath)));
        const std::string csv = testing::readFile(f.exportPath);
        QVERIFY2(
            csv.rfind("     ID,Source IP (SIP),MAC Addr,Place,Time,Dest IP (DIP),Status,\r\n1,127.87.1.20,", 0) == 0,
            csv.c_str());
        f.exportPath = f.home.file("no/such/folder/rack.csv");
        f.prompts.fileToSave = QString::fromStdString(f.exportPath);
        f.button("exportButton")->click();
        QCOMPARE(f.prompts.messages.last(), QStringLiteral("Open File Failure"));

        // Closing asks, ends the listener (the port is free at once) and keeps the network fields.
        QVERIFY(!udpPortFree(port));
        f.window->gatewayEdit()->setText("127.87.1.254");
        f.prompts.answer = false;
        f.window->reject();
        QVERIFY(f.window->listening());
        f.prompts.answer = true;
        f.window->reject();
        QCOMPARE(f.prompts.questions.last(), QStringLiteral("Confirm to close the window?"));
        QVERIFY(!f.window->listening());
        QVERIFY(udpPortFree(port));
        QCOMPARE(IniFile(f.home.file("setting/system.ini")).readString("NETWORK", "GateWay", ""),
                 std::string("127.87.1.254"));
    }

    void checksAndMessages() {
        BindFixture f;
        f.open();
        // An empty list.
        f.button("setStaticIpButton")->click();
        QCOMPARE(f.prompts.messages.last(), QStringLiteral("Please import IP first"));
        f.button("deleteButton")->click();
        QCOMPARE(f.prompts.messages.last(), QStringLiteral("Please select a line."));
        f.button("updateSipButton")->click();
        QCOMPARE(f.prompts.messages.last(), QStringLiteral("Please select a record in the list."));

        // Import DIP into an empty list: one row per address.
        testing::writeFile(f.home.file("dip.txt"), "127.87.1.30\nword,127.87.1.31,x\nnot an address\n");
        f.prompts.fileToOpen = QString::fromStdString(f.home.file("dip.txt"));
        f.button("importDipButton")->click();
        QTRY_COMPARE(f.window->list()->topLevelItemCount(), 2);
        QCOMPARE(f.cell(1, BindingColumn::DestIp), QStringLiteral("127.87.1.31"));
        QCOMPARE(f.cell(1, BindingColumn::SourceIp), QString());

        // The source addresses are missing: the list is refused.
        f.button("rebootButton")->click();
        QCOMPARE(f.prompts.messages.last(), QStringLiteral("List has invalid data, please modify it."));

        // A click copies the addresses into the fields; Update SIP writes the field back.
        f.window->rowClicked(1);
        QCOMPARE(f.window->dipEdit()->text(), QStringLiteral("127.87.1.31"));
        f.window->sipEdit()->setText("127.87.1.41");
        f.button("updateSipButton")->click();
        QTRY_COMPARE(f.cell(1, BindingColumn::SourceIp), QStringLiteral("127.87.1.41"));

        // The network fields in order, with the focus on the failing one.
        f.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
        f.window->gatewayEdit()->setText("192.168.2.256");
        f.button("setStaticIpButton")->click();
        QCOMPARE(f.prompts.messages.last(), QStringLiteral("Invalid parameters"));
        QTRY_VERIFY(f.window->gatewayEdit()->hasFocus());
        f.window->gatewayEdit()->setText("192.168.2.1");
        f.window->dnsEdit()->setText("223.5.5.5  8.8.8.8");
        f.button("setStaticIpButton")->click();
        QCOMPARE(f.prompts.messages.last(), QStringLiteral("Invalid parameters"));
        QTRY_VERIFY(f.window->dnsEdit()->hasFocus());

        // Delete asks first.
        f.window->rowClicked(0);
        f.prompts.answer = false;
        f.button("deleteButton")->click();
        QCOMPARE(f.prompts.questions.last(), QStringLiteral("Confirm to delete the selected line?"));
        QCOMPARE(f.window->list()->topLevelItemCount(), 2);
        f.prompts.answer = true;
        f.button("deleteButton")->click();
        QTRY_COMPARE(f.window->list()->topLevelItemCount(), 1);

        // Rebind: position 1 everywhere, an empty list, and the file forgets both.
        f.window->positionEdit()->setText("9");
        f.button("saveButton")->click();
        f.button("rebindButton")->click();
        QTRY_COMPARE(f.window->list()->topLevelItemCount(), 0);
        QCOMPARE(f.window->positionEdit()->text(), QStringLiteral("1"));
        const std::string file = testing::readFile(f.home.file("setting/ip-binding.ini"));
        QVERIFY2(file.find("Position") == std::string::npos && file.find("IP0") == std::string::npos, file.c_str());

        // A list file that cannot be written is said so, not reported as saved.
        const std::string path = f.home.file("setting/ip-binding.ini");
        std::filesystem::remove(path);
        std::filesystem::create_directories(path);
        f.button("saveButton")->click();
        QVERIFY2(f.prompts.messages.last().startsWith(QStringLiteral("Cannot write ")),
                 qPrintable(f.prompts.messages.last()));
        f.window->reject();
    }

    void buttonsRefusedWhileAnOperationRuns() {
        SilentMiner silent("127.87.1.50");
        QVERIFY(silent.ok());
        BindFixture f;
        f.open();
        testing::writeFile(f.home.file("sip.txt"), "127.87.1.50\n");
        f.prompts.fileToOpen = QString::fromStdString(f.home.file("sip.txt"));
        f.button("importSipButton")->click();
        QTRY_COMPARE(f.window->list()->topLevelItemCount(), 1);
        f.window->rowClicked(0);
        f.window->dipEdit()->setText("127.87.1.51");
        f.button("updateDipButton")->click();
        QTRY_COMPARE(f.cell(0, BindingColumn::DestIp), QStringLiteral("127.87.1.51"));

        f.button("rebootButton")->click();
        QCOMPARE(f.prompts.questions.last(), QStringLiteral("Confirm to reboot the miners in the list?"));
        QVERIFY(f.window->busy());
        const int messages = int(f.prompts.messages.size());
        f.button("setStaticIpButton")->click();
        f.button("rebootButton")->click();
        QCOMPARE(f.prompts.messages.mid(messages), (QStringList{QStringLiteral("Busy"), QStringLiteral("Busy")}));
        // Scan and Start are ignored while busy: the list stays.
        f.button("scanButton")->click();
        f.button("startButton")->click();
        QVERIFY(!f.window->listening());
        QCOMPARE(f.window->list()->topLevelItemCount(), 1);

        // The miner goes away: the reboot ends with "Failed" and the buttons work again.
        silent.close();
        QVERIFY(f.window->waitForOperation(std::chrono::seconds(60)));
        QTRY_COMPARE(f.cell(0, BindingColumn::Status), QStringLiteral("Failed"));
        f.prompts.answer = false;
        f.button("setStaticIpButton")->click();
        QCOMPARE(f.prompts.questions.last().left(40), QStringLiteral("Confirm to set the static IP addresses f"));
        QVERIFY(!f.window->busy());
        f.prompts.answer = true;
        f.window->reject();
    }

    void scanListsAnsweringMinersAndDropsTheOthersFromTheMainTable() {
        BindFixture f;
        f.open();
        // Read when Scan is pressed.
        QVERIFY(
            saveIpSections(f.home.file("setting/ip.ini"), {IpSection::range("127.87.1.60", "127.87.1.61", "rack")}));
        MinerRecord gone;
        gone.set(column::Ip, "127.87.1.60");
        ToolCoreInternals::table(*f.core).showRecord(gone);
        QVERIFY(ToolCoreInternals::table(*f.core).findRow("127.87.1.60") >= 0);
        testing::writeFile(f.home.file("sip.txt"), "127.87.1.70\n");
        f.prompts.fileToOpen = QString::fromStdString(f.home.file("sip.txt"));
        f.button("importSipButton")->click();
        QTRY_COMPARE(f.window->list()->topLevelItemCount(), 1);

        f.button("scanButton")->click();
        f.button("scanButton")->click();  // a second press while the first runs is ignored
        QVERIFY(!f.button("scanButton")->isEnabled() || !f.window->busy());
        QVERIFY(f.window->waitForOperation(std::chrono::seconds(60)));
        // Nobody answers: the list is empty and the main table lost the row.
        QTRY_COMPARE(f.window->list()->topLevelItemCount(), 0);
        QCOMPARE(ToolCoreInternals::table(*f.core).findRow("127.87.1.60"), -1);
        QTRY_VERIFY(f.button("scanButton")->isEnabled());
        QVERIFY(f.button("startButton")->isEnabled());
        QVERIFY(!f.button("skipButton")->isEnabled());  // nothing detects: nothing to skip
        f.window->reject();
    }

    // A list changed since it was loaded or saved is not lost by a close: "Save the binding list
    // before closing?" in both languages; Cancel keeps the window, Save writes the file, Discard
    // closes without it. The desktop's box has the three buttons in the window's language and
    // Enter answers Cancel.
    void closingAnUnsavedListAsksToSave() {
        const struct {
            const char* systemIni;
            const char* question;
            QStringList buttons;
        } languages[] = {
            {"LangTypeSel=1\n", "Save the binding list before closing?", {"Save", "Discard", "Cancel"}},
            {"LangTypeSel=0\n", "关闭前是否保存绑定列表？", {"保存", "不保存", "取消"}},
        };
        for (const auto& l : languages) {
            BindFixture f;
            f.open(l.systemIni);
            testing::writeFile(f.home.file("sip.txt"), "127.87.1.90\n127.87.1.91\n");
            f.prompts.fileToOpen = QString::fromStdString(f.home.file("sip.txt"));
            f.button("importSipButton")->click();
            QTRY_COMPARE(f.window->list()->topLevelItemCount(), 2);
            QVERIFY(f.window->listChanged());
            QSignalSpy closed(f.window.get(), &QDialog::rejected);

            f.prompts.saveAnswers = {ui::SaveChoice::Cancel};
            f.window->reject();
            QCOMPARE(f.prompts.saveQuestions, QStringList{QString::fromUtf8(l.question)});
            QCOMPARE(closed.count(), 0);
            f.prompts.saveAnswers = {ui::SaveChoice::Save};
            f.window->reject();
            QCOMPARE(closed.count(), 1);
            QCOMPARE(loadBindingFile(IniFile(f.home.file("setting/ip-binding.ini"))).rows.size(), size_t(2));

            // Opened again: the list as saved asks only to confirm; changed and discarded, the
            // file keeps what was saved.
            ui::CDetectSetIp again(*f.core, f.prompts, {kListenAddress, 0});
            QVERIFY(!again.listChanged());
            f.prompts.answer = false;
            again.reject();
            QCOMPARE(f.prompts.saveQuestions.size(), 2);  // Cancel and Save above, none now
            QTRY_COMPARE(again.list()->topLevelItemCount(), 2);
            again.list()->setCurrentItem(again.list()->topLevelItem(0));
            f.prompts.answer = true;
            again.deleteSelected();
            QTRY_COMPARE(again.list()->topLevelItemCount(), 1);
            f.prompts.saveAnswers = {ui::SaveChoice::Discard};
            QSignalSpy closedAgain(&again, &QDialog::rejected);
            again.reject();
            QCOMPARE(closedAgain.count(), 1);
            QCOMPARE(loadBindingFile(IniFile(f.home.file("setting/ip-binding.ini"))).rows.size(), size_t(2));

            // The desktop's question: its buttons, and Enter on it keeps the window (Cancel).
            QStringList buttons;
            auto asked = onNextModal<QMessageBox>([&buttons](QMessageBox* box) {
                for (QAbstractButton* b : box->buttons()) buttons << b->text();
                QTest::keyClick(box, Qt::Key_Return);
            });
            const Language lang = std::string(l.systemIni) == "LangTypeSel=0\n" ? Language::Chinese : Language::English;
            const ui::SaveChoice choice = ui::desktopPrompts().askSave(nullptr, QString::fromUtf8(l.question), lang);
            QVERIFY(*asked);
            QCOMPARE(choice, ui::SaveChoice::Cancel);
            buttons.sort();
            QStringList expected = l.buttons;
            expected.sort();
            QCOMPARE(buttons, expected);
        }
    }

    void chineseCaptions() {
        BindFixture f;
        f.open("LangTypeSel=0\n");
        QCOMPARE(f.window->windowTitle(), QStringLiteral("探测和绑定IP窗口"));
        QCOMPARE(f.button("startButton")->text(), QStringLiteral("开始探测"));
        QCOMPARE(f.window->list()->headerItem()->text(0), QStringLiteral("   序号"));
        f.button("deleteButton")->click();
        QCOMPARE(f.prompts.messages.last(), QStringLiteral("请选中一行"));
        f.window->reject();
        QCOMPARE(f.prompts.questions.last(), QStringLiteral("确定要关闭窗口吗？关闭前请确认数据已保存！"));
    }
};

}  // namespace

TARNIX_GUI_TEST(DetectSetIpTest);

}  // namespace tarnix::guitest

#include "detect_set_ip_test.moc"
