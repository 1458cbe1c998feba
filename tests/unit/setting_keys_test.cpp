// The key table of system.ini (what `settings` checks and shows) against the loader: every key of
// the table is the one the loader reads into the value the table shows.

#include <gtest/gtest.h>

#include <string>

#include "settings/ini_file.h"
#include "settings/tool_settings.h"

namespace tarnix {
namespace {

// A value the key may hold that differs from its default.
std::string otherValue(const SettingKeySpec& spec, const std::string& current) {
    switch (spec.kind) {
        case SettingKind::Integer: {
            const std::string low = std::to_string(spec.minimum), high = std::to_string(spec.maximum);
            return current != low ? low : high;
        }
        case SettingKind::Real:
            return current != "7.5" ? "7.5" : "8.25";
        case SettingKind::HexKey:
            return std::string(64, 'a');
        case SettingKind::Text: {
            if (spec.shape == TextShape::Address) return current != "10.1.2.3" ? "10.1.2.3" : "10.1.2.4";
            if (spec.shape == TextShape::AddressList) return "10.1.2.3 10.1.2.4";
            std::string v = spec.exact ? std::string(spec.maxBytes, 'k') : "probe-value";
            return v != current ? v : std::string(spec.exact ? spec.maxBytes : 5, 'z');
        }
    }
    return {};
}

TEST(SettingKeys, EveryKeyOfTheTableIsTheOneTheLoaderReads) {
    const ToolSettings defaults;
    for (const SettingKeySpec& spec : settingKeys()) {
        SCOPED_TRACE(std::string(spec.section) + "." + std::string(spec.key));
        const std::string value = otherValue(spec, settingValueText(spec, defaults));
        ASSERT_EQ(checkSettingValue(spec, value), std::nullopt) << value;
        std::string text = "[";
        text += spec.section;
        text += "]\n";
        text += spec.key;
        text += '=';
        text += value;
        text += '\n';
        const IniDocument ini = IniDocument::fromBytes(text);
        const ToolSettings loaded = loadAllSettings(ini);
        EXPECT_EQ(settingValueText(spec, loaded), value);
        // Values that break the rule are refused.
        if (spec.kind == SettingKind::Integer) {
            EXPECT_NE(checkSettingValue(spec, std::to_string(spec.maximum + 1)), std::nullopt);
            EXPECT_NE(checkSettingValue(spec, std::to_string(spec.minimum - 1)), std::nullopt);
        }
        EXPECT_NE(checkSettingValue(spec, "a\nb"), std::nullopt);
    }
    EXPECT_EQ(findSettingKey("langtypesel"), findSettingKey("SETTING.LangTypeSel"));
    EXPECT_EQ(findSettingKey("POOLS.LangTypeSel"), nullptr);
    EXPECT_EQ(findSettingKey("Nothing"), nullptr);
}

}  // namespace
}  // namespace tarnix
