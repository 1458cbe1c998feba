// The window's batch operations: the pools, password and upgrade panels and the Permissions and
// Remote Ctrl buttons: every check and its message in both languages, the focus on the failing
// field, the confirmations, the start/stop captions and one operation at a time. The dialogs are
// scripted and the per-miner exchanges recorded: nothing leaves the process.

#include "operations_support.h"
#include "support/tool_core_internals.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <filesystem>
#include <thread>

#include "gui_support.h"
#include "support/firmware_builder.h"
#include "ui/main/batch_front_end.h"
#include "ui/main/miner_table_model.h"
#include "ui/main/tarnix_tool_dlg.h"

namespace tarnix::guitest {

using ui::CTarnixToolDlg;
using ui::RemoteCommand;

namespace {

// Addresses of these tests: 127.73.10.x (never contacted: the exchanges are recorded).
std::string minerAddress(int host) { return "127.73.10." + std::to_string(host); }

// Test bench for one window: a temporary home, the recorders for prompts and per-miner exchanges,
// and the scripted dialogs. The window only holds pointers to prompts, dialogs and exchanges,
// which are declared before it. Members are destroyed in reverse order, so those objects outlive
// the window.
struct OperationsFixture {
    testing::TempDir home;
    RecordingPrompts prompts;
    ScriptedDialogs dialogs;
    RecordingExchanges recorded;
    OperationExchanges exchanges;
    std::unique_ptr<CTarnixToolDlg> window;

    // Writes setting/system.ini into the temporary home before the window is built over that home.
    // LangTypeSel is 1 for English and 0 for Chinese, and moreSettings goes after it. For example,
    // (true, "IPSuffixSel=1\n") gives
    // "[SETTING]\nMinerConnections=8\nLangTypeSel=1\nIPSuffixSel=1\n".
    explicit OperationsFixture(bool english = true, const std::string& moreSettings = {}) {
        testing::writeFile(home.file("setting/system.ini"), std::string("[SETTING]\nMinerConnections=8\nLangTypeSel=") +
                                                                (english ? "1" : "0") + "\n" + moreSettings);
        // The window gets the address of this member, so every per-miner exchange it makes lands
        // in `recorded` instead of on the network.
        exchanges = recorded.exchanges();
        ui::WindowOptions options;
        options.core.home = home.path();
        options.withHttp = false;
        options.prompts = &prompts;
        options.dialogs = &dialogs;
        options.exchanges = &exchanges;
        // Startup options are off, so the window comes up idle and each test starts its own
        // operations.
        options.applyStartupOption = false;
        window = std::make_unique<CTarnixToolDlg>(options);
    }
    // Opens the gate before the window goes, so workers held by `recorded.hold` are released
    // first. Then the window is reset explicitly, ahead of the recorders it points into.
    ~OperationsFixture() {
        recorded.gate().open();
        window.reset();
    }
    ToolCore& core() { return window->core(); }
    // `count` rows 127.73.10.1.. with the first `checked` of them checked.
    void rows(int count, int checked) {
        for (int host = 1; host <= count; ++host) {
            MinerRecord r;
            r.set(column::Ip, minerAddress(host));
            r.set(column::Status, "Running");
            ToolCoreInternals::table(core()).showRecord(r);
            ToolCoreInternals::table(core()).setChecked(host - 1, host <= checked);
        }
        window->pollTable();
    }
    // Polls first so statuses written by workers since the last poll are visible, then looks the
    // row up by address rather than by position.
    QString status(int host) {
        window->pollTable();
        const int row = ToolCoreInternals::table(core()).findRow(minerAddress(host));
        return fromStdText(ToolCoreInternals::table(core()).cellText(row, column::Status));
    }
    static QString fromStdText(const std::string& s) { return QString::fromStdString(s); }
    // Blocks up to 30 seconds for the current operation to finish. It returns false if it is still
    // running then.
    bool waitIdle() { return core().waitForOperation(std::chrono::seconds(30)); }
    // Fills the pools panel with valid rows 1 to 3, all checked, no suffix.
    void validPools() {
        for (int i = 0; i < 3; ++i) {
            window->poolCheck(i)->setChecked(true);
            window->poolUrl(i)->setText(QStringLiteral("stratum+tcp://pool%1.example:3333").arg(i + 1));
            window->poolWorker(i)->setText(QStringLiteral("farm.%1").arg(i + 1));
            window->suffixBox(i)->setCurrentIndex(0);
        }
    }
    // Fills the three password fields in order: old, new and retyped.
    void passwords(const QString& oldText, const QString& newText, const QString& retype) {
        window->oldPasswordEdit()->setText(oldText);
        window->newPasswordEdit()->setText(newText);
        window->retypeEdit()->setText(retype);
    }
};

// Which widget has the focus (by object name); the window must be shown and active.
QString focusName() {
    // Returns an empty name when no widget has the focus, for example when the window was never
    // activated.
    QWidget* w = QApplication::focusWidget();
    return w == nullptr ? QString() : w->objectName();
}

// Focus assertions only make sense on a window that is exposed and active. Tests that compare
// focusName() call this first, and the Chinese pool test, which skips it, checks no focus.
void showActive(CTarnixToolDlg& window) {
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
}

}  // namespace

// Each slot builds its own fixtures, so prompts, dialogs, recordings and the core start empty for
// each case.
class BatchFrontEndTest : public QObject {
    Q_OBJECT
private slots:
    // Each failing check shows its one message, focuses its field and starts nothing; the
    // unchecked rows 2 and 3 are not examined.
    void poolChecks() {
        // `rows` and `checked` feed OperationsFixture::rows. `edit` breaks the otherwise valid
        // panel and may be empty. `focus` is the object name expected to hold the focus, or empty
        // where no field is at fault.
        struct Case {
            const char* name;
            int rows, checked;
            std::function<void(CTarnixToolDlg&)> edit;
            const char* message;  // empty: the checks pass and the confirmation is asked
            const char* focus;
        };
        // 193 characters is one past the accepted URL length. The passing case uses its first 192
        // characters to pin the boundary from both sides.
        const QString longUrl(193, QLatin1Char('u'));
        // The cases cover the selection checks (no rows, none checked) and the pool 1 tick. They
        // also cover lengths and illegal characters in URL and worker, and the custom suffix empty
        // or too long, with the passing boundary cases in between.
        const Case cases[] = {
            {"empty table", 0, 0, {}, "Please scan the miner IP.", ""},
            {"no row checked", 3, 0, {}, "Please select the miner IP.", ""},
            {"pool 1 unchecked, 2 and 3 filled", 2, 2, [](CTarnixToolDlg& w) { w.poolCheck(0)->setChecked(false); },
             "Please select Pool 1.", "poolCheck1"},
            {"URL of 193 characters", 1, 1, [&](CTarnixToolDlg& w) { w.poolUrl(0)->setText(longUrl); },
             "Pool 1 url is too long.", "poolUrl1"},
            {"URL of 192 characters", 1, 1, [&](CTarnixToolDlg& w) { w.poolUrl(0)->setText(longUrl.left(192)); }, "",
             ""},
            {"blank in URL 2", 1, 1, [](CTarnixToolDlg& w) { w.poolUrl(1)->setText(QStringLiteral("a b")); },
             "Illegal input character.", "poolUrl2"},
            {"comma in worker 1", 1, 1, [](CTarnixToolDlg& w) { w.poolWorker(0)->setText(QStringLiteral("a,b")); },
             "Illegal input character.", "worker1"},
            {"worker 3 of 65 characters", 1, 1,
             [](CTarnixToolDlg& w) { w.poolWorker(2)->setText(QString(65, QLatin1Char('w'))); },
             "Pool 3 worker is too long.", "worker3"},
            {"row 2 unchecked with an over-long URL", 1, 1,
             [&](CTarnixToolDlg& w) {
                 w.poolCheck(1)->setChecked(false);
                 w.poolUrl(1)->setText(longUrl);
             },
             "", ""},
            {"custom suffix 3 empty", 1, 1,
             [](CTarnixToolDlg& w) {
                 w.suffixBox(2)->setCurrentIndex(2);
                 w.customSuffix(2)->clear();
             },
             "The custom suffix of worker 3 can not be empty.", "customSuffix3"},
            {"custom suffix 2 of 33 characters", 1, 1,
             [](CTarnixToolDlg& w) {
                 w.suffixBox(1)->setCurrentIndex(3);
                 w.customSuffix(1)->setText(QString(33, QLatin1Char('s')));
             },
             "The custom suffix of worker 2 is too long.", "customSuffix2"},
        };
        // A new fixture per case keeps the recorded messages and questions of one case out of the
        // next.
        for (const Case& c : cases) {
            OperationsFixture f;
            showActive(*f.window);
            f.rows(c.rows, c.checked);
            f.window->togglePanel(ui::PagePools);
            // validPools runs before the case's edit, so the edit is the only fault in the panel.
            f.validPools();
            if (c.edit) c.edit(*f.window);
            // A panel that passes every check would start on a yes. Answering no keeps the passing
            // cases at the confirmation, so nothing starts in any case.
            f.prompts.answer = false;  // a passing panel stops at the confirmation
            f.window->poolsStartButton()->click();
            // An empty message marks a passing case: no message, exactly the pools confirmation
            // question.
            if (*c.message == 0) {
                QVERIFY2(f.prompts.messages.isEmpty(), c.name);
                QCOMPARE(f.prompts.questions,
                         QStringList{QStringLiteral("Confirm to update pools of the selected miners?")});
            } else {
                // Exactly one message is expected, so a check must stop at its first failure and
                // not go on to report later fields.
                QCOMPARE(f.prompts.messages, QStringList{QString::fromUtf8(c.message)});
                QVERIFY2(f.prompts.questions.isEmpty(), c.name);
                // Only cases with a field at fault check the focus; the empty-table and
                // no-selection cases have none.
                if (*c.focus != 0) QCOMPARE(focusName(), QString::fromLatin1(c.focus));
            }
            // Whether the panel passed and was declined or failed a check, no operation is busy
            // and the caption stays "Start Update".
            QVERIFY2(!f.core().operationBusy(), c.name);
            QCOMPARE(f.window->poolsStartButton()->text(), QStringLiteral("Start Update"));
        }
    }

    // One fixture for three presses, with the messages cleared between them. Without showActive
    // the focus is not compared here.
    void poolChecksInChinese() {
        OperationsFixture f(false);
        f.rows(1, 1);
        f.validPools();
        f.window->poolCheck(0)->setChecked(false);
        f.window->poolsStartButton()->click();
        // The first press fails on pool 1 being unticked, with its Chinese message.
        QCOMPARE(f.prompts.messages, QStringList{QStringLiteral("请勾选矿池1")});
        f.prompts.messages.clear();
        f.window->poolCheck(0)->setChecked(true);
        // With pool 1 ticked again, the 65-character worker 1 is the fault.
        f.window->poolWorker(0)->setText(QString(65, QLatin1Char('w')));
        f.window->poolsStartButton()->click();
        QCOMPARE(f.prompts.messages, QStringList{QStringLiteral("矿池1 矿工太长")});
        f.prompts.messages.clear();
        // Worker 1 is still 65 characters long, yet with no row checked the selection message is
        // the only one. The selection check therefore runs before the pool fields are examined.
        ToolCoreInternals::table(f.core()).setAllChecked(false);
        f.window->poolsStartButton()->click();
        QCOMPARE(f.prompts.messages, QStringList{QStringLiteral("请选择矿机IP")});
    }

    // A confirmed configuration runs on a copy of the panel; the button shows "Stop Update" until
    // it is pressed again (the workers then end by themselves) and the rows get their words.
    void poolsRunOnTheConfirmedCopyAndToggle() {
        // IPSuffixSel=1 in the settings shows up later as pools.ipSuffixSel in the recorded
        // exchange.
        OperationsFixture f(true, "IPSuffixSel=1\n");
        // Hosts 1 and 2 are checked and host 3 is not, so host 3 must keep its "Running" status.
        f.rows(3, 2);
        f.window->togglePanel(ui::PagePools);
        f.validPools();
        // Pool 3 unticked arrives as a disabled third pool.
        f.window->poolCheck(2)->setChecked(false);
        // Suffix index 3 with a custom text is recorded as SuffixRule::CustomWithIp with "rackA".
        // Coin index 1 is recorded as "DCR".
        f.window->suffixBox(0)->setCurrentIndex(3);
        f.window->customSuffix(0)->setText(QStringLiteral("rackA"));
        f.window->coinBox()->setCurrentIndex(1);

        // Declining the confirmation starts nothing and makes no exchange.
        f.prompts.answer = false;
        f.window->poolsStartButton()->click();
        QVERIFY(!f.core().operationBusy());  // cancelled: nothing starts
        QVERIFY(f.recorded.calls().empty());

        f.prompts.answer = true;
        // With hold set, each worker blocks at the gate inside its first exchange, so the
        // operation stays running while the test looks at it.
        f.recorded.hold = true;
        // A single connection means one worker serves the two checked rows one after the other.
        // Stopping while it is held at host 1 leaves host 2 untouched.
        MinerConnectionsOne(f);
        f.window->poolsStartButton()->click();
        QCOMPARE(f.window->poolsStartButton()->text(), QStringLiteral("Stop Update"));
        // Waits until one worker is blocked at the gate. The operation has then taken its copy of
        // the panel and reached host 1.
        QVERIFY(f.recorded.gate().waitForWaiting(1));
        // This edit comes after the copy was taken. The recorded URL below is still pool1's, which
        // shows the workers use the confirmed copy.
        f.window->poolUrl(0)->setText(QStringLiteral("edited.after.start"));  // not seen by the workers

        // Sorting is refused while the operation runs.
        const QStringList before = {f.window->tableModel()->address(0), f.window->tableModel()->address(1)};
        f.window->sortByColumn(f.window->tableModel()->columnOf(column::Ip));
        f.window->pollTable();
        QCOMPARE((QStringList{f.window->tableModel()->address(0), f.window->tableModel()->address(1)}), before);
        // Another operation cannot start meanwhile: Remote Ctrl does nothing, not even its chooser.
        f.window->remoteCtrlButton()->click();
        QVERIFY(f.dialogs.opened.isEmpty());
        QVERIFY(f.core().operationRunning(OperationKind::Pools));

        // Flag A is shared: the password panel's button stops the pool configuration.
        f.window->passwordStartButton()->click();
        QVERIFY(!f.core().operationRunning(OperationKind::Pools));
        QCOMPARE(f.window->poolsStartButton()->text(), QStringLiteral("Start Update"));
        QCOMPARE(f.window->passwordStartButton()->text(), QStringLiteral("Start Update"));
        QVERIFY(f.prompts.messages.isEmpty());
        // Releases the held worker. Having been told to stop, it finishes host 1 and takes no
        // further miner.
        f.recorded.gate().open();
        QVERIFY(f.waitIdle());
        // The caption is retried for up to 5 seconds because the window may only update it after
        // the operation's end has reached it.
        QTRY_COMPARE_WITH_TIMEOUT(f.window->poolsStartButton()->text(), QStringLiteral("Start Update"), 5000);

        // One worker, stopped after its first miner: only 127.73.10.1 was configured.
        const auto pools = f.recorded.calls("pools");
        QCOMPARE(pools.size(), size_t(1));
        QCOMPARE(pools[0].address, minerAddress(1));
        QCOMPARE(pools[0].pools.pools[0].url, std::string("stratum+tcp://pool1.example:3333"));
        QVERIFY(pools[0].pools.pools[1].enabled);
        QVERIFY(!pools[0].pools.pools[2].enabled);
        QCOMPARE(pools[0].pools.pools[0].suffix, SuffixRule::CustomWithIp);
        QCOMPARE(pools[0].pools.pools[0].customSuffix, std::string("rackA"));
        QCOMPARE(pools[0].pools.pools[0].password, std::string("123"));
        QCOMPARE(pools[0].pools.ipSuffixSel, 1);
        QCOMPARE(pools[0].coin, std::string("DCR"));
        // The coin goes in its own field while coinRequested stays false.
        QVERIFY(!pools[0].pools.coinRequested);  // the window's coin box always holds a coin
        // Host 1's row shows "Success" once the window has polled the worker's result.
        QTRY_COMPARE_WITH_TIMEOUT(f.status(1), QStringLiteral("Success"), 5000);
        QCOMPARE(f.status(3), QStringLiteral("Running"));  // unchecked: never operated on
    }

    // The custom suffix takes letters and digits only; another character is refused with its
    // name and the box returns to its text before the change.
    void customSuffixRefusesOtherCharacters() {
        // The same keystrokes are run in both languages, and only the refusal message differs.
        for (const bool english : {true, false}) {
            OperationsFixture f(english);
            showActive(*f.window);
            f.window->togglePanel(ui::PagePools);
            // Suffix index 2 enables the custom box of worker 2 only; worker 1's box stays
            // disabled at index 0.
            f.window->suffixBox(1)->setCurrentIndex(2);
            QVERIFY(f.window->customSuffix(1)->isEnabled());
            QVERIFY(!f.window->customSuffix(0)->isEnabled());
            f.window->customSuffix(1)->setFocus();
            // Letters and digits typed one by one are all accepted, giving "ab1".
            QTest::keyClicks(f.window->customSuffix(1), QStringLiteral("ab1"));
            // A dash is refused and the text returns to "ab1", the text before the change.
            QTest::keyClicks(f.window->customSuffix(1), QStringLiteral("-"));
            QCOMPARE(f.window->customSuffix(1)->text(), QStringLiteral("ab1"));
            // Text set by code passes, and the next refusal returns the box to "rackA", not to the
            // earlier "ab1".
            f.window->customSuffix(1)->setText(QStringLiteral("rackA"));
            QTest::keyClicks(f.window->customSuffix(1), QStringLiteral("."));
            QCOMPARE(f.window->customSuffix(1)->text(), QStringLiteral("rackA"));
            // Each refused key leaves one message. Dropping the one for "." leaves only the dash's
            // message to compare.
            f.prompts.messages.removeLast();
            QCOMPARE(f.prompts.messages, QStringList{english ? QStringLiteral("Invalid character -")
                                                             : QStringLiteral("不支持字符 - (仅支持字母和数字)")});
        }
    }

    // One row per failing password check. Each gives its message in both languages and the object
    // name of the field that should get the focus.
    void passwordChecks() {
        struct Case {
            const char* name;
            const char* oldText;
            const char* newText;
            const char* retype;
            const char* english;
            const char* chinese;
            const char* focus;
        };
        // 33 characters typed identically twice is refused for length (32 at most) and focuses the
        // new password field, not the retype field.
        const std::string long33(33, 'p');
        // An empty confirmation reuses the empty-new-password message but moves the focus to the
        // retype field. The old password is checked before the others, since the first case has
        // the new fields filled.
        const Case cases[] = {
            {"old empty", "", "n", "n", "Please input old password.", "请输入旧密码！", "oldPassword"},
            {"new empty", "o", "", "n", "Please input new password.", "请输入新密码！", "newPassword"},
            {"confirmation empty", "o", "n", "", "Please input new password.", "请输入新密码！", "retypePassword"},
            {"different", "o", "n1", "n2", "The new passwords are different, input again.",
             "新密码不一致，请重新输入！", "retypePassword"},
            {"33 characters twice", "o", long33.c_str(), long33.c_str(), "The max password length is 32.",
             "密码长度最大为32位！", "newPassword"},
        };
        // 2 languages times 5 cases gives 10 fixtures, each with one checked row so the selection
        // check passes.
        for (const bool english : {true, false}) {
            for (const Case& c : cases) {
                OperationsFixture f(english);
                showActive(*f.window);
                f.rows(1, 1);
                f.window->togglePanel(ui::PagePassword);
                f.passwords(QString::fromUtf8(c.oldText), QString::fromUtf8(c.newText), QString::fromUtf8(c.retype));
                // A failing check ends the press: one message, no question, no operation.
                f.window->passwordStartButton()->click();
                QCOMPARE(f.prompts.messages, QStringList{QString::fromUtf8(english ? c.english : c.chinese)});
                QVERIFY2(f.prompts.questions.isEmpty(), c.name);
                QCOMPARE(focusName(), QString::fromLatin1(c.focus));
                QVERIFY2(!f.core().operationBusy(), c.name);
            }
        }
    }

    // Chinese run with both rows checked and no hold. The default of 8 connections lets both
    // exchanges happen without blocking.
    void passwordChangeRuns() {
        OperationsFixture f(false);
        f.rows(2, 2);
        f.window->togglePanel(ui::PagePassword);
        // Account index 3 is recorded as the account "user2".
        f.window->accountBox()->setCurrentIndex(3);
        f.passwords(QStringLiteral("old"), QStringLiteral("new32"), QStringLiteral("new32"));
        f.window->passwordStartButton()->click();
        // One confirmation; the fixture's default answer lets the change start.
        QCOMPARE(f.prompts.questions, QStringList{QStringLiteral("确定要修改列表中选定矿机的密码吗？")});
        QVERIFY(f.waitIdle());
        // The Chinese start caption returns once the window sees the operation has ended.
        QTRY_COMPARE_WITH_TIMEOUT(f.window->passwordStartButton()->text(), QStringLiteral("开始修改"), 5000);
        const auto calls = f.recorded.calls("password");
        // Exactly two exchanges, one per checked row, each carrying the account and both passwords
        // as typed.
        QCOMPARE(calls.size(), size_t(2));
        QCOMPARE(calls[0].password.account, std::string("user2"));
        QCOMPARE(calls[0].password.oldPassword, std::string("old"));
        QCOMPARE(calls[0].password.newPassword, std::string("new32"));
        QTRY_COMPARE_WITH_TIMEOUT(f.status(2), QStringLiteral("成功"), 5000);
    }

    // Permissions: Cancel ends; while an operation runs nothing happens; the selection check and
    // the confirmation; the levels of the dialog go to the workers; the button stops its own
    // operation.
    void permissions() {
        // Two rows, none checked. With no levels scripted the permissions dialog counts as
        // cancelled, and nothing else happens, not even the selection message.
        OperationsFixture f;
        f.rows(2, 0);
        f.window->permissionsButton()->click();
        QCOMPARE(f.dialogs.opened, QStringList{QStringLiteral("permissions")});
        QVERIFY(f.prompts.messages.isEmpty());  // cancelled

        // With levels scripted the dialog is accepted. The selection check then fails with its
        // message, and the permissions page is active.
        f.dialogs.permissions = PermissionLevels{2, 1, 0};
        f.window->permissionsButton()->click();
        QCOMPARE(f.prompts.messages, QStringList{QStringLiteral("Please select the miner IP.")});
        QCOMPARE(f.window->activePage(), int(ui::PagePermissions));

        ToolCoreInternals::table(f.core()).setAllChecked(true);
        // While another operation runs the dialog opens (and stores its levels), then nothing.
        f.recorded.hold = true;
        f.dialogs.command = ui::RemoteCommand::LedsFlash;
        f.window->remoteCtrlButton()->click();
        QVERIFY(f.core().operationRunning(OperationKind::RemoteControl));
        // While the remote operation runs, the permissions dialog still opens but no question is
        // asked. The message count stays at the one from before, and no permissions operation
        // starts.
        f.window->permissionsButton()->click();
        QCOMPARE(f.dialogs.opened.last(), QStringLiteral("permissions"));
        QVERIFY(f.prompts.questions.isEmpty());
        QCOMPARE(f.prompts.messages.size(), 1);
        QVERIFY(!f.core().operationRunning(OperationKind::Permissions));
        f.recorded.gate().open();
        QVERIFY(f.waitIdle());
        // The gate was opened for the remote operation; rearm is called before hold is used again
        // below.
        f.recorded.rearm();

        // With rows checked the confirmation is asked; declining it starts nothing.
        f.prompts.answer = false;
        f.window->permissionsButton()->click();
        QCOMPARE(f.prompts.questions.last(),
                 QStringLiteral("Confirm to update the permission for the selected miners?"));
        QVERIFY(!f.core().operationBusy());

        f.prompts.answer = true;
        f.recorded.hold = true;
        // Accepted this time, so the permissions operation runs with its workers held at the gate.
        f.window->permissionsButton()->click();
        QVERIFY(f.core().operationRunning(OperationKind::Permissions));
        QVERIFY(f.recorded.gate().waitForWaiting(1));
        // Counts the dialogs opened so far. Pressing the button while its own operation runs stops
        // it without opening the dialog again.
        const int opened = static_cast<int>(f.dialogs.opened.size());
        f.window->permissionsButton()->click();  // stops; no dialog
        QCOMPARE(static_cast<int>(f.dialogs.opened.size()), opened);
        QVERIFY(!f.core().operationRunning(OperationKind::Permissions));
        f.recorded.gate().open();
        QVERIFY(f.waitIdle());
        // At least one worker reached the gate before the stop. The levels it sent are the 2, 1, 0
        // scripted for the dialog.
        const auto calls = f.recorded.calls("permissions");
        QVERIFY(!calls.empty());
        QCOMPARE(calls[0].levels.user1, 2);
        QCOMPARE(calls[0].levels.user2, 1);
        QCOMPARE(calls[0].levels.user3, 0);
    }

    // Every command of the chooser: its extra dialog, its question (or none) and what the
    // workers are asked; Cancel in any dialog or question starts nothing.
    void remoteCommands() {
        // `command` is the chooser's choice and `sent` is the command recorded in the exchange,
        // which can have a different name, such as AdjustFreq to AdjustFrequency. `answers`
        // scripts the extra dialog and may be empty; `parameter` is the recorded parameter.
        struct Case {
            RemoteCommand command;
            std::function<void(ScriptedDialogs&)> answers;
            const char* dialog;  // the extra dialog, empty for none
            const char* english;
            const char* chinese;  // the question; empty for none
            tarnix::RemoteCommand sent;
            int parameter;
        };
        // 17 cases: commands that take a value appear once per value, each with its own question.
        // LedsFlash and LedsNormal need neither an extra dialog nor a question.
        const Case cases[] = {
            {RemoteCommand::Reboot,
             {},
             "",
             "Confirm to reboot the miners?",
             "确定要重启矿机吗？",
             tarnix::RemoteCommand::Reboot,
             0},
            {RemoteCommand::MiningControl, [](ScriptedDialogs& d) { d.switchValue = 1; }, "switch 2",
             "Confirm to resume mining?", "确定要恢复挖矿吗？", tarnix::RemoteCommand::MiningControl, 1},
            {RemoteCommand::MiningControl, [](ScriptedDialogs& d) { d.switchValue = 0; }, "switch 2",
             "Confirm to suspend mining?", "确定要停止挖矿吗？", tarnix::RemoteCommand::MiningControl, 0},
            {RemoteCommand::RestoreDhcp,
             {},
             "",
             "Confirm to restore miner to DHCP mode?",
             "确定恢复矿机到DHCP模式吗？",
             tarnix::RemoteCommand::RestoreDhcp,
             0},
            {RemoteCommand::RestoreFactorySetting,
             {},
             "",
             "Confirm to restore miner to factory setting?",
             "确定恢复矿机到出厂设置吗？",
             tarnix::RemoteCommand::RestoreFactory,
             0},
            {RemoteCommand::LedsFlash, {}, "", "", "", tarnix::RemoteCommand::LedsFlash, 0},
            {RemoteCommand::LedsNormal, {}, "", "", "", tarnix::RemoteCommand::LedsNormal, 0},
            {RemoteCommand::PerformanceMode, [](ScriptedDialogs& d) { d.powerMode = 2; }, "power",
             "Confirm to switch to high performance mode?", "确定要切换到高性能模式吗？",
             tarnix::RemoteCommand::PerformanceMode, 2},
            {RemoteCommand::PerformanceMode, [](ScriptedDialogs& d) { d.powerMode = 1; }, "power",
             "Confirm to switch to low power mode?", "确定要切换到低功耗模式吗？",
             tarnix::RemoteCommand::PerformanceMode, 1},
            {RemoteCommand::PerformanceMode, [](ScriptedDialogs& d) { d.powerMode = 0; }, "power",
             "Confirm to switch to normal mode?", "确定要切换到正常模式吗？", tarnix::RemoteCommand::PerformanceMode,
             0},
            {RemoteCommand::WebPoolsSwitch, [](ScriptedDialogs& d) { d.webPools = 1; }, "web pools",
             "Confirm to enable the web pools configuration?", "确定要使能网页矿池配置功能吗？",
             tarnix::RemoteCommand::WebPoolsSwitch, 1},
            {RemoteCommand::WebPoolsSwitch, [](ScriptedDialogs& d) { d.webPools = 0; }, "web pools",
             "Confirm to disable the web pools configuration?", "确定要禁止网页矿池配置功能吗？",
             tarnix::RemoteCommand::WebPoolsSwitch, 0},
            {RemoteCommand::AdjustFreq, [](ScriptedDialogs& d) { d.frequency = -5; }, "frequency",
             "Confirm to adjust the target frequency?", "确定要调节矿机目标频率吗？",
             tarnix::RemoteCommand::AdjustFrequency, -5},
            {RemoteCommand::MinerApiSwitch, [](ScriptedDialogs& d) { d.switchValue = 1; }, "switch 11",
             "Confirm to enable miner api?", "确定要打开矿机API吗？", tarnix::RemoteCommand::ApiSwitch, 1},
            {RemoteCommand::MinerApiSwitch, [](ScriptedDialogs& d) { d.switchValue = 0; }, "switch 11",
             "Confirm to disable miner api?", "确定要关闭矿机API吗？", tarnix::RemoteCommand::ApiSwitch, 0},
            {RemoteCommand::FastBootSwitch, [](ScriptedDialogs& d) { d.switchValue = 1; }, "switch 12",
             "Confirm to enable the fast boot switch?", "确定要打开快速启动开关吗？",
             tarnix::RemoteCommand::FastBootSwitch, 1},
            {RemoteCommand::FastBootSwitch, [](ScriptedDialogs& d) { d.switchValue = 0; }, "switch 12",
             "Confirm to disable the fast boot switch?", "确定要关闭快速启动开关吗？",
             tarnix::RemoteCommand::FastBootSwitch, 0},
        };
        // 2 languages times 17 cases, each round with up to three fixtures: cancelled in the extra
        // dialog, declined at the question, and then run.
        for (const bool english : {true, false}) {
            for (const Case& c : cases) {
                // Label for failure output, made of the command's numeric value and the language
                // flag.
                const QString label = QStringLiteral("command %1 %2").arg(static_cast<int>(c.command)).arg(english);
                const QString question = QString::fromUtf8(english ? c.english : c.chinese);
                // Expected dialog order: the chooser, then the extra dialog when the case has one.
                const QStringList dialogs = *c.dialog == 0
                                                ? QStringList{QStringLiteral("chooser")}
                                                : QStringList{QStringLiteral("chooser"), QString::fromLatin1(c.dialog)};
                // Cancelled in the extra dialog (where there is one), then at the question.
                if (*c.dialog != 0) {
                    OperationsFixture f(english);
                    f.rows(2, 2);
                    f.dialogs.command = c.command;
                    f.window->remoteCtrlButton()->click();
                    QCOMPARE(f.dialogs.opened, dialogs);
                    QVERIFY2(!f.core().operationBusy() && f.prompts.questions.isEmpty(), qPrintable(label));
                }
                // The extra dialog is answered this time and the question declined: exactly that
                // question, nothing started.
                if (!question.isEmpty()) {
                    OperationsFixture f(english);
                    f.rows(2, 2);
                    f.dialogs.command = c.command;
                    if (c.answers) c.answers(f.dialogs);
                    f.prompts.answer = false;
                    f.window->remoteCtrlButton()->click();
                    QCOMPARE(f.prompts.questions, QStringList{question});
                    QVERIFY2(!f.core().operationBusy(), qPrintable(label));
                }
                // The run itself: two rows with only host 1 checked, and the workers held so the
                // running caption "Stop" or "停止操作" can be seen.
                OperationsFixture f(english);
                f.rows(2, 1);
                f.dialogs.command = c.command;
                if (c.answers) c.answers(f.dialogs);
                f.recorded.hold = true;
                f.window->remoteCtrlButton()->click();
                QCOMPARE(f.dialogs.opened, dialogs);
                // Commands without a question start directly after the dialogs, so the list must
                // be empty for them.
                QCOMPARE(f.prompts.questions, question.isEmpty() ? QStringList{} : QStringList{question});
                QCOMPARE(f.window->remoteCtrlButton()->text(),
                         english ? QStringLiteral("Stop") : QStringLiteral("停止操作"));
                f.recorded.gate().open();
                QVERIFY(f.waitIdle());
                // The button's caption returns to "Remote Ctrl" or "远程控制" once the window has seen
                // the end.
                QTRY_COMPARE_WITH_TIMEOUT(f.window->remoteCtrlButton()->text(),
                                          english ? QStringLiteral("Remote Ctrl") : QStringLiteral("远程控制"), 5000);
                const auto calls = f.recorded.calls("remote");
                // One exchange, to host 1 only, carrying the mapped command and the dialog's
                // value; no message is shown.
                QCOMPARE(calls.size(), size_t(1));
                QCOMPARE(calls[0].address, minerAddress(1));
                QVERIFY2(calls[0].remote.command == c.sent, qPrintable(label));
                QCOMPARE(calls[0].remote.parameter, c.parameter);
                QVERIFY(f.prompts.messages.isEmpty());
            }
        }
    }

    // The chooser's Cancel, the selection check after it, the log export (its folder chooser
    // cancelled, then chosen: no question, panels closed), an unknown command, and the button
    // while another operation runs.
    void remoteControlFlow() {
        // No command scripted: the chooser is cancelled with no message, yet the remote page is
        // active.
        OperationsFixture f;
        f.rows(2, 0);
        f.window->remoteCtrlButton()->click();
        QCOMPARE(f.dialogs.opened, QStringList{QStringLiteral("chooser")});
        QVERIFY(f.prompts.messages.isEmpty());
        QCOMPARE(f.window->activePage(), int(ui::PageRemote));

        // Reboot chosen with no row checked: the selection message comes after the chooser and
        // before any question.
        f.dialogs.command = RemoteCommand::Reboot;
        f.window->remoteCtrlButton()->click();
        QCOMPARE(f.prompts.messages, QStringList{QStringLiteral("Please select the miner IP.")});
        QVERIFY(f.prompts.questions.isEmpty());

        ToolCoreInternals::table(f.core()).setAllChecked(true);
        // Log export opens a folder chooser, which is cancelled here since no folder is scripted;
        // nothing starts.
        f.dialogs.command = RemoteCommand::ExportLog;
        f.window->remoteCtrlButton()->click();  // folder chooser cancelled
        QCOMPARE(f.dialogs.opened.last(), QStringLiteral("folder"));
        QVERIFY(!f.core().operationBusy());
        // An empty folder is treated like a cancel.
        f.dialogs.folder = std::string();
        f.window->remoteCtrlButton()->click();  // an empty choice
        QVERIFY(!f.core().operationBusy());

        f.prompts.messages.clear();
        // A value outside the listed commands gives "Unknown operation" and starts nothing.
        f.dialogs.command = static_cast<RemoteCommand>(99);
        f.window->remoteCtrlButton()->click();
        QCOMPARE(f.prompts.messages, QStringList{QStringLiteral("Unknown operation")});
        QVERIFY(!f.core().operationBusy());

        // Opens the pools panel so the test can check that starting the export closes it.
        f.window->togglePanel(ui::PagePools);
        f.dialogs.command = RemoteCommand::ExportLog;
        // A real folder: the export starts without a question, the pools panel is hidden and the
        // Remote Ctrl caption is not bold.
        f.dialogs.folder = f.home.path();
        f.recorded.hold = true;
        f.window->remoteCtrlButton()->click();
        QVERIFY(f.core().operationRunning(OperationKind::RemoteControl));
        QVERIFY(!f.window->poolsPanel()->isVisibleTo(f.window.get()));
        QVERIFY(!f.window->remoteCtrlButton()->font().bold());
        QVERIFY(f.prompts.questions.isEmpty());
        QVERIFY(f.recorded.gate().waitForWaiting(1));

        // Stop, then (workers still finishing) a new press does nothing: no chooser.
        f.window->remoteCtrlButton()->click();
        QCOMPARE(f.window->remoteCtrlButton()->text(), QStringLiteral("Remote Ctrl"));
        const int opened = static_cast<int>(f.dialogs.opened.size());
        f.window->remoteCtrlButton()->click();
        QCOMPARE(static_cast<int>(f.dialogs.opened.size()), opened);
        f.recorded.gate().open();
        QVERIFY(f.waitIdle());
        const auto calls = f.recorded.calls("remote");
        QVERIFY(!calls.empty());
        // The worker held at the gate carried the chosen folder.
        QCOMPARE(calls[0].remote.exportFolder, f.home.path());
    }

    // Start Upgrade: the firmware selection and file checks, the questions (twice for a
    // liquid-cooling image, cancelling the second starts nothing), asked on the window's thread;
    // while a pool configuration runs the press stops it.
    void upgradeStartQuestionsAndToggle() {
        // Both rows checked on the upgrade page. `ended` records upgradeStartFinished, whose first
        // argument is the UpgradeStartOutcome of each press.
        OperationsFixture f;
        f.rows(2, 2);
        f.window->togglePanel(ui::PageUpgrade);
        QSignalSpy ended(f.window.get(), &CTarnixToolDlg::upgradeStartFinished);
        // Sets the path, presses Start Upgrade and returns whether the outcome signal came within
        // 20 seconds. Waiting on the spy runs events, so questions asked on the window's thread
        // can be answered.
        const auto press = [&](const QString& path) {
            f.window->firmwarePathEdit()->setText(path);
            f.window->startUpgradeButton()->click();
            return ended.wait(20000);
        };

        namespace fw = testing::firmware;
        // A liquid-cooling image of kind 1 asks two questions before an upgrade.
        fw::ImageFields liquidImage;
        liquidImage.liquid = true;
        const std::string liquid = f.home.file("liquid.bin");
        testing::writeFile(liquid, fw::kind1(liquidImage));
        // The first question cancelled: nothing more is asked.
        f.prompts.answer = false;
        QVERIFY(press(QString::fromStdString(liquid)));
        QCOMPARE(ended.last().at(0).toInt(), int(UpgradeStartOutcome::Cancelled));
        QCOMPARE(f.prompts.questions.size(), 1);
        QVERIFY(f.prompts.questions[0].startsWith(QStringLiteral("Please pay your attention: \r\r")));
        QVERIFY(!f.core().operationBusy());

        // A missing file: its message, nothing started.
        QVERIFY(press(f.home.file("missing.bin").c_str()));
        QCOMPARE(ended.last().at(0).toInt(), int(UpgradeStartOutcome::Refused));
        QTRY_COMPARE_WITH_TIMEOUT(f.prompts.messages.size(), 1, 5000);

        // A pool configuration runs: Start Upgrade stops it and shows "Start Upgrade".
        f.window->togglePanel(ui::PagePools);
        f.validPools();
        f.prompts.answer = true;
        f.recorded.hold = true;
        MinerConnectionsOne(f);
        f.window->poolsStartButton()->click();
        QVERIFY(f.core().operationRunning(OperationKind::Pools));
        QVERIFY(f.recorded.gate().waitForWaiting(1));
        f.window->togglePanel(ui::PageUpgrade);
        // The same liquid image, but with pools running the press only stops that operation. The
        // outcome is Stopped and both captions return to their start text.
        QVERIFY(press(QString::fromStdString(liquid)));
        QCOMPARE(ended.last().at(0).toInt(), int(UpgradeStartOutcome::Stopped));
        QCOMPARE(f.window->startUpgradeButton()->text(), QStringLiteral("Start Upgrade"));
        QCOMPARE(f.window->poolsStartButton()->text(), QStringLiteral("Start Update"));
        f.recorded.gate().open();
        QVERIFY(f.waitIdle());
    }

    // The liquid-cooling questions: both must be answered OK; cancelling the second starts nothing.
    void liquidCoolingAsksTwice() {
        // Chinese, one row checked. nextAnswers accepts the first question and declines the
        // second, so the outcome is Cancelled after two questions.
        OperationsFixture f(false);
        f.rows(1, 1);
        namespace fw = testing::firmware;
        fw::ImageFields liquidImage;
        liquidImage.liquid = true;
        const std::string liquid = f.home.file("liquid.bin");
        testing::writeFile(liquid, fw::kind1(liquidImage));
        QSignalSpy ended(f.window.get(), &CTarnixToolDlg::upgradeStartFinished);
        f.prompts.nextAnswers = {true, false};
        f.window->firmwarePathEdit()->setText(QString::fromStdString(liquid));
        f.window->startUpgradeButton()->click();
        QVERIFY(ended.wait(20000));
        QCOMPARE(ended.last().at(0).toInt(), int(UpgradeStartOutcome::Cancelled));
        QCOMPARE(f.prompts.questions.size(), 2);
        // The two question texts start with their Chinese openings; no operation is busy and the
        // caption is "开始升级".
        QVERIFY(f.prompts.questions[0].startsWith(QStringLiteral("请特别注意：")));
        QVERIFY(f.prompts.questions[1].startsWith(QStringLiteral("请再次确认：")));
        QVERIFY(!f.core().operationBusy());
        QCOMPARE(f.window->startUpgradeButton()->text(), QStringLiteral("开始升级"));
    }

    // A question from another thread is answered on this thread; after close() a waiting or a
    // later question is answered "no" at once and never shown.
    void questionsFromOtherThreads() {
        // `calls` hands questions to the thread of `context`. `shown` counts how often a question
        // actually ran and `answer` is -1 until the asking thread has a result.
        QObject context;
        ui::WindowThreadCalls calls(&context);
        std::atomic<int> shown{0};
        std::atomic<int> answer{-1};
        // The question runs on this thread while QTRY processes events, and returns true, so the
        // asker gets 1.
        std::thread asker([&] { answer = calls.ask([&] { return ++shown > 0; }) ? 1 : 0; });
        QTRY_COMPARE_WITH_TIMEOUT(answer.load(), 1, 10000);
        asker.join();

        answer = -1;
        // This question is not answered, because no events run before close(). Closing releases
        // the asker with "no".
        std::thread waiting([&] { answer = calls.ask([&] { return ++shown > 0; }) ? 1 : 0; });
        // Not answered while this thread does not run its events; close() releases it.
        calls.close();
        waiting.join();
        QCOMPARE(answer.load(), 0);
        // Any question still queued is not shown after close(); the count stays at the first
        // question's 1.
        QCoreApplication::processEvents();
        QCOMPARE(shown.load(), 1);
    }

    // Closing the window while the upgrade start thread asks its question: the window goes away
    // without waiting for an answer and nothing starts.
    void closingWhileTheUpgradeAsks() {
        // Kept in a unique_ptr so the window can be reset while the recorders the test reads
        // afterwards stay alive.
        auto f = std::make_unique<OperationsFixture>();
        f->rows(1, 1);
        namespace fw = testing::firmware;
        // A plain kind-1 image that passes the file checks.
        const std::string file = f->home.file("plain.bin");
        testing::writeFile(file, fw::kind1());
        f->window->firmwarePathEdit()->setText(QString::fromStdString(file));
        // The file passes its checks: with the events running the question comes.
        f->prompts.answer = false;
        QSignalSpy ended(f->window.get(), &CTarnixToolDlg::upgradeStartFinished);
        f->window->startUpgradeButton()->click();
        QVERIFY(ended.wait(20000));
        QCOMPARE(f->prompts.questions.size(), 1);
        f->prompts.questions.clear();
        f->prompts.answer = true;

        // The second press asks again, but the window is destroyed before any event runs. The
        // question is never shown, destruction takes under 20 seconds and no exchange is recorded.
        f->window->startUpgradeButton()->click();
        QElapsedTimer clock;
        clock.start();
        f->window.reset();  // no event is run: the question is never shown
        QVERIFY(clock.elapsed() < 20000);
        QVERIFY(f->prompts.questions.isEmpty());
        QVERIFY(f->recorded.calls().empty());
    }

private:
    // The settings file sets 8 connections. Dropping to one worker makes a held operation stop
    // after its first miner, as the pools tests expect.
    static void MinerConnectionsOne(OperationsFixture& f) {
        f.core().updateSettings([](ToolSettings& s) { s.minerConnections = 1; });
    }
};

TARNIX_GUI_TEST(BatchFrontEndTest);

}  // namespace tarnix::guitest

#include "batch_front_end_test.moc"
