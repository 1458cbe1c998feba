/*
 * Turns SIGINT and SIGTERM into a shared atomic flag while a StopOnInterrupt lives, and puts the
 * earlier handlers back when it is destroyed. stopped() reports the flag; a disabled guard touches
 * no signals and never reports a stop.
 */
#include "cli/interrupt.h"

#include <atomic>

namespace tarnix::cli {
namespace {

std::atomic<bool> gStop{false};
void onStopSignal(int) { gStop = true; }

}  // namespace

StopOnInterrupt::StopOnInterrupt(bool enabled) : enabled_(enabled) {
    if (!enabled_) return;
    // The flag is cleared here so that a stop seen by an earlier guard does not end this one at
    // once.
    gStop = false;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    action.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the program at once
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previousInt_);
    sigaction(SIGTERM, &action, &previousTerm_);
}

StopOnInterrupt::~StopOnInterrupt() {
    if (!enabled_) return;
    sigaction(SIGINT, &previousInt_, nullptr);
    sigaction(SIGTERM, &previousTerm_, nullptr);
}

bool StopOnInterrupt::stopped() const { return enabled_ && gStop.load(); }

}  // namespace tarnix::cli
