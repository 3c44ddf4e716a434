#include "ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vemtcp {

namespace {

int BindAnyPort(const std::string& address, uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &in.sin_addr);
    socklen_t length = sizeof in;
    if (bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(in.sin_port);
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

}  // namespace vemtcp
