#pragma once
// The values of the settings dialog and the checks of its Save button (no Qt: tested directly).

#include <optional>
#include <string>

#include "common/text_table.h"

namespace tarnix {

struct ToolSettings;

inline constexpr int kMaxPasswordBytes = 32;
inline constexpr int kMaxScanThreads = 5000;

// The dialog's fields as the operator left them; the number fields as typed.
struct SettingValues {
    int accountSel = 0;
    std::string accountName = "super";
    std::string password = "super";
    std::string monitorInterval = "30";
    std::string scanTimeout = "1000";
    std::string scanThreads = "100";
    int upgradeThreadsSel = 2;
    int ipSuffixSel = 2;
    int langTypeSel = 0;
    int minimizeTypeSel = 0;
    int onStartupSel = 0;
    int listColumnDisplaySel = 0;
    int toolOnlineUpdateSel = 1;

    static SettingValues from(const ToolSettings& settings, const std::string& workingPassword);
    // Writes the checked values into the SETTING members (call only after checkSettingValues).
    void applyTo(ToolSettings& settings) const;
};

enum class SettingField { Password, MonitorInterval, ScanTimeout, ScanThreads };

struct SettingCheckFailure {
    TextId message;
    SettingField field;
    int argument = 0;  // the number a message names (32, 5000), else 0
};

// A whole decimal number that fits an int (an optional sign, digits, nothing else).
std::optional<int> parseWholeNumber(const std::string& text);

// The first failure in Save's order: number fields that are not whole numbers, then the password
// length (UTF-8 bytes), the monitor interval and the scan threads.
std::optional<SettingCheckFailure> checkSettingValues(const SettingValues& values);

// The account names of the settings dialog.
inline constexpr const char* kSettingAccounts[] = {"super", "user1", "user2", "user3"};

}  // namespace tarnix
