#pragma once
// The stop flag of the query that runs on this thread (set by whoever no longer wants its answer,
// a chart window closed while it waits): the local store and a server give up when it is set.
// None (the default): queries run to their end.

#include <atomic>

namespace tarnix::history {

inline thread_local const std::atomic<bool>* currentQueryStop = nullptr;
inline bool queryStopped() { return currentQueryStop != nullptr && currentQueryStop->load(); }

}  // namespace tarnix::history
