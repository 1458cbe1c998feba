#pragma once
// The busy list: the miners whose firmware upgrade is in progress (transfer or reboot). The scan
// leaves their table rows alone, a new upgrade skips them and an operation's target queue keeps
// their Status cell. Shared by the scanner, the dispatcher and the upgrade follow-up; guarded by
// the busy lock.

#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace tarnix {

class BusyList {
public:
    void add(const std::string& address);
    // Removes the address (every occurrence: an address is held once).
    void remove(const std::string& address);
    bool contains(const std::string& address) const;
    // Adds the address unless it is already there; false when it was.
    bool addIfAbsent(const std::string& address);
    size_t size() const;
    // A copy of the list, for routines that must not hold the busy lock with another lock.
    std::unordered_set<std::string> snapshot() const;
    std::vector<std::string> addresses() const;

private:
    mutable std::mutex mutex_;
    std::unordered_set<std::string> addresses_;
};

}  // namespace tarnix
