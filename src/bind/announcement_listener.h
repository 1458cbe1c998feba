#pragma once
// Hearing the miners: a UDP listener for their announcements (port 8888 on every local address by
// default), and the detection that turns each announcement into a row of the binding list with
// the next rack place.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "bind/binding_list.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace tarnix {

inline constexpr uint16_t kAnnouncementPort = 8888;

// One thread waiting for datagrams on a bound UDP socket. Stopping wakes it at once, so the port
// is free again when stop() returns.
class AnnouncementListener {
public:
    struct Options {
        std::string address = "0.0.0.0";    // the local address to listen on
        uint16_t port = kAnnouncementPort;  // 0: any free port (see port())
        // Each non-empty datagram, at most kAnnouncementMaxBytes of it, on the listener's thread.
        std::function<void(std::string_view datagram)> received;
    };

    AnnouncementListener() = default;
    ~AnnouncementListener();  // stop()
    AnnouncementListener(const AnnouncementListener&) = delete;
    AnnouncementListener& operator=(const AnnouncementListener&) = delete;

    // Binds the socket and starts the thread (nothing to do when it runs). Fails when the socket
    // cannot be made or bound, with what failed and why ("bind: Address already in use");
    // nothing runs then.
    Result<void, std::string> start(Options options);
    void stop();
    bool running() const { return thread_.joinable(); }
    // The bound port (useful with port 0).
    uint16_t port() const { return boundPort_; }

private:
    void loop();

    Options options_;
    UniqueFd socket_;
    UniqueFd wake_;  // an eventfd: stop() writes it to end the wait
    uint16_t boundPort_ = 0;
    std::thread thread_;
};

// The detection of one opening of the window (or one run of `listen`): while detecting, each
// announcement becomes a row of the list; the position counter gives the place.
class Detection {
public:
    using Heard = std::function<void(const BindingList::HeardResult&)>;
    // A datagram that is not a valid announcement, with the number dropped so far.
    using Dropped = std::function<void(std::string_view datagram, uint64_t dropped)>;

    explicit Detection(BindingList& list) : list_(list) {}
    ~Detection() { close(); }
    Detection(const Detection&) = delete;
    Detection& operator=(const Detection&) = delete;

    // Called after each recorded announcement, on the listener's thread.
    void setHeard(Heard heard);
    // Called for each datagram dropped while detecting, on the listener's thread.
    void setDropped(Dropped dropped);
    // Datagrams heard while detecting that were not valid announcements (parseAnnouncement):
    // they make no row.
    uint64_t droppedCount() const { return dropped_.load(); }

    void setCounter(const PositionCounter& counter);
    PositionCounter counter() const;

    // Sets the detecting flag; starts the listener when it has not been started in this detection
    // (a listener that could not bind is not tried again: detection then records nothing). Fails
    // when the listener is not running: with the listener's error when this call tried to start
    // it, with an empty text when an earlier call did.
    Result<void, std::string> start(const AnnouncementListener::Options& where);
    // Clears the detecting flag; the listener keeps running and records nothing.
    void stop() { detecting_ = false; }
    bool detecting() const { return detecting_.load(); }
    bool listening() const { return listener_.running(); }
    uint16_t port() const { return listener_.port(); }
    // Ends the listener (the window closes).
    void close();

    // One datagram: ignored unless detecting; dropped (counted) unless a valid announcement;
    // otherwise recorded with the time.
    std::optional<BindingList::HeardResult> handleDatagram(std::string_view datagram, std::time_t now);
    // Skip: a placeholder row with the current place; the counter advances.
    size_t skip();

private:
    BindingList& list_;
    mutable std::mutex counterMutex_;
    PositionCounter counter_;
    std::atomic<bool> detecting_{false};
    bool listenerTried_ = false;
    std::atomic<uint64_t> dropped_{0};
    std::mutex heardMutex_;
    Heard heard_;
    Dropped droppedCallback_;
    AnnouncementListener listener_;
};

}  // namespace tarnix
