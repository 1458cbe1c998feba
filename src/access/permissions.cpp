/*
 * Holds the fixed tables behind the access checks: one row per role with a flag for each
 * permission, and one list mapping each operation verb to the permission it needs. The role and
 * permission functions look up those rows, allows adds the authentication and section rules on
 * top, and inScope compares a principal's sections with a miner's. parseSections and sectionsText
 * turn a section set into comma-separated text and back.
 */
#include "access/permissions.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/strings.h"

namespace tarnix::access {

namespace {

struct RoleRow {
    Role role;
    std::string_view name;
    // Indexed by the Permission value cast to size_t, so this order must follow the enum's
    // declaration order.
    std::array<bool, 4> holds;  // Read, Act, Configure, Administer
};

// The one permission table.
constexpr std::array<RoleRow, 3> kRoles{{
    {Role::Viewer, "viewer", {true, false, false, false}},
    {Role::Operator, "operator", {true, true, false, false}},
    {Role::Admin, "admin", {true, true, true, true}},
}};

// The operations by the names of their verbs.
constexpr std::array<std::pair<std::string_view, Permission>, 17> kOperations{{
    {"reboot", Permission::Act},
    {"leds", Permission::Act},
    {"mining", Permission::Act},
    {"power-mode", Permission::Act},
    {"pools", Permission::Configure},
    {"coin", Permission::Configure},
    {"password", Permission::Configure},
    {"permissions", Permission::Configure},
    {"freq", Permission::Configure},
    {"upgrade", Permission::Configure},
    {"factory-reset", Permission::Configure},
    {"dhcp", Permission::Configure},
    {"set-ip", Permission::Configure},
    {"web-pools", Permission::Configure},
    {"api", Permission::Configure},
    {"fast-boot", Permission::Configure},
    {"export-log", Permission::Configure},
}};

}  // namespace

std::string Principal::actor() const {
    switch (kind) {
        case Kind::Anonymous:
            return "anonymous";
        case Kind::User:
            return name;
        case Kind::Token:
            return "token:" + name;
    }
    // Reached only for a Kind value outside the three enumerators; such a principal is recorded as
    // anonymous.
    return "anonymous";
}

std::string_view roleName(Role role) {
    for (const RoleRow& row : kRoles)
        if (row.role == role) return row.name;
    return "viewer";
}

std::optional<Role> parseRole(std::string_view name) {
    for (const RoleRow& row : kRoles)
        if (row.name == name) return row.role;
    return std::nullopt;
}

std::string_view permissionName(Permission permission) {
    switch (permission) {
        case Permission::Read:
            return "read";
        case Permission::Act:
            return "act";
        case Permission::Configure:
            return "configure";
        case Permission::Administer:
            return "administer";
    }
    return "administer";
}

bool roleHolds(Role role, Permission permission) {
    const auto index = static_cast<size_t>(permission);
    for (const RoleRow& row : kRoles)
        if (row.role == role) return index < row.holds.size() && row.holds[index];
    return false;
}

bool allows(const Principal& principal, Permission permission) {
    if (!principal.authenticated()) return false;
    // A user or token limited to sections administers nothing: users, tokens and settings are the
    // whole program's, not a section's.
    if (permission == Permission::Administer && !principal.sections.empty()) return false;
    return roleHolds(principal.role, permission);
}

bool inScope(const Principal& principal, const std::set<int>& sectionsOfMiner) {
    // An unsectioned principal sees every miner, even one in no section; a sectioned one needs at
    // least one shared number, so a miner in no section is outside its scope.
    if (principal.sections.empty()) return true;
    return std::any_of(sectionsOfMiner.begin(), sectionsOfMiner.end(),
                       [&](int s) { return principal.sections.count(s) != 0; });
}

std::optional<std::set<int>> parseSections(std::string_view text) {
    std::set<int> sections;
    // Blank or all-space text gives the empty set, which means all sections.
    if (trim(text).empty()) return sections;
    for (std::string_view word : split(text, ',')) {
        word = trim(word);
        // Six digits at most keep stoi from overflowing; an empty word, as in "1,,2" or a trailing
        // comma, refuses the whole text.
        if (word.empty() || word.size() > 6 || word.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        const int n = std::stoi(std::string(word));
        // Zero is refused because numbers start at 1; duplicates collapse, so " 3, 1,3" gives
        // {1,3}.
        if (n < 1) return std::nullopt;
        sections.insert(n);
    }
    return sections;
}

std::string sectionsText(const std::set<int>& sections) {
    std::string out;
    for (int s : sections) {
        if (!out.empty()) out += ',';
        // The set iterates in ascending order, so {3,1} prints "1,3", which parseSections reads
        // back; an empty set prints empty text.
        out += std::to_string(s);
    }
    return out;
}

std::optional<Permission> operationPermission(std::string_view kind) {
    for (const auto& [name, permission] : kOperations)
        if (name == kind) return permission;
    return std::nullopt;
}

std::vector<std::string_view> operationKinds() {
    std::vector<std::string_view> kinds;
    for (const auto& [name, permission] : kOperations) kinds.push_back(name);
    return kinds;
}

}  // namespace tarnix::access
