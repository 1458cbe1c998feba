// docs/configuration.md names every key the tool reads: the loaders of each settings file run
// with their key lookups recorded, and each key must appear in the document's table for that
// file and section.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "access/access_settings.h"
#include "automation/automation_rules.h"
#include "bind/binding_file.h"
#include "common/strings.h"
#include "fleet/ip_sections.h"
#include "history/history_settings.h"
#include "record/columns.h"
#include "settings/ini_file.h"
#include "settings/tool_settings.h"
#include "status/column_layout.h"
#include "status/identity_parse.h"
#include "support/temp_dir.h"
#include "tarnix_source_dir.h"

namespace tarnix {
namespace {

using testing::TempDir;
using testing::writeFile;

using Key = std::pair<std::string, std::string>;  // section, key (upper-cased section)

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The document's keys per file: below a "## `FILE`" heading and a "### [SECTION]" heading, the
// backticked words of each table row's first cell. "Name<i>" stands for Name0, Name1, ...
std::map<std::string, std::set<Key>> documentedKeys(const std::string& path) {
    std::ifstream in(path);
    std::map<std::string, std::set<Key>> keys;
    std::string file, section, line;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            const size_t open = line.find('`');
            const size_t close = line.find('`', open + 1);
            file =
                open == std::string::npos || close == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
            section.clear();
        } else if (line.rfind("### [", 0) == 0) {
            section = upper(line.substr(5, line.find(']') - 5));
        } else if (!file.empty() && !section.empty() && line.rfind("| `", 0) == 0) {
            const std::string firstCell = line.substr(1, line.find('|', 1) - 1);
            for (size_t open = firstCell.find('`'); open != std::string::npos;) {
                const size_t close = firstCell.find('`', open + 1);
                if (close == std::string::npos) break;
                keys[file].insert({section, firstCell.substr(open + 1, close - open - 1)});
                open = firstCell.find('`', close + 1);
            }
        }
    }
    return keys;
}

bool isDocumented(const std::set<Key>& documented, const Key& read) {
    if (documented.count(read)) return true;
    // A numbered key: its name without the trailing number, followed by "<i>".
    std::string name = read.second;
    size_t digits = name.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
    if (digits == name.size() || digits == 0) return false;
    return documented.count({read.first, name.substr(0, digits) + "<i>"}) > 0;
}

// Runs `load` and returns the keys it looked up.
template <typename Load>
std::vector<Key> keysReadBy(Load&& load) {
    IniReadRecorder recorder;
    load();
    std::vector<Key> keys;
    for (const auto& [section, key] : recorder.keys()) keys.emplace_back(upper(std::string(trim(section))), key);
    return keys;
}

TEST(ConfigurationReference, EveryKeyTheToolReadsIsDocumented) {
    const auto documented = documentedKeys(std::string(TARNIX_SOURCE_DIR) + "/docs/configuration.md");
    ASSERT_FALSE(documented.empty()) << "docs/configuration.md has no key tables";

    TempDir home;
    // Files with one entry each, so that the loaders read the numbered keys too.
    writeFile(home.file("setting/ip.ini"),
              "[IP]\nIPSectionCount=1\nCheckState0=1\nIPSection0=10.0.0.1 ~ 10.0.0.2\n"
              "Remark0=rack\n");
    writeFile(home.file("setting/ip-binding.ini"),
              "[IP]\nCount=1\nIP0=1,10.0.0.1,AA:BB:CC:DD:EE:FF,1-1-1-1,2026-01-01 00:00:00,10.0.0.9,,\n");
    writeFile(home.file("setting/automation.ini"),
              "[CURTAILMENT]\nOnceStart1=2026-12-24 08:00\nOnceEnd1=2026-12-24 20:00\n");
    writeFile(home.file("setting/listheaders.ini"),
              "[SETTING]\nCONFIG0=0:0;1:1;\nCONFIG1=0:0;1:1;\nTAG=" + columnSetSignature() + "\n");

    const struct {
        const char* file;
        std::vector<Key> read;
    } files[] = {
        {"setting/system.ini", keysReadBy([&] {
             const IniDocument systemIni = IniDocument::load(home.file("setting/system.ini"));
             loadAllSettings(systemIni);
             history::loadHistorySettings(systemIni);
             access::loadAccessSettings(systemIni);
         })},
        {"setting/ip.ini", keysReadBy([&] { loadIpSections(home.file("setting/ip.ini")); })},
        {"setting/ip-binding.ini", keysReadBy([&] {
             loadBindingFile(IniFile(home.file("setting/ip-binding.ini")));
             loadPositionList(IniFile(home.file("setting/ip-binding.ini")));
         })},
        {"setting/automation.ini",
         keysReadBy([&] { loadAutomationRules(IniDocument::load(home.file("setting/automation.ini"))); })},
        {"setting/listheaders.ini", keysReadBy([&] {
             readCustomColumnConfig(home.file("setting/listheaders.ini"));
             prepareColumnMapping(2, home.file("setting/listheaders.ini"));
         })},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.file);
        EXPECT_FALSE(f.read.empty()) << "the loader read no key";
        const auto it = documented.find(f.file);
        ASSERT_NE(it, documented.end()) << "no \"## `" << f.file << "`\" part in docs/configuration.md";
        std::set<Key> missing;
        for (const Key& key : f.read)
            if (!isDocumented(it->second, key)) missing.insert(key);
        for (const Key& key : missing)
            ADD_FAILURE() << "[" << key.first << "] " << key.second << " is read but not in docs/configuration.md";
    }
}

// The key table of system.ini is what its loader reads: every key of the table, nothing else, so
// the document's check above covers the table.
TEST(ConfigurationReference, TheSettingsLoaderReadsTheKeyTable) {
    std::set<Key> table;
    for (const SettingKeySpec& spec : settingKeys())
        table.insert({upper(std::string(spec.section)), std::string(spec.key)});
    const auto read = keysReadBy([] { loadAllSettings(IniDocument::fromBytes("")); });
    EXPECT_EQ(std::set<Key>(read.begin(), read.end()), table);
    EXPECT_EQ(read.size(), table.size()) << "each key read once";
}

TEST(ConfigurationReference, NumberedKeysMatchTheirPattern) {
    const std::set<Key> documented{{"IP", "IPSection<i>"}, {"POOLS", "PoolUrl1"}};
    EXPECT_TRUE(isDocumented(documented, {"IP", "IPSection0"}));
    EXPECT_TRUE(isDocumented(documented, {"IP", "IPSection17"}));
    EXPECT_FALSE(isDocumented(documented, {"IP", "IPSection"}));
    EXPECT_FALSE(isDocumented(documented, {"IP", "Remark0"}));
    EXPECT_TRUE(isDocumented(documented, {"POOLS", "PoolUrl1"}));
    EXPECT_FALSE(isDocumented(documented, {"POOLS", "PoolUrl2"}));  // listed one by one: each must be
    EXPECT_FALSE(isDocumented(documented, {"SETTING", "IPSection0"}));
}

}  // namespace
}  // namespace tarnix
