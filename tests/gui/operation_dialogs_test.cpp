// The dialogs a batch operation opens (permissions, the remote-control chooser and its parameter
// dialogs, the log-export folder chooser) through OperationDialogs on a real core; the toolkit's
// own texts in both languages; Cancel in the settings dialog.

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <filesystem>

#include "app/tool_core.h"
#include "gui_support.h"
#include "settings/ini_file.h"
#include "ui/common/toolkit_translations.h"
#include "ui/dialogs/operation_dialogs.h"
#include "ui/dialogs/perm_manager.h"
#include "ui/dialogs/remote_ctrl_dialogs.h"
#include "ui/dialogs/setting_dlg.h"
#include "ui/main/tarnix_tool_dlg.h"

namespace tarnix::guitest {

using ui::RemoteCommand;

namespace {

// A core on a temporary home (never started: the dialogs only read and store its settings) and
// the window's dialogs on it, their messages recorded.
struct DialogsFixture {
    // Temporary home folder; the fixture writes setting/system.ini under it, and the ini helpers
    // below read that same file back.
    testing::TempDir home;
    // Collects every message the dialogs show, so tests compare prompts.messages instead of
    // letting a real message box block.
    RecordingPrompts prompts;
    std::unique_ptr<ToolCore> core;
    // Declared after core, so it is destroyed before the core it was built on through
    // makeOperationDialogs(*core, ...).
    std::unique_ptr<ui::OperationDialogs> dialogs;

    // The default ini holds only LangTypeSel=1, which setLanguage below writes for English, so a
    // fixture without arguments starts in English with no [PERM] or [TOOL] section; the file is
    // written before the core is created on that home.
    explicit DialogsFixture(const std::string& systemIni = "[SETTING]\nLangTypeSel=1\n") {
        testing::writeFile(home.file("setting/system.ini"), systemIni);
        ToolCore::Options options;
        options.home = home.path();
        core = std::make_unique<ToolCore>(options);
        dialogs = ui::makeOperationDialogs(*core, prompts, nullptr);
    }
    // Maps Chinese to 0 and every other language to 1, the same numbers the data rows use in their
    // language column.
    void setLanguage(Language lang) {
        core->updateSettings([lang](ToolSettings& s) { s.langTypeSel = lang == Language::Chinese ? 0 : 1; });
    }
    // Raw text of the file, so a test can prove Cancel left it byte for byte unchanged.
    std::string systemIni() const { return testing::readFile(home.file("setting/system.ini")); }
    // Reads one key of the [PERM] section; -99 is returned when the key is missing, which no
    // permission level uses, so an unwritten key never passes for a stored level.
    int permKey(const char* key) const { return IniFile(home.file("setting/system.ini")).readInt("PERM", key, -99); }
};

// The texts a dialog shows, in one language.
QStringList radioTexts(const QList<QRadioButton*>& options) {
    // Keeps the buttons' order, because the tests compare the result with an ordered QStringList.
    QStringList out;
    for (const QRadioButton* o : options) out << o->text();
    return out;
}

// Walks option(0) up to optionCount() - 1 so the dialog's buttons come back in display order.
QList<QRadioButton*> choiceOptions(ui::ChoiceDialog* d) {
    QList<QRadioButton*> out;
    for (int i = 0; i < d->optionCount(); ++i) out << d->option(i);
    return out;
}

// Index of the first checked option, or -1 when none is checked, so "nothing selected" is a
// distinct result from any real index.
int checkedIndex(ui::ChoiceDialog* d) {
    for (int i = 0; i < d->optionCount(); ++i)
        if (d->option(i)->isChecked()) return i;
    return -1;
}

}  // namespace

// Drives the permissions dialog through askPermissions: its texts per language, its defaults, what
// Configure stores and hands back, what Cancel leaves alone, and a stored level that fits no
// entry.
class PermissionDialogTest : public QObject {
    Q_OBJECT
private slots:
    // In each row the language column uses 0 for Chinese and 1 for English; descriptionStart must
    // open the description, while descriptionLine must equal one whole line of it.
    void textsInBothLanguages_data() {
        QTest::addColumn<int>("language");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("level");
        QTest::addColumn<QString>("configure");
        QTest::addColumn<QString>("cancel");
        QTest::addColumn<QString>("descriptionStart");
        QTest::addColumn<QString>("descriptionLine");
        QTest::newRow("English") << 1 << "Permissions Configuration"
                                 << "Account"
                                 << "Permission Level"
                                 << "Configure"
                                 << "Cancel"
                                 << "Description\n1.This function is open for super only.\n"
                                 << "5.LEVEL_255 supports all operations and open for super only.";
        QTest::newRow("Chinese") << 0 << QStringLiteral("配置权限窗口") << QStringLiteral("账号")
                                 << QStringLiteral("权限级别") << QStringLiteral("执行批量配置")
                                 << QStringLiteral("取消")
                                 << QStringLiteral("说明：\n\n1.配置权限功能仅向super账号开放.\n")
                                 << QStringLiteral("  开关网页矿池配置之外的其它操作.");
    }
    void textsInBothLanguages() {
        QFETCH(int, language);
        QFETCH(QString, caption);
        QFETCH(QString, account);
        QFETCH(QString, level);
        QFETCH(QString, configure);
        QFETCH(QString, cancel);
        QFETCH(QString, descriptionStart);
        QFETCH(QString, descriptionLine);
        DialogsFixture f;
        f.setLanguage(languageFromSetting(language));
        // The handler is registered before askPermissions, because the dialog runs modally inside
        // that call; *seen reports afterwards whether the handler ran at all, so a dialog that
        // never opened fails instead of passing silently.
        auto seen = onNextModal<ui::CPermManager>([&](ui::CPermManager* d) {
            QCOMPARE(d->windowTitle(), caption);
            QCOMPARE(d->accountHeader()->text(), account);
            QCOMPARE(d->levelHeader()->text(), level);
            QCOMPARE(d->configureButton()->text(), configure);
            QCOMPARE(d->cancelButton()->text(), cancel);
            QVERIFY(d->description()->text().startsWith(descriptionStart));
            // Splitting on newlines and using contains checks for an exact line, not a substring
            // that could span two lines.
            QVERIFY(d->description()->text().split(QLatin1Char('\n')).contains(descriptionLine));
            // The four account rows are fixed names in this order and cannot be edited; only their
            // levels change.
            const char* const accounts[] = {"super", "user1", "user2", "user3"};
            for (int i = 0; i < 4; ++i) {
                QCOMPARE(d->accountEdit(i)->text(), QString::fromLatin1(accounts[i]));
                QVERIFY(d->accountEdit(i)->isReadOnly());
            }
            // Cancel makes askPermissions hand back an empty optional, which the next line checks.
            d->cancelButton()->click();
        });
        QVERIFY(!f.dialogs->askPermissions());
        QVERIFY(*seen);
    }

    void firstOpeningShowsDefaults() {
        // super's box holds four entries with LEVEL_255 selected and cannot be changed, while each
        // user box holds three entries with LEVEL_0 selected.
        DialogsFixture f;  // no [PERM] section
        auto seen = onNextModal<ui::CPermManager>([](ui::CPermManager* d) {
            QCOMPARE(d->levelBox(0)->currentText(), QStringLiteral("LEVEL_255"));
            QVERIFY(!d->levelBox(0)->isEnabled());
            QCOMPARE(d->levelBox(0)->count(), 4);
            for (int i = 1; i < 4; ++i) {
                QCOMPARE(d->levelBox(i)->currentText(), QStringLiteral("LEVEL_0"));
                QCOMPARE(d->levelBox(i)->count(), 3);  // LEVEL_255 is for super only
                QVERIFY(d->levelBox(i)->isEnabled());
            }
            d->cancelButton()->click();
        });
        QVERIFY(!f.dialogs->askPermissions());
        QVERIFY(*seen);
    }

    // A box index is the level number: index 2 is LEVEL_2 and comes back as 2. super's untouched
    // box stores 3, the index of LEVEL_255 in its four entries, and user1 keeps 0 because nobody
    // touched it.
    void configureStoresAndHandsBackAndIsShownAgain() {
        DialogsFixture f;
        onNextModal<ui::CPermManager>([](ui::CPermManager* d) {
            d->levelBox(2)->setCurrentIndex(2);  // user2: LEVEL_2
            d->levelBox(3)->setCurrentIndex(1);  // user3: LEVEL_1
            QCOMPARE(d->levelLabels()[2], QStringLiteral("LEVEL_2"));
            d->configureButton()->click();
        });
        // One Configure updates three places, all checked below: the returned levels, the [PERM]
        // keys in system.ini, and the core's permissionLevels().
        const auto levels = f.dialogs->askPermissions();
        QVERIFY(levels.has_value());
        QCOMPARE(levels->user1, 0);
        QCOMPARE(levels->user2, 2);
        QCOMPARE(levels->user3, 1);
        QCOMPARE(f.permKey("SuperSel"), 3);
        QCOMPARE(f.permKey("User1Sel"), 0);
        QCOMPARE(f.permKey("User2Sel"), 2);
        QCOMPARE(f.permKey("User3Sel"), 1);
        QCOMPARE(f.core->permissionLevels().user2, 2);

        // The second opening must show the levels just stored, not the defaults.
        auto seen = onNextModal<ui::CPermManager>([](ui::CPermManager* d) {
            QCOMPARE(d->levelBox(2)->currentText(), QStringLiteral("LEVEL_2"));
            QCOMPARE(d->levelBox(3)->currentText(), QStringLiteral("LEVEL_1"));
            d->cancelButton()->click();
        });
        QVERIFY(!f.dialogs->askPermissions());
        QVERIFY(*seen);
    }

    void cancelStoresNothingAndShowsThePreviousChoice() {
        // Stored levels are 1, 0 and 2 for user1 to user3; the dialog changes user1 to 2 and user2
        // to 2 before rejecting.
        DialogsFixture f("[SETTING]\nLangTypeSel=1\n[PERM]\nSuperSel=3\nUser1Sel=1\nUser2Sel=0\nUser3Sel=2\n");
        const std::string before = f.systemIni();
        onNextModal<ui::CPermManager>([](ui::CPermManager* d) {
            QCOMPARE(d->levelBox(1)->currentIndex(), 1);
            d->levelBox(1)->setCurrentIndex(2);
            d->levelBox(2)->setCurrentIndex(2);
            d->reject();  // closing the window is Cancel too
        });
        QVERIFY(!f.dialogs->askPermissions());
        // The whole file is compared as text, so Cancel may not write even an unchanged key.
        QCOMPARE(f.systemIni(), before);
        // Reopening shows the stored 1, 0 and 2 again, so the edits made before Cancel were
        // dropped along with the file write.
        auto seen = onNextModal<ui::CPermManager>([](ui::CPermManager* d) {
            QCOMPARE(d->levelBox(1)->currentIndex(), 1);
            QCOMPARE(d->levelBox(2)->currentIndex(), 0);
            QCOMPARE(d->levelBox(3)->currentIndex(), 2);
            d->cancelButton()->click();
        });
        QVERIFY(!f.dialogs->askPermissions());
        QVERIFY(*seen);
    }

    void storedLevelOutsideItsListIsNotSent() {
        // User2Sel=7 matches none of user2's three entries (indexes 0 to 2).
        DialogsFixture f("[SETTING]\nLangTypeSel=1\n[PERM]\nUser2Sel=7\n");
        auto seen = onNextModal<ui::CPermManager>([&f](ui::CPermManager* d) {
            // With no matching entry the box shows no selection, and Configure refuses to send
            // that.
            QCOMPARE(d->levelBox(2)->currentIndex(), -1);  // no selection
            d->configureButton()->click();
            // The refusal message names the user and the allowed levels; the dialog stays open
            // with focus on the offending box, so the operator can fix it in place.
            QCOMPARE(f.prompts.messages, QStringList{"The permission level of user2 must be 0, 1 or 2."});
            QVERIFY(d->isVisible());
            QCOMPARE(d->focusWidget(), d->levelBox(2));
            // After index 1 is picked, the second Configure is accepted, and level 1 reaches both
            // the returned levels and the file.
            d->levelBox(2)->setCurrentIndex(1);
            d->configureButton()->click();
        });
        const auto levels = f.dialogs->askPermissions();
        QVERIFY(*seen);
        QVERIFY(levels.has_value());
        QCOMPARE(levels->user2, 1);
        QCOMPARE(f.permKey("User2Sel"), 1);
    }
};

// Drives the remote-control chooser and the parameter dialogs it leads to: switches, power mode,
// web pools, frequency and the log-export folder, each through OperationDialogs.
class RemoteControlDialogTest : public QObject {
    Q_OBJECT
private slots:
    // The twelve texts are listed in the order of RemoteCommand values 1 to 12, which the test
    // reads one by one.
    void chooserTextsInBothLanguages_data() {
        QTest::addColumn<int>("language");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("ok");
        QTest::addColumn<QString>("cancel");
        QTest::newRow("English") << 1 << "Remote Control Dialog"
                                 << QStringList{"Reboot",           "Mining Control",
                                                "Restore DHCP",     "Restore Factory Setting",
                                                "Leds Flash",       "Leds Normal",
                                                "Performance Mode", "Web Pools Switch",
                                                "Adjust Freq",      "Export Log",
                                                "Miner API Switch", "Fast Boot Switch"}
                                 << "OK"
                                 << "Cancel";
        QTest::newRow("Chinese") << 0 << QStringLiteral("远程控制窗口")
                                 << QStringList{QStringLiteral("重启矿机"),     QStringLiteral("挖矿控制"),
                                                QStringLiteral("恢复DHCP"),     QStringLiteral("恢复出厂设置"),
                                                QStringLiteral("红绿灯快闪"),   QStringLiteral("红绿灯正常"),
                                                QStringLiteral("切换性能模式"), QStringLiteral("设置网页矿池"),
                                                QStringLiteral("调节频率"),     QStringLiteral("导出日志"),
                                                QStringLiteral("矿机API开关"),  QStringLiteral("快速启动开关")}
                                 << QStringLiteral("确定") << QStringLiteral("取消");
    }
    void chooserTextsInBothLanguages() {
        QFETCH(int, language);
        QFETCH(QString, caption);
        QFETCH(QStringList, options);
        QFETCH(QString, ok);
        QFETCH(QString, cancel);
        DialogsFixture f;
        f.setLanguage(languageFromSetting(language));
        auto seen = onNextModal<ui::CRemoteCtrlDlg>([&](ui::CRemoteCtrlDlg* d) {
            QCOMPARE(d->windowTitle(), caption);
            QList<QRadioButton*> radios;
            // Casting 1 to 12 to RemoteCommand visits each chooser option in turn; value 0 is
            // never asked for.
            for (int c = 1; c <= 12; ++c) radios << d->option(static_cast<RemoteCommand>(c));
            QCOMPARE(radioTexts(radios), options);
            QCOMPARE(d->okButton()->text(), ok);
            QCOMPARE(d->cancelButton()->text(), cancel);
            d->cancelButton()->click();
        });
        QVERIFY(!f.dialogs->askRemoteCommand());
        QVERIFY(*seen);
    }

    // Each option hands back its command; every opening starts with none selected.
    void chooserHandsBackTheChoiceAndForgetsIt() {
        DialogsFixture f;
        // One fixture for all twelve rounds, so each round also proves that the previous choice
        // was not kept as a selection.
        for (int c = 1; c <= 12; ++c) {
            const auto command = static_cast<RemoteCommand>(c);
            auto seen = onNextModal<ui::CRemoteCtrlDlg>([command](ui::CRemoteCtrlDlg* d) {
                QVERIFY(!d->selected().has_value());
                d->option(command)->click();
                d->okButton()->click();
            });
            const auto chosen = f.dialogs->askRemoteCommand();
            QVERIFY(*seen);
            QVERIFY(chosen.has_value());
            QCOMPARE(static_cast<int>(*chosen), c);
        }
        // No round may produce a message, because each had a choice before OK.
        QVERIFY(f.prompts.messages.isEmpty());
    }

    void okWithoutChoiceAsksForOne_data() {
        QTest::addColumn<int>("language");
        QTest::addColumn<QString>("message");
        QTest::newRow("English") << 1 << "Please select an operation.";
        QTest::newRow("Chinese") << 0 << QStringLiteral("请选择操作类型！");
    }
    // OK with nothing chosen shows the message in the row's language and keeps the dialog open;
    // only Cancel then ends it.
    void okWithoutChoiceAsksForOne() {
        QFETCH(int, language);
        QFETCH(QString, message);
        DialogsFixture f;
        f.setLanguage(languageFromSetting(language));
        auto seen = onNextModal<ui::CRemoteCtrlDlg>([&](ui::CRemoteCtrlDlg* d) {
            d->okButton()->click();
            QCOMPARE(f.prompts.messages, QStringList{message});
            QVERIFY(d->isVisible());
            d->cancelButton()->click();
        });
        QVERIFY(!f.dialogs->askRemoteCommand());  // Cancel hands back nothing
        QVERIFY(*seen);
    }

    void switchTextsPerCommand_data() {
        QTest::addColumn<int>("command");
        QTest::addColumn<int>("language");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QStringList>("options");
        // The command column carries the enum values as ints, because the data table stores plain
        // columns.
        const int mining = int(RemoteCommand::MiningControl);
        const int api = int(RemoteCommand::MinerApiSwitch);
        const int fastBoot = int(RemoteCommand::FastBootSwitch);
        QTest::newRow("mining, English") << mining << 1 << "Mining Control"
                                         << QStringList{"Resume Mining", "Suspend Mining"};
        QTest::newRow("mining, Chinese") << mining << 0 << QStringLiteral("挖矿控制")
                                         << QStringList{QStringLiteral("恢复挖矿"), QStringLiteral("停止挖矿")};
        QTest::newRow("API, English") << api << 1 << "Miner API Switch" << QStringList{"Enable", "Disable"};
        QTest::newRow("API, Chinese") << api << 0 << QStringLiteral("矿机API开关")
                                      << QStringList{QStringLiteral("打开"), QStringLiteral("关闭")};
        QTest::newRow("fast boot, English") << fastBoot << 1 << "Fast Boot Switch" << QStringList{"Enable", "Disable"};
        QTest::newRow("fast boot, Chinese") << fastBoot << 0 << QStringLiteral("快速启动开关")
                                            << QStringList{QStringLiteral("打开"), QStringLiteral("关闭")};
    }
    // Each of the three switch commands gets its own caption and option texts from one switch
    // dialog.
    void switchTextsPerCommand() {
        QFETCH(int, command);
        QFETCH(int, language);
        QFETCH(QString, caption);
        QFETCH(QStringList, options);
        DialogsFixture f;
        f.setLanguage(languageFromSetting(language));
        auto seen = onNextModal<ui::CMinerSettingSwitch>([&](ui::CMinerSettingSwitch* d) {
            QCOMPARE(d->windowTitle(), caption);
            QCOMPARE(radioTexts(choiceOptions(d)), options);
            // Option index 1 is checked at the first opening and comes back as 0; index 0 comes
            // back as 1, as the next test shows, so the returned value is not the index.
            QCOMPARE(checkedIndex(d), 1);  // the very first opening: the second option
            d->okButton()->click();
        });
        const auto value = f.dialogs->askSwitch(static_cast<RemoteCommand>(command));
        QVERIFY(*seen);
        QCOMPARE(value, std::optional<int>(0));
    }

    // One switch serves all three uses: "Enable" for the API shows "Resume Mining" next.
    void switchRemembersItsLastChoiceAcrossUses() {
        // The fixture is shared, so the three calls below see one remembered choice.
        DialogsFixture f;
        onNextModal<ui::CMinerSettingSwitch>([](ui::CMinerSettingSwitch* d) {
            d->option(0)->click();
            d->okButton()->click();
        });
        // Picking option 0 ("Enable") for the API hands back 1 and becomes the remembered choice.
        QCOMPARE(f.dialogs->askSwitch(RemoteCommand::MinerApiSwitch), std::optional<int>(1));
        onNextModal<ui::CMinerSettingSwitch>([](ui::CMinerSettingSwitch* d) {
            // Next opening, for mining: the caption and texts change, but option 0 stays checked
            // from the API use.
            QCOMPARE(d->windowTitle(), QStringLiteral("Mining Control"));
            QCOMPARE(checkedIndex(d), 0);
            QCOMPARE(d->option(0)->text(), QStringLiteral("Resume Mining"));
            d->option(1)->click();
            d->cancelButton()->click();  // Cancel: nothing handed back, nothing remembered
        });
        QCOMPARE(f.dialogs->askSwitch(RemoteCommand::MiningControl), std::nullopt);
        onNextModal<ui::CMinerSettingSwitch>([](ui::CMinerSettingSwitch* d) {
            // Still option 0, proving Cancel did not store the option 1 clicked before it.
            QCOMPARE(checkedIndex(d), 0);
            d->okButton()->click();
        });
        QCOMPARE(f.dialogs->askSwitch(RemoteCommand::FastBootSwitch), std::optional<int>(1));
        // No handler is registered for this call; Reboot has no switch and comes back empty.
        QCOMPARE(f.dialogs->askSwitch(RemoteCommand::Reboot), std::nullopt);  // no switch for it
    }

    // values holds what each option hands back, by position: power gives High 2, Normal 0, Low 1;
    // web pools give Enable 1, Disable 0. The Chinese power options keep their English texts.
    void powerModeAndWebPools_data() {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<int>("language");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QList<int>>("values");  // per option
        QTest::newRow("power, English") << "power" << 1 << "Switch Performance Mode"
                                        << QStringList{"High", "Normal", "Low"} << QList<int>{2, 0, 1};
        QTest::newRow("power, Chinese") << "power" << 0 << QStringLiteral("切换性能模式")
                                        << QStringList{"High", "Normal", "Low"} << QList<int>{2, 0, 1};
        QTest::newRow("web pools, English")
            << "web" << 1 << "Web Pools Configuration Switch"
            << QStringList{"Enable Web Pools Switch", "Disable Web Pools Switch"} << QList<int>{1, 0};
        QTest::newRow("web pools, Chinese")
            << "web" << 0 << QStringLiteral("网页矿池开关选择")
            << QStringList{QStringLiteral("使能网页矿池功能"), QStringLiteral("禁止网页矿池功能")} << QList<int>{1, 0};
    }
    // First opening on the first option; each choice hands back its code and is shown next time.
    void powerModeAndWebPools() {
        QFETCH(QString, dialog);
        QFETCH(int, language);
        QFETCH(QString, caption);
        QFETCH(QStringList, options);
        QFETCH(QList<int>, values);
        DialogsFixture f;
        f.setLanguage(languageFromSetting(language));
        // Chooses which dialog a round opens, so one loop serves both rows.
        auto ask = [&] { return dialog == "power" ? f.dialogs->askPowerMode() : f.dialogs->askWebPools(); };
        // The first opening checks option 0, so the first round expects index 0.
        int previous = 0;
        // Picks run from the last option down to the first, so each click differs from the option
        // shown. For power: Low (2) returns 1 while 0 is shown, Normal (1) returns 0 while 2 is
        // shown, High (0) returns 2 while 1 is shown.
        for (int pick = static_cast<int>(options.size()) - 1; pick >= 0; --pick) {
            auto seen = onNextModal<ui::ChoiceDialog>([&](ui::ChoiceDialog* d) {
                QCOMPARE(d->windowTitle(), caption);
                QCOMPARE(radioTexts(choiceOptions(d)), options);
                QCOMPARE(checkedIndex(d), previous);
                d->option(pick)->click();
                d->okButton()->click();
            });
            QCOMPARE(ask(), std::optional<int>(values[pick]));
            QVERIFY(*seen);
            // The next opening must show this pick, which the checkedIndex compare at the top of
            // the loop verifies.
            previous = pick;
        }
        // A final Cancel hands back nothing.
        onNextModal<ui::ChoiceDialog>([](ui::ChoiceDialog* d) { d->cancelButton()->click(); });
        QCOMPARE(ask(), std::nullopt);
    }

    void frequencyTextsInBothLanguages_data() {
        QTest::addColumn<int>("language");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("explanation");
        QTest::addColumn<QStringList>("directions");
        // The caption and explanation show the default range, -10% to +100% of the production
        // target frequency.
        QTest::newRow("English") << 1 << "Adjust Freq (Only Support for Liquid Cooling Miners)"
                                 << "Adjust the target freq\n(Based on the target freq of production[-10%..+100%])"
                                 << QStringList{"Up(+)", "Down(-)"};
        QTest::newRow("Chinese") << 0 << QStringLiteral("调节频率 (仅液冷模式矿机支持)")
                                 << QStringLiteral("设置频率调节百分比\n(以出厂目标频率为基准[-10%..+100%])")
                                 << QStringList{QStringLiteral("上调(+)"), QStringLiteral("下调(-)")};
    }
    void frequencyTextsInBothLanguages() {
        QFETCH(int, language);
        QFETCH(QString, caption);
        QFETCH(QString, explanation);
        QFETCH(QStringList, directions);
        DialogsFixture f;
        f.setLanguage(languageFromSetting(language));
        auto seen = onNextModal<ui::CAdjustFreq>([&](ui::CAdjustFreq* d) {
            QCOMPARE(d->windowTitle(), caption);
            QCOMPARE(d->explanation()->text(), explanation);
            QCOMPARE(d->directionBox()->itemText(0), directions[0]);
            QCOMPARE(d->directionBox()->itemText(1), directions[1]);
            d->cancelButton()->click();
        });
        QCOMPARE(f.dialogs->askFrequency(), std::nullopt);
        QVERIFY(*seen);
    }

    void frequencyChecks_data() {
        // These lines are appended after a [TOOL] header; an empty string leaves the section
        // empty, so the default bounds apply.
        QTest::addColumn<QString>("tool");   // [TOOL] keys of system.ini
        QTest::addColumn<int>("direction");  // 0 up, 1 down
        QTest::addColumn<QString>("typed");
        // Up hands back the typed percentage and Down hands back its negative: Down with "10"
        // gives -10.
        QTest::addColumn<int>("expected");     // the value handed back
        QTest::addColumn<QString>("message");  // empty: accepted, or "-" stays open silently
        const QString range = "The input value is out of range";
        // With the default bounds, Down 10 and Up 100 sit exactly on the limits and pass, while 11
        // and 101 fall one step outside.
        QTest::newRow("down 10") << "" << 1 << "10" << -10 << "";
        QTest::newRow("down 11") << "" << 1 << "11" << 0 << range;
        QTest::newRow("up 100") << "" << 0 << "100" << 100 << "";
        QTest::newRow("up 101") << "" << 0 << "101" << 0 << range;
        QTest::newRow("up 0") << "" << 0 << "0" << 0 << "";
        // An empty field keeps the dialog open without a message; the "-" marker stands for that
        // case.
        QTest::newRow("empty field") << "" << 0 << "" << 0 << "-";
        // Twenty digits do not fit an int and are reported as out of range.
        QTest::newRow("a huge number") << "" << 0 << "99999999999999999999" << 0 << range;
        // The settings move the bounds to -20 and +30, so Down 20 passes and Up 31 is refused.
        QTest::newRow("bounds from the settings, inside")
            << "FreqAdjustPercentMinimum=-20\nFreqAdjustPercentMaximum=30\n"
            << 1 << "20" << -20 << "";
        QTest::newRow("bounds from the settings, above")
            << "FreqAdjustPercentMinimum=-20\nFreqAdjustPercentMaximum=30\n"
            << 0 << "31" << 0 << range;
    }
    void frequencyChecks() {
        QFETCH(QString, tool);
        QFETCH(int, direction);
        QFETCH(QString, typed);
        QFETCH(int, expected);
        QFETCH(QString, message);
        // The tool text is appended after the [TOOL] header, with English as the language.
        DialogsFixture f("[SETTING]\nLangTypeSel=1\n[TOOL]\n" + tool.toStdString());
        bool stayedOpen = false;
        auto seen = onNextModal<ui::CAdjustFreq>([&](ui::CAdjustFreq* d) {
            // The percentage field must hold focus as soon as the dialog opens.
            QCOMPARE(d->focusWidget(), d->percentEdit());
            d->directionBox()->setCurrentIndex(direction);
            d->percentEdit()->setText(typed);
            d->okButton()->click();
            // For refused input the dialog must still be open after OK; the test records that,
            // then closes it with Cancel so askFrequency can return.
            if (!message.isEmpty()) {
                stayedOpen = d->isVisible();
                // After a range message focus goes back to the field; the silent empty-field case
                // does not check focus.
                if (message != "-") QCOMPARE(d->focusWidget(), d->percentEdit());
                d->cancelButton()->click();
            }
        });
        const auto value = f.dialogs->askFrequency();
        QVERIFY(*seen);
        // Accepted input must hand back the expected value with no message shown.
        if (message.isEmpty()) {
            QCOMPARE(value, std::optional<int>(expected));
            QVERIFY(f.prompts.messages.isEmpty());
            return;
        }
        QVERIFY(stayedOpen);
        QCOMPARE(value, std::nullopt);
        // A refusal produces exactly one message, or none for the empty field, and the call hands
        // back nothing.
        QCOMPARE(f.prompts.messages, message == "-" ? QStringList{} : QStringList{message});
    }

    // Up(+) at every opening; the percentage keeps the previous entry.
    void frequencyReopensUpWithThePreviousEntry() {
        DialogsFixture f;
        // Down with "5" hands back -5.
        onNextModal<ui::CAdjustFreq>([](ui::CAdjustFreq* d) {
            d->directionBox()->setCurrentIndex(1);
            d->percentEdit()->setText("5");
            d->okButton()->click();
        });
        QCOMPARE(f.dialogs->askFrequency(), std::optional<int>(-5));
        auto seen = onNextModal<ui::CAdjustFreq>([](ui::CAdjustFreq* d) {
            // The direction starts again at Up(+) while the field keeps "5", so OK now gives +5.
            QCOMPARE(d->directionBox()->currentIndex(), 0);
            QCOMPARE(d->percentEdit()->text(), QStringLiteral("5"));
            d->okButton()->click();
        });
        QCOMPARE(f.dialogs->askFrequency(), std::optional<int>(5));
        QVERIFY(*seen);
    }

    void exportFolderChooser_data() {
        QTest::addColumn<int>("language");
        QTest::addColumn<QString>("caption");
        QTest::newRow("English") << 1 << "Choose a Directory";
        QTest::newRow("Chinese") << 0 << QStringLiteral("选择目录");
    }
    void exportFolderChooser() {
        QFETCH(int, language);
        QFETCH(QString, caption);
        DialogsFixture f;
        f.setLanguage(languageFromSetting(language));
        // The folder must exist before the chooser is asked to accept it.
        const std::string folder = f.home.file("logs");
        std::filesystem::create_directories(folder);
        auto chosen = onNextModal<QFileDialog>([&](QFileDialog* d) {
            QCOMPARE(d->windowTitle(), caption);
            QCOMPARE(d->fileMode(), QFileDialog::Directory);
            // fileNameEdit is the path box inside Qt's own widget-based file dialog; the test
            // fails if it is not found.
            auto* edit = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QVERIFY(edit != nullptr);  // the edit box
            edit->setText(QString::fromStdString(folder));
            // accept is virtual in QDialog, so QFileDialog's override still runs through this
            // pointer and reads the typed path.
            static_cast<QDialog*>(d)->accept();  // the file dialog's own accept takes the edit box
        });
        // The chosen folder comes back as the same string that was typed; reject on the second
        // opening gives an empty optional.
        QCOMPARE(f.dialogs->askExportFolder(), std::optional<std::string>(folder));
        QVERIFY(*chosen);
        onNextModal<QFileDialog>([](QFileDialog* d) { d->reject(); });
        QCOMPARE(f.dialogs->askExportFolder(), std::nullopt);
    }
};

// Checks that Qt's built-in dialog texts switch between English and Chinese, both directly and
// when the main window changes language.
class ToolkitTextsTest : public QObject {
    Q_OBJECT
private slots:
    // QTest runs cleanup after each test, so a failing Chinese check cannot leave later tests in
    // Chinese.
    void cleanup() { ui::applyToolkitLanguage(Language::English); }

    // Qt's own buttons follow the language, back and forth.
    void standardButtonsFollowTheLanguage() {
        // A fresh button box each time picks up the translation in effect now; '&' marks a
        // shortcut key and is removed before comparing.
        const auto cancelText = [] {
            QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
            return box.button(QDialogButtonBox::Cancel)->text().remove(QLatin1Char('&'));
        };
        QCOMPARE(cancelText(), QStringLiteral("Cancel"));
        QVERIFY(ui::applyToolkitLanguage(Language::Chinese));
        // Only the start of the text is compared, and QVERIFY2 prints the actual text when the
        // check fails.
        QVERIFY2(cancelText().startsWith(QStringLiteral("取消")), qPrintable(cancelText()));
        // Applying Chinese a second time must still succeed, and switching back to English must
        // restore the plain text.
        QVERIFY(ui::applyToolkitLanguage(Language::Chinese));  // again: still once
        QVERIFY(ui::applyToolkitLanguage(Language::English));
        QCOMPARE(cancelText(), QStringLiteral("Cancel"));
    }

    void fileDialogFollowsTheLanguage() {
        ui::applyToolkitLanguage(Language::Chinese);
        QFileDialog dialog;
        // Qt's own widget dialog is required, since a native one has no child widgets for
        // findChild to find.
        dialog.setOption(QFileDialog::DontUseNativeDialog, true);
        auto* box = dialog.findChild<QDialogButtonBox*>();
        QVERIFY(box != nullptr);
        // Only the first two characters are compared, so any text after them is allowed.
        QCOMPARE(box->button(QDialogButtonBox::Cancel)->text().remove(QLatin1Char('&')).left(2),
                 QStringLiteral("取消"));
        auto* label = dialog.findChild<QLabel*>(QStringLiteral("lookInLabel"));
        QVERIFY(label != nullptr);
        // Only requires the label to differ from the English text, without naming the exact
        // translation.
        QVERIFY2(label->text() != QStringLiteral("Look in:"), qPrintable(label->text()));
    }

    // The window switches the toolkit's language with its own.
    void windowLanguageSwitchTakesTheToolkitAlong() {
        testing::TempDir home;
        // LangTypeSel=0 starts the window in Chinese, so the toolkit is already Chinese right
        // after construction.
        testing::writeFile(home.file("setting/system.ini"), "[SETTING]\nLangTypeSel=0\n");
        RecordingPrompts prompts;
        ui::WindowOptions options;
        options.core.home = home.path();
        options.withHttp = false;
        options.applyStartupOption = false;
        options.prompts = &prompts;
        ui::CTarnixToolDlg window(options);
        QCOMPARE(QDialogButtonBox(QDialogButtonBox::Cancel).button(QDialogButtonBox::Cancel)->text().left(2),
                 QStringLiteral("取消"));
        // The setting is changed first and switchLanguage then applies it, which brings Qt's
        // button texts back to English.
        window.core().updateSettings([](ToolSettings& s) { s.langTypeSel = 1; });
        window.switchLanguage();
        QCOMPARE(QDialogButtonBox(QDialogButtonBox::Cancel).button(QDialogButtonBox::Cancel)->text(),
                 QStringLiteral("Cancel"));
    }
};

// Cancel in the settings dialog must give back the opening values, both in the dialog on its own
// and through the main window's core.
class SettingsCancelTest : public QObject {
    Q_OBJECT
private slots:
    // Everything the operator changed before Cancel reads as it was when the dialog opened.
    void cancelKeepsTheOpeningValues() {
        // A dialog built directly from the opening values, with no window or core behind it.
        RecordingPrompts prompts;
        SettingValues opening;
        opening.password = "secret";
        ui::CSettingDlg dialog(opening, Language::English, prompts, [] { return false; });
        dialog.show();
        dialog.accountBox()->setCurrentIndex(2);  // user2: the password field becomes "user2"
        dialog.listModeBox()->setCurrentIndex(1);
        dialog.intervalEdit()->setText("5");
        dialog.cancelButton()->click();
        // Cancel sets the dialog result to Rejected.
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        // Even after switching to user2, the values read after Cancel give account 0, named super,
        // with the opening password.
        const SettingValues after = dialog.values();
        QCOMPARE(after.accountSel, 0);
        QCOMPARE(after.accountName, std::string("super"));
        QCOMPARE(after.password, std::string("secret"));
        QCOMPARE(after.listColumnDisplaySel, opening.listColumnDisplaySel);
        QCOMPARE(after.monitorInterval, opening.monitorInterval);
    }

    // The fault a farm hit: user2 chosen, Cancel, and the working password was "user2" while the
    // account stayed super.
    void cancelInTheWindowKeepsTheWorkingPassword() {
        // The window is set up on a temporary home in English, with its messages recorded.
        testing::TempDir home;
        testing::writeFile(home.file("setting/system.ini"), "[SETTING]\nLangTypeSel=1\n");
        RecordingPrompts prompts;
        ui::WindowOptions options;
        options.core.home = home.path();
        options.withHttp = false;
        options.applyStartupOption = false;
        options.prompts = &prompts;
        ui::CTarnixToolDlg window(options);
        // First opening: saving "secret" makes it the core's working password.
        auto saved = onNextModal<ui::CSettingDlg>([](ui::CSettingDlg* d) {
            d->passwordEdit()->setText("secret");
            d->saveButton()->click();
        });
        window.openSettings();
        QVERIFY(*saved);
        QCOMPARE(window.core().accountPassword(), std::string("secret"));

        // Second opening: switch to user2 and change the list mode, then Cancel.
        auto cancelled = onNextModal<ui::CSettingDlg>([](ui::CSettingDlg* d) {
            d->accountBox()->setCurrentIndex(2);
            d->listModeBox()->setCurrentIndex(1);
            d->cancelButton()->click();
        });
        window.openSettings();
        QVERIFY(*cancelled);
        // Choosing user2 shows exactly one message, and Cancel must still leave the account,
        // password and list mode as they were.
        QCOMPARE(prompts.messages.size(), 1);  // the account-change message was shown
        QCOMPARE(window.core().accountName(), std::string("super"));
        QCOMPARE(window.core().accountPassword(), std::string("secret"));
        QCOMPARE(window.core().settings().listColumnDisplaySel, 0);
    }
};

// Pictures of the chooser for the documentation; runs only when TARNIX_GUI_SCREENSHOT_DIR names
// a folder: TARNIX_GUI_SCREENSHOT_DIR=docs build/tests/gui_tests DialogPicturesTest
class DialogPicturesTest : public QObject {
    Q_OBJECT
private:
    // Renders the chooser in one language and saves it as a PNG in the named folder; the test is
    // skipped when the variable is empty.
    void shoot(Language lang, const char* fileName) {
        const QString folder = qEnvironmentVariable("TARNIX_GUI_SCREENSHOT_DIR");
        if (folder.isEmpty()) QSKIP("TARNIX_GUI_SCREENSHOT_DIR not set");
        RecordingPrompts prompts;
        ui::CRemoteCtrlDlg dialog(prompts);
        dialog.prepare(lang);
        // AdjustFreq is checked so the picture shows a selected option.
        dialog.option(RemoteCommand::AdjustFreq)->setChecked(true);
        dialog.show();
        // The test waits until the window is exposed, so grab() captures painted content; save
        // reports failure through QVERIFY.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QVERIFY(dialog.grab().save(QDir(folder).filePath(QString::fromLatin1(fileName))));
    }

private slots:
    // One picture per language, each with its own file name.
    void english() { shoot(Language::English, "remote-ctrl.png"); }
    void chinese() { shoot(Language::Chinese, "remote-ctrl-zh.png"); }
};

TARNIX_GUI_TEST(PermissionDialogTest);
TARNIX_GUI_TEST(DialogPicturesTest);
TARNIX_GUI_TEST(RemoteControlDialogTest);
TARNIX_GUI_TEST(ToolkitTextsTest);
TARNIX_GUI_TEST(SettingsCancelTest);

}  // namespace tarnix::guitest

#include "operation_dialogs_test.moc"
