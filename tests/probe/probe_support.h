// Loopback fixtures of the probe tests: listeners that never accept, one whose
// queue opens late, and what the process holds open.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/address.h"
#include "support/test_time.h"

namespace probetest {

// Raw ICMP where allowed, else the unprivileged ICMP datagram socket: the
// probe's own order.
inline bool IcmpAvailable() {
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return false;
    close(fd);
    return true;
}

constexpr const char* kNoIcmpReason = "neither a raw nor a datagram ICMP socket can be opened here";

// A name under the reserved .invalid domain that cannot even be put into a DNS
// query (a label longer than 63 bytes): the lookup fails without a packet
// leaving the machine.
inline std::string UnresolvableName() { return std::string(64, 'x') + ".invalid"; }

inline int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A loopback listener that never accepts: the kernel completes up to backlog
// connections by itself, and the process gains no descriptor for them.
class QuietListener {
public:
    explicit QuietListener(int backlog = 256) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in in = vemkit::Ipv4("127.0.0.1", 0);
        bind(fd_, reinterpret_cast<const sockaddr*>(&in), sizeof in);
        listen(fd_, backlog);
        port_ = vemkit::LocalPort(fd_);
    }
    ~QuietListener() { close(fd_); }
    QuietListener(const QuietListener&) = delete;
    QuietListener& operator=(const QuietListener&) = delete;
    uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A listener whose accept queue is full until Open(): a connection attempt
// made before hangs, and completes only when its SYN is sent again after
// Open() (about a second after the attempt started).
class LateListener {
public:
    LateListener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in in = vemkit::Ipv4("127.0.0.1", 0);
        bind(fd_, reinterpret_cast<const sockaddr*>(&in), sizeof in);
        listen(fd_, 0);
        port_ = vemkit::LocalPort(fd_);
        const sockaddr_in to = vemkit::Ipv4("127.0.0.1", port_);
        for (int i = 0; i < 16 && !full_; ++i) {
            const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (connect(filler, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
                pollfd p{filler, POLLOUT, 0};
                if (poll(&p, 1, static_cast<int>(vemtest::Deadline(std::chrono::milliseconds(100)).count())) == 0) {
                    // Its SYN would come again before the probe's and take the
                    // slot Open() frees: let it go.
                    close(filler);
                    full_ = true;
                    continue;
                }
            }
            fillers_.push_back(filler);
        }
    }
    ~LateListener() {
        for (const int fd : fillers_) close(fd);
        close(fd_);
    }
    LateListener(const LateListener&) = delete;
    LateListener& operator=(const LateListener&) = delete;

    bool Full() const { return full_; }
    uint16_t Port() const { return port_; }

    // Takes every queued connection off the queue, making room.
    void Open() {
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL, 0) | O_NONBLOCK);
        for (int i = 0; i < 32; ++i) {
            const int accepted = accept(fd_, nullptr, nullptr);
            if (accepted < 0) break;
            fillers_.push_back(accepted);
        }
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    bool full_ = false;
    std::vector<int> fillers_;
};

}  // namespace probetest
