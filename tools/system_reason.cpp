#include "system_reason.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/address.h"

namespace vemtcp {

namespace {

std::string ErrnoText(int error) { return std::strerror(error); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::string IcmpRefusal() {
    std::string refusal;
    for (const auto& [type, name] : {std::pair{SOCK_RAW, "raw"}, std::pair{SOCK_DGRAM, "datagram"}}) {
        const Fd fd(socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP));
        if (fd.get() >= 0) return {};
        refusal += std::string(refusal.empty() ? "" : "; ") + name + " ICMP socket: " + ErrnoText(errno);
    }
    return refusal;
}

std::string IcmpCannotProbe(const std::string& refusal) {
    return "cannot probe: ICMP needs root or `net.ipv4.ping_group_range` (" + refusal + ")";
}

std::string ListenRefusal(const std::string& address, uint16_t port) {
    const Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return "socket: " + ErrnoText(errno);
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at = vemkit::Ipv4(address, port);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return ErrnoText(errno);
    if (listen(fd.get(), 1) != 0) return ErrnoText(errno);
    return {};
}

std::string ConnectRefusal(const std::string& address, uint16_t port) {
    const Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return "socket: " + ErrnoText(errno);
    sockaddr_in to = vemkit::Ipv4(address, port);
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return {};
    if (errno != EINPROGRESS) return ErrnoText(errno);
    pollfd wait{fd.get(), POLLOUT, 0};
    if (poll(&wait, 1, 1000) != 1) return "no answer within a second";
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    return error == 0 ? std::string() : ErrnoText(error);
}

}  // namespace vemtcp
