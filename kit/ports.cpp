#include "kit/ports.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kit/address.h"

namespace vemkit {

namespace {

// A TCP socket bound to address and a port the system picks; -1 when it cannot be had.
int BindAnyPort(const std::string& address, uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in in = Ipv4(address, 0);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) {
        close(fd);
        return -1;
    }
    port = LocalPort(fd);
    return fd;
}

}  // namespace

uint16_t FreePort(const std::string& address) {
    uint16_t port = 0;
    const int fd = BindAnyPort(address, port);
    if (fd < 0) return 0;
    close(fd);
    return port;
}

ClosedPort::ClosedPort(const std::string& address) { fd_ = BindAnyPort(address, port_); }

ClosedPort::~ClosedPort() {
    if (fd_ >= 0) close(fd_);
}

SilentHost::SilentHost(const std::string& address) : address_(address) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in in = Ipv4(address, 0);
    bind(listen_fd_, reinterpret_cast<const sockaddr*>(&in), sizeof in);
    listen(listen_fd_, 0);
    port_ = LocalPort(listen_fd_);
    // Fill the accept queue: once a filler no longer connects at once, every
    // later SYN is dropped and a connect hangs. Bounded at 16 fillers.
    const sockaddr_in to = Ipv4(address, port_);
    for (int i = 0; i < 16; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        fillers_.push_back(fd);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) continue;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 100) == 0) break;  // this one hangs: the queue is full
    }
}

SilentHost::~SilentHost() {
    for (int fd : fillers_) close(fd);
    close(listen_fd_);
}

DeafScale::DeafScale(const std::string& address) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in in = Ipv4(address, 0);
    bind(listen_fd_, reinterpret_cast<const sockaddr*>(&in), sizeof in);
    listen(listen_fd_, 8);
    port_ = LocalPort(listen_fd_);
}

bool DeafScale::Greet(const std::string& bytes, int timeoutMs) {
    // Every connection waiting, a probe's before the client's among them.
    bool greeted = false;
    pollfd ready{listen_fd_, POLLIN, 0};
    for (int wait = timeoutMs; poll(&ready, 1, wait) == 1; wait = 0) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        accepted_.push_back(fd);
        greeted = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
        if (!greeted) break;
    }
    return greeted;
}

DeafScale::~DeafScale() {
    for (const int fd : accepted_) close(fd);
    close(listen_fd_);
}

}  // namespace vemkit
