#include "kit/address.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "src/platform/ipv4_text.h"

namespace vemkit {

sockaddr_in Ipv4(const std::string& address, uint16_t port) {
    return Ipv4(vem::platform::ParseDottedIpv4(address).value_or(0), port);
}

sockaddr_in Ipv4(uint32_t hostOrder, uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(hostOrder);
    return in;
}

std::string AddressText(const sockaddr_in& in) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
}

sockaddr_in LocalAddress(int fd) {
    sockaddr_in in{};
    socklen_t length = sizeof in;
    getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
    return in;
}

uint16_t LocalPort(int fd) { return ntohs(LocalAddress(fd).sin_port); }

}  // namespace vemkit
