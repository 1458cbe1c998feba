#pragma once
// One thread, one epoll set: listeners of every miner on every port, their connections, and the
// timers of delayed reply pieces. A port's protocol lives in a PortHandler.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "journal.h"
#include "sim_miner.h"

namespace minersim {

using Clock = std::chrono::steady_clock;

class StreamReceiver;

// What a handler makes of the bytes received so far on a connection.
struct HandlerOutcome {
    enum class Kind {
        NeedMore,  // the request is not complete yet
        Reply,     // send the pieces (each after its delay), then close
        Silent,    // keep the connection, never answer
        Close,     // close without an answer
        Stream,    // the request is complete and a stream follows: its bytes go to `receiver`
    } kind = Kind::NeedMore;
    struct Piece {
        int delayMs = 0;  // after the previous piece
        std::string bytes;
    };
    std::vector<Piece> pieces;
    std::shared_ptr<StreamReceiver> receiver;

    static HandlerOutcome needMore() { return {}; }
    static HandlerOutcome close() { return {Kind::Close, {}}; }
    static HandlerOutcome silent() { return {Kind::Silent, {}}; }
    static HandlerOutcome reply(std::string bytes, int delayMs = 0) {
        return {Kind::Reply, {{delayMs, std::move(bytes)}}};
    }
    static HandlerOutcome stream(std::shared_ptr<StreamReceiver> receiver) {
        return {Kind::Stream, {}, std::move(receiver)};
    }
};

// Takes the bytes of a stream that follows a request on the same connection (a firmware image),
// piece by piece as they arrive, so that nothing of it needs to be held.
class StreamReceiver {
public:
    virtual ~StreamReceiver() = default;
    // NeedMore until the stream is complete; then the answer (a reply, silence, or a close).
    virtual HandlerOutcome onBytes(SimMiner& miner, const char* bytes, size_t size) = 0;
    // The connection ended before the stream was complete.
    virtual void onClosed(SimMiner& miner) = 0;
};

class PortHandler {
public:
    virtual ~PortHandler() = default;
    virtual uint16_t port() const = 0;
    // Called with every byte received so far on the connection (the handler may consume them).
    virtual HandlerOutcome onReceive(SimMiner& miner, std::string& input) = 0;
};

class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Listens on the miner's address at the handler's port. False (with errno) on failure.
    bool listen(SimMiner& miner, PortHandler& handler);
    // Runs until SIGINT or SIGTERM.
    int run();
    // SIGUSR1 and SIGUSR2 (with the value of sigqueue, 0 for a plain kill) go to this handler on
    // the loop's thread instead of ending the loop.
    void setUserSignalHandler(std::function<void(int signal, int value)> handler) { userSignal_ = std::move(handler); }

private:
    struct Pending {
        Clock::time_point due;
        std::string bytes;
    };
    struct Connection {
        int fd = -1;
        SimMiner* miner = nullptr;
        PortHandler* handler = nullptr;
        std::string input;
        std::shared_ptr<StreamReceiver> stream;  // the stream being received, if any
        std::deque<Pending> output;
        size_t written = 0;      // of output.front()
        bool answering = false;  // a reply is queued: close when it is sent
        bool silent = false;
        bool wantWrite = false;
        Clock::time_point lastActivity;
    };
    struct Listener {
        SimMiner* miner;
        PortHandler* handler;
    };
    // A rebooting miner, off the network until its time comes: the ports it listens on again.
    struct Downtime {
        SimMiner* miner;
        std::vector<PortHandler*> handlers;
    };

    void accept(int listenFd);
    void onReadable(Connection& c);
    // Carries out a handler's outcome. False when the connection is gone.
    bool apply(Connection& c, HandlerOutcome outcome);
    void flush(Connection& c);
    void closeConnection(int fd);
    void updateInterest(Connection& c, bool wantWrite);
    int nextTimeoutMs() const;
    // Closes the listeners of a miner whose reboot was accepted (connections refused meanwhile)
    // for its downtime; a miner without one only starts its uptime afresh.
    void takeDown(SimMiner& miner);
    // Listens again for the miners whose downtime is over; they come back freshly booted.
    void bringUpDue();

    // Reads the pending signals: false when the loop must end.
    bool takeSignals();

    int epoll_ = -1;
    int signals_ = -1;
    std::function<void(int, int)> userSignal_;
    std::unordered_map<int, Listener> listeners_;
    std::unordered_map<int, Connection> connections_;
    std::set<int> timed_;  // connections holding reply pieces that are not due yet
    std::unordered_map<const SimMiner*, std::vector<int>> listenersOf_;  // listening descriptors per miner
    std::multimap<Clock::time_point, Downtime> down_;                    // by the end of the downtime
    Clock::time_point lastIdleSweep_ = Clock::now();
    char readBuffer_[65536];
};

}  // namespace minersim
