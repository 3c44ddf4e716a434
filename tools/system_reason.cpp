#include "system_reason.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <linux/errqueue.h>
#include <poll.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

namespace {

DownReason OfErrno(int error) {
    switch (error) {
    case ECONNREFUSED:
        return {"refused", ErrnoText(error)};
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
        return {"host unreachable", ErrnoText(error)};
    case EPERM:
    case EACCES:
        return {"not permitted", ErrnoText(error)};
    case ETIMEDOUT:
        return {"no answer", ErrnoText(error)};
    default:
        return {"other", ErrnoText(error)};
    }
}

// What the connection meets within limitMs: the system's error, 0 when it
// stands, -1 when nothing answered.
int ConnectError(const std::string& address, uint16_t port, long limitMs) {
    const Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return errno;
    sockaddr_in to = vemkit::Ipv4(address, port);
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    pollfd wait{fd.get(), POLLOUT, 0};
    if (poll(&wait, 1, static_cast<int>(limitMs)) != 1) return -1;
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

std::string IcmpMessage(unsigned type, unsigned code) {
    if (type == ICMP_DEST_UNREACH) {
        static const char* const kUnreachable[] = {
            "network unreachable",        "host unreachable",          "protocol unreachable",
            "port unreachable",           "fragmentation needed",      "source route failed",
            "network unknown",            "host unknown",              "source host isolated",
            "network prohibited",         "host prohibited",           "network unreachable for the service",
            "host unreachable for the service", "communication administratively prohibited"};
        return "destination unreachable: " +
               std::string(code < std::size(kUnreachable) ? kUnreachable[code] : "code " + std::to_string(code));
    }
    if (type == ICMP_TIME_EXCEEDED) return code == 0 ? "time to live exceeded in transit" : "fragment reassembly time exceeded";
    if (type == ICMP_SOURCE_QUENCH) return "source quench";
    if (type == ICMP_PARAMETERPROB) return "parameter problem";
    if (type == ICMP_REDIRECT) return "redirect";
    return "ICMP type " + std::to_string(type) + " code " + std::to_string(code);
}

DownReason Silence(long limitMs) { return {"no answer", "no echo reply within " + std::to_string(limitMs) + " ms"}; }

// The datagram ICMP socket's way: the system numbers the request, and an
// ICMP error comes back on the socket's error queue.
DownReason DatagramEchoReason(const std::string& address, long limitMs) {
    const Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (fd.get() < 0) return Silence(limitMs);
    const int on = 1;
    setsockopt(fd.get(), SOL_IP, IP_RECVERR, &on, sizeof on);
    const unsigned char request[16] = {ICMP_ECHO, 0, 0, 0, 0, 0, 0, 1, 'v', 'e', 'm', 't', 'c', 'p', 0, 0};
    sockaddr_in to = vemkit::Ipv4(address, 0);
    if (sendto(fd.get(), request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
        return OfErrno(errno);
    pollfd wait{fd.get(), POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(limitMs)) != 1) return Silence(limitMs);
    if ((wait.revents & POLLERR) == 0) return {"other", "the library's probe failed; an echo is answered now"};
    unsigned char data[64];
    char control[512];
    iovec part{data, sizeof data};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(fd.get(), &message, MSG_ERRQUEUE) < 0) return OfErrno(errno);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
        sock_extended_err error{};
        std::memcpy(&error, CMSG_DATA(c), sizeof error);
        if (error.ee_origin != SO_EE_ORIGIN_ICMP) return OfErrno(static_cast<int>(error.ee_errno));
        const sockaddr_in* from = reinterpret_cast<const sockaddr_in*>(SO_EE_OFFENDER(reinterpret_cast<sock_extended_err*>(CMSG_DATA(c))));
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from->sin_addr, text, sizeof text);
        return {error.ee_type == ICMP_DEST_UNREACH && error.ee_code <= 1 ? "host unreachable" : "icmp",
                IcmpMessage(error.ee_type, error.ee_code) + " (from " + text + ")"};
    }
    return Silence(limitMs);
}

// One echo request of the tool's own, and what came back to it within
// limitMs: an ICMP message quoting the request, its reply, or nothing; on a
// raw socket where one opens, else on a datagram one.
DownReason EchoReason(const std::string& address, long limitMs) {
    const Fd fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (fd.get() < 0) return DatagramEchoReason(address, limitMs);
    const uint16_t id = static_cast<uint16_t>(getpid() ^ 0x5a5a);
    unsigned char request[16] = {ICMP_ECHO, 0, 0, 0, static_cast<unsigned char>(id >> 8),
                                 static_cast<unsigned char>(id), 0, 1, 'v', 'e', 'm', 't', 'c', 'p', 0, 0};
    uint32_t sum = 0;
    for (std::size_t i = 0; i < sizeof request; i += 2) sum += static_cast<uint32_t>(request[i] << 8 | request[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    const uint16_t checksum = static_cast<uint16_t>(~sum);
    request[2] = static_cast<unsigned char>(checksum >> 8);
    request[3] = static_cast<unsigned char>(checksum);
    sockaddr_in to = vemkit::Ipv4(address, 0);
    if (sendto(fd.get(), request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
        return OfErrno(errno);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd wait{fd.get(), POLLIN, 0};
        if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) != 1)
            return Silence(limitMs);
        unsigned char datagram[576];
        const ssize_t got = recv(fd.get(), datagram, sizeof datagram, 0);
        if (got < 20) continue;
        const std::size_t header = static_cast<std::size_t>(datagram[0] & 0x0f) * 4;
        if (header < 20 || static_cast<std::size_t>(got) < header + 8) continue;
        const unsigned char* icmp = datagram + header;
        const std::size_t length = static_cast<std::size_t>(got) - header;
        if (icmp[0] == ICMP_ECHOREPLY) {
            if ((icmp[4] << 8 | icmp[5]) == id) return {"other", "the library's probe failed; an echo is answered now"};
            continue;
        }
        // An error quotes the request's IP header and its first 8 bytes.
        if (length < 8 + 20 + 8) continue;
        const unsigned char* quoted = icmp + 8;
        const std::size_t quotedHeader = static_cast<std::size_t>(quoted[0] & 0x0f) * 4;
        if (length < 8 + quotedHeader + 8 || quoted[9] != IPPROTO_ICMP) continue;
        const unsigned char* echo = quoted + quotedHeader;
        if (echo[0] != ICMP_ECHO || (echo[4] << 8 | echo[5]) != id) continue;
        const std::string message = IcmpMessage(icmp[0], icmp[1]);
        char from[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, datagram + 12, from, sizeof from);
        return {icmp[0] == ICMP_DEST_UNREACH && icmp[1] <= 1 ? "host unreachable" : "icmp",
                message + " (from " + from + ")"};
    }
}

}  // namespace

DownReason WhyDown(const std::string& address, uint16_t port, long tookMs, long limitMs) {
    // Silence fills the whole limit; anything said comes sooner.
    const long slack = limitMs / 10;
    // The tool's own echo waits one library's second, whatever the count.
    if (port == 0) return EchoReason(address, std::min(limitMs, 1000L));
    if (tookMs + slack >= limitMs) return {"no answer", "no answer within " + std::to_string(limitMs) + " ms"};
    const int error = ConnectError(address, port, limitMs);
    if (error == 0) return {"other", "the library's probe failed; a connection stands now"};
    if (error < 0) return {"no answer", "no answer within " + std::to_string(limitMs) + " ms"};
    return OfErrno(error);
}

}  // namespace vemtcp
