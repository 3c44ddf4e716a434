// IPv4 socket addresses for the host kit's own sockets: built from a dotted
// address and a port, read back from a socket, written as "address:port".
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace vemkit {

// A dotted IPv4 address, read as the library reads it, and a port; an
// address that does not parse gives 0.0.0.0, which the kit never binds on
// purpose.
sockaddr_in Ipv4(const std::string& address, uint16_t port);
// An address in host byte order (127.0.0.1 is 0x7F000001) and a port.
sockaddr_in Ipv4(uint32_t hostOrder, uint16_t port);

// "a.b.c.d:port".
std::string AddressText(const sockaddr_in& in);

// The address a socket is bound to, and its port alone.
sockaddr_in LocalAddress(int fd);
uint16_t LocalPort(int fd);

}  // namespace vemkit
