/*
 * Start times of young attempts wait in a deque; likely() first settles those past the settle time
 * into halving counts, then weighs young attempts by share() and older pending ones by
 * lateShare(). connected() feeds both the counts and a 1/16-weight moving average of connect time
 * that sets the settle time.
 */
#include "workers/connect_pace.h"

#include <algorithm>

namespace tarnix {

namespace {
// Halving all four counts keeps their ratios but lets recent attempts outweigh old ones.
constexpr double kWindow = 4096;  // settled attempts before both counts are halved
constexpr auto kShortestSettle = std::chrono::milliseconds(2);
constexpr auto kFirstSettle = std::chrono::milliseconds(100);
}  // namespace

void ConnectPace::started(Clock::time_point now, std::chrono::milliseconds timeout) {
    timeout_ = std::max(timeout, std::chrono::milliseconds(1));
    young_.push_back(now);
}

void ConnectPace::connected(Clock::duration took) {
    connections_ += 1;
    (took < settleTime() ? early_ : late_) += 1;
    const double us = double(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    // Example: average 1000 µs, took 2600 µs gives 1000 + 1600/16 = 1100 µs.
    connectMicroseconds_ = connectMicroseconds_ < 0 ? us : connectMicroseconds_ + (us - connectMicroseconds_) / 16;
}

ConnectPace::Clock::duration ConnectPace::settleTime() const {
    if (connectMicroseconds_ < 0) return std::min<Clock::duration>(kFirstSettle, timeout_);
    // Example: 500 µs average gives 2 ms, then clamped between 2 ms and the time-out.
    const auto usual = std::chrono::microseconds(int64_t(connectMicroseconds_ * 4));
    return std::clamp<Clock::duration>(usual, kShortestSettle, std::max<Clock::duration>(kShortestSettle, timeout_));
}

void ConnectPace::settle(Clock::time_point now) {
    const Clock::duration after = settleTime();
    while (!young_.empty() && young_.front() + after <= now) {
        young_.pop_front();
        settled_ += 1;
        if (settled_ >= kWindow) {
            settled_ /= 2;
            connections_ /= 2;
            early_ /= 2;
            late_ /= 2;
        }
    }
}

double ConnectPace::share() const { return std::min(1.0, connections_ / settled_); }

// The floor of 1 keeps the divisor above zero when every settled attempt connected early.
double ConnectPace::lateShare() const { return std::min(1.0, late_ / std::max(1.0, settled_ - early_)); }

double ConnectPace::likely(Clock::time_point now, size_t pending) {
    settle(now);
    const double young = double(young_.size());
    const double older = std::max(0.0, double(pending) - young);
    return young * share() + older * lateShare();
}

int ConnectPace::millisecondsToNextSettle(Clock::time_point now) const {
    if (young_.empty()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(young_.front() + settleTime() - now).count();
    // At least 1 ms, so a caller's wait never becomes a zero-time poll.
    return int(std::max<long long>(left, 1));
}

}  // namespace tarnix
