/*
 * Converts between the stored settings and the dialog's editable values, and checks those values
 * before they are saved. The number fields travel as text: from() formats them, checkSettingValues
 * parses them with parseWholeNumber, and applyTo parses them again, keeping the stored number when
 * parsing fails.
 */
#include "ui/dialogs/setting_checks.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "settings/tool_settings.h"

namespace tarnix {

SettingValues SettingValues::from(const ToolSettings& s, const std::string& workingPassword) {
    SettingValues v;
    v.accountSel = s.accountSel;
    v.accountName = s.accountName;
    // The password comes from the caller rather than from the stored settings.
    v.password = workingPassword;
    v.monitorInterval = std::to_string(s.autoScanInterval);
    v.scanTimeout = std::to_string(s.minerTimeout);
    v.scanThreads = std::to_string(s.minerConnections);
    v.upgradeThreadsSel = s.upgradeThreadsSel;
    v.ipSuffixSel = s.ipSuffixSel;
    v.langTypeSel = s.langTypeSel;
    v.minimizeTypeSel = s.minimizeTypeSel;
    v.onStartupSel = s.onStartupSel;
    v.listColumnDisplaySel = s.listColumnDisplaySel;
    v.toolOnlineUpdateSel = s.toolOnlineUpdateSel;
    return v;
}

void SettingValues::applyTo(ToolSettings& s) const {
    s.accountSel = accountSel;
    s.accountName = accountName;
    // value_or keeps the old setting for text that does not parse, so a value that skipped the
    // check leaves its setting unchanged instead of zeroing it.
    s.autoScanInterval = parseWholeNumber(monitorInterval).value_or(s.autoScanInterval);
    s.minerTimeout = parseWholeNumber(scanTimeout).value_or(s.minerTimeout);
    s.minerConnections = parseWholeNumber(scanThreads).value_or(s.minerConnections);
    s.upgradeThreadsSel = upgradeThreadsSel;
    s.ipSuffixSel = ipSuffixSel;
    s.langTypeSel = langTypeSel;
    s.minimizeTypeSel = minimizeTypeSel;
    s.onStartupSel = onStartupSel;
    s.listColumnDisplaySel = listColumnDisplaySel;
    s.toolOnlineUpdateSel = toolOnlineUpdateSel;
}

std::optional<int> parseWholeNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    // One leading sign is allowed, but not on its own: "-" or "+" alone gives nothing.
    size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return std::nullopt;
    // errno is reset so that a leftover ERANGE is not mistaken for overflow; text beyond the int
    // range, such as "3000000000", gives nothing.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return std::nullopt;
    return static_cast<int>(value);
}

std::optional<SettingCheckFailure> checkSettingValues(const SettingValues& v) {
    const std::pair<const std::string*, SettingField> numbers[] = {
        {&v.monitorInterval, SettingField::MonitorInterval},
        {&v.scanTimeout, SettingField::ScanTimeout},
        {&v.scanThreads, SettingField::ScanThreads},
    };
    // Format is checked first, so the dereferences below only run on text known to parse.
    for (const auto& [text, field] : numbers)
        if (!parseWholeNumber(*text)) return SettingCheckFailure{TextId::UiNotWholeNumber, field, 0};

    // size() counts bytes, so 32 characters with multibyte ones among them can still be too long.
    if (v.password.size() > static_cast<size_t>(kMaxPasswordBytes))
        return SettingCheckFailure{TextId::UiPasswordTooLong, SettingField::Password, kMaxPasswordBytes};
    // Zero and negative values are refused, so 1 is the smallest accepted interval; the scan
    // timeout gets no range check.
    if (*parseWholeNumber(v.monitorInterval) <= 0)
        return SettingCheckFailure{TextId::UiIntervalTooSmall, SettingField::MonitorInterval, 0};
    // 5000 passes and 5001 fails; there is no lower bound here.
    if (*parseWholeNumber(v.scanThreads) > kMaxScanThreads)
        return SettingCheckFailure{TextId::UiScanThreadsTooMany, SettingField::ScanThreads, kMaxScanThreads};
    return std::nullopt;
}

}  // namespace tarnix
