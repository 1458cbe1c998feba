/*
 * Keeps a set of miner addresses behind one mutex; every method holds the lock for its whole body,
 * so each call is atomic on its own, but separate calls are not.
 */
#include "operations/busy_list.h"

namespace tarnix {

void BusyList::add(const std::string& address) {
    std::lock_guard lock(mutex_);
    addresses_.insert(address);
}

void BusyList::remove(const std::string& address) {
    std::lock_guard lock(mutex_);
    addresses_.erase(address);
}

bool BusyList::contains(const std::string& address) const {
    std::lock_guard lock(mutex_);
    return addresses_.count(address) != 0;
}

bool BusyList::addIfAbsent(const std::string& address) {
    std::lock_guard lock(mutex_);
    // insert's second member reports whether the address was new, so test and add happen under one
    // lock.
    return addresses_.insert(address).second;
}

size_t BusyList::size() const {
    std::lock_guard lock(mutex_);
    return addresses_.size();
}

std::unordered_set<std::string> BusyList::snapshot() const {
    std::lock_guard lock(mutex_);
    return addresses_;
}

std::vector<std::string> BusyList::addresses() const {
    std::lock_guard lock(mutex_);
    return {addresses_.begin(), addresses_.end()};
}

}  // namespace tarnix
