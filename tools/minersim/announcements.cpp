/*
 * Builds and sends one miner's announcement datagram. setDestination checks and stores the
 * listener's "ADDR:PORT", and announce opens a new UDP socket for each call, binds it to the
 * miner's address, sends the text and writes the outcome to the journal.
 */
#include "announcements.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "miner_replies.h"

namespace minersim {

std::string announcementText(const SimMinerConfig& miner) { return "IP:" + miner.address + "MAC:" + macText(miner); }

bool Announcer::setDestination(const std::string& destination) {
    const size_t colon = destination.rfind(':');
    if (colon == std::string::npos) return false;
    in_addr probe{};
    if (::inet_pton(AF_INET, destination.substr(0, colon).c_str(), &probe) != 1) return false;
    const std::string port = destination.substr(colon + 1);
    // Allowing only up to five digits keeps stoul from throwing, and the range check then rejects
    // "0" and "70000".
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long value = std::stoul(port);
    if (value == 0 || value > 65535) return false;
    address_ = destination.substr(0, colon);
    port_ = uint16_t(value);
    return true;
}

bool Announcer::announce(const SimMiner& miner, Journal& journal) const {
    // Until setDestination has succeeded, port_ is 0 and nothing is sent.
    if (!configured()) return false;
    const std::string text = announcementText(miner.config);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, miner.config.address.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    ::inet_pton(AF_INET, address_.c_str(), &to.sin_addr);
    // From the miner's own address, as a miner on the farm network would send it.
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    const bool sent =
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == ssize_t(text.size());
    // errno is saved before close, so the journal reports the send's error.
    const int error = errno;
    ::close(fd);
    JournalEntry entry;
    entry.add("miner", miner.config.address).add("kind", "announce").add("data", text).add("sent", sent);
    if (!sent) entry.add("error", std::strerror(error));
    journal.write(entry);
    return sent;
}

}  // namespace minersim
