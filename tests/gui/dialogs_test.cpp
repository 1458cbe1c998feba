// The dialogs: settings checks, the IP range manager, the column window and the filter pop-ups.

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <filesystem>

#include "gui_support.h"
#include "settings/ini_file.h"
#include "settings/paths.h"
#include "status/column_layout.h"
#include "ui/dialogs/filter_lists.h"
#include "ui/dialogs/list_filter_dialogs.h"
#include "ui/dialogs/list_header_mgmt.h"
#include "ui/dialogs/miner_ip_manager.h"
#include "ui/dialogs/setting_dlg.h"

namespace tarnix::guitest {

using ui::CListCheck;
using ui::CListHaderMgmnt;
using ui::CMinerIpManager;
using ui::CSelectMinerTypeDlg;
using ui::CSettingDlg;

// Drives the settings dialog through RecordingPrompts, so every message it would show lands in
// prompts.messages and can be compared word for word; each slot builds its own dialog from a
// default SettingValues.
class SettingDialogTest : public QObject {
    Q_OBJECT
private slots:
    // Each row gives the three typed fields, the language (0 selects Chinese, anything else
    // English), the one message expected, and the field that should hold the focus afterwards; an
    // empty message means Save is accepted.
    void saveChecks_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("interval");
        QTest::addColumn<QString>("threads");
        QTest::addColumn<int>("language");
        QTest::addColumn<QString>("message");  // empty: accepted
        QTest::addColumn<QString>("focus");    // field that gets the focus
        // Repeated ASCII letters make the length equal the byte count, so p32 sits exactly on the
        // limit and p33 one byte past it.
        const QString p32(32, QLatin1Char('p'));
        const QString p33(33, QLatin1Char('p'));
        QTest::newRow("32-byte password") << p32 << "30"
                                          << "100" << 1 << ""
                                          << "";
        QTest::newRow("33-byte password") << p33 << "30"
                                          << "100" << 1 << "The password length cannot be greater than 32"
                                          << "password";
        // Eleven Chinese characters are 33 bytes in UTF-8.
        QTest::newRow("33 bytes of Chinese") << QStringLiteral("密码密码密码密码密码密") << "30"
                                             << "100" << 0 << QStringLiteral("密码长度不能大于32") << "password";
        // Interval 0 is refused and interval 1 is accepted, so the lower bound is 1 inclusive.
        QTest::newRow("interval 0") << "super"
                                    << "0"
                                    << "100" << 1 << "The monitor interval cannot be less than 1"
                                    << "interval";
        QTest::newRow("interval 1") << "super"
                                    << "1"
                                    << "100" << 1 << ""
                                    << "";
        // 5000 threads pass and 5001 fail, so 5000 is the inclusive upper bound.
        QTest::newRow("5000 threads") << "super"
                                      << "30"
                                      << "5000" << 1 << ""
                                      << "";
        QTest::newRow("5001 threads") << "super"
                                      << "30"
                                      << "5001" << 1 << "The scan threads cannot be greater than 5000"
                                      << "threads";
        QTest::newRow("5001 threads, Chinese")
            << "super"
            << "30"
            << "5001" << 0 << QStringLiteral("矿机扫描并发数不能大于5000") << "threads";
        // An empty interval gets the whole-number message rather than the range message, with the
        // focus still on the interval field.
        QTest::newRow("empty interval") << "super"
                                        << ""
                                        << "100" << 1 << "Please enter a whole number."
                                        << "interval";
        // All three fields are invalid here, yet exactly one message is expected: the checks run
        // password, interval, threads and stop at the first failure.
        QTest::newRow("password first") << p33 << "0"
                                        << "5001" << 1 << "The password length cannot be greater than 32"
                                        << "password";
    }
    // The dialog is shown before Save so that a refused Save can be seen to leave it visible.
    void saveChecks() {
        QFETCH(QString, password);
        QFETCH(QString, interval);
        QFETCH(QString, threads);
        QFETCH(int, language);
        QFETCH(QString, message);
        QFETCH(QString, focus);
        RecordingPrompts prompts;
        CSettingDlg dialog(SettingValues{}, language == 0 ? Language::Chinese : Language::English, prompts, {});
        dialog.passwordEdit()->setText(password);
        dialog.intervalEdit()->setText(interval);
        dialog.threadsEdit()->setText(threads);
        dialog.show();
        dialog.saveButton()->click();
        // On acceptance no message at all may appear, the result is Accepted, and the stored
        // password equals the typed text, including the 32-byte case.
        if (message.isEmpty()) {
            QVERIFY(prompts.messages.isEmpty());
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
            QCOMPARE(QString::fromStdString(dialog.values().password), password);
            return;
        }
        // On refusal the list must hold only the one message; the nested conditional maps
        // "password" and "interval" to their edits and any other name to the threads edit.
        QCOMPARE(prompts.messages, QStringList{message});
        QVERIFY(dialog.isVisible());  // stays open
        QWidget* expected = focus == "password"   ? static_cast<QWidget*>(dialog.passwordEdit())
                            : focus == "interval" ? static_cast<QWidget*>(dialog.intervalEdit())
                                                  : static_cast<QWidget*>(dialog.threadsEdit());
        QCOMPARE(dialog.focusWidget(), expected);
    }

    // Switching to the account at index 2 fills the password with the account name and shows one
    // message that names the account twice; values() must then carry both the name and the index
    // 2.
    void accountChangeSetsPasswordAndTells() {
        RecordingPrompts prompts;
        CSettingDlg dialog(SettingValues{}, Language::English, prompts, {});
        dialog.accountBox()->setCurrentIndex(2);  // user2
        QCOMPARE(dialog.passwordEdit()->text(), QStringLiteral("user2"));
        QCOMPARE(prompts.messages.size(), 1);
        QCOMPARE(prompts.messages[0].count(QStringLiteral("user2")), 2);
        QVERIFY(prompts.messages[0].startsWith(QStringLiteral("Current Account is user2.")));
        QCOMPARE(dialog.values().accountName, std::string("user2"));
        QCOMPARE(dialog.values().accountSel, 2);
    }

    // The callback counts how often the column window is requested and returns true; choosing
    // index 1 must not request it, choosing index 2 must request it once and mark the column
    // layout as changed.
    void customModeOpensColumnWindowBeforeSave() {
        RecordingPrompts prompts;
        int opened = 0;
        CSettingDlg dialog(SettingValues{}, Language::English, prompts, [&] {
            ++opened;
            return true;
        });
        dialog.listModeBox()->setCurrentIndex(1);
        QCOMPARE(opened, 0);
        dialog.listModeBox()->setCurrentIndex(2);
        QCOMPARE(opened, 1);
        QVERIFY(dialog.columnLayoutChanged());
        QCOMPARE(dialog.values().listColumnDisplaySel, 2);
    }

    // After show() the online-update box stays invisible, while the value read back is still 1.
    void onlineUpdateRowIsHidden() {
        RecordingPrompts prompts;
        CSettingDlg dialog(SettingValues{}, Language::English, prompts, {});
        dialog.show();
        QVERIFY(!dialog.onlineUpdateBox()->isVisible());
        QCOMPARE(dialog.values().toolOnlineUpdateSel, 1);
    }
};

// Exercises the IP range manager against a temporary home, reading back the ip.ini it writes
// through IniFile and loadIpSections.
class IpManagerTest : public QObject {
    Q_OBJECT
private:
    static std::string writeSections(const testing::TempDir& home, int count) {
        const ProgramPaths paths = ProgramPaths::forHome(home.path());
        paths.createFolders();
        std::vector<IpSection> sections;
        for (int i = 0; i < count; ++i)
            sections.push_back(IpSection::range("10.0." + std::to_string(i) + ".1", "10.0." + std::to_string(i) + ".9",
                                                "room " + std::to_string(i)));
        saveIpSections(paths.ipIni, sections);
        return paths.ipIni;
    }

private slots:
    // focusOnStart says which edit should get the focus after a refusal; it is not checked when
    // the range is accepted.
    void rangeMessages_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::addColumn<int>("language");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("focusOnStart");
        QTest::newRow("bad start") << "192.168.1.256"
                                   << "192.168.1.9" << 1 << "Invalid IP address" << true;
        QTest::newRow("bad end") << "192.168.1.1"
                                 << "192.168.1.x" << 1 << "Invalid IP address" << false;
        QTest::newRow("three fields") << "192.168.1"
                                      << "192.168.1.9" << 0 << QStringLiteral("非法IP地址") << true;
        // A reversed range gets its own message and puts the focus on the end edit, not the start.
        QTest::newRow("reversed") << "10.0.0.9"
                                  << "10.0.0.1" << 1 << "Invalid IP address: The End IP is less than the Start IP."
                                  << false;
        QTest::newRow("reversed, Chinese") << "10.0.0.9"
                                           << "10.0.0.1" << 0 << QStringLiteral("无效地址: 结束IP小于开始IP") << false;
        // Start equal to end is a valid one-address range.
        QTest::newRow("one address") << "192.168.2.1"
                                     << "192.168.2.1" << 1 << "" << false;
    }
    // An accepted range becomes one checked row reading "start ~ end"; a refused one adds no row,
    // shows exactly the expected message and moves the focus.
    void rangeMessages() {
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(int, language);
        QFETCH(QString, message);
        QFETCH(bool, focusOnStart);
        testing::TempDir home;
        RecordingPrompts prompts;
        CMinerIpManager dialog(language == 0 ? Language::Chinese : Language::English,
                               ProgramPaths::forHome(home.path()), prompts);
        dialog.startEdit()->setText(start);
        dialog.endEdit()->setText(end);
        dialog.addButton()->click();
        if (message.isEmpty()) {
            QVERIFY(prompts.messages.isEmpty());
            QCOMPARE(dialog.list()->topLevelItemCount(), 1);
            QCOMPARE(dialog.list()->topLevelItem(0)->text(0), start + " ~ " + end);
            QCOMPARE(dialog.list()->topLevelItem(0)->checkState(0), Qt::Checked);
            return;
        }
        QCOMPARE(prompts.messages, QStringList{message});
        QCOMPARE(dialog.list()->topLevelItemCount(), 0);
        QCOMPARE(dialog.focusWidget(), focusOnStart ? dialog.startEdit() : dialog.endEdit());
    }

    // Deleting the row at index 1 three times over rooms 0 to 4 removes rooms 1, 2 and 3, leaving
    // room 0 and room 4; one question is asked per delete.
    void twoRowsOverFiveLeaveExactlyTwo() {
        testing::TempDir home;
        const std::string ipIni = writeSections(home, 5);
        RecordingPrompts prompts;
        CMinerIpManager dialog(Language::English, ProgramPaths::forHome(home.path()), prompts);
        QCOMPARE(dialog.list()->topLevelItemCount(), 5);
        for (int i = 0; i < 3; ++i) {
            dialog.list()->setCurrentItem(dialog.list()->topLevelItem(1));
            dialog.deleteButton()->click();
        }
        QCOMPARE(prompts.questions.size(), 3);
        QCOMPARE(prompts.questions[0], QStringLiteral("Confirm to delete the selected record?"));
        dialog.list()->topLevelItem(1)->setCheckState(0, Qt::Unchecked);
        dialog.okButton()->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));

        // The saved file is renumbered from 0: the count is 2, there are seven keys (the count
        // plus three per row), and the second row carries room 4's range with CheckState 0.
        IniFile ini(ipIni);
        QCOMPARE(ini.readInt("IP", "IPSectionCount", -1), 2);
        const auto keys = ini.readSection("IP");
        QCOMPARE(keys.size(), size_t(7));  // the count and three keys per row
        QCOMPARE(ini.readString("IP", "IPSection0", ""), std::string("10.0.0.1 ~ 10.0.0.9"));
        QCOMPARE(ini.readString("IP", "IPSection1", ""), std::string("10.0.4.1 ~ 10.0.4.9"));
        QCOMPARE(ini.readString("IP", "Remark1", ""), std::string("room 4"));
        QCOMPARE(ini.readInt("IP", "CheckState0", -1), 1);
        QCOMPARE(ini.readInt("IP", "CheckState1", -1), 0);
        // Keys left from the earlier five-row file must be gone, so saving has to drop stale
        // indices rather than only overwrite the current ones.
        for (const char* stale : {"CheckState2", "IPSection3", "Remark4"}) QVERIFY(!ini.hasKey("IP", stale));
    }

    // A declined delete keeps all three rows; an Add with untouched fields and then reject() must
    // leave ip.ini byte for byte as before.
    void cancelLeavesFileAlone() {
        testing::TempDir home;
        const std::string ipIni = writeSections(home, 3);
        const std::string before = testing::readFile(ipIni);
        RecordingPrompts prompts;
        prompts.answer = false;
        CMinerIpManager dialog(Language::English, ProgramPaths::forHome(home.path()), prompts);
        dialog.list()->setCurrentItem(dialog.list()->topLevelItem(0));
        dialog.deleteButton()->click();  // declined
        QCOMPARE(dialog.list()->topLevelItemCount(), 3);
        dialog.addButton()->click();
        dialog.reject();
        QCOMPARE(testing::readFile(ipIni), before);
    }

    // With no current row, Delete only shows a message and asks no question, so no row can be
    // removed by accident.
    void deleteWithoutSelectionAsksForOne() {
        testing::TempDir home;
        writeSections(home, 2);
        RecordingPrompts prompts;
        CMinerIpManager dialog(Language::Chinese, ProgramPaths::forHome(home.path()), prompts);
        dialog.deleteButton()->click();
        QCOMPARE(prompts.messages, QStringList{QStringLiteral("请选择要删除的记录！")});
        QVERIFY(prompts.questions.isEmpty());
        QCOMPARE(dialog.list()->topLevelItemCount(), 2);
    }

    // Update does nothing before a row is clicked; clicking row 1 loads its start, end and remark
    // into the edits.
    void updateRefusesFileRemarkAndEditsRange() {
        testing::TempDir home;
        writeSections(home, 2);
        RecordingPrompts prompts;
        CMinerIpManager dialog(Language::English, ProgramPaths::forHome(home.path()), prompts);
        dialog.updateButton()->click();  // nothing clicked yet: nothing happens
        QVERIFY(prompts.messages.isEmpty());
        dialog.rowClicked(1);
        QCOMPARE(dialog.startEdit()->text(), QStringLiteral("10.0.1.1"));
        QCOMPARE(dialog.endEdit()->text(), QStringLiteral("10.0.1.9"));
        QCOMPARE(dialog.remarkEdit()->text(), QStringLiteral("room 1"));
        // "IP File" is refused as a remark, with the focus on the remark edit; file rows show that
        // text in their remark column.
        dialog.remarkEdit()->setText(QStringLiteral("IP File"));
        dialog.updateButton()->click();
        QCOMPARE(prompts.messages, QStringList{QStringLiteral("Invalid remark")});
        QCOMPARE(dialog.focusWidget(), dialog.remarkEdit());
        // A valid remark and a wider end then rewrite row 1 in place.
        dialog.remarkEdit()->setText(QStringLiteral("shelf B"));
        dialog.endEdit()->setText(QStringLiteral("10.0.1.20"));
        dialog.updateButton()->click();
        QCOMPARE(dialog.list()->topLevelItem(1)->text(0), QStringLiteral("10.0.1.1 ~ 10.0.1.20"));
        QCOMPARE(dialog.list()->topLevelItem(1)->text(1), QStringLiteral("shelf B"));
    }

    // Import copies the chosen file into paths.ipDir and lists it by file name with the remark "IP
    // File".
    void importCopiesFileAndEditOpensIt() {
        testing::TempDir home;
        testing::TempDir elsewhere;
        const std::string source = elsewhere.file("racks.txt");
        testing::writeFile(source, "10.0.0.5;rack\n");
        RecordingPrompts prompts;
        prompts.fileToOpen = QString::fromStdString(source);
        const ProgramPaths paths = ProgramPaths::forHome(home.path());
        paths.createFolders();
        CMinerIpManager dialog(Language::English, paths, prompts);
        dialog.importButton()->click();
        QCOMPARE(dialog.list()->topLevelItemCount(), 1);
        QCOMPARE(dialog.list()->topLevelItem(0)->text(0), QStringLiteral("racks.txt"));
        QCOMPARE(dialog.list()->topLevelItem(0)->text(1), QStringLiteral("IP File"));
        QCOMPARE(testing::readFile(paths.ipDir + "/racks.txt"), std::string("10.0.0.5;rack\n"));

        // A file row turns the update button into "Edit" and leaves the range edits empty; Edit
        // hands the copy's local URL to prompts instead of editing a range.
        dialog.rowClicked(0);
        QCOMPARE(dialog.updateButton()->text(), QStringLiteral("Edit"));
        QVERIFY(dialog.startEdit()->text().isEmpty());
        dialog.updateButton()->click();
        QCOMPARE(prompts.openedUrls.size(), size_t(1));
        QCOMPARE(prompts.openedUrls[0], QUrl::fromLocalFile(QString::fromStdString(paths.ipDir + "/racks.txt")));

        dialog.okButton()->click();
        const auto sections = loadIpSections(paths.ipIni);
        QCOMPARE(sections.size(), size_t(1));
        QVERIFY(sections[0].isFile);
        QCOMPARE(expandSections(sections, paths.ipDir).addresses, std::vector<std::string>{"10.0.0.5"});

        // Deleting a file row deletes its copy.
        dialog.list()->setCurrentItem(dialog.list()->topLevelItem(0));
        dialog.deleteButton()->click();
        QVERIFY(!std::filesystem::exists(paths.ipDir + "/racks.txt"));
    }

    void headerSortsAsText() {
        testing::TempDir home;
        const ProgramPaths paths = ProgramPaths::forHome(home.path());
        paths.createFolders();
        saveIpSections(paths.ipIni, {IpSection::range("192.168.2.20", "192.168.2.30", "b"),
                                     IpSection::range("192.168.2.100", "192.168.2.110", "A"),
                                     IpSection::range("192.168.2.3", "192.168.2.9", "c")});
        RecordingPrompts prompts;
        CMinerIpManager dialog(Language::English, paths, prompts);
        auto column = [&](int c) {
            QStringList out;
            for (int i = 0; i < dialog.list()->topLevelItemCount(); ++i) out << dialog.list()->topLevelItem(i)->text(c);
            return out;
        };
        dialog.sortByColumn(0);  // first click: descending
        QCOMPARE(column(0), (QStringList{"192.168.2.3 ~ 192.168.2.9", "192.168.2.20 ~ 192.168.2.30",
                                         "192.168.2.100 ~ 192.168.2.110"}));
        dialog.sortByColumn(0);  // again: ascending, 100 before 20 as text
        QCOMPARE(column(0).first(), QStringLiteral("192.168.2.100 ~ 192.168.2.110"));
        // Switching to column 1 keeps ascending order and ignores case, giving A, b, c.
        dialog.sortByColumn(1);  // another column keeps the direction; case does not count
        QCOMPARE(column(1), (QStringList{"A", "b", "c"}));
    }
};

// Checks the column window against a temporary listheaders.ini: moving rows, the fixed rows,
// reset, and the layout it saves.
class ColumnWindowTest : public QObject {
    Q_OBJECT
private:
    // Column 1 of each row holds the column caption, so this list captures the current order.
    static QStringList titles(const CListHaderMgmnt& dialog) {
        QStringList out;
        for (int i = 0; i < dialog.list()->topLevelItemCount(); ++i) out << dialog.list()->topLevelItem(i)->text(1);
        return out;
    }
    static void select(CListHaderMgmnt& dialog, int row) {
        dialog.list()->setCurrentItem(dialog.list()->topLevelItem(row));
    }

private slots:
    // landsAt -1 means the list must not change at all. Rows 0, 1 and 2 cannot go up and rows 0
    // and 1 cannot go down, so the first two rows stay fixed; steps are clamped, for example row 5
    // up by 10 stops at 2 and row 60 down by 100 stops at 64, the last of 65 rows; step 0 moves
    // nothing.
    void moves_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("step");
        QTest::addColumn<bool>("up");
        QTest::addColumn<int>("landsAt");  // -1: does not move
        QTest::newRow("row 5 up by 10") << 5 << 10 << true << 2;
        QTest::newRow("row 5 up by 1") << 5 << 1 << true << 4;
        QTest::newRow("row 3 up") << 3 << 1 << true << 2;
        QTest::newRow("row 2 up") << 2 << 1 << true << -1;
        QTest::newRow("row 1 up") << 1 << 1 << true << -1;
        QTest::newRow("row 0 up") << 0 << 1 << true << -1;
        QTest::newRow("step 0") << 5 << 0 << true << -1;
        QTest::newRow("row 2 down by 3") << 2 << 3 << false << 5;
        QTest::newRow("row 1 down") << 1 << 1 << false << -1;
        QTest::newRow("row 0 down") << 0 << 1 << false << -1;
        QTest::newRow("row 60 down by 100") << 60 << 100 << false << 64;
        QTest::newRow("last row down") << 64 << 1 << false << -1;
    }
    // A move must land the title at landsAt, keep it selected, and otherwise equal
    // QStringList::move(row, landsAt) on the old order, with rows passed over shifting one place
    // the other way.
    void moves() {
        QFETCH(int, row);
        QFETCH(int, step);
        QFETCH(bool, up);
        QFETCH(int, landsAt);
        testing::TempDir home;
        RecordingPrompts prompts;
        CListHaderMgmnt dialog(Language::English, home.file("listheaders.ini"), prompts);
        const QStringList before = titles(dialog);
        QCOMPARE(before.size(), 65);
        select(dialog, row);
        dialog.stepEdit()->setText(QString::number(step));
        (up ? dialog.upButton() : dialog.downButton())->click();
        const QStringList after = titles(dialog);
        if (landsAt < 0) {
            QCOMPARE(after, before);
            return;
        }
        QCOMPARE(after[landsAt], before[row]);
        QCOMPARE(dialog.list()->indexOfTopLevelItem(dialog.list()->currentItem()), landsAt);
        // The rows passed over shift by one the other way; the rest stay.
        QStringList expected = before;
        expected.move(row, landsAt);
        QCOMPARE(after, expected);
    }

    // In Chinese the caption at row 2 is the miner model column; unchecking row 3 clears the All
    // box, and moving row 5 up swaps it with row 4 before Save.
    void savesConfigAndTag() {
        testing::TempDir home;
        const std::string path = home.file("listheaders.ini");
        RecordingPrompts prompts;
        CListHaderMgmnt dialog(Language::Chinese, path, prompts);
        QCOMPARE(dialog.list()->topLevelItem(2)->text(1), QStringLiteral("矿机型号"));
        dialog.list()->topLevelItem(3)->setCheckState(0, Qt::Unchecked);
        QVERIFY(!dialog.allBox()->isChecked());
        select(dialog, 5);
        dialog.upButton()->click();  // step 1: row 5 ↔ row 4
        dialog.saveButton()->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(dialog.changed());

        // The expected prefixes: CONFIG1 marks 3 as -1 and continues 4:3;5:4, while CONFIG0
        // records the swap as 4:5;5:4 and keeps -1 entries further on, such as 12 and 66 to 68.
        // TAG must equal columnSetSignature().
        IniFile ini(path);
        const std::string config1 = ini.readString("SETTING", "CONFIG1", "", 8192);
        QVERIFY2(config1.rfind("0:0;1:1;2:2;3:-1;4:3;5:4;", 0) == 0, config1.c_str());
        const std::string config0 = ini.readString("SETTING", "CONFIG0", "", 8192);
        QVERIFY2(config0.rfind("0:0;1:1;2:2;3:3;4:5;5:4;6:6;", 0) == 0, config0.c_str());
        QVERIFY(config0.find("12:-1;") != std::string::npos);
        QVERIFY(config0.find("66:-1;67:-1;68:-1;") != std::string::npos);
        QCOMPARE(ini.readString("SETTING", "TAG", "", 8192), columnSetSignature());

        // Opened again, the window shows the stored layout.
        CListHaderMgmnt again(Language::English, path, prompts);
        // Reopened in English, the unchecked row stays unchecked and the swapped-in Error Code
        // sits at row 4.
        QCOMPARE(again.list()->topLevelItem(3)->checkState(0), Qt::Unchecked);
        QCOMPARE(again.list()->topLevelItem(4)->text(1), QStringLiteral("Error Code"));
        // And the table follows it in custom mode: Power Version hidden, Error Code before MAC.
        const ColumnMapping mapping = prepareColumnMapping(2, path);
        QVERIFY(!mapping.shown(column::PowerVersion));
        QCOMPARE(mapping.idAtPosition[3], int(column::ErrorCode));
        QCOMPARE(mapping.idAtPosition[4], int(column::MacAddr));
    }

    // Unchecking row 0 is undone at once; clearing All unchecks everything from row 2 down to the
    // last row 64 while row 1 stays checked.
    void fixedColumnsStayChecked() {
        testing::TempDir home;
        RecordingPrompts prompts;
        CListHaderMgmnt dialog(Language::English, home.file("listheaders.ini"), prompts);
        dialog.list()->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
        QCOMPARE(dialog.list()->topLevelItem(0)->checkState(0), Qt::Checked);
        dialog.allBox()->click();  // All off: everything but IP and Status
        QCOMPARE(dialog.list()->topLevelItem(1)->checkState(0), Qt::Checked);
        QCOMPARE(dialog.list()->topLevelItem(2)->checkState(0), Qt::Unchecked);
        QCOMPARE(dialog.list()->topLevelItem(64)->checkState(0), Qt::Unchecked);
    }

    // Moving row 10 up by 5 changes the order; a declined reset keeps it, an accepted one restores
    // the default titles and checks All, and Cancel writes no file.
    void resetAsksFirst() {
        testing::TempDir home;
        RecordingPrompts prompts;
        CListHaderMgmnt dialog(Language::English, home.file("listheaders.ini"), prompts);
        const QStringList defaults = titles(dialog);
        select(dialog, 10);
        dialog.stepEdit()->setText("5");
        dialog.upButton()->click();
        prompts.answer = false;
        dialog.resetButton()->click();
        QCOMPARE(prompts.questions, QStringList{"Do you want to restore the default configuration?"});
        QVERIFY(titles(dialog) != defaults);
        prompts.answer = true;
        dialog.resetButton()->click();
        QCOMPARE(titles(dialog), defaults);
        QVERIFY(dialog.allBox()->isChecked());
        dialog.cancelButton()->click();
        QVERIFY(!std::filesystem::exists(home.file("listheaders.ini")));  // nothing written
    }
};

// Checks the status filter, the miner-type chooser and minerTypeList, which builds the type string
// the chooser reads.
class FilterDialogTest : public QObject {
    Q_OBJECT
private slots:
    // All is checked exactly when all five flags are; clicking All while checked clears all five,
    // after which single flags can be set one by one.
    void statusFilterAllFollowsTheFive() {
        CListCheck dialog(Language::English, {true, true, true, true, true}, QPoint(10, 10));
        QVERIFY(dialog.allBox()->isChecked());
        dialog.flagBox(1)->click();  // Fault off
        QVERIFY(!dialog.allBox()->isChecked());
        dialog.flagBox(1)->click();
        QVERIFY(dialog.allBox()->isChecked());
        dialog.allBox()->click();
        QCOMPARE(dialog.flags(), (CListCheck::Flags{false, false, false, false, false}));
        dialog.flagBox(2)->click();
        QCOMPARE(dialog.flags(), (CListCheck::Flags{false, false, true, false, false}));
        dialog.okButton()->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    // "T2;T1," yields the all-types entry plus two types, so both ';' and ',' separate names; row
    // 2 is T1.
    void minerTypeChooser() {
        CSelectMinerTypeDlg dialog(Language::Chinese, "T2;T1,", 0, QPoint(10, 10));
        QCOMPARE(dialog.list()->count(), 3);
        QCOMPARE(dialog.list()->item(0)->text(), QStringLiteral("所有型号"));
        dialog.list()->setCurrentRow(2);
        dialog.okButton()->click();
        QCOMPARE(dialog.index(), 2);
        QCOMPARE(dialog.typeText(), std::string("T1"));

        // The start index 2 preselects row 2; row 0 reports the text "ALL-MINER-TYPES" with index
        // 0.
        CSelectMinerTypeDlg all(Language::English, "T2,T1,", 2, QPoint(10, 10));
        QCOMPARE(all.list()->currentRow(), 2);
        all.list()->setCurrentRow(0);
        all.okButton()->click();
        QCOMPARE(all.index(), 0);
        QCOMPARE(all.typeText(), std::string("ALL-MINER-TYPES"));
    }

    // Each row gives types in arrival order and the exact string expected: repeats appear once
    // with the latest first, empty names are skipped, T1 after T11 is dropped, T11 after T1 comes
    // first, and no input gives an empty string.
    void typeList_data() {
        QTest::addColumn<QStringList>("types");
        QTest::addColumn<QString>("list");
        QTest::newRow("latest first") << QStringList{"T1", "T2", "T1"} << "T2,T1,";
        QTest::newRow("empty skipped") << QStringList{"", "T1", ""} << "T1,";
        QTest::newRow("part of a known type") << QStringList{"T11", "T1"} << "T11,";
        QTest::newRow("longer type after") << QStringList{"T1", "T11"} << "T11,T1,";
        QTest::newRow("none") << QStringList{} << "";
    }
    // Converts the row's QStrings to std::string so minerTypeList is called on the vector it
    // takes.
    void typeList() {
        QFETCH(QStringList, types);
        QFETCH(QString, list);
        std::vector<std::string> typeTexts;
        for (const QString& t : types) typeTexts.push_back(t.toStdString());
        QCOMPARE(QString::fromStdString(minerTypeList(typeTexts)), list);
    }
};

// One registration per class; the four classes share no state, since every slot builds its own
// TempDir, prompts and dialog.
TARNIX_GUI_TEST(SettingDialogTest);
TARNIX_GUI_TEST(IpManagerTest);
TARNIX_GUI_TEST(ColumnWindowTest);
TARNIX_GUI_TEST(FilterDialogTest);

}  // namespace tarnix::guitest

#include "dialogs_test.moc"
