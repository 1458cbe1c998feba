#pragma once
// How many connection attempts are likely to connect soon: what keeps a connect loop from
// starting more attempts than there is room for the connections they make, without holding a
// sweep of mostly empty addresses to a handful of attempts at once.
//
// An attempt is "young" from its start until it has had the time a connection usually takes
// (the settle time: four times the recent connect time, at least 2 ms, at most the connect
// time-out; the time-out, up to 100 ms, while no connection has been made). Once settled it
// counts in the share of attempts that connect, whether it connected, was refused or is still
// waiting, so that the share is known after milliseconds instead of after the time-out: judged
// only when they end, the silent addresses of a sweep would count a whole time-out late and the
// share would say "nearly all connect" for that long.
//
// The attempts likely to connect are the young ones times that share, and the older ones still
// waiting times the share of settled, unconnected attempts that connected later after all. In a
// sweep hardly any do (the addresses are empty), so the loop runs thousands of attempts at once;
// a busy fleet that accepts late keeps counting its waiting attempts, so the loop does not pile
// new attempts on a listener that is already behind.
//
// One thread only (the loop's own).

#include <chrono>
#include <deque>

namespace tarnix {

class ConnectPace {
public:
    using Clock = std::chrono::steady_clock;

    // A connection attempt started; `timeout` is its connect time-out.
    void started(Clock::time_point now, std::chrono::milliseconds timeout);
    // One of them connected, `took` after it started.
    void connected(Clock::duration took);
    // The attempts under way (`pending` of them) likely to connect; attempts that passed their
    // settle time by `now` are settled first.
    double likely(Clock::time_point now, size_t pending);
    // The share of settled attempts that connect, 0 to 1 (1 before any has settled).
    double share() const;
    // The share of settled attempts not connected by their settle time that connected later.
    double lateShare() const;
    // Milliseconds from `now` until the oldest young attempt settles (at least 1); -1: none is young.
    int millisecondsToNextSettle(Clock::time_point now) const;
    Clock::duration settleTime() const;

private:
    void settle(Clock::time_point now);

    std::deque<Clock::time_point> young_;  // start times, oldest first
    // Settled attempts and connections, both halved now and then so that the share follows the
    // part of the range being tried; one connection assumed at first.
    double settled_ = 1.0;
    double connections_ = 1.0;
    double early_ = 0.0;                 // connections made within the settle time
    double late_ = 1.0;                  // connections made after it
    double connectMicroseconds_ = -1.0;  // recent connect time (moving average); -1: none yet
    std::chrono::milliseconds timeout_{1000};
};

}  // namespace tarnix
