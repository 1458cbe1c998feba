#pragma once
// Ctrl-C for the verbs: while a StopOnInterrupt lives, the first SIGINT (and SIGTERM) only sets
// a flag the verb polls (work in hand finishes, nothing new starts); a second one ends the
// program at once.

#include <csignal>

namespace tarnix::cli {

class StopOnInterrupt {
public:
    explicit StopOnInterrupt(bool enabled);
    ~StopOnInterrupt();
    StopOnInterrupt(const StopOnInterrupt&) = delete;
    StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;

    bool stopped() const;

private:
    bool enabled_;
    struct sigaction previousInt_ {};
    struct sigaction previousTerm_ {};
};

}  // namespace tarnix::cli
