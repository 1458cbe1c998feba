#pragma once
// Who may do what on the service: the roles, the permissions and the one table that joins them,
// the operations' permissions, and the section scope of a user or token. Every refusal of the
// service is decided by `allows` (and, per miner, `inScope`); nothing else grants a right.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::access {

// What a request needs.
enum class Permission {
    Read,       // fleet, history, metrics, automation state
    Act,        // reboot, LEDs, mining suspend/resume, power mode
    Configure,  // pools and coin, passwords, permissions, frequency, firmware, factory reset, DHCP, static addresses
    Administer  // users, tokens, settings, sections, automation rules, the audit trail
};

enum class Role { Viewer, Operator, Admin };

// Who made a request.
struct Principal {
    enum class Kind { Anonymous, User, Token };
    Kind kind = Kind::Anonymous;
    std::string name;  // user name, or the token's name; empty for anonymous
    Role role = Role::Viewer;
    std::set<int> sections;  // IP sections (numbered from 1 as `sections list` shows them); empty: all
    bool authenticated() const { return kind != Kind::Anonymous; }
    // "alice", "token:prometheus", "anonymous": the audit trail's actor.
    std::string actor() const;
};

std::string_view roleName(Role role);
std::optional<Role> parseRole(std::string_view name);
std::string_view permissionName(Permission permission);

// The one permission table: whether `role` holds `permission`.
bool roleHolds(Role role, Permission permission);

// The one check of the service: whether `principal` holds `permission`. Anonymous readers hold
// nothing here (the routes open to them without a login are decided by the route table, under
// the setting that allows them).
bool allows(const Principal& principal, Permission permission);

// Whether a miner in IP section `sectionsOfMiner` (numbers from 1; empty: in none) is within the
// principal's scope. A principal without sections sees every miner.
bool inScope(const Principal& principal, const std::set<int>& sectionsOfMiner);

// Sections given as "1,3" (empty: all). nullopt when a word is not a section number.
std::optional<std::set<int>> parseSections(std::string_view text);
std::string sectionsText(const std::set<int>& sections);

// The permission an operation needs, by the operation's kind as the API and the verbs name it
// ("reboot", "leds", "pools", "upgrade" ...); nullopt for a kind that is not known (refused).
std::optional<Permission> operationPermission(std::string_view kind);
// Every operation kind of that table, in its order.
std::vector<std::string_view> operationKinds();

}  // namespace tarnix::access
